// Writing and reading a 1 M-triangle batched mesh in each file encoding, beside the bare library
// calls on the same bytes: zstd at level 3 for the zstd encoding, the meshoptimizer codecs with
// zstd at level 19 for the meshopt one. The bare reads allocate their output as a reader must.
// Counters: file_B is the file size, ratio_to_raw its size over the raw file's.
#include "bench/GridIndices.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/HalfFloat.h"

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Times the mesh writer and reader against the plain library calls beneath them, all on one
// synthetic height field. theMesh() builds that mesh once and fileBytes() keeps one written file
// per encoding; the numbers 0, 1 and 2 mean raw, zstd and meshopt throughout. The bare reads find
// their data by walking the cached file from recordsEnd(), so they depend on the exact file
// layout, while the bare writes make their input arrays from the mesh. Both prepare this before
// their timed loops, and setCounters() runs after them.
constexpr uint32_t grid = 708; // 708 x 708 vertices: 2 x 707 x 707 = 999,698 triangles

// A height field with packed normals, half UVs and a material index per vertex: the attributes of
// a combined chunk mesh, which every encoding can hold.
RefCountedPtr<BatchedMesh> makeMesh()
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->vert_attributes = {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0},
	                         {BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal, 12},
	                         {BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Half, 16},
	                         {BatchedMesh::VertAttribute_MatIndex, BatchedMesh::ComponentType_UInt32, 20}};
	// The stride is 12 + 4 + 4 + 4 bytes, matching the attribute offsets above. The bare write
	// benchmarks repeat 24 and these offsets as literals, so a change of layout must be made there
	// too.
	const uint64_t vs = 24;
	mesh->vertex_data.resize((uint64_t)grid * grid * vs);
	for(uint32_t y = 0; y < grid; ++y)
		for(uint32_t x = 0; x < grid; ++x)
		{
			uint8_t* v = mesh->vertex_data.data() + ((uint64_t)y * grid + x) * vs;
			const float fx = (float)x * 0.18f, fy = (float)y * 0.18f;
			const float h = 3.f * std::sin(fx * 0.3f) * std::cos(fy * 0.2f);
			const float p[3] = {fx, fy, h};
			std::memcpy(v, p, 12);
			const float nx = -0.9f * std::cos(fx * 0.3f) * std::cos(fy * 0.2f),
			            ny = 0.6f * std::sin(fx * 0.3f) * std::sin(fy * 0.2f);
			// The vector is (-dh/dx, -dh/dy, 1): 0.9 is 3 x 0.3 and 0.6 is 3 x 0.2 from the
			// formula of h, so they change together. Dividing by len keeps each component within
			// -1 to 1, which the ten-bit fields need.
			const float len = std::sqrt(nx * nx + ny * ny + 1);
			// Truncates to a signed ten-bit value in two's complement; the mask stops a negative
			// component from spilling into its neighbours. For example -0.5 gives -255, stored as
			// 1024 - 255 = 769.
			const auto field = [](float c) { return (uint32_t)(int32_t)(c * 511.f) & 0x3FF; };
			const uint32_t n = field(nx / len) | field(ny / len) << 10 | field(1 / len) << 20;
			std::memcpy(v + 12, &n, 4);
			// x / 64 with x up to 707 needs at most ten significant bits, so a half float can hold
			// these coordinates exactly.
			const uint16_t uv[2] = {floatToHalf((float)x / 64), floatToHalf((float)y / 64)};
			std::memcpy(v + 16, uv, 4);
			// Integer division makes square tiles of 100 vertices a side: x = 250, y = 620 gives
			// (2 + 6) % 7 = 1.
			const uint32_t mat = (x / 100 + y / 100) % 7;
			std::memcpy(v + 20, &mat, 4);
		}
	const std::vector<uint32_t> indices = gridTriangleIndices(grid);
	// The 501,264 vertices are too many for 16-bit indices, and the bare benchmarks below count on
	// four bytes per index in index_data.
	mesh->assignIndexData(indices, (uint64_t)grid * grid);
	mesh->batches = {{0, (uint32_t)indices.size(), 0}};
	// The box must enclose the surface: the last vertex lies at 707 x 0.18 = 127.26, and the
	// height stays within -3 to 3.
	mesh->aabb_os = AABBox(Vec4f(0, 0, -3, 1), Vec4f(127.3f, 127.3f, 3, 1));
	return mesh;
}

const BatchedMesh& theMesh()
{
	static RefCountedPtr<BatchedMesh> mesh = makeMesh();
	return *mesh;
}

// Maps an encoding number to writer settings. The raw case also gets level 3, but with
// use_compression off.
BatchedMesh::WriteOptions options(int encoding)
{
	BatchedMesh::WriteOptions o;
	o.use_compression = encoding != 0;
	o.use_meshopt = encoding == 2;
	o.compression_level = encoding == 2 ? 19 : 3;
	return o;
}

// Writes the file at the first request for an encoding, an empty entry meaning not yet written. A
// filled entry is not touched again, so references and pointers into it stay valid; encoding must
// be 0 to 2, as nothing checks it.
const Bytes& fileBytes(int encoding)
{
	static Bytes files[3];
	if(files[encoding].empty()) files[encoding] = theMesh().writeToBytes(options(encoding));
	return files[encoding];
}

const char* const names[3] = {"raw", "zstd", "meshopt"};

// Describes the whole file of this encoding even when called by a bare benchmark, whose own output
// size is not reported. It may write the raw file for the ratio, so it belongs after the timed
// loop.
void setCounters(benchmark::State& state, int encoding)
{
	state.counters["file_B"] = (double)fileBytes(encoding).size();
	state.counters["ratio_to_raw"] = (double)fileBytes(encoding).size() / (double)fileBytes(0).size();
	state.SetLabel(names[encoding]);
}

// Offset of the index data: 60 bytes, then 8 per attribute and 12 per batch, here 60 + 4 x 8 + 12
// = 104. If the file's header or record sizes change, this must follow or the bare reads start in
// the wrong place.
size_t recordsEnd()
{
	return 60 + theMesh().vert_attributes.size() * 8 + theMesh().batches.size() * 12;
}

void BM_WriteBatchedMesh(benchmark::State& state)
{
	const int encoding = (int)state.range(0);
	for(auto _ : state)
		benchmark::DoNotOptimize(theMesh().writeToBytes(options(encoding)));
	setCounters(state, encoding);
}

void BM_ReadBatchedMesh(benchmark::State& state)
{
	const int encoding = (int)state.range(0);
	const Bytes& file = fileBytes(encoding);
	for(auto _ : state)
		benchmark::DoNotOptimize(readBatchedMeshFromBuffer(file.data(), file.size()));
	setCounters(state, encoding);
}

// Raw: the two copies.
void BM_BareRawRead(benchmark::State& state)
{
	const Bytes& file = fileBytes(0);
	const size_t ib = theMesh().index_data.size(), vb = theMesh().vertex_data.size(), at = recordsEnd();
	for(auto _ : state)
	{
		// new uint8_t[n] leaves the memory unset, so the loop pays for the allocation and the copy
		// but not for zeroing.
		std::unique_ptr<uint8_t[]> i(new uint8_t[ib]), v(new uint8_t[vb]);
		std::memcpy(i.get(), file.data() + at, ib);
		std::memcpy(v.get(), file.data() + at + ib, vb);
		benchmark::DoNotOptimize(i.get());
		benchmark::DoNotOptimize(v.get());
	}
	setCounters(state, 0);
}

// Zstd: the two decompressions of the file's frames.
void BM_BareZstdRead(benchmark::State& state)
{
	const Bytes& file = fileBytes(1);
	const size_t ib = theMesh().index_data.size(), vb = theMesh().vertex_data.size();
	// Each frame follows its own 8-byte compressed size: the first size is at 104, its frame at
	// 112, the second size at 112 + ci and its frame at 120 + ci. The output stays delta-coded and
	// planar, since undoing that is not part of the library's work.
	uint64_t ci, cv;
	std::memcpy(&ci, file.data() + recordsEnd(), 8);
	const uint8_t* iframe = file.data() + recordsEnd() + 8;
	std::memcpy(&cv, iframe + ci, 8);
	const uint8_t* vframe = iframe + ci + 8;
	for(auto _ : state)
	{
		std::unique_ptr<uint8_t[]> i(new uint8_t[ib]), v(new uint8_t[vb]);
		benchmark::DoNotOptimize(ZSTD_decompress(i.get(), ib, iframe, ci));
		benchmark::DoNotOptimize(ZSTD_decompress(v.get(), vb, vframe, cv));
	}
	setCounters(state, 1);
}

void BM_BareZstdWrite(benchmark::State& state)
{
	const BatchedMesh& mesh = theMesh();
	const size_t ib = mesh.index_data.size(), vb = mesh.vertex_data.size(), nv = mesh.numVerts();
	// The bytes the writer compresses, prepared once: delta-coded indices and planar vertices.
	Bytes delta(ib), planar(vb);
	// Each index becomes its difference from the one before, modulo 2^32, so a running sum
	// restores it. The first cell's 0, 1, 708, 708, 1, 709 becomes 0, 1, 707, 0, 4294966589
	// (-707), 708.
	uint32_t prev = 0;
	for(size_t i = 0; i < ib / 4; ++i)
	{
		uint32_t v;
		std::memcpy(&v, mesh.index_data.data() + i * 4, 4);
		const uint32_t d = v - prev;
		std::memcpy(delta.data() + i * 4, &d, 4);
		prev = v;
	}
	// Planar order puts all positions first, then all normals, UVs and materials; the normals
	// start at 501,264 x 12 = 6,015,168. The sizes add up to the 24-byte stride, so out_p ends
	// exactly at the end of planar.
	const size_t offsets[4] = {0, 12, 16, 20}, sizes[4] = {12, 4, 4, 4};
	uint8_t* out_p = planar.data();
	for(int a = 0; a < 4; ++a)
		for(size_t v = 0; v < nv; ++v, out_p += sizes[a])
			std::memcpy(out_p, mesh.vertex_data.data() + v * 24 + offsets[a], sizes[a]);
	// One buffer serves both compressions, the second overwriting the first, so it is sized for
	// the larger input.
	Bytes out(ZSTD_compressBound(std::max(ib, vb)));
	for(auto _ : state)
	{
		benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), delta.data(), ib, 3));
		benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), planar.data(), vb, 3));
	}
	setCounters(state, 1);
}

// One compressed frame within the cached meshopt file. It owns nothing: frame points into
// fileBytes(2), just past the length field.
struct Section
{
	const uint8_t* frame;
	size_t size;
};

std::vector<Section> meshoptSections()
{
	const Bytes& file = fileBytes(2);
	std::vector<Section> s;
	// Walks records of a 4-byte length and that many bytes of frame until no length field fits
	// before the end of the file.
	for(size_t pos = recordsEnd(); pos + 4 <= file.size();)
	{
		uint32_t len;
		std::memcpy(&len, file.data() + pos, 4);
		s.push_back({file.data() + pos + 4, len});
		pos += 4 + len;
	}
	return s;
}

// Meshopt: per section, the zstd decompression, the codec's decoding and its filter.
void BM_BareMeshoptRead(benchmark::State& state)
{
	const std::vector<Section> s = meshoptSections();
	const size_t nv = theMesh().numVerts(), ni = theMesh().numIndices();
	// Bytes per decoded vertex by section: 0 is the index section and takes no entry, then
	// positions, normals, UVs and material indices. UVs take 8 bytes because their filter yields
	// two 32-bit floats, not the mesh's halves. A sixth section would read past this array.
	const size_t elem[5] = {0, 12, 4, 8, 4};
	for(auto _ : state)
	{
		for(size_t k = 0; k < s.size(); ++k)
		{
			const size_t content = ZSTD_getFrameContentSize(s[k].frame, s[k].size);
			std::unique_ptr<uint8_t[]> d(new uint8_t[content]);
			ZSTD_decompress(d.get(), content, s[k].frame, s[k].size);
			if(k == 0)
			{
				std::unique_ptr<uint32_t[]> out(new uint32_t[ni]);
				benchmark::DoNotOptimize(meshopt_decodeIndexBuffer(out.get(), ni, 4, d.get(), content));
				continue;
			}
			std::unique_ptr<uint8_t[]> out(new uint8_t[nv * elem[k]]);
			benchmark::DoNotOptimize(meshopt_decodeVertexBuffer(out.get(), nv, elem[k], d.get(), content));
			// The filters work in place and must match the writer's choice per section:
			// exponential for positions and UVs, octahedral for normals. Material indices in
			// section 4 have none.
			if(k == 1 || k == 3) meshopt_decodeFilterExp(out.get(), nv, elem[k]);
			if(k == 2) meshopt_decodeFilterOct(out.get(), nv, 4);
			benchmark::DoNotOptimize(out.get());
		}
	}
	setCounters(state, 2);
}

void BM_BareMeshoptWrite(benchmark::State& state)
{
	const BatchedMesh& mesh = theMesh();
	const size_t nv = mesh.numVerts(), ni = mesh.numIndices();
	std::vector<uint32_t> indices(ni);
	// Joins four little-endian bytes per index; the cast on the top byte keeps its shift out of
	// the sign bit of int.
	for(size_t i = 0; i < ni; ++i)
		indices[i] = mesh.index_data.data()[i * 4] | mesh.index_data.data()[i * 4 + 1] << 8 |
		             mesh.index_data.data()[i * 4 + 2] << 16 | (uint32_t)mesh.index_data.data()[i * 4 + 3] << 24;
	// Filtered streams as the writer makes them, prepared once: only the codec and zstd calls are timed.
	std::vector<float> pos(nv * 3), normals(nv * 4), uvs(nv * 2);
	std::vector<uint32_t> mats(nv);
	for(size_t v = 0; v < nv; ++v)
	{
		const uint8_t* p = mesh.vertex_data.data() + v * 24;
		std::memcpy(&pos[v * 3], p, 12);
		normals[v * 4 + 2] = 1;
		uint16_t uv[2];
		std::memcpy(uv, p + 16, 4);
		uvs[v * 2] = halfToFloat(uv[0]);
		uvs[v * 2 + 1] = halfToFloat(uv[1]);
		std::memcpy(&mats[v], p + 20, 4);
	}
	// Every stream reuses buf in turn. The vertex bound is taken at 12 bytes, the widest element
	// encoded below, so it also covers the 8-byte and 4-byte streams.
	Bytes buf(meshopt_encodeIndexBufferBound(ni, nv) + meshopt_encodeVertexBufferBound(nv, 12));
	Bytes z(ZSTD_compressBound(buf.size()));
	std::vector<uint32_t> filtered(nv * 4);
	// Sets the index format for the whole process, not just this call, so it also governs later
	// index encoding that does not set it again.
	meshopt_encodeIndexVersion(1);
	for(auto _ : state)
	{
		// n carries the codec's output size into zstd, so each codec call must be directly
		// followed by its compression, before buf is overwritten. The filters below likewise share
		// one array, which at 16 bytes per vertex has room for the 12 of a position.
		size_t n = meshopt_encodeIndexBuffer(buf.data(), buf.size(), indices.data(), ni);
		ZSTD_compress(z.data(), z.size(), buf.data(), n, 19);
		meshopt_encodeFilterExp(filtered.data(), nv, 12, 14, pos.data());
		n = meshopt_encodeVertexBuffer(buf.data(), buf.size(), filtered.data(), nv, 12);
		ZSTD_compress(z.data(), z.size(), buf.data(), n, 19);
		meshopt_encodeFilterOct(filtered.data(), nv, 4, 8, normals.data());
		n = meshopt_encodeVertexBuffer(buf.data(), buf.size(), filtered.data(), nv, 4);
		ZSTD_compress(z.data(), z.size(), buf.data(), n, 19);
		meshopt_encodeFilterExp(filtered.data(), nv, 8, 8, uvs.data());
		n = meshopt_encodeVertexBuffer(buf.data(), buf.size(), filtered.data(), nv, 8);
		ZSTD_compress(z.data(), z.size(), buf.data(), n, 19);
		n = meshopt_encodeVertexBuffer(buf.data(), buf.size(), mats.data(), nv, 4);
		benchmark::DoNotOptimize(ZSTD_compress(z.data(), z.size(), buf.data(), n, 19));
	}
	setCounters(state, 2);
}

} // namespace

// The range passes the encoding number, giving one run each for raw, zstd and meshopt.
BENCHMARK(BM_WriteBatchedMesh)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZstdWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMeshoptWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBatchedMesh)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareRawRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareZstdRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMeshoptRead)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
