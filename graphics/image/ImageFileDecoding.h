// The file form shared by the image decoders: map the file, hand the bytes to the buffer form.
#pragma once

#include "foundation/Exception.h"
#include "foundation/MappedFileView.h"
#include "graphics/image/ImFormatExcep.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ImageFileDecoding
{

// Maps the whole file read-only and returns decode_buffer(data, size) (an empty file gives a null
// data pointer and size 0). Any quelm::Exception, from the mapping or the decoder, is rethrown as
// ImFormatExcep with the same message. The mapping lives until decode_buffer has returned, so the
// decoder must copy what it keeps.
template <class DecodeBuffer> auto decodeMappedFile(const std::string& path, DecodeBuffer&& decode_buffer)
{
	try
	{
		MappedFileView file(path);
		return decode_buffer(static_cast<const uint8_t*>(file.fileData()), (size_t)file.fileSize());
	}
	catch(quelm::Exception& e)
	{
		throw ImFormatExcep(e.what());
	}
}

} // namespace ImageFileDecoding
