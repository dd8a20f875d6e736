/*
 * Feeds the STL loader byte buffers built in memory, then model files from disk, and compares the
 * resulting mesh or the exact error text. The in-memory tests build a binary or text file, parse
 * it through a helper that turns an exception into its message, and read "<no exception>" as
 * success. The file test also passes the loaded mesh on to the batched mesh conversion and its
 * validation. No state is shared between tests except constant strings, so they can run in any
 * order.
 */
#include "graphics/mesh/StlLoader.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/ZarnetMeshConversion.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>

using foundation_test::messageOf;
using mesh_test::Bytes;
using mesh_test::ByteWriter;

namespace
{

// RealModels skips itself when this directory lacks the models, so the other tests need nothing
// installed.
const std::string MODELS = "/usr/share/assimp/models/";

// A binary file of the given triangles (each 9 coordinates), with a distinct facet normal and
// attribute bytes per triangle so that their effect would show.
Bytes binaryStl(const std::vector<std::array<float, 9>>& tris, const std::string& header = "binary header",
                uint32_t claimed = UINT32_MAX)
{
	// Layout: 80 header bytes, a 4-byte count, then 50 bytes per triangle (12 of normal, 36 of
	// corners, 2 of attributes). Two triangles give 84 + 2 * 50 = 184 bytes.
	ByteWriter w;
	std::string h = header;
	h.resize(80, ' ');
	w.raw(h.data(), 80);
	// UINT32_MAX stands for "use the real count", so a test can claim any other count but not that
	// one.
	w.u32(claimed == UINT32_MAX ? (uint32_t)tris.size() : claimed);
	for(size_t i = 0; i < tris.size(); ++i)
	{
		// Triangle 0 gets the normal (0, -1, 1e30) and triangle 1 gets (7, -1, 1e30), neither of
		// unit length.
		w.f32(7.f * (float)i).f32(-1).f32(1e30f);
		for(float f : tris[i])
			w.f32(f);
		w.u16((uint16_t)(0xBEEF + i));
	}
	return w.bytes;
}

std::string parseMessage(const Bytes& b, Zarnet::Mesh& mesh)
{
	// The scale is fixed at 1, so parsed coordinates can be compared with the input directly.
	return messageOf([&] { parseStlData(b.data(), b.size(), mesh, 1.0f); });
}

std::string parseMessage(const std::string& s, Zarnet::Mesh& mesh)
{
	return parseMessage(Bytes(s.begin(), s.end()), mesh);
}

const std::string FACET1 = "facet normal 0 0 1\n"
                           "  outer loop\n"
                           "    vertex 0 0 0\n"
                           "    vertex 1 0 0\n"
                           "    vertex 0 1 0\n"
                           "  endloop\n"
                           "endfacet\n";
// Mixes tabs, CRLF line ends, doubled spaces, an exponent and several vertices on one line, all of
// which the parser has to accept.
const std::string FACET2 =
    " facet\tnormal 1e0 0 0\r\n outer  loop\r\n vertex 2 2 2\tvertex 3 3 3 vertex -4.5 4 4 endloop "
    "endfacet\r\n";

void expectBox(const Zarnet::Mesh& m, Vec3f lo, Vec3f hi)
{
	// The tolerance is relative plus a small absolute part. A bound of 62.342556 may be off by
	// about 3.1e-4, while a bound of 0 still has 1e-6 to spare.
	for(int c = 0; c < 3; ++c)
	{
		EXPECT_NEAR(m.aabb_os.min[c], lo[c], std::fabs(lo[c]) * 5e-6 + 1e-6) << c;
		EXPECT_NEAR(m.aabb_os.max[c], hi[c], std::fabs(hi[c]) * 5e-6 + 1e-6) << c;
	}
}

} // namespace

TEST(StlLoaderTest, BinarySizes)
{
	const std::array<float, 9> t0 = {0, 0, 0, 1, 0, 0, 0, 1, 0};
	const std::array<float, 9> degenerate = {5, 5, 5, 5, 5, 5, 5, 5, 5};
	Bytes two = binaryStl({t0, degenerate});
	ASSERT_EQ(two.size(), 184u);

	Zarnet::Mesh m;
	ASSERT_EQ(parseMessage(two, m), "<no exception>");
	ASSERT_EQ(m.vert_positions.size(), 6u);
	ASSERT_EQ(m.triangles.size(), 2u);
	EXPECT_EQ(m.vert_positions[1], Vec3f(1, 0, 0));
	EXPECT_EQ(m.vert_positions[5], Vec3f(5, 5, 5)); // the degenerate triangle stays
	// Corners are not shared between triangles: triangle i uses positions 3i to 3i + 2, so the
	// second one starts at 3.
	EXPECT_EQ(m.triangles[1].vertex_indices[0], 3u);
	EXPECT_EQ(m.triangles[1].vertex_indices[2], 5u);
	EXPECT_EQ(m.triangles[1].uv_indices[1], 0u);
	EXPECT_EQ(m.triangles[1].mat_index, 0u);
	EXPECT_TRUE(m.vert_normals.empty());
	EXPECT_TRUE(m.finalised);

	// Other normals and attribute bytes, and trailing bytes, change nothing.
	Bytes other = two;
	// Triangle 0 starts at byte 84 and its attributes at 84 + 48 = 132; triangle 1 starts at 134
	// and its attributes at 182. The flipped bytes therefore all fall in normals or attributes,
	// never in a coordinate.
	for(size_t i : {84u, 88u, 132u, 133u, 134u + 3u, 182u})
		other[i] ^= 0x5A;
	other.push_back(1);
	other.push_back(2);
	Zarnet::Mesh m2;
	ASSERT_EQ(parseMessage(other, m2), "<no exception>");
	ASSERT_EQ(m2.vert_positions.size(), 6u);
	for(int i = 0; i < 6; ++i)
		EXPECT_EQ(m2.vert_positions[i], m.vert_positions[i]);

	struct Case
	{
		Bytes bytes;
		std::string expected;
	};
	// The count still says 2, so 184 bytes are needed and 183 are present.
	Bytes short_by_one = two;
	short_by_one.pop_back();
	Bytes b83 = binaryStl({});
	b83.pop_back();
	// The claimed count 0x7FFFFFFF needs 84 + 50 * 2147483647 bytes. In 32 bits that wraps to 34,
	// which an 84-byte file would satisfy. In the last case a header starting with "solid" sends a
	// file of correct binary size to the text parser.
	const Case cases[] = {
	    {Bytes{1, 2, 3, 4}, "Invalid file.  (file size too small)"},
	    {Bytes{'s', 'o', 'l', 'i'}, "Invalid file.  (file size too small)"},
	    {b83, "Invalid file.  (file size too small)"},
	    {short_by_one, "Invalid file.  (file size too small)"},
	    {binaryStl({}, "x", 0x7FFFFFFFu), "Invalid file.  (file size too small)"}, // 84 + 50 n in 64 bits
	    {binaryStl({}), "<no exception>"},
	    {binaryStl({t0}, "solid but binary"), "Invalid file, expected 'facet' or 'endsolid'"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.bytes.size());
		Zarnet::Mesh cm;
		EXPECT_EQ(parseMessage(c.bytes, cm), c.expected);
		// Zero triangles is a valid file and leaves the mesh empty.
		if(c.expected == "<no exception>")
		{
			EXPECT_TRUE(cm.vert_positions.empty());
		}
	}
}

TEST(StlLoaderTest, AsciiFacets)
{
	Zarnet::Mesh m;
	// Text after the endsolid keyword must not be parsed.
	const std::string text = "solid name of it\n" + FACET1 + FACET2 + "endsolid name\nanything after";
	const Bytes b(text.begin(), text.end());
	// A scale of 2 turns (1, 0, 0) into (2, 0, 0) and (-4.5, 4, 4) into (-9, 8, 8).
	parseStlData(b.data(), b.size(), m, 2.0f);
	ASSERT_EQ(m.vert_positions.size(), 6u);
	ASSERT_EQ(m.triangles.size(), 2u);
	EXPECT_EQ(m.triangles[1].vertex_indices[0], 3u);
	EXPECT_EQ(m.triangles[1].vertex_indices[1], 4u);
	EXPECT_EQ(m.triangles[1].vertex_indices[2], 5u);
	EXPECT_EQ(m.vert_positions[1], Vec3f(2, 0, 0));
	EXPECT_EQ(m.vert_positions[5], Vec3f(-9, 8, 8));

	struct Case
	{
		std::string text;
		std::string expected;
	};
	// The cases fix three rules: keywords match by case, the two words of "facet normal" or "outer
	// loop" must stand on one line, and the message names the keyword wanted at the point where
	// matching stopped.
	const Case cases[] = {
	    {"solid", "Invalid file, expected 'facet' or 'endsolid'"},
	    {"solid x\nendsolid", "<no exception>"},
	    {"solid x\r\n\tendsolid x", "<no exception>"},
	    {"solid x\n" + FACET1, "Invalid file, expected 'endsolid'"},
	    {"solid x\n" + FACET1 + "facet", "Invalid file, expected 'normal'"},
	    {"solid x\n\nfacet normal 0 0 1\n", "Invalid file, expected 'facet' or 'endsolid'"},
	    {"solid x\nFACET normal 0 0 1\n", "Invalid file, expected 'endsolid'"},
	    {"solid x\nENDSOLID\n", "Invalid file, expected 'endsolid'"},
	    {"solid x\nfacet\nnormal 0 0 1\n", "Invalid file, expected 'normal'"},
	    {"solid x\nfacet normal 0 0 1\nouter\nloop\n", "Invalid file, expected 'loop'"},
	    {"solid x\nfacet normal 0 0 1\nloop\n", "Invalid file, expected 'outer'"},
	    {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvert 1 2 3", "Invalid file, expected 'vertex'"},
	    {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 1 2 3\nvertex 1 2 three\nendloop\n",
	     "Invalid file, expected 'endloop'"},
	    {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 1 y 3\nvertex 1 2 3\nendloop\n",
	     "Invalid file, expected 'vertex'"},
	    {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\nendfacet\n",
	     "Invalid file, expected 'endloop'"},
	    {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\nendloop\nendsolid\n",
	     "Invalid file, expected 'endfacet'"},
	    // A coordinate that does not parse leaves its text for the next match.
	    {"solid x\nfacet normal a b c\nouter loop\n", "Invalid file, expected 'outer'"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		Zarnet::Mesh cm;
		EXPECT_EQ(parseMessage(c.text, cm), c.expected);
	}
}

TEST(StlLoaderTest, RealModels)
{
	if(!std::filesystem::exists(MODELS + "STL/Wuson.stl")) GTEST_SKIP() << "assimp-testmodels is not installed";
	struct Case
	{
		const char* file;
		uint64_t triangles;
		Vec3f lo, hi;
	};
	// The binary and the text Spider have the same count and bounds, so both parsers must agree on
	// one model.
	const Case cases[] = {
	    {"Spider_binary.stl", 1368, Vec3f(-3.114895f, -4, -1.649329f), Vec3f(3.114895f, 4, 1.649329f)},
	    {"Spider_ascii.stl", 1368, Vec3f(-3.114895f, -4, -1.649329f), Vec3f(3.114895f, 4, 1.649329f)},
	    {"Wuson.stl", 3732, Vec3f(-0.459976f, -0.000566f, -1.622242f), Vec3f(0.459976f, 1.515251f, 1.622242f)},
	    {"3DSMaxExport.STL", 2000, Vec3f(-27.370041f, -2.428122f, 9.69857f), Vec3f(29.664497f, 45.913139f, 62.342556f)},
	    {"sphereWithHole.stl", 285, Vec3f(0, 0, 0), Vec3f(3, 3, 3)},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		Zarnet::Mesh m;
		loadStlFile(MODELS + "STL/" + c.file, m, 1.0f);
		EXPECT_EQ(m.triangles.size(), c.triangles);
		EXPECT_EQ(m.vert_positions.size(), 3 * c.triangles);
		expectBox(m, c.lo, c.hi);
		// Conversion may merge equal corners, but it must keep three indices per triangle.
		RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
		b->validateAndSanitise();
		EXPECT_EQ(b->numIndices(), 3 * c.triangles);
	}
	// rfind with position 0 can match only at the start, so the rest of the message is left free.
	EXPECT_EQ(messageOf(
	              [&]
	              {
		              Zarnet::Mesh m;
		              loadStlFile(MODELS + "STL/none.stl", m, 1.0f);
	              })
	              .rfind("Failed to open file", 0),
	          0u);
}
