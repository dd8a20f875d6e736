/*
 * Converts between JPEG data and 8-bit image maps through libjpeg. All decoding runs through
 * decodeJPEG, which reads the header, optionally picks a reduced scale, checks the limits and has
 * the library write its rows straight into the new map. Writing goes the other way, into a
 * replacement file that is committed only after compression has finished. Fatal library errors are
 * thrown as exceptions, so the structs that own the library's state release it on every way out.
 */
#include "graphics/image/JPEGDecoder.h"

#include "foundation/Exception.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageFileDecoding.h"
#include "graphics/image/ImageFileWriting.h"
#include "graphics/image/SRGBProfile.h"

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <vector>

namespace
{

constexpr long max_library_memory = 268435456;
constexpr unsigned int max_side = 1000000;
// 2^27: 16384 x 8192 is just allowed. The side limit alone would admit 10^12 pixels.
constexpr uint64_t max_pixels = 134217728;

// libjpeg's fatal errors leave its call as an exception; its C frames carry unwind tables.
[[noreturn]] void throwOnError(j_common_ptr cinfo)
{
	// format_message is not told the buffer's size; libjpeg's limit for a message,
	// JMSG_LENGTH_MAX, is 200.
	char buffer[200];
	(*cinfo->err->format_message)(cinfo, buffer);
	buffer[sizeof(buffer) - 1] = '\0';
	throw ImFormatExcep("Error while processing JPEG file: " + std::string(buffer));
}

void ignoreMessage(j_common_ptr) {}
// Replaces the handler that also counts warnings, so damaged but decodable data is neither
// reported nor counted and decoding goes on.
void ignoreWarning(j_common_ptr, int) {}

void installErrorHandlers(jpeg_error_mgr& err)
{
	// Fills in every handler, so the replacements must come after it.
	jpeg_std_error(&err);
	err.error_exit = throwOnError;
	err.output_message = ignoreMessage;
	err.emit_message = ignoreWarning;
}

// cinfo points at the err beside it, so an object must stay where it was built and not be copied.
struct Decompressor
{
	Decompressor()
	{
		// The handlers must be in place before the create call, which can already report an error
		// through them.
		installErrorHandlers(err);
		cinfo.err = &err;
		jpeg_create_decompress(&cinfo);
	}
	~Decompressor() { jpeg_destroy_decompress(&cinfo); }
	jpeg_error_mgr err;
	jpeg_decompress_struct cinfo;
};

struct Compressor
{
	Compressor()
	{
		installErrorHandlers(err);
		cinfo.err = &err;
		jpeg_create_compress(&cinfo);
	}
	~Compressor() { jpeg_destroy_compress(&cinfo); }
	jpeg_error_mgr err;
	jpeg_compress_struct cinfo;
};

// Four components pass here although decodeJPEG refuses them later; that way CMYK gets its own
// message.
void checkComponents(int components)
{
	if(components != 1 && components != 3 && components != 4)
		throw ImFormatExcep("Invalid num components " + std::to_string(components) +
		                    ": Only 1, 3 or 4 component JPEGs are currently supported.");
}

// The product is taken in 64 bits, as two sides within the limit can overflow 32.
void checkSize(unsigned int width, unsigned int height)
{
	if(width > max_side) throw ImFormatExcep("Invalid width: " + std::to_string(width));
	if(height > max_side) throw ImFormatExcep("Invalid height: " + std::to_string(height));
	if((uint64_t)width * height > max_pixels)
		throw ImFormatExcep("invalid width and height (too many pixels): " + std::to_string(width) + ", " +
		                    std::to_string(height));
}

// Sets the smallest scale M / 8 whose output reaches the wanted size; M = 8 is the full size.
void chooseReducedScale(jpeg_decompress_struct& cinfo, const JPEGDecoder::MinSizeForFullSize& min_size_for)
{
	// The checks of the full decode, in its order, on the full size.
	checkComponents(cinfo.num_components);
	// decodeJPEG later sees only the scaled size, so the full size has to be checked here, before
	// min_size_for receives it.
	checkSize(cinfo.image_width, cinfo.image_height);
	const std::pair<unsigned int, unsigned int> wanted = min_size_for(cinfo.image_width, cinfo.image_height);
	cinfo.scale_denom = 8;
	// For a 4000 x 3000 file and a wanted 1000 x 700, M = 1 gives 500 x 375 and M = 2 gives 1000 x
	// 750, which is taken. If no step reaches the size, the loop ends with M = 8 set.
	for(unsigned int m = 1; m <= 8; ++m)
	{
		cinfo.scale_num = m;
		// The library's own rounding of the scaled sides.
		jpeg_calc_output_dimensions(&cinfo);
		if(cinfo.output_width >= wanted.first && cinfo.output_height >= wanted.second) return;
	}
}

// min_size_for null: the library's defaults, no reduction.
RefCountedPtr<Map2D> decodeJPEG(const void* data, size_t size, quelm::Allocator* allocator,
                                const JPEGDecoder::MinSizeForFullSize* min_size_for)
{
	Decompressor d;
	jpeg_decompress_struct& cinfo = d.cinfo;
	cinfo.mem->max_memory_to_use = max_library_memory;

	// unsigned long has 32 bits on some platforms, where the cast below would cut a larger size.
	if(size > 4294967295ull) throw ImFormatExcep("Buffer size too large");

	// The library reads from data in place, so the buffer must outlive the decoding.
	jpeg_mem_src(&cinfo, static_cast<const unsigned char*>(data), (unsigned long)size);
	jpeg_read_header(&cinfo, TRUE);
	// The scale can only be chosen between reading the header, which supplies the full size, and
	// starting the decompression, which fixes the output size.
	if(min_size_for != nullptr) chooseReducedScale(cinfo, *min_size_for);
	jpeg_start_decompress(&cinfo);

	const int components = cinfo.num_components;
	checkComponents(components);

	const unsigned int width = cinfo.output_width;
	const unsigned int height = cinfo.output_height;
	checkSize(width, height);

	// Four components also give 3 here, but they are refused below before any row is read.
	const size_t channels = components < 3 ? (size_t)components : 3;
	RefCountedPtr<ImageMapUInt8> map = new ImageMapUInt8(width, height, channels, allocator);

	if(cinfo.out_color_space == JCS_CMYK)
		throw ImFormatExcep("JPEGDecoder: CMYK colour space not supported. (Little CMS support disabled)");
	if(components == 4) throw ImFormatExcep("Invalid num components 4 for non-CMYK colour space");
	// The library's output must be exactly what the map holds.
	if((size_t)cinfo.output_components != channels)
		throw ImFormatExcep("Invalid num components " + std::to_string(cinfo.output_components) +
		                    ": Only 1, 3 or 4 component JPEGs are currently supported.");

	// The pointers lead into the map's own memory, so rows must lie there without padding, width *
	// channels bytes apart.
	std::vector<JSAMPROW> rows(height);
	const size_t row_bytes = (size_t)width * channels;
	for(size_t y = 0; y < height; ++y)
		rows[y] = map->data.data() + y * row_bytes;
	// A call may deliver fewer rows than asked for; output_scanline tells where to go on.
	while(cinfo.output_scanline < height)
	{
		const JDIMENSION got =
		    jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline, height - cinfo.output_scanline);
		if(got == 0) break; // cannot happen with a memory source, which pads a short file
	}
	// The library raises an error here if rows are still unread, so the loop must come first.
	jpeg_finish_decompress(&cinfo);
	return map;
}

} // namespace

RefCountedPtr<Map2D> JPEGDecoder::decodeFile(const std::string& base_dir, const std::string& path,
                                             quelm::Allocator* allocator)
{
	// The returned map holds its own pixels and does not depend on the mapped bytes.
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decode(data, size, base_dir, allocator); });
}

RefCountedPtr<Map2D> JPEGDecoder::decode(const void* data, size_t size, const std::string& /*base_dir*/,
                                         quelm::Allocator* allocator)
{
	try
	{
		return decodeJPEG(data, size, allocator, nullptr);
	}
	catch(ImFormatExcep&)
	{
		// Passes unchanged; other exceptions of the program keep their message but change type
		// below.
		throw;
	}
	catch(quelm::Exception& e)
	{
		throw ImFormatExcep(e.what());
	}
}

RefCountedPtr<Map2D> JPEGDecoder::decodeReduced(const void* data, size_t size, const MinSizeForFullSize& min_size_for,
                                                quelm::Allocator* allocator)
{
	try
	{
		return decodeJPEG(data, size, allocator, &min_size_for);
	}
	catch(ImFormatExcep&)
	{
		throw;
	}
	catch(quelm::Exception& e)
	{
		throw ImFormatExcep(e.what());
	}
}

RefCountedPtr<Map2D> JPEGDecoder::decodeFileReduced(const std::string& path, const MinSizeForFullSize& min_size_for,
                                                    quelm::Allocator* allocator)
{
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decodeReduced(data, size, min_size_for, allocator); });
}

void JPEGDecoder::write(const ImageMapUInt8& image, const std::string& path, const SaveOptions& options)
{
	try
	{
		ReplacingOutputFile out(path);
		{
			// The inner block destroys the compressor before the file is committed.
			Compressor c;
			jpeg_compress_struct& cinfo = c.cinfo;
			jpeg_stdio_dest(&cinfo, out.file());

			cinfo.image_width = (JDIMENSION)image.width;
			cinfo.image_height = (JDIMENSION)image.height;
			cinfo.input_components = (int)image.num_channels;
			// The library refuses a channel count that does not match the colour space, which is
			// how 2- and 4-channel maps fail.
			cinfo.in_color_space = image.num_channels < 3 ? JCS_GRAYSCALE : JCS_RGB;
			// Needs in_color_space already set, and would overwrite the quality if called after
			// it.
			jpeg_set_defaults(&cinfo);
			jpeg_set_quality(&cinfo, options.quality, TRUE);

			const size_t row_bytes = image.width * image.num_channels;
			std::vector<JSAMPROW> rows(image.height);
			for(size_t y = 0; y < image.height; ++y)
				rows[y] = const_cast<unsigned char*>(image.data.data()) + y * row_bytes;

			jpeg_start_compress(&cinfo, TRUE);

			unsigned char app2[12 + 2 + srgb_profile_size];
			// The 12 bytes include the terminating zero, which is part of the marker's signature.
			std::memcpy(app2, "ICC_PROFILE", 12);
			app2[12] = 1; // sequence number
			app2[13] = 1; // of one
			std::memcpy(app2 + 14, srgb_profile, srgb_profile_size);
			// Markers must follow the start and precede the first row. One segment holds 65533
			// bytes, so the profile may take at most 65519 after the 14-byte prefix.
			jpeg_write_marker(&cinfo, JPEG_APP0 + 2, app2, sizeof(app2));

			while(cinfo.next_scanline < cinfo.image_height)
				jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline,
				                     cinfo.image_height - cinfo.next_scanline);
			jpeg_finish_compress(&cinfo);
		}
		// Reached only when nothing above has thrown.
		out.commit();
	}
	catch(ImFormatExcep&)
	{
		throw;
	}
	catch(quelm::Exception& e)
	{
		throw ImFormatExcep(e.what());
	}
}
