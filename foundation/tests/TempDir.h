// Test helpers for tests that work on real files: a private temporary directory and raw file I/O
// that does not go through the code under test.
#pragma once

#include "foundation/Exception.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace foundation_test
{

// A fresh directory under parent (by default $TMPDIR, or /tmp), removed with its contents
// afterwards.
struct TempDir
{
	explicit TempDir(const std::string& parent = "")
	{
		const char* tmp = std::getenv("TMPDIR");
		const std::string root = !parent.empty() ? parent : (tmp && tmp[0] ? tmp : "/tmp");
		std::string templ = root + "/foundationtest_XXXXXX";
		if(mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
		path = templ;
	}
	~TempDir()
	{
		std::error_code ec; // a destructor must not throw
		std::filesystem::remove_all(path, ec);
	}
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	std::string file(const std::string& name) const { return path + "/" + name; }

	std::string path;
};

inline void writeRawFile(const std::string& path, const std::string& bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(bytes.data(), (std::streamsize)bytes.size());
	if(!f) throw std::runtime_error("could not write test file " + path);
}

inline std::string readRawFile(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The names of the entries of dir, sorted (to see what a step left behind).
inline std::vector<std::string> sortedFileNames(const std::string& dir)
{
	std::vector<std::string> names;
	for(const auto& e : std::filesystem::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

// The message of the quelm::Exception that f throws, or "<no exception>".
inline std::string messageOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "<no exception>";
}

} // namespace foundation_test
