/*
 * Decodes GIF data into RGB maps and writes reduced copies of GIF files, with giflib doing the
 * coding. Each path opens a giflib decoder, owned by a GifReader, and has readGifRecordsBounded
 * load all the records before any pixel is used. The decoders then look up palette indices, and
 * decodeSequence also builds each canvas from earlier ones. The writer builds smaller records in
 * OutputImages, encodes them into a string through spewRecords, and touches the destination last.
 */
#include "graphics/image/GIFDecoder.h"

#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageFileDecoding.h"
#include "graphics/image/ImageFileWriting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gif_lib.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

constexpr int max_image_count = 1000000;
constexpr int max_side = 1000000;
constexpr uint64_t max_first_frame_pixels = 134217728;
// Limits the decoded canvases taken together: with a 1000 x 1000 canvas, 268 frames pass and 269
// are refused.
constexpr uint64_t max_sequence_pixels = 268435456;

std::string gifErrorText(int code)
{
	const char* s = GifErrorString(code);
	return s != nullptr ? s : "[Unknown]";
}

// giflib's read callback; UserData is the stream given to DGifOpen. The exception is caught here
// because it must not unwind through giflib's C code, and a count of 0 tells giflib that the read
// failed.
int readFromStream(GifFileType* gif, GifByteType* out, int count)
{
	BufferViewInStream* stream = static_cast<BufferViewInStream*>(gif->UserData);
	try
	{
		if(count < 0) return 0;
		stream->readData(out, (size_t)count);
		return count;
	}
	catch(quelm::Exception&)
	{
		return 0; // giflib reports its read error
	}
}

// Owner of an open giflib decoder.
struct GifReader
{
	// Closing also frees the saved images, their rasters and the colour maps, so pointers taken
	// from gif are valid only while the reader lives.
	~GifReader()
	{
		if(gif != nullptr)
		{
			int error = 0;
			DGifCloseFile(gif, &error);
		}
	}
	GifFileType* gif = nullptr;
};

// The stream must outlive the reader, so callers declare it first. The handle goes into the reader
// before the records are read, so a throw from here still closes it.
void openOverBuffer(GifReader& reader, BufferViewInStream& stream)
{
	int error = 0;
	reader.gif = DGifOpen(&stream, readFromStream, &error);
	if(reader.gif == nullptr) throw ImFormatExcep("failed to load gif file: " + gifErrorText(error));
	if(readGifRecordsBounded(reader.gif, gif_max_frame_width, gif_max_frame_height, gif_max_frame_pixels,
	                         gif_max_total_pixels) != GIF_OK)
		throw ImFormatExcep("failed to process gif file: " + gifErrorText(reader.gif->Error));
}

// The upper check matters for more than size: readGifRecordsBounded returns GIF_OK after the
// descriptor of image 1000001, whose raster was never read.
void checkImageCount(const GifFileType* gif)
{
	if(gif->ImageCount > max_image_count) throw ImFormatExcep("invalid ImageCount (> 1000000)");
	if(gif->ImageCount < 1) throw ImFormatExcep("invalid ImageCount (< 1)");
}

void checkFrameSize(int width, int height)
{
	if(width < 1 || width > max_side) throw ImFormatExcep("Invalid image width.");
	if(height < 1 || height > max_side) throw ImFormatExcep("Invalid image height.");
	if((uint64_t)width * (uint64_t)height > max_first_frame_pixels)
		throw ImFormatExcep("invalid width and height (too many pixels): " + std::to_string(width) + ", " +
		                    std::to_string(height));
}

// A frame's own colour map takes precedence over the file's shared one. The result still belongs
// to gif.
const ColorMapObject* paletteOf(const GifFileType* gif, const SavedImage& image)
{
	const ColorMapObject* map = image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
	if(map == nullptr) throw ImFormatExcep("Failed to get ColorMapObject (palette).");
	return map;
}

// 256 entries; those past the map's colours are black.
void fillPalette(const ColorMapObject* map, GifColorType (&palette)[256])
{
	// A raster byte can be any value up to 255 even when the map has 4 colours, so a full table
	// lets the callers index it without a check per pixel. palette is a reference to the array, so
	// sizeof covers all the entries.
	std::memset(palette, 0, sizeof(palette));
	const int n = std::min(std::max(map->ColorCount, 0), 256);
	for(int i = 0; i < n; ++i)
		palette[i] = map->Colors[i];
}

void fill(ImageMapUInt8& map, unsigned char r, unsigned char g, unsigned char b)
{
	unsigned char* p = map.data.data();
	const size_t n = map.width * map.height;
	for(size_t i = 0; i < n; ++i, p += 3)
	{
		p[0] = r;
		p[1] = g;
		p[2] = b;
	}
}

// Runs f and gives its failures one type. ImFormatExcep passes through unchanged, a
// quelm::Exception keeps its message but changes type, and others such as std::bad_alloc are not
// caught.
template <class F> auto rethrowAsImFormatExcep(F f)
{
	try
	{
		return f();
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

// Reads the whole file although it converts one frame, so a damaged later frame makes this fail
// too. The frame's offset on the screen is ignored.
RefCountedPtr<Map2D> decodeFirstFrame(const void* data, size_t size, quelm::Allocator* allocator)
{
	BufferViewInStream stream(data, size);
	GifReader reader;
	openOverBuffer(reader, stream);
	GifFileType* gif = reader.gif;
	if(gif->ImageCount < 1) throw ImFormatExcep("invalid ImageCount (< 1)");

	const SavedImage& image = gif->SavedImages[0];
	const ColorMapObject* colour_map = paletteOf(gif, image);
	const int width = image.ImageDesc.Width, height = image.ImageDesc.Height;
	checkFrameSize(width, height);

	RefCountedPtr<ImageMapUInt8> map = new ImageMapUInt8((size_t)width, (size_t)height, 3, allocator);
	GifColorType palette[256];
	fillPalette(colour_map, palette);
	const size_t n = (size_t)width * (size_t)height;
	unsigned char* out = map->data.data();
	for(size_t i = 0; i < n; ++i, out += 3)
	{
		const GifColorType& c = palette[image.RasterBits[i]];
		out[0] = c.Red;
		out[1] = c.Green;
		out[2] = c.Blue;
	}
	return map;
}

RefCountedPtr<ImageMapSequenceUInt8> decodeSequence(const void* data, size_t size, quelm::Allocator* allocator)
{
	BufferViewInStream stream(data, size);
	GifReader reader;
	openOverBuffer(reader, stream);
	GifFileType* gif = reader.gif;
	checkImageCount(gif);

	const size_t count = (size_t)gif->ImageCount;
	// The canvas takes its size from the first frame, not from the logical screen; later frames
	// are clipped to it.
	const int canvas_w = gif->SavedImages[0].ImageDesc.Width;
	const int canvas_h = gif->SavedImages[0].ImageDesc.Height;
	// Every frame is a whole canvas: refuse before making any.
	if((uint64_t)count * (uint64_t)std::max(canvas_w, 0) * (uint64_t)std::max(canvas_h, 0) > max_sequence_pixels)
		throw ImFormatExcep("invalid ImageCount, width, height (too many pixels): " + std::to_string(count) + ", " +
		                    std::to_string(canvas_w) + ", " + std::to_string(canvas_h));

	RefCountedPtr<ImageMapSequenceUInt8> sequence = new ImageMapSequenceUInt8();
	sequence->images.resize(count);
	sequence->frame_durations.resize(count);
	sequence->frame_start_times.resize(count);

	double start_time = 0;
	// A disposal mode says what happens to a frame's area before the next one is drawn, so each
	// frame acts on the mode saved from the one before.
	int previous_disposal = 0;
	for(size_t i = 0; i < count; ++i)
	{
		const SavedImage& image = gif->SavedImages[i];
		GraphicsControlBlock gcb;
		int disposal = 0, transparent = NO_TRANSPARENT_COLOR, delay = 4;
		// Fails when the frame has no graphics control extension; gcb is then unset and the
		// defaults above stand.
		if(DGifSavedExtensionToGCB(gif, (int)i, &gcb) == GIF_OK)
		{
			disposal = gcb.DisposalMode;
			transparent = gcb.TransparentColor;
			delay = gcb.DelayTime != 0 ? gcb.DelayTime : 10;
		}
		// Delays are in hundredths of a second. Frames with a delay of 5, a delay of 0 and no
		// control block last 0.05, 0.1 and 0.04 s, and start at 0, 0.05 and 0.15 s.
		const double duration = delay * 0.01;
		sequence->frame_durations[i] = duration;
		sequence->frame_start_times[i] = start_time;
		start_time += duration;

		const ColorMapObject* colour_map = paletteOf(gif, image);
		checkFrameSize(image.ImageDesc.Width, image.ImageDesc.Height);

		RefCountedPtr<ImageMapUInt8> frame = new ImageMapUInt8((size_t)canvas_w, (size_t)canvas_h, 3, allocator);
		sequence->images[i] = frame;
		// All canvases have this size, so a whole earlier one can be copied as the base.
		const size_t canvas_bytes = frame->data.size();
		if(i == 0)
			fill(*frame, 0, 0, 255);
		else if(previous_disposal == 2)
			fill(*frame, 0, 255, 0);
		else if(previous_disposal == 3)
			std::memcpy(frame->data.data(), sequence->images[0]->data.data(), canvas_bytes);
		else // 0, 1, and the reserved modes: keep the previous frame
			std::memcpy(frame->data.data(), sequence->images[i - 1]->data.data(), canvas_bytes);

		GifColorType palette[256];
		fillPalette(colour_map, palette);
		const int left = image.ImageDesc.Left, top = image.ImageDesc.Top;
		const int w = image.ImageDesc.Width, h = image.ImageDesc.Height;
		// Clips the frame to the canvas. On a canvas 100 wide, a frame at left 90 with width 20
		// draws columns 90 to 99. The raster index still uses the full width w as its stride, so
		// clipped columns do not shift the rows.
		const int y_end = std::min(top + h, canvas_h), x_end = std::min(left + w, canvas_w);
		for(int y = std::max(top, 0); y < y_end; ++y)
			for(int x = std::max(left, 0); x < x_end; ++x)
			{
				const int p = image.RasterBits[(size_t)(y - top) * (size_t)w + (size_t)(x - left)];
				// p is an int from 0 to 255, so it cannot match NO_TRANSPARENT_COLOR, which is -1.
				// A skipped pixel keeps what the base canvas had.
				if(p == transparent) continue;
				unsigned char* out = frame->getPixel((size_t)x, (size_t)y);
				out[0] = palette[p].Red;
				out[1] = palette[p].Green;
				out[2] = palette[p].Blue;
			}
		previous_disposal = disposal;
	}
	return sequence;
}

// giflib's write callback; returning the full count reports success.
int appendToString(GifFileType* gif, const GifByteType* bytes, int count)
{
	static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), (size_t)count);
	return count;
}

// The records handed to the encoder, freed after it has closed.
struct OutputImages
{
	OutputImages() = default;
	// Not copyable: two owners would free the same colour maps and extension blocks.
	OutputImages(const OutputImages&) = delete;
	OutputImages& operator=(const OutputImages&) = delete;
	~OutputImages()
	{
		for(SavedImage& image : images)
		{
			if(image.ImageDesc.ColorMap != nullptr) GifFreeMapObject(image.ImageDesc.ColorMap);
			GifFreeExtensions(&image.ExtensionBlockCount, &image.ExtensionBlocks);
		}
		if(screen_map != nullptr) GifFreeMapObject(screen_map);
		GifFreeExtensions(&extension_count, &extensions);
	}
	// resize zeroes new records, so the destructor can run over entries that a throw left
	// unfilled.
	std::vector<SavedImage> images;
	// Backing store for the RasterBits of images, entry for entry. Neither outer vector may be
	// resized once those pointers are taken.
	std::vector<std::vector<GifByteType>> rasters;
	ColorMapObject* screen_map = nullptr;
	int extension_count = 0;
	ExtensionBlock* extensions = nullptr;
};

ColorMapObject* copyColourMap(const ColorMapObject* map)
{
	// Null stays null: a frame without its own map uses the shared one.
	if(map == nullptr) return nullptr;
	ColorMapObject* copy = GifMakeMapObject(map->ColorCount, map->Colors);
	if(copy == nullptr) throw ImFormatExcep("malloc failed.");
	return copy;
}

// An extension whose label is 0 reads back as a continuation block; one that leads its list would
// be written without an introducer, a file no reader accepts. Such leading blocks are left out.
void copyExtensions(int count, const ExtensionBlock* blocks, int* count_out, ExtensionBlock** blocks_out)
{
	// For the labels 0, 0, 0xF9, 0 the first two blocks are dropped and the last two copied.
	bool have_leader = false;
	for(int i = 0; i < count; ++i)
	{
		if(blocks[i].Function == CONTINUE_EXT_FUNC_CODE && !have_leader) continue;
		have_leader = true;
		if(GifAddExtensionBlock(count_out, blocks_out, blocks[i].Function, (unsigned int)blocks[i].ByteCount,
		                        blocks[i].Bytes) != GIF_OK)
			throw ImFormatExcep("malloc failed.");
	}
}

// What giflib's EGifSpew does, record by record: EGifSpew loses the encoder's copy of a frame's
// local colour map when the next frame has none (a leak per such frame, found by fuzzing), so the
// copy is freed here before each image descriptor.
bool writeExtensions(GifFileType* gif, int count, const ExtensionBlock* blocks)
{
	for(int j = 0; j < count; ++j)
	{
		const ExtensionBlock& b = blocks[j];
		if(b.Function != CONTINUE_EXT_FUNC_CODE && EGifPutExtensionLeader(gif, b.Function) == GIF_ERROR) return false;
		if(EGifPutExtensionBlock(gif, b.ByteCount, b.Bytes) == GIF_ERROR) return false;
		// The trailer ends an extension, so it is written only when the next block starts a new
		// one or none is left. Labels 0xFF, 0, 0xF9 give a leader, two blocks and a trailer, then
		// a leader, a block and a trailer. Testing for the last block first keeps j + 1 in range.
		if((j == count - 1 || blocks[j + 1].Function != CONTINUE_EXT_FUNC_CODE) &&
		   EGifPutExtensionTrailer(gif) == GIF_ERROR)
			return false;
	}
	return true;
}

bool spewRecords(GifFileType* gif)
{
	if(EGifPutScreenDesc(gif, gif->SWidth, gif->SHeight, gif->SColorResolution, gif->SBackGroundColor,
	                     gif->SColorMap) == GIF_ERROR)
		return false;
	for(int i = 0; i < gif->ImageCount; ++i)
	{
		const SavedImage& image = gif->SavedImages[i];
		const GifImageDesc& d = image.ImageDesc;
		if(!writeExtensions(gif, image.ExtensionBlockCount, image.ExtensionBlocks)) return false;
		if(gif->Image.ColorMap != nullptr)
		{
			GifFreeMapObject(gif->Image.ColorMap);
			// Cleared so that closing the encoder does not free the map a second time.
			gif->Image.ColorMap = nullptr;
		}
		if(EGifPutImageDesc(gif, d.Left, d.Top, d.Width, d.Height, d.Interlace, d.ColorMap) == GIF_ERROR) return false;
		if(d.Interlace)
		{
			// Rasters are held top to bottom, and interlacing only changes the order in which rows
			// are sent. A height of 10 sends rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
			static const int offsets[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
			for(int pass = 0; pass < 4; ++pass)
				for(int y = offsets[pass]; y < d.Height; y += steps[pass])
					if(EGifPutLine(gif, image.RasterBits + (size_t)y * d.Width, d.Width) == GIF_ERROR) return false;
		}
		else
			for(int y = 0; y < d.Height; ++y)
				if(EGifPutLine(gif, image.RasterBits + (size_t)y * d.Width, d.Width) == GIF_ERROR) return false;
	}
	return writeExtensions(gif, gif->ExtensionBlockCount, gif->ExtensionBlocks);
}

} // namespace

// Extensions gather on gif until an image arrives and takes them over; those after the last image
// stay on gif. On failure, whatever was read stays attached to gif and is freed when the caller
// closes it.
int readGifRecordsBounded(GifFileType* gif, int max_width, int max_height, size_t max_frame_pixels,
                          size_t max_total_pixels)
{
	GifFreeExtensions(&gif->ExtensionBlockCount, &gif->ExtensionBlocks);
	uint64_t total_pixels = 0;
	while(true)
	{
		GifRecordType type;
		if(DGifGetRecordType(gif, &type) == GIF_ERROR) return GIF_ERROR;
		switch(type)
		{
		case IMAGE_DESC_RECORD_TYPE:
		{
			// Appends a record to SavedImages and raises ImageCount. The array may move as it
			// grows, so the reference below is taken only after this call.
			if(DGifGetImageDesc(gif) == GIF_ERROR) return GIF_ERROR;
			// The callers refuse more images; stop before reading this one.
			if(gif->ImageCount > max_image_count) return GIF_OK;
			SavedImage& image = gif->SavedImages[gif->ImageCount - 1];
			const int w = image.ImageDesc.Width, h = image.ImageDesc.Height;
			if(w < 1) return GIF_ERROR;
			// Keeps w * h within int, which DGifGetLine takes as its length. For 65535 x 65535 the
			// quotient is 32768, less than w, so the frame is refused. Testing h first avoids
			// dividing by zero.
			if(h < 1 || 2147483647 / h < w) return GIF_ERROR;
			const uint64_t pixels = (uint64_t)w * (uint64_t)h;
			// With the shared budgets, two frames of 16384 x 8192 use up the total exactly, and
			// one more pixel is refused.
			if(w > max_width || h > max_height || pixels > max_frame_pixels || total_pixels + pixels > max_total_pixels)
			{
				gif->Error = D_GIF_ERR_NOT_ENOUGH_MEM;
				return GIF_ERROR;
			}
			total_pixels += pixels;
			// Allocated with malloc because giflib releases it with free. Storing it in the record
			// at once means closing the decoder frees it even if reading the lines fails.
			image.RasterBits = static_cast<GifByteType*>(std::malloc((size_t)pixels));
			if(image.RasterBits == nullptr)
			{
				gif->Error = D_GIF_ERR_NOT_ENOUGH_MEM;
				return GIF_ERROR;
			}
			if(image.ImageDesc.Interlace)
			{
				static const int offsets[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
				// Rows arrive in interlaced order but are stored at their final positions, so the
				// code that uses the raster need not look at Interlace when reading pixels.
				for(int pass = 0; pass < 4; ++pass)
					for(int y = offsets[pass]; y < h; y += steps[pass])
						if(DGifGetLine(gif, image.RasterBits + (size_t)y * (size_t)w, w) == GIF_ERROR) return GIF_ERROR;
			}
			else if(DGifGetLine(gif, image.RasterBits, (int)pixels) == GIF_ERROR)
				return GIF_ERROR;
			// Hands the gathered blocks to this image. The file's list is then cleared, so that
			// the next image starts empty and nothing is freed twice.
			image.ExtensionBlocks = gif->ExtensionBlocks;
			image.ExtensionBlockCount = gif->ExtensionBlockCount;
			gif->ExtensionBlocks = nullptr;
			gif->ExtensionBlockCount = 0;
			break;
		}
		case EXTENSION_RECORD_TYPE:
		{
			int function = 0;
			GifByteType* block = nullptr;
			if(DGifGetExtension(gif, &function, &block) == GIF_ERROR) return GIF_ERROR;
			// A block starts with its length byte, followed by that many data bytes. It is null
			// when the extension has no data.
			if(block != nullptr && GifAddExtensionBlock(&gif->ExtensionBlockCount, &gif->ExtensionBlocks, function,
			                                            block[0], &block[1]) == GIF_ERROR)
				return GIF_ERROR;
			// Further blocks are stored under the continuation code, which lets writeExtensions
			// put them back into the same extension. A null block marks the end.
			while(block != nullptr)
			{
				if(DGifGetExtensionNext(gif, &block) == GIF_ERROR) return GIF_ERROR;
				if(block != nullptr && GifAddExtensionBlock(&gif->ExtensionBlockCount, &gif->ExtensionBlocks,
				                                            CONTINUE_EXT_FUNC_CODE, block[0], &block[1]) == GIF_ERROR)
					return GIF_ERROR;
			}
			break;
		}
		case TERMINATE_RECORD_TYPE:
			if(gif->ImageCount >= 1) return GIF_OK;
			gif->Error = D_GIF_ERR_NO_IMAG_DSCR;
			return GIF_ERROR;
		default:
			break;
		}
	}
}

RefCountedPtr<Map2D> decodeGifFile(const std::string& path, quelm::Allocator* allocator)
{
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decodeGifBuffer(data, size, allocator); });
}

RefCountedPtr<ImageMapSequenceUInt8> decodeGifSequenceFile(const std::string& path, quelm::Allocator* allocator)
{
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decodeGifSequenceBuffer(data, size, allocator); });
}

RefCountedPtr<Map2D> decodeGifBuffer(const void* data, size_t size, quelm::Allocator* allocator)
{
	return rethrowAsImFormatExcep([&] { return decodeFirstFrame(data, size, allocator); });
}

RefCountedPtr<ImageMapSequenceUInt8> decodeGifSequenceBuffer(const void* data, size_t size, quelm::Allocator* allocator)
{
	return rethrowAsImFormatExcep([&] { return decodeSequence(data, size, allocator); });
}

void writeDownscaledGif(const std::string& source_path, const std::string& destination_path, int target_size)
{
	rethrowAsImFormatExcep(
	    [&]
	    {
		    const int source_fd = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
		    if(source_fd == -1) throw ImFormatExcep("failed to open gif file '" + source_path + "'");
		    int error = 0;
		    GifReader reader;
		    reader.gif = DGifOpenFileHandle(source_fd, &error); // owns the descriptor from here
		    if(reader.gif == nullptr)
			    throw ImFormatExcep("failed to open gif file '" + source_path + "': " + gifErrorText(error));
		    GifFileType* source = reader.gif;

		    std::unique_ptr<ReplacingOutputFile> out;
		    try
		    {
			    out = std::make_unique<ReplacingOutputFile>(destination_path, 0600);
		    }
		    catch(quelm::Exception&)
		    {
			    throw ImFormatExcep("failed to open gif file '" + destination_path +
			                        "': " + PlatformUtils::lastSystemErrorText());
		    }
		    // giflib encodes into memory, so that its only failures are allocation failures and the
		    // file is written (and replaced) in one step afterwards.
		    std::string encoded;
		    GifFileType* dest = EGifOpen(&encoded, appendToString, &error);
		    if(dest == nullptr)
			    throw ImFormatExcep("failed to open gif file '" + destination_path + "': " + gifErrorText(error));
		    // What the encoder is given stays ours (giflib's close frees only its own copies of the
		    // colour maps); it outlives the encoder.
		    OutputImages copy;
		    // Closes the encoder after taking our records back from it.
		    struct WriterGuard
		    {
			    // The guard is declared after encoded and copy, so it is destroyed before them and
			    // the encoder closes while both still exist. Since close clears gif, calling it
			    // early and again from here is harmless.
			    ~WriterGuard() { close(); }
			    void close()
			    {
				    if(gif == nullptr) return;
				    // EGifPutScreenDesc replaces SColorMap with a copy of its own. If it never
				    // ran, the pointer is still ours and must be taken back, or it would be freed
				    // both by the encoder and by OutputImages.
				    if(gif->SColorMap == copy.screen_map) gif->SColorMap = nullptr;
				    gif->SavedImages = nullptr;
				    gif->ImageCount = 0;
				    gif->ExtensionBlocks = nullptr;
				    gif->ExtensionBlockCount = 0;
				    int e = 0;
				    EGifCloseFile(gif, &e);
				    gif = nullptr;
			    }
			    GifFileType* gif;
			    OutputImages& copy;
		    } writer{dest, copy};

		    if(readGifRecordsBounded(source, gif_max_frame_width, gif_max_frame_height, gif_max_frame_pixels,
		                             gif_max_total_pixels) != GIF_OK)
			    throw ImFormatExcep("failed to process gif file: " + gifErrorText(source->Error));
		    checkImageCount(source);

		    const double longer = (double)std::max(source->SWidth, source->SHeight);
		    // Rounding up keeps the longer side of the screen within the target: 1000 x 600 for a
		    // target of 300 gives factor 4 and 250 x 150. A smaller source gets factor 1 and keeps
		    // its size, and a target below 1 counts as 1.
		    const int factor = std::max(1, (int)std::ceil(longer / (double)std::max(target_size, 1)));

		    copy.screen_map = copyColourMap(source->SColorMap);
		    // Every side at least 1: a 0-wide screen or frame is a file no reader accepts.
		    dest->SWidth = std::max(source->SWidth / factor, 1);
		    dest->SHeight = std::max(source->SHeight / factor, 1);
		    dest->SColorResolution = source->SColorResolution;
		    dest->SBackGroundColor = source->SBackGroundColor;
		    dest->AspectByte = source->AspectByte;
		    dest->SColorMap = copy.screen_map;
		    copyExtensions(source->ExtensionBlockCount, source->ExtensionBlocks, &copy.extension_count,
		                   &copy.extensions);
		    dest->ExtensionBlockCount = copy.extension_count;
		    dest->ExtensionBlocks = copy.extensions;

		    copy.images.resize((size_t)source->ImageCount);
		    copy.rasters.resize((size_t)source->ImageCount);
		    for(int i = 0; i < source->ImageCount; ++i)
		    {
			    const SavedImage& from = source->SavedImages[i];
			    const GifImageDesc& d = from.ImageDesc;
			    if(d.Width < 1 || d.Width > max_side) throw ImFormatExcep("Invalid image width.");
			    if(d.Height < 1 || d.Height > max_side) throw ImFormatExcep("Invalid image height.");

			    SavedImage& to = copy.images[(size_t)i];
			    // Division rounds down: with factor 4, a 10 x 3 frame becomes 2 x 1.
			    const int w = std::max(d.Width / factor, 1), h = std::max(d.Height / factor, 1);
			    to.ImageDesc.Left = d.Left / factor;
			    to.ImageDesc.Top = d.Top / factor;
			    to.ImageDesc.Width = w;
			    to.ImageDesc.Height = h;
			    to.ImageDesc.Interlace = d.Interlace;
			    to.ImageDesc.ColorMap = copyColourMap(d.ColorMap);
			    std::vector<GifByteType>& raster = copy.rasters[(size_t)i];
			    raster.resize((size_t)w * (size_t)h);
			    // Takes the top left pixel of each block of factor x factor. Indices are copied,
			    // not colours, so the palettes and the transparent index in the copied extensions
			    // still apply. Because w and h were rounded down, or are 1, the samples stay
			    // inside the source raster.
			    for(int y = 0; y < h; ++y)
				    for(int x = 0; x < w; ++x)
					    raster[(size_t)y * w + x] =
					        from.RasterBits[(size_t)y * factor * (size_t)d.Width + (size_t)x * factor];
			    to.RasterBits = raster.data();
			    copyExtensions(from.ExtensionBlockCount, from.ExtensionBlocks, &to.ExtensionBlockCount,
			                   &to.ExtensionBlocks);
		    }
		    dest->ImageCount = source->ImageCount;
		    dest->SavedImages = copy.images.data();

		    if(!spewRecords(dest)) throw ImFormatExcep("EGifSpew failed: " + gifErrorText(dest->Error));
		    // Closing writes the GIF's final byte into encoded, so it must come before the string
		    // is written out.
		    writer.close();

		    FILE* f = out->file();
		    if(!encoded.empty() && std::fwrite(encoded.data(), 1, encoded.size(), f) != encoded.size())
			    throw ImFormatExcep("Failed to write file '" + destination_path +
			                        "': " + PlatformUtils::lastSystemErrorText());
		    // Comes last, so that a throw at any step above leaves the destination as it was.
		    out->commit();
	    });
}
