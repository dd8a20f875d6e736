// The image codecs side by side with the libraries driven directly: JPEG decoding against a raw
// classic-interface loop and TurboJPEG, JPEG writing against TurboJPEG, PNG decoding against raw
// libpng and stb_image, GIF decoding against DGifSlurp, EXR decoding against a direct frame-buffer
// read. Inputs are made once in memory (files under $TMPDIR where a path is needed).
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "graphics/image/EXRDecoder.h"
#include "graphics/image/GIFDecoder.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/JPEGDecoder.h"
#include "graphics/image/PNGDecoder.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The process id keeps two runs at once from sharing files. The same name gives the same path
// throughout a process, so cleanup code can rebuild it. An unset or empty TMPDIR falls back to
// /tmp.
std::string tempPath(const std::string& name)
{
	const char* tmp = std::getenv("TMPDIR");
	return std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_image_codecs_" + std::to_string(getpid()) + "_" + name;
}

// A file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A photograph-like test image: smooth gradients with some noise.
RefCountedPtr<ImageMapUInt8> testImage(size_t w, size_t h, size_t channels)
{
	RefCountedPtr<ImageMapUInt8> map = new ImageMapUInt8(w, h, channels);
	uint32_t state = 1;
	for(size_t y = 0; y < h; ++y)
		for(size_t x = 0; x < w; ++x)
			for(size_t c = 0; c < channels; ++c)
			{
				// A linear congruential step, wrapping modulo 2^32. The fixed seed makes the
				// picture the same in each run.
				state = state * 1664525u + 1013904223u;
				// The top three bits add noise of 0 to 7 to the gradients. For x = 160, y = 80, c
				// = 1 the sum is 20 + 10 + noise, so 30 to 37; sums above 255 wrap round to dark
				// values.
				map->getPixel(x, y)[c] = (unsigned char)((x * (c + 1) / 16 + y / 8 + (state >> 29)) & 0xFF);
			}
	return map;
}

// Kept for the whole run: jpegFile encodes it, and both writing benchmarks compress the same
// pixels.
const RefCountedPtr<ImageMapUInt8>& jpegSource()
{
	static RefCountedPtr<ImageMapUInt8> map = testImage(4096, 4096, 3);
	return map;
}

// Encoded once by our own writer, then read back and deleted, so the three JPEG decoders work on
// identical bytes from memory.
const std::string& jpegFile()
{
	static const std::string bytes = []
	{
		const std::string path = tempPath("in.jpg");
		JPEGDecoder::SaveOptions options;
		options.quality = 90;
		JPEGDecoder::write(*jpegSource(), path, options);
		std::string b = readFile(path);
		std::remove(path.c_str());
		return b;
	}();
	return bytes;
}

void BM_JPEGDecode_Ours(benchmark::State& state)
{
	const std::string& jpg = jpegFile();
	for(auto _ : state)
		benchmark::DoNotOptimize(JPEGDecoder::decode(jpg.data(), jpg.size(), ""));
}

void BM_JPEGDecode_RawLoop(benchmark::State& state)
{
	const std::string& jpg = jpegFile();
	for(auto _ : state)
	{
		jpeg_decompress_struct cinfo;
		jpeg_error_mgr err;
		// The standard handler exits the process on a fatal error, so the calls below need no
		// result checks.
		cinfo.err = jpeg_std_error(&err);
		jpeg_create_decompress(&cinfo);
		// The library reads straight from this memory without copying it, so jpg has to outlive
		// the decompressor.
		jpeg_mem_src(&cinfo, (const unsigned char*)jpg.data(), jpg.size());
		jpeg_read_header(&cinfo, TRUE);
		jpeg_start_decompress(&cinfo);
		// The output dimensions are settled by jpeg_start_decompress, so the buffer can't be sized
		// earlier.
		std::vector<unsigned char> pixels((size_t)cinfo.output_width * cinfo.output_height * cinfo.output_components);
		const size_t stride = (size_t)cinfo.output_width * cinfo.output_components;
		while(cinfo.output_scanline < cinfo.output_height)
		{
			// jpeg_read_scanlines advances output_scanline, which both picks the destination row
			// and ends the loop.
			JSAMPROW row = pixels.data() + cinfo.output_scanline * stride;
			jpeg_read_scanlines(&cinfo, &row, 1);
		}
		jpeg_finish_decompress(&cinfo);
		jpeg_destroy_decompress(&cinfo);
		benchmark::DoNotOptimize(pixels.data());
	}
}

// TurboJPEG picks the fast integer DCT unless told otherwise; the accurate one is libjpeg's default,
// which ours uses.
void BM_JPEGDecode_TurboJPEG(benchmark::State& state)
{
	const std::string& jpg = jpegFile();
	tjhandle tj = tjInitDecompress();
	// Allocated once for all iterations, unlike the raw loop, which makes a new buffer per decode.
	// 4096 x 4096 x 3 is 50,331,648 bytes; the pitch of 0 passed below means tightly packed rows.
	std::vector<unsigned char> pixels(4096 * 4096 * 3);
	for(auto _ : state)
		tjDecompress2(tj, (const unsigned char*)jpg.data(), jpg.size(), pixels.data(), 4096, 0, 4096, TJPF_RGB,
		              (int)state.range(0));
	tjDestroy(tj);
}

// Rewrites the same file in each iteration; quality 90 matches the TurboJPEG run.
void BM_JPEGWrite_Ours(benchmark::State& state)
{
	const std::string path = tempPath("out.jpg");
	JPEGDecoder::SaveOptions options;
	options.quality = 90;
	for(auto _ : state)
		JPEGDecoder::write(*jpegSource(), path, options);
	std::remove(path.c_str());
}

void BM_JPEGWrite_TurboJPEG(benchmark::State& state)
{
	tjhandle tj = tjInitCompress();
	for(auto _ : state)
	{
		// A null pointer with size 0 makes TurboJPEG allocate the output itself, which is why
		// tjFree is called in each iteration.
		unsigned char* out = nullptr;
		unsigned long size = 0;
		tjCompress2(tj, jpegSource()->data.data(), 4096, 0, 4096, TJPF_RGB, &out, &size, TJSAMP_420, 90,
		            (int)state.range(0));
		// Written to a file as ours is.
		const std::string path = tempPath("tj.jpg");
		FILE* f = std::fopen(path.c_str(), "wb");
		std::fwrite(out, 1, size, f);
		// The order matters: fflush hands stdio's buffer to the kernel, then fsync waits for the
		// kernel to store it. fsync alone would miss bytes still held in the FILE.
		std::fflush(f);
		fsync(fileno(f));
		std::fclose(f);
		tjFree(out);
	}
	std::remove(tempPath("tj.jpg").c_str());
}

// Encoded once and kept in memory, so the three PNG decoders get the same bytes.
const std::string& pngFile()
{
	static const std::string bytes = []
	{
		const std::string path = tempPath("in.png");
		PNGDecoder::writeImageMap(*testImage(2048, 2048, 3), path);
		std::string b = readFile(path);
		std::remove(path.c_str());
		return b;
	}();
	return bytes;
}

void BM_PNGDecode_Ours(benchmark::State& state)
{
	const std::string& png = pngFile();
	for(auto _ : state)
	{
		// A new stream per iteration, so that decoding starts from the first byte again.
		BufferViewInStream stream(png);
		benchmark::DoNotOptimize(PNGDecoder::decode(stream));
	}
}

// Read position within the PNG held in memory. It is made anew for each decode with pos at 0.
struct PngReadState
{
	const std::string* bytes;
	size_t pos;
};

void BM_PNGDecode_RawLibpng(benchmark::State& state)
{
	const std::string& png = pngFile();
	for(auto _ : state)
	{
		png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png_create_info_struct(p);
		PngReadState rs{&png, 0};
		// libpng takes no byte count back from this callback, so it must deliver exactly n bytes.
		// It relies on the PNG in memory being complete.
		png_set_read_fn(p, &rs,
		                [](png_structp pp, png_bytep out, size_t n)
		                {
			                auto* s = static_cast<PngReadState*>(png_get_io_ptr(pp));
			                std::memcpy(out, s->bytes->data() + s->pos, n);
			                s->pos += n;
		                });
		// Switches off checksum failures: chunks with a wrong CRC, critical or ancillary, are used
		// without a warning, and the Adler-32 of the zlib stream is ignored. The time is then
		// mostly inflating and unfiltering.
		png_set_crc_action(p, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
		png_set_option(p, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
		png_read_info(p, info);
		png_read_update_info(p, info);
		// Read after png_read_update_info, which fixes the final row layout. A row of 2048 RGB
		// pixels at 8 bits takes 6144 bytes.
		const size_t h = png_get_image_height(p, info), row_bytes = png_get_rowbytes(p, info);
		std::vector<unsigned char> pixels(h * row_bytes);
		// png_read_image wants one pointer per row; these point into a single contiguous block.
		std::vector<png_bytep> rows(h);
		for(size_t y = 0; y < h; ++y)
			rows[y] = pixels.data() + y * row_bytes;
		png_read_image(p, rows.data());
		// Called without png_read_end, so chunks after the image data aren't read.
		png_destroy_read_struct(&p, &info, nullptr);
		benchmark::DoNotOptimize(pixels.data());
	}
}

void BM_PNGDecode_StbImage(benchmark::State& state)
{
	const std::string& png = pngFile();
	for(auto _ : state)
	{
		int w, h, n;
		// The last argument asks for three channels whatever the file holds; n receives the file's
		// own count.
		stbi_uc* px = stbi_load_from_memory((const stbi_uc*)png.data(), (int)png.size(), &w, &h, &n, 3);
		benchmark::DoNotOptimize(px);
		stbi_image_free(px);
	}
}

// Output callback for giflib, which compares the returned count with n and treats a difference as
// a write error. UserData is the string passed to EGifOpen.
int appendToString(GifFileType* gif, const GifByteType* bytes, int n)
{
	static_cast<std::string*>(gif->UserData)->append((const char*)bytes, (size_t)n);
	return n;
}

const std::string& gifFile()
{
	static const std::string bytes = []
	{
		std::string out;
		int error = 0;
		GifFileType* gif = EGifOpen(&out, appendToString, &error);
		std::vector<GifColorType> palette(256);
		for(int i = 0; i < 256; ++i)
			palette[i] = {(GifByteType)i, (GifByteType)(255 - i), (GifByteType)(i * 7)};
		ColorMapObject* map = GifMakeMapObject(256, palette.data());
		EGifPutScreenDesc(gif, 2048, 2048, 8, 0, map);
		EGifPutImageDesc(gif, 0, 0, 2048, 2048, false, nullptr);
		RefCountedPtr<ImageMapUInt8> image = testImage(2048, 2048, 1);
		// Passes the whole picture, 4,194,304 palette indices, as one line. The encoder counts
		// pixels down over the image, so row boundaries don't matter to it.
		EGifPutLine(gif, image->data.data(), 2048 * 2048);
		// Closing writes the end of the stream, so out is complete only after this. The colour map
		// is freed separately because the screen descriptor holds its own copy.
		EGifCloseFile(gif, &error);
		GifFreeMapObject(map);
		return out;
	}();
	return bytes;
}

void BM_GIFDecode_Ours(benchmark::State& state)
{
	const std::string& gif = gifFile();
	for(auto _ : state)
		benchmark::DoNotOptimize(decodeGifBuffer(gif.data(), gif.size()));
}

// Read position within the GIF in memory, starting at 0 for each decode.
struct GifReadState
{
	const std::string* bytes;
	size_t pos;
};

void BM_GIFDecode_DGifSlurp(benchmark::State& state)
{
	const std::string& gif = gifFile();
	for(auto _ : state)
	{
		GifReadState rs{&gif, 0};
		int error = 0;
		GifFileType* g = DGifOpen(
		    &rs,
		    [](GifFileType* f, GifByteType* out, int n)
		    {
			    auto* s = static_cast<GifReadState*>(f->UserData);
			    // Limits the copy to what is left, so at the end of the data the callback returns
			    // a short count instead of reading past the string.
			    const size_t k = std::min((size_t)n, s->bytes->size() - s->pos);
			    std::memcpy(out, s->bytes->data() + s->pos, k);
			    s->pos += k;
			    return (int)k;
		    },
		    &error);
		// Decodes the whole file into palette indices; turning them into colours is not part of
		// this reference.
		DGifSlurp(g);
		benchmark::DoNotOptimize(g->SavedImages[0].RasterBits);
		// Frees the saved images as well, so the raster can't be used after it.
		DGifCloseFile(g, &error);
	}
}

const std::string& exrPath()
{
	static const std::string path = []
	{
		const std::string p = tempPath("in.exr");
		// Box bounds are inclusive: 0 to 2047 is 2048 pixels.
		Imath::Box2i win(Imath::V2i(0, 0), Imath::V2i(2047, 2047));
		Imf::Header header(win, win, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
		const char* names[4] = {"R", "G", "B", "A"};
		for(const char* n : names)
			header.channels().insert(n, Imf::Channel(Imf::HALF));
		std::vector<half> pixels(2048 * 2048 * 4);
		// Gives values from 0 to 9.99 that repeat after 1000 entries; i = 3 gives 0.21.
		for(size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = half((float)((i * 7) % 1000) * 0.01f);
		Imf::OutputFile file(p.c_str(), header);
		Imf::FrameBuffer fb;
		for(int c = 0; c < 4; ++c)
			fb.insert(names[c], Imf::Slice::Make(Imf::HALF, pixels.data() + c, win, 8, 8 * 2048));
		file.setFrameBuffer(fb);
		file.writePixels(2048);
		// The file has to last until exit, as both EXR benchmarks read it. The handler is
		// registered before the static path is complete, so that string is destroyed before the
		// handler runs; hence the name is rebuilt here.
		std::atexit([] { std::remove(tempPath("in.exr").c_str()); });
		return p;
	}();
	return path;
}

void BM_EXRDecode_Ours(benchmark::State& state)
{
	// Loaded before the loop, so reading the disk isn't timed.
	const std::string bytes = readFile(exrPath());
	for(auto _ : state)
		benchmark::DoNotOptimize(decodeExrBuffer(bytes.data(), bytes.size(), "in.exr"));
}

// The same bytes through OpenEXR's own memory-free path: InputFile on an IStream is what ours
// does, so the reference reads the file into a frame buffer directly.
void BM_EXRDecode_DirectFrameBuffer(benchmark::State& state)
{
	const std::string bytes = readFile(exrPath());
	for(auto _ : state)
	{
		// Declared before file, which reads through it and so must be destroyed first.
		EXRDecoderInputStream stream(bytes.data(), bytes.size(), "in.exr");
		Imf::InputFile file(stream, Imf::globalThreadCount());
		const Imath::Box2i win = file.header().dataWindow();
		// Sized for the 2048 x 2048 picture made by exrPath, not from the file's header.
		std::vector<half> pixels(2048 * 2048 * 4);
		Imf::FrameBuffer fb;
		const char* names[4] = {"R", "G", "B", "A"};
		for(int c = 0; c < 4; ++c)
			fb.insert(names[c], Imf::Slice::Make(Imf::HALF, pixels.data() + c, win, 8, 8 * 2048));
		file.setFrameBuffer(fb);
		// Both ends are inclusive, so this reads rows 0 to 2047.
		file.readPixels(win.min.y, win.max.y);
		benchmark::DoNotOptimize(pixels.data());
	}
}

} // namespace

BENCHMARK(BM_JPEGDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JPEGDecode_RawLoop)->Unit(benchmark::kMillisecond);
// The argument is passed on as the TurboJPEG flags: 0 leaves the choice of DCT to the library, the
// other forces the accurate one.
BENCHMARK(BM_JPEGDecode_TurboJPEG)->Arg(0)->Arg(TJFLAG_ACCURATEDCT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JPEGWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JPEGWrite_TurboJPEG)->Arg(0)->Arg(TJFLAG_ACCURATEDCT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNGDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNGDecode_RawLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNGDecode_StbImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GIFDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GIFDecode_DGifSlurp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EXRDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EXRDecode_DirectFrameBuffer)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
