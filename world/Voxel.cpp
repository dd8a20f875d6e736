#include "world/Voxel.h"

#include "foundation/BufferInStream.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <zstd.h>

namespace
{
// The total of a corrupt frame can exceed 32 bits, so it is kept in 64.
std::string voxelCountTooLargeMessage(int64_t count)
{
	return "Voxel count is too large: " + int64ToDecimalString(count);
}

int64_t readVoxelCount(BufferInStream& stream)
{
	const uint32_t count = stream.readUInt32();
	if(count > (uint64_t)MAX_NUM_VOXELS) throw quelm::Exception(voxelCountTooLargeMessage((int32_t)count));
	return count;
}
} // namespace

void decompressVoxels(const uint8_t* data, size_t size, std::vector<Voxel>& voxels_out)
{
	const unsigned long long content_size = ZSTD_getFrameContentSize(data, size);
	if(content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR ||
	   content_size > MAX_DECOMPRESSED_VOXEL_DATA_SIZE)
		throw quelm::Exception("Failed to get decompressed_size");

	BufferInStream stream;
	stream.buf.resize((size_t)content_size);
	const size_t res = ZSTD_decompress(stream.buf.data(), stream.buf.size(), data, size);
	if(ZSTD_isError(res)) throw quelm::Exception("Decompression of buffer failed: " + uint64ToString((uint64_t)res));
	if(res < content_size) throw quelm::Exception("Decompression of buffer failed: not enough bytes in result");

	// First pass: count the voxels, so that the output is sized once.
	const int32_t num_mats = stream.readInt32();
	int64_t total = 0;
	for(int32_t i = 0; i < num_mats; ++i)
	{
		const int64_t count = readVoxelCount(stream);
		// The total is checked as it grows, before skipping, so that an oversized total is reported
		// as such rather than as a short buffer.
		total += count;
		if(total > MAX_NUM_VOXELS) throw quelm::Exception(voxelCountTooLargeMessage(total));
		stream.advanceReadIndex((uint64_t)count * 12);
	}

	stream.setReadIndex(0);
	voxels_out.resize((size_t)total);

	stream.readInt32(); // material count, as above
	int32_t x = 0, y = 0, z = 0;
	size_t write_i = 0;
	for(int32_t i = 0; i < num_mats; ++i)
	{
		const int64_t count = readVoxelCount(stream);
		for(int64_t v = 0; v < count; ++v)
		{
			int32_t delta[3];
			stream.readData(delta, sizeof(delta));
			// Wrapping int32 arithmetic, done unsigned to stay defined.
			x = (int32_t)((uint32_t)x + (uint32_t)delta[0]);
			y = (int32_t)((uint32_t)y + (uint32_t)delta[1]);
			z = (int32_t)((uint32_t)z + (uint32_t)delta[2]);
			voxels_out[write_i++] = Voxel{x, y, z, i};
		}
	}

	if(!stream.endOfStream()) throw quelm::Exception("Didn't reach EOF while reading voxels.");
}
