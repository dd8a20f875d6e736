// GIF files over giflib: the first frame as an image map, every frame composed into a sequence,
// and a reduced copy of a file with every frame kept. All read through one bounded record reader
// that refuses oversized images before their rasters are allocated.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/ImageMapSequence.h"

#include <cstddef>
#include <string>

struct GifFileType;

// The budgets that every service passes to readGifRecordsBounded.
inline constexpr int gif_max_frame_width = 100000;
inline constexpr int gif_max_frame_height = 100000;
inline constexpr size_t gif_max_frame_pixels = 134217728;
inline constexpr size_t gif_max_total_pixels = 268435456;

// Reads every record of an open giflib decoder like DGifSlurp, but refuses a frame wider or
// taller than the limits, or one whose pixels would pass the frame or the running total budget,
// before allocating its raster (giflib's error code is then D_GIF_ERR_NOT_ENOUGH_MEM). Stops
// after the descriptor of image 1000001 without reading it. Returns GIF_OK or GIF_ERROR.
int readGifRecordsBounded(GifFileType* gif, int max_width, int max_height, size_t max_frame_pixels,
                          size_t max_total_pixels);

// Map the file and call the buffer form; every failure, the mapping's included, is ImFormatExcep.
RefCountedPtr<Map2D> decodeGifFile(const std::string& path, quelm::Allocator* allocator = nullptr);
RefCountedPtr<ImageMapSequenceUInt8> decodeGifSequenceFile(const std::string& path,
                                                           quelm::Allocator* allocator = nullptr);

// The first frame as a 3-channel ImageMapUInt8 of its own size, transparency ignored. Throws
// ImFormatExcep.
RefCountedPtr<Map2D> decodeGifBuffer(const void* data, size_t size, quelm::Allocator* allocator = nullptr);
// Every frame composed on a canvas of the first frame's size. Throws ImFormatExcep.
RefCountedPtr<ImageMapSequenceUInt8> decodeGifSequenceBuffer(const void* data, size_t size,
                                                             quelm::Allocator* allocator = nullptr);

// Writes to destination a copy of source scaled down by a whole factor (nearest neighbour) so
// that its longer side is about target_size; frames, delays and palettes are kept. The
// destination is replaced only when the write succeeds. Throws ImFormatExcep.
void writeDownscaledGif(const std::string& source_path, const std::string& destination_path, int target_size);
