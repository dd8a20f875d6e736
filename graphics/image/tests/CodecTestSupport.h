// Helpers of the codec tests: test data paths, a temporary directory, the outside reference tools
// and decoders, and a counting allocator.
#pragma once

#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageMap.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace codec_test
{

using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::sortedFileNames;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

// What the decoders' refusals say: the message of the ImFormatExcep that f throws, "not
// ImFormatExcep: " + the message of any other quelm::Exception, or "<no exception>".
inline std::string messageOfImFormatExcep(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(ImFormatExcep& e)
	{
		return e.what();
	}
	catch(quelm::Exception& e)
	{
		return std::string("not ImFormatExcep: ") + e.what();
	}
	return "<no exception>";
}

inline std::string dataPath(const std::string& name)
{
	return std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/" + name;
}

// The names of the files in data/dir with the given extension, sorted.
inline std::vector<std::string> dataFiles(const std::string& dir, const std::string& extension)
{
	std::vector<std::string> names;
	for(const auto& e : std::filesystem::directory_iterator(dataPath(dir)))
		if(e.path().extension() == extension) names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

// Runs a tool with a deadline of 60 s; its exit code, or -1. The output (stdout and stderr
// together) goes to output.
inline int runTool(const std::vector<std::string>& argv, std::string& output)
{
	return NetTest::runProgram(argv, 60.0, output);
}

// A binary PGM (P5) or PPM (P6) file of 8-bit samples.
struct PNMImage
{
	size_t width = 0, height = 0, channels = 0;
	std::vector<uint8_t> pixels;
};

inline PNMImage readPNM(const std::string& path)
{
	const std::string bytes = readRawFile(path);
	size_t pos = 0;
	auto token = [&]()
	{
		while(pos < bytes.size() && (std::isspace((unsigned char)bytes[pos]) || bytes[pos] == '#'))
		{
			if(bytes[pos] == '#')
				while(pos < bytes.size() && bytes[pos] != '\n')
					++pos;
			else
				++pos;
		}
		const size_t start = pos;
		while(pos < bytes.size() && !std::isspace((unsigned char)bytes[pos]))
			++pos;
		return bytes.substr(start, pos - start);
	};
	PNMImage im;
	const std::string magic = token();
	if(magic != "P5" && magic != "P6") throw std::runtime_error("not a binary PGM or PPM: " + path);
	im.channels = magic == "P5" ? 1 : 3;
	im.width = std::stoul(token());
	im.height = std::stoul(token());
	if(std::stoul(token()) != 255) throw std::runtime_error("not 8-bit: " + path);
	++pos; // the one white-space byte before the samples
	const size_t n = im.width * im.height * im.channels;
	if(bytes.size() < pos + n) throw std::runtime_error("short PNM: " + path);
	im.pixels.assign(bytes.begin() + (std::ptrdiff_t)pos, bytes.begin() + (std::ptrdiff_t)(pos + n));
	return im;
}

// An allocator from the aligned heap that counts its live blocks and refuses blocks above a limit.
class CountingAllocator : public quelm::Allocator
{
public:
	explicit CountingAllocator(size_t max_block = SIZE_MAX) : max_block(max_block) {}
	void* alloc(size_t size, size_t alignment) override
	{
		if(size > max_block) throw std::bad_alloc();
		++allocations;
		++live;
		return AlignedMemory::allocate(size, alignment);
	}
	void free(void* p) override
	{
		--live;
		AlignedMemory::free(p);
	}
	size_t max_block;
	std::atomic<int> allocations{0};
	std::atomic<int> live{0};
};

} // namespace codec_test
