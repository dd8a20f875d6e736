// Scratch files of the file-reading fuzz targets: one private directory per process, on tmpfs
// when there is one (the readers sync their writes), removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz_files
{

inline std::string& dirPath()
{
	static std::string path;
	return path;
}

inline void removeDir()
{
	std::error_code ec;
	if(!dirPath().empty()) std::filesystem::remove_all(dirPath(), ec);
}

// The scratch directory, made on first use.
inline const std::string& dir()
{
	if(dirPath().empty())
	{
		std::string base = "/dev/shm";
		std::error_code ec;
		if(!std::filesystem::is_directory(base, ec))
		{
			const char* tmp = std::getenv("TMPDIR");
			base = (tmp && *tmp) ? tmp : "/tmp";
		}
		std::string templ = base + "/morlevant_fuzz_XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		if(::mkdtemp(buf.data()) == nullptr)
		{
			std::perror("mkdtemp");
			std::abort();
		}
		dirPath() = buf.data();
		std::atexit(removeDir);
	}
	return dirPath();
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
	FILE* f = std::fopen(path.c_str(), "wb");
	if(!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
	{
		std::perror(path.c_str());
		std::abort();
	}
}

// Removes every file of the scratch directory (what the previous input left behind).
inline void clearDir()
{
	std::error_code ec;
	for(const auto& entry : std::filesystem::directory_iterator(dir(), ec))
		std::filesystem::remove_all(entry.path(), ec);
}

} // namespace fuzz_files
