/*
 * Decodes PNG data into 8- or 16-bit image maps through libpng and encodes pixel arrays back into
 * PNG files. For reading, decodeFile hands a stream over the mapped bytes to decode, which wraps
 * decodePNG: it reads the header, checks the sizes, sets transforms and lets readRows allocate and
 * fill the map. For writing, the calls meet in the write that takes metadata, which commits its
 * output file last. libpng reports errors through callbacks that throw, and the two Structs guards
 * free its objects during unwinding.
 */
#include "graphics/image/PNGDecoder.h"

#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageFileDecoding.h"
#include "graphics/image/ImageFileWriting.h"
#include "graphics/image/SRGBProfile.h"

#include <cstdint>
#include <memory>
#include <png.h>
#include <vector>

namespace
{

// Sides up to 999999 are accepted, whereas the two limits below are inclusive: 16384 x 16384 is
// exactly 268435456 pixels and passes the pixel check.
constexpr uint32_t max_side = 1000000; // exclusive
constexpr uint64_t max_pixels = 268435456;
constexpr uint64_t max_filtered_bytes = 268435456;

// libpng requires that an error handler does not return to it. Throwing meets that, and unwinding
// to decode runs the ReadStructs destructor.
[[noreturn]] void throwReadError(png_structp, png_const_charp message)
{
	throw ImFormatExcep("Error: png: " + std::string(message));
}

[[noreturn]] void throwWriteError(png_structp, png_const_charp message)
{
	throw ImFormatExcep("Error while processing PNG file: " + std::string(message));
}

void ignoreWarning(png_structp, png_const_charp) {}

void readFromStream(png_structp png, png_bytep out, size_t count)
{
	RandomAccessInStream* stream = static_cast<RandomAccessInStream*>(png_get_io_ptr(png));
	// libpng expects exactly count bytes. Raising the shortage through png_error gives it the same
	// message prefix as libpng's own errors.
	if(!stream->canRead(count)) png_error(png, "truncated input");
	stream->readData(out, count);
}

struct ReadStructs
{
	~ReadStructs() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
	png_structp png = nullptr;
	png_infop info = nullptr;
};

struct WriteStructs
{
	~WriteStructs()
	{
		if(png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
	}
	png_structp png = nullptr;
	png_infop info = nullptr;
};

// Bytes of the filtered image data: every row of every pass with its filter-type byte.
uint64_t filteredDataSize(uint32_t width, uint32_t height, int bits_per_pixel, bool interlaced)
{
	// A pass with no columns has no rows in the data, hence no filter bytes. A 1 x 1 interlaced
	// image has 0 columns but 1 row in the second pass, which would otherwise count one byte. A
	// 10-pixel row of 1 bit takes 1 + (10 + 7) / 8 = 3 bytes.
	auto rows_bytes = [&](uint64_t w, uint64_t h) { return w == 0 ? 0 : h * (1 + (w * bits_per_pixel + 7) / 8); };
	if(!interlaced) return rows_bytes(width, height);
	uint64_t total = 0;
	for(int pass = 0; pass < 7; ++pass)
		total += rows_bytes(PNG_PASS_COLS(width, pass), PNG_PASS_ROWS(height, pass));
	return total;
}

// Call only after png_read_update_info, since the row size and channel count compared here are
// those after the transforms. MapT::Value must match the sample size that the transforms leave.
template <class MapT>
RefCountedPtr<Map2D> readRows(png_structp png, png_infop info, uint32_t width, uint32_t height, size_t channels,
                              quelm::Allocator* allocator)
{
	const size_t row_bytes = (size_t)width * channels * sizeof(typename MapT::Value);
	// The transforms must give exactly the map's layout, else rows would overrun it.
	if(png_get_rowbytes(png, info) != row_bytes || png_get_channels(png, info) != channels)
		throw ImFormatExcep("Unhandled num components: " + std::to_string(png_get_channels(png, info)));

	RefCountedPtr<MapT> map = new MapT(width, height, channels, allocator);
	// Row pointers into the map's contiguous pixels let libpng write straight into it. An
	// interlaced image needs all rows present at once, because later passes add pixels to rows
	// begun earlier.
	std::vector<png_bytep> rows(height);
	unsigned char* pixels = reinterpret_cast<unsigned char*>(map->data.data());
	for(size_t y = 0; y < height; ++y)
		rows[y] = pixels + y * row_bytes;
	png_read_image(png, rows.data()); // all passes of an interlaced image
	return map;
}

RefCountedPtr<Map2D> decodePNG(RandomAccessInStream& stream, quelm::Allocator* allocator)
{
	ReadStructs s;
	s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, throwReadError, ignoreWarning);
	if(s.png == nullptr) throw ImFormatExcep("Failed to create PNG object.");
	s.info = png_create_info_struct(s.png);
	if(s.info == nullptr) throw ImFormatExcep("Failed to create PNG info object.");

	png_set_read_fn(s.png, &stream, readFromStream);
	png_set_crc_action(s.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
	png_set_option(s.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
	// libpng's built-in side limit would otherwise stop a large image inside png_read_info, with
	// its own message instead of the ones below.
	png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff); // the checks below decide

	png_read_info(s.png, s.info);
	const uint32_t width = png_get_image_width(s.png, s.info);
	const uint32_t height = png_get_image_height(s.png, s.info);
	const int bit_depth = png_get_bit_depth(s.png, s.info);
	const int colour_type = png_get_color_type(s.png, s.info);
	const bool interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
	const bool has_trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;

	if(width >= max_side) throw ImFormatExcep("invalid width: " + std::to_string(width));
	if(height >= max_side) throw ImFormatExcep("invalid height: " + std::to_string(height));
	if((uint64_t)width * height > max_pixels)
		throw ImFormatExcep("invalid width and height (too many pixels): " + std::to_string(width) + ", " +
		                    std::to_string(height));
	// The channel count is still that of the file, as no transform is set yet, so a palette image
	// counts one. The byte limit can refuse what the pixel limit allows: 8192 x 4096 at 64 bits
	// per pixel has 33554432 pixels, yet takes 4096 * (1 + 65536) = 268439552 bytes.
	const int bits_per_pixel = bit_depth * png_get_channels(s.png, s.info);
	if(filteredDataSize(width, height, bits_per_pixel, interlaced) > max_filtered_bytes)
		throw ImFormatExcep("main: image is too large (to configure work buffer)");

	// The channel layout: palettes give RGB without alpha; grey stays one channel unless it is
	// 16-bit and interlaced or has transparency; everything else with alpha or 16-bit colour gives
	// RGBA.
	size_t channels = 0;
	bool sixteen = bit_depth == 16;
	switch(colour_type)
	{
	case PNG_COLOR_TYPE_PALETTE:
		// The palette expansion can bring in alpha from a tRNS chunk; stripping it keeps the
		// output at the three channels that readRows checks for.
		png_set_palette_to_rgb(s.png);
		png_set_strip_alpha(s.png);
		channels = 3;
		sixteen = false;
		break;
	case PNG_COLOR_TYPE_GRAY:
		if(bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
		if(has_trns || (sixteen && interlaced))
		{
			png_set_gray_to_rgb(s.png);
			if(has_trns)
				png_set_tRNS_to_alpha(s.png);
			else
				png_set_add_alpha(s.png, 0xFFFF, PNG_FILLER_AFTER);
			channels = 4;
		}
		else
			channels = 1;
		break;
	case PNG_COLOR_TYPE_RGB:
		if(has_trns)
		{
			png_set_tRNS_to_alpha(s.png);
			channels = 4;
		}
		else if(sixteen)
		{
			png_set_add_alpha(s.png, 0xFFFF, PNG_FILLER_AFTER);
			channels = 4;
		}
		else
			channels = 3;
		break;
	case PNG_COLOR_TYPE_GRAY_ALPHA:
		png_set_gray_to_rgb(s.png);
		channels = 4;
		break;
	case PNG_COLOR_TYPE_RGB_ALPHA:
		channels = 4;
		break;
	default:
		throw ImFormatExcep("Unhandled num components: " + std::to_string(png_get_channels(s.png, s.info)));
	}
	// PNG stores 16-bit samples high byte first, while the map holds them in the order of a
	// little-endian host.
	if(sixteen) png_set_swap(s.png);
	if(interlaced) png_set_interlace_handling(s.png);
	// Applies the transforms chosen above to the reported layout, so they must all be set before
	// it; readRows relies on the updated row size.
	png_read_update_info(s.png, s.info);

	// Nothing after the image data is read: trailing chunks cannot fail a decoded image.
	if(sixteen) return readRows<ImageMapUInt16>(s.png, s.info, width, height, channels, allocator);
	return readRows<ImageMapUInt8>(s.png, s.info, width, height, channels, allocator);
}

} // namespace

RefCountedPtr<Map2D> PNGDecoder::decodeFile(const std::string& path, quelm::Allocator* allocator)
{
	return ImageFileDecoding::decodeMappedFile(path,
	                                           [&](const uint8_t* data, size_t size)
	                                           {
		                                           BufferViewInStream stream(data, size);
		                                           return decode(stream, allocator);
	                                           });
}

RefCountedPtr<Map2D> PNGDecoder::decode(RandomAccessInStream& stream, quelm::Allocator* allocator)
{
	try
	{
		return decodePNG(stream, allocator);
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

void PNGDecoder::write(const void* data, size_t width, size_t height, size_t bytes_pp, int bits_per_channel,
                       const std::map<std::string, std::string>& metadata, const std::string& path)
{
	int colour_type = 0;
	switch(bytes_pp)
	{
	case 1:
		colour_type = PNG_COLOR_TYPE_GRAY;
		break;
	case 2:
		colour_type = PNG_COLOR_TYPE_GRAY_ALPHA;
		break;
	case 3:
		colour_type = PNG_COLOR_TYPE_RGB;
		break;
	case 4:
		colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
		break;
	default:
		throw ImFormatExcep("Invalid bytes pp");
	}
	// Both argument checks come before the file is opened, so a bad call leaves the path
	// untouched.
	if(bits_per_channel != 8 && bits_per_channel != 16) throw ImFormatExcep("Invalid bits_per_channel");

	std::unique_ptr<ReplacingOutputFile> out;
	try
	{
		out = std::make_unique<ReplacingOutputFile>(path);
		out->file();
	}
	catch(quelm::Exception&)
	{
		throw ImFormatExcep("Failed to open '" + path + "' for writing.");
	}

	try
	{
		{
			// The inner block destroys the libpng structs, which hold the file handle, before
			// commit is called.
			WriteStructs s;
			s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, throwWriteError, ignoreWarning);
			if(s.png == nullptr) throw ImFormatExcep("Failed to create PNG object.");
			s.info = png_create_info_struct(s.png);
			if(s.info == nullptr) throw ImFormatExcep("Failed to create PNG info object.");

			png_init_io(s.png, out->file());
			png_set_IHDR(s.png, s.info, (png_uint_32)width, (png_uint_32)height, bits_per_channel, colour_type,
			             PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

			// PNG allows an RGB profile only on colour images.
			if(bytes_pp >= 3)
				png_set_iCCP(s.png, s.info, "Embedded Profile", PNG_COMPRESSION_TYPE_BASE, srgb_profile,
				             (png_uint_32)srgb_profile_size);

			// The entries borrow the strings of metadata, which outlive the write. The casts are
			// there because libpng's struct has non-const pointers.
			std::vector<png_text> texts;
			for(const auto& [key, value] : metadata)
			{
				png_text t{};
				t.compression = PNG_TEXT_COMPRESSION_NONE;
				t.key = const_cast<char*>(key.c_str());
				t.text = const_cast<char*>(value.c_str());
				t.text_length = value.size();
				texts.push_back(t);
			}
			if(!texts.empty()) png_set_text(s.png, s.info, texts.data(), (int)texts.size());

			png_write_info(s.png, s.info);
			// Turns host-order samples into PNG's high byte first. It is set after png_write_info,
			// since it concerns the rows alone.
			if(bits_per_channel == 16) png_set_swap(s.png);

			const size_t row_bytes = width * bytes_pp * (bits_per_channel == 16 ? 2 : 1);
			for(size_t y = 0; y < height; ++y)
				png_write_row(s.png, static_cast<png_const_bytep>(data) + y * row_bytes);
			png_write_end(s.png, nullptr);
		}
		out->commit();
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

void PNGDecoder::write(const void* data, size_t width, size_t height, size_t bytes_pp, int bits_per_channel,
                       const std::string& path)
{
	write(data, width, height, bytes_pp, bits_per_channel, std::map<std::string, std::string>(), path);
}

// num_channels goes in as bytes_pp, so a map with more than 4 channels is refused with "Invalid
// bytes pp".
void PNGDecoder::writeImageMap(const ImageMapUInt8& image, const std::string& path)
{
	write(image.data.data(), image.width, image.height, image.num_channels, 8, path);
}
