// Basis Universal files (ETC1S, 2-D or 2-D array) to CompressedImages with every mip level, as BC1,
// BC3, ETC1 or ETC2 blocks. The header is checked here; the transcoding itself is done by the
// Basis Universal tool (BasisTool), one run per file in a private temporary folder.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/Map2D.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelm
{
class Allocator;
}
class BasisTool;
class CompressedImage;

struct BasisDecoderOptions
{
	// ETC1 RGB or ETC2 RGBA output in place of BC1 or BC3.
	bool etc_output = false;
};

class BasisDecoder
{
public:
	using Options = BasisDecoderOptions;

	// Finds the tool (BasisTool::defaultPath) and checks that "-version" names v1.16; when it does
	// not, prints that Basis files will not decode, and every decode then fails. Called once by
	// start-up before any thread decodes images; a decode calls it itself if start-up has not.
	static void initTranscoder();

	// Every failure leaves as ImFormatExcep. The allocator is accepted and not used. Any number of
	// threads may decode at once.
	static RefCountedPtr<Map2D> decodeFile(const std::string& path, quelm::Allocator* allocator = nullptr,
	                                       const Options& options = Options());
	static RefCountedPtr<Map2D> decode(const void* data, size_t length, quelm::Allocator* allocator = nullptr,
	                                   const Options& options = Options());

	// The decode with a given tool, which the caller has checked (tests use stand-ins and short
	// deadlines). Temporary folders go under $TMPDIR, else /tmp.
	static RefCountedPtr<Map2D> decodeWithTool(const BasisTool& tool, const void* data, size_t length,
	                                           const Options& options = Options());

	// Whether the tool at path answers "-version" with v1.16.
	static bool toolIsUsable(const BasisTool& tool);

	// The file's header and slice table as read by the first stage (validateHeader), for tests and
	// the fuzz target.
	struct Slice
	{
		uint32_t image;
		uint32_t level;
		bool alpha;
		uint32_t width, height; // unpadded
		uint32_t blocks_x, blocks_y;
		uint32_t offset, size;
	};
	struct Header
	{
		uint32_t num_images;
		uint32_t tex_format; // 0 ETC1S
		uint32_t tex_type;   // 0 2-D, 1 2-D array, 2 cube, 3 video, 4 volume
		bool has_alpha;
		// Colour slices of image k by level: levels[k][i].
		std::vector<std::vector<Slice>> levels;
	};
	// Throws quelm::Exception("validate_header failed") on a bad signature, version, size or CRC,
	// a slice record or slice data outside the file, or an image without a full run of colour
	// levels.
	static Header validateHeader(const void* data, size_t length);
	// The checks and the layout of the decode, up to the transcoding: the image with its levels
	// laid out and their bytes not yet written. Runs no tool (the fuzz target uses it).
	static RefCountedPtr<CompressedImage> checkAndLayOut(const void* data, size_t length, const Options& options);

	// The 16-bit CRC of the format.
	static uint16_t crc16(const void* data, size_t length);
};
