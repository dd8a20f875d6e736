// OpenEXR files to half or float image maps, choosing the channels to load by their names.
#pragma once

#include "foundation/BufferViewInStream.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/image/Map2D.h"

#include <OpenEXR/ImfIO.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelm
{
class Allocator;
}

// OpenEXR's input stream over bytes in memory; reads past the end throw quelm::Exception.
class EXRDecoderInputStream : public Imf_3_1::IStream
{
public:
	EXRDecoderInputStream(const void* data, size_t size, const std::string& path);
	~EXRDecoderInputStream() override;

	bool isMemoryMapped() const override { return false; }
	// True while bytes remain after the read.
	bool read(char c[], int n) override;
	char* readMemoryMapped(int n) override;
	uint64_t tellg() override;
	void seekg(uint64_t pos) override;
	void clear() override {}

private:
	BufferViewInStream stream;
	std::string path;
};

// Map the file and decode it; every failure is ImFormatExcep.
RefCountedPtr<Map2D> decodeExrFile(const std::string& path, quelm::Allocator* allocator = nullptr);
// An ImageMapHalf or ImageMapFloat (with its channel names) of the data window, gamma 1. Throws
// ImFormatExcep, or quelm::Exception for the size limits and the stream's errors.
RefCountedPtr<Map2D> decodeExrBuffer(const void* data, size_t size, const std::string& path,
                                     quelm::Allocator* allocator = nullptr);
