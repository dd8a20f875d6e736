/*
 * Checks a Basis file held in memory, lays out a compressed texture for it, and has an external
 * process transcode the blocks into that layout. Control runs from decodeFile or decode through
 * decodeWithTool to decodeBasis, which calls checkAndLayOut first, so a malformed file is refused
 * before a process is started for it. The blocks come back as one KTX file per image in a
 * temporary folder and are read into the offsets the layout fixed. The tool's path and usability
 * are shared by all threads, written under a once flag and only read afterwards.
 */
#include "graphics/image/BasisDecoder.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/ScopedTempFolder.h"
#include "foundation/StringUtils.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageFileDecoding.h"
#include "graphics/image/KTXDecoder.h"
#include "graphics/image/TextureData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace
{

constexpr size_t header_size = 77;
constexpr size_t slice_record_size = 23;

// Little-endian read that folds in the highest byte first: bytes 0x73, 0x42 give 0x42, then
// 0x4273. It checks no bounds, so callers must have done so, and the result holds at most 4 bytes.
uint32_t le(const uint8_t* p, int bytes)
{
	uint32_t x = 0;
	for(int i = bytes - 1; i >= 0; --i)
		x = (x << 8) | p[i];
	return x;
}

[[noreturn]] void headerFailed()
{
	throw quelm::Exception("validate_header failed");
}

struct ToolState
{
	std::string path;
	bool usable = false;
};

std::once_flag tool_once;
// Written only inside call_once, so a thread that has returned from initTranscoder reads it
// without a lock.
ToolState tool_state;

void setUpTool()
{
	BasisTool tool(BasisTool::defaultPath());
	tool_state.path = tool.path();
	tool_state.usable = BasisDecoder::toolIsUsable(tool);
	if(!tool_state.usable)
		printLineToConsole("BasisDecoder: Basis Universal tool not usable at '" + tool_state.path +
		                   "': Basis files will not decode.");
}

void writeWholeFile(const std::string& path, const void* data, size_t length)
{
	// O_EXCL refuses a name that already exists, and O_CLOEXEC keeps the descriptor out of
	// programs that other threads start meanwhile.
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if(fd < 0) throw quelm::Exception("could not create '" + path + "': " + std::strerror(errno));
	const uint8_t* p = static_cast<const uint8_t*>(data);
	size_t left = length;
	while(left > 0)
	{
		const ssize_t n = ::write(fd, p, left);
		if(n < 0 && errno == EINTR) continue;
		// Counting a zero-byte write as failure keeps the loop from spinning without progress.
		if(n <= 0)
		{
			// Saved first because close may overwrite errno.
			const int e = errno;
			::close(fd);
			throw quelm::Exception("could not write '" + path + "': " + std::strerror(e));
		}
		p += n;
		left -= (size_t)n;
	}
	// Some file systems report a failed write only at close, so its result counts too.
	if(::close(fd) != 0) throw quelm::Exception("could not write '" + path + "': " + std::strerror(errno));
}

struct Target
{
	int format_only;  // the tool's -format_only number
	const char* name; // in its output file names
	int format;       // our texture-format code
};

Target chooseTarget(bool alpha, bool etc)
{
	if(etc)
		return alpha ? Target{1, "ETC2_RGBA", TextureFormat::ETC2_RGBA}
		             : Target{0, "ETC1_RGB", TextureFormat::ETC1_RGB};
	return alpha ? Target{3, "BC3_RGBA", TextureFormat::BC3_SRGB} : Target{2, "BC1_RGB", TextureFormat::BC1_SRGB};
}

std::string fourDigits(uint32_t k)
{
	char buf[16];
	std::snprintf(buf, sizeof(buf), "%04u", k);
	return buf;
}

// Recovers the tool's settings from the format checkAndLayOut stored. That format came from
// chooseTarget, so the default case stands for BC1.
Target targetOfFormat(int format)
{
	switch(format)
	{
	case TextureFormat::ETC2_RGBA:
		return chooseTarget(true, true);
	case TextureFormat::ETC1_RGB:
		return chooseTarget(false, true);
	case TextureFormat::BC3_SRGB:
		return chooseTarget(true, false);
	default:
		return chooseTarget(false, false);
	}
}

RefCountedPtr<Map2D> decodeBasis(const BasisTool& tool, const void* data, size_t length,
                                 const BasisDecoder::Options& options)
{
	RefCountedPtr<CompressedImage> image = BasisDecoder::checkAndLayOut(data, length, options);
	TextureData& tex = *image->texture_data;
	const Target target = targetOfFormat(tex.format);
	const uint64_t num_levels = tex.level_offsets.size();

	// The tool transcodes every level of every image into one KTX 1 file per image.
	try
	{
		ScopedTempFolder folder("morlevant_basis_");
		writeWholeFile(folder.path + "/input.basis", data, length);
		// The input name is relative because the tool runs inside the folder. A non-zero exit or a
		// missed deadline throws here, before any output is opened.
		tool.run({"-unpack", "-ktx_only", "-format_only", std::to_string(target.format_only), "-file", "input.basis"},
		         folder.path);
		AllocatorBackedArray<uint8_t>& dest = tex.frames[0].mipmap_data;
		for(uint64_t k = 0; k < tex.num_images; ++k)
		{
			const std::string ktx_path =
			    folder.path + "/input_transcoded_" + target.name + "_" + fourDigits((uint32_t)k) + ".ktx";
			std::vector<TextureLevel> places(num_levels);
			for(uint64_t i = 0; i < num_levels; ++i)
			{
				// A level's bytes hold all images one after another. With 3 images and a level of
				// 24 bytes at offset 100, each image has 8 bytes and image 2 starts at 116.
				const uint64_t image_size = tex.level_offsets[i].size / tex.num_images;
				places[i] = {tex.level_offsets[i].offset + k * image_size, image_size};
			}
			ImageFileDecoding::decodeMappedFile(ktx_path,
			                                    [&](const uint8_t* ktx, size_t ktx_size)
			                                    {
				                                    KTXDecoder::readKTXLevels(ktx, ktx_size, tex.width, tex.height,
				                                                              places, dest.data(), dest.size());
				                                    // The blocks went straight into dest; the callback
				                                    // merely has to return something.
				                                    return 0;
			                                    });
		}
	}
	catch(quelm::Exception&)
	{
		// Tool, file and KTX errors all become this one message. The layout runs outside the try,
		// so its own messages survive.
		throw ImFormatExcep("transcode_image_level failed.");
	}
	return image;
}

} // namespace

uint16_t BasisDecoder::crc16(const void* data, size_t length)
{
	const uint8_t* p = static_cast<const uint8_t*>(data);
	uint32_t c = 0xFFFF;
	for(size_t i = 0; i < length; ++i)
	{
		const uint32_t q = (p[i] ^ (c >> 8)) & 0xFF;
		const uint32_t k = (q >> 4) ^ q;
		// Shifts by 5 and 12 apply the polynomial 0x1021 to a whole byte at once, without a table.
		c = ((c << 8) ^ k ^ (k << 5) ^ (k << 12)) & 0xFFFF;
	}
	// The final complement means that empty input gives 0.
	return (uint16_t)~c;
}

BasisDecoder::Header BasisDecoder::validateHeader(const void* data_, size_t length)
{
	const uint8_t* data = static_cast<const uint8_t*>(data_);
	if(data == nullptr || length < header_size) headerFailed();
	if(le(data, 2) != 0x4273 || le(data + 2, 2) != 0x13 || le(data + 4, 2) != header_size) headerFailed();
	// The CRC covers the header bytes after the CRC field itself, 8 to 76.
	if(le(data + 6, 2) != crc16(data + 8, header_size - 8)) headerFailed();
	// The recorded size excludes the header: a file of 1000 bytes must say 923. The length check
	// above keeps the subtraction from wrapping.
	if(le(data + 8, 4) != length - header_size) headerFailed();

	const uint32_t num_slices = le(data + 14, 3);
	Header h;
	h.num_images = le(data + 17, 3);
	h.tex_format = data[20];
	h.has_alpha = (le(data + 21, 2) & 4) != 0;
	h.tex_type = data[23];
	const uint64_t slice_table = le(data + 65, 4);
	// The table offset is tested before it is subtracted from length, which would otherwise wrap.
	// The product is taken in 64 bits.
	if(num_slices == 0 || slice_table > length || (uint64_t)num_slices * slice_record_size > length - slice_table)
		headerFailed();
	// Every image has at least one slice, so the image count is bounded by the file's size.
	if(h.num_images > num_slices) headerFailed();

	h.levels.resize(h.num_images);
	for(uint32_t s = 0; s < num_slices; ++s)
	{
		const uint8_t* r = data + slice_table + (uint64_t)s * slice_record_size;
		Slice slice;
		slice.image = le(r, 3);
		slice.level = r[3];
		slice.alpha = (r[4] & 1) != 0;
		slice.width = le(r + 5, 2);
		slice.height = le(r + 7, 2);
		slice.blocks_x = le(r + 9, 2);
		slice.blocks_y = le(r + 11, 2);
		slice.offset = le(r + 13, 4);
		slice.size = le(r + 17, 4);
		// Summed in 64 bits, so offset 0xFFFFFFF0 with size 0x20 cannot wrap to 0x10 and pass.
		// Alpha slices are checked as well, since the skip comes after.
		if((uint64_t)slice.offset + slice.size > length) headerFailed();
		// A file of no images is told apart by the decoder.
		if(h.num_images == 0 || slice.alpha) continue;
		if(slice.image >= h.num_images) headerFailed();
		// Colour slices come level by level for each image.
		std::vector<Slice>& levels = h.levels[slice.image];
		// Refuses gaps, repeats and disorder: after level 0 the size is 1, so a level 2 arriving
		// next fails.
		if(slice.level != levels.size()) headerFailed();
		levels.push_back(slice);
	}
	// Guarantees that levels[0] exists for every image, which checkAndLayOut relies on.
	for(const std::vector<Slice>& levels : h.levels)
		if(levels.empty()) headerFailed();
	return h;
}

RefCountedPtr<CompressedImage> BasisDecoder::checkAndLayOut(const void* data, size_t length, const Options& options)
{
	const Header header = validateHeader(data, length);

	// Must precede the use of header.levels[0] below.
	if(header.num_images == 0) throw ImFormatExcep("require num_images > 0");
	if(header.tex_type != 0 && header.tex_type != 1) throw ImFormatExcep("invalid texture type");
	if(header.tex_format != 0) throw ImFormatExcep("tex format must be cETC1S");

	const std::vector<Slice>& image0 = header.levels[0];
	const uint64_t width = image0[0].width;
	const uint64_t height = image0[0].height;
	const uint64_t num_levels = image0.size();
	const uint64_t max_levels = computeNumMIPLevels(width, height);
	if(num_levels > max_levels)
		throw ImFormatExcep("Invalid number of mip levels: " + std::to_string(num_levels) +
		                    ", max num: " + std::to_string(max_levels));
	TextureLimits::checkDimensions(width, height, header.num_images);

	RefCountedPtr<CompressedImage> image =
	    new CompressedImage(width, height, chooseTarget(header.has_alpha, options.etc_output).format);
	TextureData& tex = *image->texture_data;
	tex.num_images = header.num_images;
	// Zero marks a file that is not an array, even one with several images; an array of one image
	// gives 1.
	tex.num_array_images = header.tex_type == 1 ? header.num_images : 0;
	for(uint64_t i = 0; i < num_levels; ++i)
		if((uint64_t)image0[i].blocks_x * image0[i].blocks_y != numBlocksForLevel(width, height, i))
			throw ImFormatExcep("Unexpected level_info.m_total_blocks.");
	// Follows the setting of num_images because each level's size spans all images.
	tex.layOutMipLevels(num_levels);

	for(const std::vector<Slice>& levels : header.levels)
		if(levels[0].blocks_x != image0[0].blocks_x || levels[0].blocks_y != image0[0].blocks_y)
			throw ImFormatExcep("all images must have same dimensions");
	return image;
}

bool BasisDecoder::toolIsUsable(const BasisTool& tool)
{
	try
	{
		// The version check needs no files, so it runs in the root folder. A tool that is missing,
		// hangs or exits with an error counts as unusable.
		return tool.run({"-version"}, "/").find("v1.16") != std::string::npos;
	}
	catch(quelm::Exception&)
	{
		return false;
	}
}

void BasisDecoder::initTranscoder()
{
	// Concurrent callers wait until the first has finished. An unusable result is kept for the
	// life of the process, not tried again.
	std::call_once(tool_once, setUpTool);
}

RefCountedPtr<Map2D> BasisDecoder::decodeWithTool(const BasisTool& tool, const void* data, size_t length,
                                                  const Options& options)
{
	try
	{
		return decodeBasis(tool, data, length, options);
	}
	catch(ImFormatExcep&)
	{
		// Rethrown as it is, while other quelm exceptions, such as validateHeader's, are converted
		// below with their message kept.
		throw;
	}
	catch(quelm::Exception& e)
	{
		throw ImFormatExcep(e.what());
	}
}

RefCountedPtr<Map2D> BasisDecoder::decode(const void* data, size_t length, quelm::Allocator*, const Options& options)
{
	// Must come before tool_state is read.
	initTranscoder();
	if(!tool_state.usable) throw ImFormatExcep("Basis Universal tool not usable at '" + tool_state.path + "'");
	return decodeWithTool(BasisTool(tool_state.path), data, length, options);
}

RefCountedPtr<Map2D> BasisDecoder::decodeFile(const std::string& path, quelm::Allocator* allocator,
                                              const Options& options)
{
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decode(data, size, allocator, options); });
}
