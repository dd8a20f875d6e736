// Helpers for the Basis tests: TGA sources, running the real tool to make fixtures, and a BC1 /
// BC3 block decoder with PSNR against box-filtered sources.
#pragma once

#include "foundation/tests/TempDir.h"
#include "graphics/image/BasisTool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace basis_test
{

// Whether some process's command line holds the word. Processes that end while they are looked
// at are passed over (their /proc entry goes away between the listing and the read).
inline bool processWithArgumentExists(const std::string& word)
{
	DIR* proc = ::opendir("/proc");
	if(proc == nullptr) return false;
	bool found = false;
	while(dirent* e = ::readdir(proc))
	{
		if(e->d_name[0] < '0' || e->d_name[0] > '9') continue;
		const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
		if(fd < 0) continue;
		std::string cmdline;
		char buf[4096];
		for(ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
			cmdline.append(buf, (size_t)n);
		::close(fd);
		for(char& c : cmdline)
			if(c == '\0') c = ' ';
		if(cmdline.find(word) != std::string::npos) found = true;
	}
	::closedir(proc);
	return found;
}

// RGBA8 pixels, row by row from the top.
struct Rgba
{
	size_t width = 0, height = 0;
	std::vector<uint8_t> px;
	uint8_t* at(size_t x, size_t y) { return &px[(y * width + x) * 4]; }
	const uint8_t* at(size_t x, size_t y) const { return &px[(y * width + x) * 4]; }
};

// Waves of one period across the image, smooth enough at every mip level; phase moves them, so
// that images of an array differ. Colour changes in brightness around a fixed tint: ETC1S gives a
// block one chroma, so a chroma gradient across a block of a small level would be lost whatever
// the decoder does.
inline Rgba smoothImage(size_t size, double phase)
{
	const double w = 2 * M_PI / (double)size;
	Rgba im;
	im.width = im.height = size;
	im.px.resize(size * size * 4);
	for(size_t y = 0; y < size; ++y)
		for(size_t x = 0; x < size; ++x)
		{
			uint8_t* p = im.at(x, y);
			const double v = 25 * std::sin(w * x + phase) + 15 * std::cos(w * y + 2 * phase);
			p[0] = (uint8_t)(130 + v);
			p[1] = (uint8_t)(120 + v);
			p[2] = (uint8_t)(110 + v);
			p[3] = (uint8_t)(127.5 + 60 * std::cos(w * (x - y) + phase));
		}
	return im;
}

// An uncompressed top-down TGA of 3 or 4 channels.
inline void writeTGA(const std::string& path, const Rgba& im, int channels)
{
	std::string b(18, '\0');
	b[2] = 2;
	b[12] = (char)(im.width & 0xff), b[13] = (char)(im.width >> 8);
	b[14] = (char)(im.height & 0xff), b[15] = (char)(im.height >> 8);
	b[16] = (char)(channels * 8);
	b[17] = (char)(0x20 | (channels == 4 ? 8 : 0));
	for(size_t y = 0; y < im.height; ++y)
		for(size_t x = 0; x < im.width; ++x)
		{
			const uint8_t* p = im.at(x, y);
			b.push_back((char)p[2]), b.push_back((char)p[1]), b.push_back((char)p[0]);
			if(channels == 4) b.push_back((char)p[3]);
		}
	foundation_test::writeRawFile(path, b);
}

// The average of each 2 x 2 (edge pixels repeated for odd sides).
inline Rgba boxHalf(const Rgba& src)
{
	Rgba d;
	d.width = std::max<size_t>(src.width / 2, 1);
	d.height = std::max<size_t>(src.height / 2, 1);
	d.px.resize(d.width * d.height * 4);
	for(size_t y = 0; y < d.height; ++y)
		for(size_t x = 0; x < d.width; ++x)
			for(int c = 0; c < 4; ++c)
			{
				const size_t x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
				const size_t y0 = std::min(2 * y, src.height - 1), y1 = std::min(2 * y + 1, src.height - 1);
				const int sum = src.at(x0, y0)[c] + src.at(x1, y0)[c] + src.at(x0, y1)[c] + src.at(x1, y1)[c];
				d.at(x, y)[c] = (uint8_t)((sum + 2) / 4);
			}
	return d;
}

inline void rgb565(uint16_t c, int out[3])
{
	const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
	out[0] = (r << 3) | (r >> 2);
	out[1] = (g << 2) | (g >> 4);
	out[2] = (b << 3) | (b >> 2);
}

// Decodes BC1 (8-byte) or BC3 (16-byte) blocks of a width x height level into RGBA.
inline Rgba decodeBC(const uint8_t* blocks, size_t width, size_t height, bool bc3)
{
	Rgba im;
	im.width = width, im.height = height;
	im.px.assign(width * height * 4, 255);
	const size_t bw = (width + 3) / 4, bh = (height + 3) / 4;
	for(size_t by = 0; by < bh; ++by)
		for(size_t bx = 0; bx < bw; ++bx)
		{
			const uint8_t* b = blocks + (by * bw + bx) * (bc3 ? 16 : 8);
			uint8_t alpha[16];
			std::fill(alpha, alpha + 16, 255);
			if(bc3)
			{
				int a[8] = {b[0], b[1]};
				for(int i = 2; i < 8; ++i)
					a[i] = b[0] > b[1] ? ((8 - i) * b[0] + (i - 1) * b[1]) / 7
					       : i < 6     ? ((6 - i) * b[0] + (i - 1) * b[1]) / 5
					                   : (i == 6 ? 0 : 255);
				uint64_t bits = 0;
				for(int i = 0; i < 6; ++i)
					bits |= (uint64_t)b[2 + i] << (8 * i);
				for(int i = 0; i < 16; ++i)
					alpha[i] = (uint8_t)a[(bits >> (3 * i)) & 7];
				b += 8;
			}
			const uint16_t c0 = (uint16_t)(b[0] | (b[1] << 8)), c1 = (uint16_t)(b[2] | (b[3] << 8));
			int pal[4][4];
			rgb565(c0, pal[0]);
			rgb565(c1, pal[1]);
			for(int c = 0; c < 3; ++c)
			{
				if(c0 > c1 || bc3)
				{
					pal[2][c] = (2 * pal[0][c] + pal[1][c]) / 3;
					pal[3][c] = (pal[0][c] + 2 * pal[1][c]) / 3;
				}
				else
				{
					pal[2][c] = (pal[0][c] + pal[1][c]) / 2;
					pal[3][c] = 0;
				}
			}
			const uint32_t idx = b[4] | (b[5] << 8) | (b[6] << 16) | ((uint32_t)b[7] << 24);
			for(int i = 0; i < 16; ++i)
			{
				const size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
				if(x >= width || y >= height) continue;
				const int* p = pal[(idx >> (2 * i)) & 3];
				uint8_t* o = im.at(x, y);
				o[0] = (uint8_t)p[0], o[1] = (uint8_t)p[1], o[2] = (uint8_t)p[2], o[3] = alpha[i];
			}
		}
	return im;
}

// PSNR in dB over the first num_channels channels.
inline double psnr(const Rgba& a, const Rgba& b, int num_channels)
{
	double se = 0;
	size_t n = 0;
	for(size_t y = 0; y < a.height; ++y)
		for(size_t x = 0; x < a.width; ++x)
			for(int c = 0; c < num_channels; ++c, ++n)
			{
				const double d = (double)a.at(x, y)[c] - b.at(x, y)[c];
				se += d * d;
			}
	if(se == 0) return 99;
	return 10 * std::log10(255.0 * 255.0 / (se / (double)n));
}

} // namespace basis_test
