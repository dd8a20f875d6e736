// Texture reading against its floor: a zstd KTX 2 read of a 4096 x 4096 BC1 file with all 13
// levels against ZSTD_decompress of the same levels into one buffer, a KTX 1 read of the same
// texture uncompressed against memcpy of its bytes, and a 2048 x 2048 Basis decode against the
// Basis Universal tool's own run on the same file (the decoder's share is the difference).
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/KTXDecoder.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t side = 4096;

// BC1 blocks of a smooth picture: endpoints drift slowly, indices vary, so zstd finds some but
// not all redundancy, as in real textures.
std::vector<std::string> bc1Levels()
{
	std::vector<std::string> levels;
	for(uint64_t i = 0; i < computeNumMIPLevels(side, side); ++i)
	{
		const uint64_t blocks = numBlocksForLevel(side, side, i);
		std::string b(blocks * 8, '\0');
		uint32_t seed = 12345 + (uint32_t)i;
		for(uint64_t k = 0; k < blocks; ++k)
		{
			seed = seed * 1664525u + 1013904223u;
			const uint16_t c0 = (uint16_t)(0x8000 + (k / 64) % 2048), c1 = (uint16_t)(0x4000 + (k % 4096));
			std::memcpy(&b[k * 8], &c0, 2);
			std::memcpy(&b[k * 8 + 2], &c1, 2);
			std::memcpy(&b[k * 8 + 4], &seed, 4);
		}
		levels.push_back(b);
	}
	return levels;
}

void append32(std::string& b, uint32_t x)
{
	b.append((const char*)&x, 4);
}
void append64(std::string& b, uint64_t x)
{
	b.append((const char*)&x, 8);
}

struct Files
{
	std::vector<std::string> raw;
	std::vector<std::string> compressed;
	std::string ktx2;
	std::string ktx1;
	uint64_t total = 0;
};

const Files& files()
{
	static const Files f = []
	{
		Files f;
		f.raw = bc1Levels();
		const uint32_t n = (uint32_t)f.raw.size();
		for(const std::string& l : f.raw)
		{
			std::string c(ZSTD_compressBound(l.size()), '\0');
			c.resize(ZSTD_compress(c.data(), c.size(), l.data(), l.size(), 3));
			f.compressed.push_back(c);
			f.total += l.size();
		}
		// KTX 2, levels stored smallest first after the index.
		f.ktx2.assign("\xAB\x4B\x54\x58\x20\x32\x30\xBB\x0D\x0A\x1A\x0A", 12);
		for(uint32_t x : {131u, 1u, side, side, 0u, 0u, 1u, n, 2u, 0u, 0u, 0u, 0u})
			append32(f.ktx2, x);
		append64(f.ktx2, 0);
		append64(f.ktx2, 0);
		std::vector<uint64_t> offsets(n);
		uint64_t at = 80 + 24 * n;
		for(uint32_t i = n; i-- > 0;)
		{
			offsets[i] = at;
			at += f.compressed[i].size();
		}
		for(uint32_t i = 0; i < n; ++i)
		{
			append64(f.ktx2, offsets[i]);
			append64(f.ktx2, f.compressed[i].size());
			append64(f.ktx2, f.raw[i].size());
		}
		for(uint32_t i = n; i-- > 0;)
			f.ktx2 += f.compressed[i];
		// KTX 1 of the same levels.
		f.ktx1.assign("\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A", 12);
		for(uint32_t x : {0x04030201u, 0u, 1u, 0u, 33776u, 0u, side, side, 0u, 0u, 1u, n, 0u})
			append32(f.ktx1, x);
		for(const std::string& l : f.raw)
		{
			append32(f.ktx1, (uint32_t)l.size());
			f.ktx1 += l;
		}
		return f;
	}();
	return f;
}

void BM_KTX2ZstdRead(benchmark::State& state)
{
	const Files& f = files();
	for(auto _ : state)
		benchmark::DoNotOptimize(KTXDecoder::decodeKTX2(f.ktx2.data(), f.ktx2.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.total);
}

void BM_ZstdDecompressLevels(benchmark::State& state)
{
	const Files& f = files();
	for(auto _ : state)
	{
		// One allocation for the levels, as the reader makes, left uninitialised as its is.
		std::unique_ptr<uint8_t[]> out(new uint8_t[f.total]);
		uint64_t end = f.total;
		for(size_t i = f.raw.size(); i-- > 0;)
		{
			end -= f.raw[i].size();
			ZSTD_decompress(out.get() + end, f.raw[i].size(), f.compressed[i].data(), f.compressed[i].size());
		}
		benchmark::DoNotOptimize(out.get());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.total);
}

void BM_KTX1Read(benchmark::State& state)
{
	const Files& f = files();
	for(auto _ : state)
		benchmark::DoNotOptimize(KTXDecoder::decodeKTX(f.ktx1.data(), f.ktx1.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.total);
}

void BM_Memcpy(benchmark::State& state)
{
	const Files& f = files();
	for(auto _ : state)
	{
		std::unique_ptr<uint8_t[]> out(new uint8_t[f.total]);
		uint64_t at = 0;
		for(const std::string& l : f.raw)
		{
			std::memcpy(out.get() + at, l.data(), l.size());
			at += l.size();
		}
		benchmark::DoNotOptimize(out.get());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.total);
}

// A 2048 x 2048 Basis file made once by the tool, in a folder that lives for the run.
struct BasisFixture
{
	std::string dir;
	std::string basis;
	BasisFixture()
	{
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_textures_XXXXXX";
		if(mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
		dir = templ;
		const uint32_t n = 2048;
		std::string tga(18, '\0');
		tga[2] = 2, tga[12] = 0, tga[13] = 8, tga[14] = 0, tga[15] = 8, tga[16] = 24, tga[17] = 0x20;
		for(uint32_t y = 0; y < n; ++y)
			for(uint32_t x = 0; x < n; ++x)
			{
				const double v = 100 * std::sin(x / 97.0) * std::cos(y / 131.0);
				tga.push_back((char)(110 + v)), tga.push_back((char)(120 + v)), tga.push_back((char)(130 + v));
			}
		std::ofstream(dir + "/src.tga", std::ios::binary).write(tga.data(), (std::streamsize)tga.size());
		BasisTool tool(BasisTool::defaultPath(), 600);
		tool.run({"-mipmap", "-file", "src.tga", "-output_file", "input.basis"}, dir);
		std::ifstream in(dir + "/input.basis", std::ios::binary);
		basis.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	~BasisFixture()
	{
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
};

const BasisFixture& basisFixture()
{
	static const BasisFixture f;
	return f;
}

void BM_BasisDecode(benchmark::State& state)
{
	const BasisFixture& f = basisFixture();
	const BasisTool tool(BasisTool::defaultPath());
	for(auto _ : state)
		benchmark::DoNotOptimize(BasisDecoder::decodeWithTool(tool, f.basis.data(), f.basis.size()));
}

void BM_BasisToolAlone(benchmark::State& state)
{
	const BasisFixture& f = basisFixture();
	const BasisTool tool(BasisTool::defaultPath());
	for(auto _ : state)
		tool.run({"-unpack", "-ktx_only", "-format_only", "2", "-file", "input.basis"}, f.dir);
}

} // namespace

BENCHMARK(BM_KTX2ZstdRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdDecompressLevels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KTX1Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BasisDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BasisToolAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
