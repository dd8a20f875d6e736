/*
 * Checks the OBJ and MTL parsers, mostly on short texts written in place and finally on installed
 * sample models. A text goes through parseObjText or parseMtlText, a file through loadObjFile, and
 * the tests then look at the resulting Zarnet mesh and material list or at the exact failure
 * message. The expected values pin down how face corners become vertices, how materials are
 * numbered, how lines are counted and which library file a statement may reach. The sample models
 * are also converted to a BatchedMesh and validated.
 */
#include "graphics/mesh/ObjLoader.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/ZarnetMeshConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using foundation_test::messageOf;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{

// The trailing slash matters, as relative paths are appended directly. RealModels is skipped when
// the models are not there.
const std::string MODELS = "/usr/share/assimp/models/";

// Parses text as an OBJ without a library; the message of the failure, or "<no exception>".
std::string parseMessage(const std::string& text, Zarnet::Mesh& mesh)
{
	MTLMaterials mtl;
	return messageOf([&] { parseObjText(text.data(), text.size(), "/nowhere/model.obj", mesh, 1.0f, false, mtl); });
}

// The ASSERT only leaves this helper, so a calling test carries on after a failed parse. That is
// why tests check sizes again before they index into the mesh.
void parseOk(const std::string& text, Zarnet::Mesh& mesh)
{
	ASSERT_EQ(parseMessage(text, mesh), "<no exception>");
}

// Flattens the triangles to three indices each, so a whole fan can be compared with one list.
std::vector<uint32_t> triangleVerts(const Zarnet::Mesh& m)
{
	std::vector<uint32_t> v;
	for(const Zarnet::MeshTriangle& t : m.triangles)
		v.insert(v.end(), t.vertex_indices, t.vertex_indices + 3);
	return v;
}

std::vector<std::string> materialNames(const Zarnet::Mesh& m)
{
	std::vector<std::string> names;
	for(const Zarnet::InlineString& s : m.used_materials)
		names.push_back(s.toString());
	return names;
}

// Ten positions far enough apart that no triangle of them is degenerate.
std::string tenPositions()
{
	std::string s;
	for(int i = 0; i < 10; ++i)
		s += "v " + std::to_string(i) + " " + std::to_string(i * i) + " " + std::to_string(i % 3) + "\n";
	return s;
}

// Compares both corners of the box with a tolerance relative to the expected value, plus a small
// absolute part that keeps the test usable for coordinates near 0.
void expectBox(const Zarnet::Mesh& m, Vec3f lo, Vec3f hi)
{
	for(int c = 0; c < 3; ++c)
	{
		// 6 significant figures.
		EXPECT_NEAR(m.aabb_os.min[c], lo[c], std::fabs(lo[c]) * 5e-6 + 1e-6) << c;
		EXPECT_NEAR(m.aabb_os.max[c], hi[c], std::fabs(hi[c]) * 5e-6 + 1e-6) << c;
	}
}

} // namespace

TEST(ObjLoaderTest, FacesQuadsAndFans)
{
	Zarnet::Mesh quad;
	// Four corners stay together as one quad and are not split into triangles.
	parseOk(tenPositions() + "f 1 2 3 4\n", quad);
	EXPECT_EQ(quad.quads.size(), 1u);
	EXPECT_EQ(quad.triangles.size(), 0u);

	Zarnet::Mesh fan;
	parseOk(tenPositions() + "f 1 2 3 4 5\n", fan);
	// Five corners become a fan around the first one, n - 2 = 3 triangles. OBJ indices start at 1
	// and the mesh's at 0.
	EXPECT_EQ(triangleVerts(fan), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}));
	// Only positions that a face refers to become vertices, so five of the ten are left.
	EXPECT_EQ(fan.vert_positions.size(), 5u);
	EXPECT_EQ(fan.vert_positions[4], Vec3f(4, 16, 1));

	// Corners past the 256th are ignored.
	std::string big = "v 0 0 0\n";
	std::string face = "f 1";
	// The face has 301 corners: the origin, then points along an arc around it. No triangle of the
	// fan around the origin is degenerate, so the triangle count depends on the corner limit
	// alone.
	for(int i = 1; i <= 300; ++i)
	{
		big += "v " + std::to_string(std::cos(i * 0.01)) + " " + std::to_string(std::sin(i * 0.01)) + " 0\n";
		face += " " + std::to_string(i + 1);
	}
	Zarnet::Mesh m256;
	parseOk(big + face + "\n", m256);
	// 256 corners are kept, which gives 256 - 2 triangles.
	EXPECT_EQ(m256.triangles.size(), 254u);
	EXPECT_EQ(m256.vert_positions.size(), 256u);
}

TEST(ObjLoaderTest, FailureTexts)
{
	struct Case
	{
		std::string text;
		std::string expected;
	};
	const std::string p = tenPositions(); // lines 1 to 10
	// Range errors report the index after conversion to a zero-based one: with ten positions, 11
	// is reported as 10, and -11 as 10 - 11 = -1. A bare carriage return ends a line like a line
	// feed does, and the two together count as one. The value 4294967295 is a UV index of -1 held
	// in an unsigned 32-bit field.
	const Case cases[] = {
	    {p + "f 1 2\n", "Invalid number of vertices in face: 2 (line 11)"},
	    {p + "f 1 2 11\n", "Position index invalid. (index '10' out of bounds, on line 11)"},
	    {p + "f 1 2 0\n", "Position index invalid. (index '0' out of bounds, on line 11)"},
	    {p + "f 1 2 -11\n", "Position index invalid. (index '-1' out of bounds, on line 11)"},
	    {p + "vt 0 0\nf 1/0 2 3\n", "Invalid tex coord index. (index '0' out of bounds, on line 12)"},
	    {p + "vn 0 0 1\nf 1//0 2//1 3//1\n", "Invalid normal index. (index '0' out of bounds, on line 12)"},
	    {p + "vn 0 0 1\nf 1//1 2//2 3//1\n", "Normal index invalid. (index '1' out of bounds, on line 12)"},
	    {p + "vn 0 0 1\nf 1//-2 2//1 3//1\n", "Normal index invalid. (index '-1' out of bounds, on line 12)"},
	    // The zero test comes at once, before the range test of the corner's position.
	    {p + "vt 0 0\nf 99/0 2 3\n", "Invalid tex coord index. (index '0' out of bounds, on line 12)"},
	    {p + "f 1 2 3 # a comment\n", "syntax error: no integer following 'f' (line 11)"},
	    {p + "f 1 x 3\n", "syntax error: no integer following 'f' (line 11)"},
	    {p + "f 1 2 3/1/\n", "syntax error: no integer following '/' (line 11)"},
	    {p + "f 1 2 3//\n", "syntax error: no integer following '/' (line 11)"},
	    {p + "f 1 2 99999999999\n", "syntax error: no integer following 'f' (line 11)"},
	    {"v 1 2\n", "Parse error while reading position on line 1"},
	    {"v 1 2 nan\n", "Parse error while reading position on line 1"},
	    {"\n\nvt 1 x\n", "Parse error while reading tex coord on line 3"},
	    {"vn 1 2 three\n", "Parse error while reading normal on line 1"},
	    // Lines joined by a continuation count once.
	    {"v 1 \\\n 2 3\nv 1 2 3\n\nf 1 2\n", "Invalid number of vertices in face: 2 (line 4)"},
	    {"v 1 2 3\r\nv 4 5 6\rv 7 8 9\r\n\r\nf 1 2\n", "Invalid number of vertices in face: 2 (line 5)"},
	    // The container's checks, with its own text.
	    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/2 3/1\n", "Triangle uv index is out of bounds. (uv index=1)"},
	    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/-2 3/1 1/1\n",
	     "Quad uv index is out of bounds. (uv index=4294967295)"},
	    // A face before the first "vt" is checked again once the mapping count is known.
	    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2/2 3/3\nvt 0 0.5\n", "Triangle uv index is out of bounds. (uv index=1)"},
	    {"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1/1 2/1 3/1 4/2\nvt 0 0\n",
	     "Quad uv index is out of bounds. (uv index=1)"},
	    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2/2 3/3\nvt 0 0\nvt 1 0\nvt 0 1\n", "<no exception>"},
	    {"v 0 0 0\nvn Inf 0 0\nf 1//1 1//1 1//1\n", "Invalid normal"},
	    // Corners with and without normals give normals for only some vertices.
	    {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2 3\n",
	     "vert_normals must be empty, or have equal size to vert_positions"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		Zarnet::Mesh m;
		EXPECT_EQ(parseMessage(c.text, m), c.expected);
	}
}

TEST(ObjLoaderTest, NegativeIndicesCountFromTheLatest)
{
	Zarnet::Mesh m;
	parseOk(tenPositions() + "f -1 -2 -3\n", m);
	ASSERT_EQ(m.vert_positions.size(), 3u);
	// -1 is the tenth position, (9, 81, 0). It becomes vertex 0 because vertices are numbered in
	// the order the faces first use them.
	EXPECT_EQ(m.vert_positions[0], Vec3f(9, 81, 0));
	EXPECT_EQ(m.vert_positions[1], Vec3f(8, 64, 2));
	EXPECT_EQ(m.vert_positions[2], Vec3f(7, 49, 1));
}

TEST(ObjLoaderTest, MergeKeyIsPositionAndNormalOnly)
{
	Zarnet::Mesh m;
	parseOk("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 2\n"
	        "f 1/1/1 2/1/1 3/1/1\nf 1/2/1 3/2/1 2/2/1\n",
	        m);
	// The second face uses other texture coordinates but the same positions and normal, so it adds
	// no vertices. This works because UV indices are stored per triangle corner and not per
	// vertex.
	EXPECT_EQ(m.vert_positions.size(), 3u);
	ASSERT_EQ(m.triangles.size(), 2u);
	EXPECT_EQ(m.triangles[1].uv_indices[0], 1u);
	EXPECT_EQ(m.vert_normals[0], Vec3f(0, 0, 1)); // normalised by the container
	EXPECT_EQ(m.num_uv_mappings, 1u);
	EXPECT_EQ(m.uv_pairs.size(), 2u);

	// The same position with another normal is another vertex.
	Zarnet::Mesh two;
	parseOk("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvn 0 1 0\nf 1//1 2//1 3//1\nf 1//2 3//2 2//2\n", two);
	// Three positions, each used with two normals, make six vertices.
	EXPECT_EQ(two.vert_positions.size(), 6u);

	// Without any vt, position//normal corners give no texture coordinates.
	EXPECT_EQ(two.num_uv_mappings, 0u);
	EXPECT_EQ(two.uv_pairs.size(), 0u);
}

TEST(ObjLoaderTest, CornersWithoutTexCoordsKeepTheEarlierFacesSlots)
{
	Zarnet::Mesh m;
	parseOk("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/3 2/2 3/1\nf 1 2 3/1\n", m);
	ASSERT_EQ(m.triangles.size(), 2u);
	// The first face set the slots to 2, 1 and 0. In the second face the first two corners name no
	// texture coordinate and so repeat 2 and 1, while the third gives its own.
	EXPECT_EQ(m.triangles[1].uv_indices[0], 2u);
	EXPECT_EQ(m.triangles[1].uv_indices[1], 1u);
	EXPECT_EQ(m.triangles[1].uv_indices[2], 0u);
}

TEST(ObjLoaderTest, StatementsCommentsAndContinuations)
{
	Zarnet::Mesh m;
	MTLMaterials mtl;
	const std::string text = "# comment\n"
	                         "   \t v 1 2 3 # trailing comment\n"
	                         "v 4.5e1 -2f \\\n   6\n"
	                         "v 0 0 0 7 8\n"
	                         "vp 1 2 3\n"
	                         "g group\n"
	                         "s off\n"
	                         "1 2 3\n"
	                         "V 9 9 9\n"
	                         "f 1 2 \\\n 3\n";
	// The factor 2 is applied to the positions: 4.5e1 -2f 6 becomes (90, -4, 12). The trailing f
	// of a number is accepted, values after the third are ignored, and the unsupported statements
	// are passed over without an error.
	parseObjText(text.data(), text.size(), "x.obj", m, 2.0f, false, mtl);
	ASSERT_EQ(m.vert_positions.size(), 3u);
	EXPECT_EQ(m.vert_positions[0], Vec3f(2, 4, 6));
	EXPECT_EQ(m.vert_positions[1], Vec3f(90, -4, 12));
	EXPECT_EQ(m.triangles.size(), 1u);
	// Faces without a preceding usemtl get a material named "default" in the mesh, though no entry
	// for it appears in the library's list.
	EXPECT_EQ(materialNames(m), (std::vector<std::string>{"default"}));
	EXPECT_EQ(mtl.materials.size(), 0u);
}

TEST(ObjLoaderTest, MaterialNumbering)
{
	const std::string tri = "f 1 2 3\n";
	Zarnet::Mesh m;
	parseOk("v 0 0 0\nv 1 0 0\nv 0 1 0\n" + tri + "usemtl b\n" + tri + "usemtl a\n" + tri + "usemtl b\n" + tri +
	            "usemtl \n" + tri,
	        m);
	// Materials are numbered by first use in the file, so going back to b gives number 1 again.
	// "default" takes number 0 only because a face comes before the first usemtl, and a usemtl
	// without a name counts as a material with an empty name.
	EXPECT_EQ(materialNames(m), (std::vector<std::string>{"default", "b", "a", ""}));
	ASSERT_EQ(m.triangles.size(), 5u);
	const uint32_t expected[] = {0, 1, 2, 1, 3};
	for(int i = 0; i < 5; ++i)
		EXPECT_EQ(m.triangles[i].mat_index, expected[i]);

	Zarnet::Mesh n;
	parseOk("v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl b\n" + tri + "usemtl a x\n" + tri + "usemtl b\n" + tri, n);
	// No face precedes the first usemtl here, so there is no "default". The name ends at the first
	// space: "a x" becomes "a".
	EXPECT_EQ(materialNames(n), (std::vector<std::string>{"b", "a"}));
	EXPECT_EQ(n.triangles[0].mat_index, 0u);
	EXPECT_EQ(n.triangles[1].mat_index, 1u);
	EXPECT_EQ(n.triangles[2].mat_index, 0u);
	EXPECT_EQ(n.num_materials_referenced, 2u);
}

TEST(ObjLoaderTest, ZeroLengthNormalIsAccepted)
{
	Zarnet::Mesh m;
	parseOk("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 0\nf 1//1 2//1 3//1\n", m);
	EXPECT_EQ(m.vert_normals.size(), 3u);
	// Normals are normalised on the way in, and one of length zero has no direction to scale, so
	// it must stay zero and not turn into NaN. An infinite one is refused, as FailureTexts shows.
	EXPECT_EQ(m.vert_normals[0], Vec3f(0, 0, 0));
}

TEST(ObjLoaderTest, MtlLibrariesStayInTheObjFolder)
{
	TempDir dir;
	std::filesystem::create_directories(dir.file("models"));
	// Files exist both at the path as written and at the flattened name, so the material's name
	// tells which of them was read.
	writeRawFile(dir.file("x.mtl"), "newmtl outside\n");
	writeRawFile(dir.file("models/.._x.mtl"), "newmtl inside\nKd 0.1 0.2 0.3\n");
	writeRawFile(dir.file("models/a_b.mtl"), "newmtl ab\n");
	writeRawFile(dir.file("models/m.obj"), "mtllib ../x.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");

	Zarnet::Mesh m;
	MTLMaterials mtl;
	loadObjFile(dir.file("models/m.obj"), m, 1.0f, true, mtl);
	// The slash in ../x.mtl is replaced by an underscore, which turns the path into a plain file
	// name inside the folder of the OBJ.
	EXPECT_EQ(mtl.mtl_file_path, dir.file("models/.._x.mtl"));
	ASSERT_EQ(mtl.materials.size(), 1u);
	EXPECT_EQ(mtl.materials[0].name, "inside");
	EXPECT_EQ(mtl.materials[0].Kd, Vec3f(0.1f, 0.2f, 0.3f));

	// Off: no library is read.
	Zarnet::Mesh off;
	MTLMaterials none;
	loadObjFile(dir.file("models/m.obj"), off, 1.0f, false, none);
	EXPECT_TRUE(none.materials.empty());

	struct Case
	{
		std::string statement;
		std::string expected_path; // "" when nothing is read
	};
	// A question mark is replaced like a slash. A library that is missing, or a statement that
	// names no usable file, is not an error, and a later mtllib is still tried.
	const Case cases[] = {
	    {"mtllib a/b.mtl", "models/a_b.mtl"},
	    {"mtllib missing.mtl", ""},
	    {"mtllib ..", ""},
	    {"mtllib", ""},
	    {"mtllib missing.mtl\nmtllib a?b.mtl", "models/a_b.mtl"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.statement);
		// The file holds nothing but the statement, so this also shows that an OBJ without any
		// geometry loads.
		writeRawFile(dir.file("models/c.obj"), c.statement + "\n");
		Zarnet::Mesh cm;
		MTLMaterials cmtl;
		loadObjFile(dir.file("models/c.obj"), cm, 1.0f, true, cmtl);
		EXPECT_EQ(cmtl.mtl_file_path, c.expected_path.empty() ? "" : dir.file(c.expected_path));
	}

	// Searching from the end but no further than position 0 tests only the start of the message;
	// what follows may vary.
	EXPECT_EQ(messageOf([&] { loadObjFile(dir.file("models/none.obj"), m, 1.0f, false, mtl); })
	              .rfind("Failed to open file", 0),
	          0u);
}

TEST(ObjLoaderTest, MtlStatements)
{
	MTLMaterials mtl;
	const std::string text = "# library\n"
	                         "newmtl first\n"
	                         "newmtl \\\n second name\n"
	                         "  Ka 0.5 0.25 0.125\n"
	                         "Kd 1 2 3 4\n"
	                         "Ks 0 0 0\n"
	                         "Tf 0.5 0.5 0.5\n"
	                         "Ns 10\n"
	                         "Ni 1.25\n"
	                         "d 0.5\n"
	                         "map_Kd -s 1 tex.png\n"
	                         "Ke 9 9 9\n"
	                         "illum 2\n"
	                         "3 bogus\n";
	parseMtlText(text.data(), text.size(), "lib.mtl", mtl);
	EXPECT_EQ(mtl.mtl_file_path, "lib.mtl");
	ASSERT_EQ(mtl.materials.size(), 2u);
	// No property follows this material before the next newmtl, so these are the default values,
	// and statements for the second material must not reach back to it.
	const MTLMaterial& a = mtl.materials[0];
	EXPECT_EQ(a.name, "first");
	EXPECT_EQ(a.Ka, Vec3f(0, 0, 0));
	EXPECT_EQ(a.Kd, Vec3f(0.8f, 0.8f, 0.8f));
	EXPECT_EQ(a.Ks, Vec3f(0.33333f, 0.33333f, 0.33333f));
	EXPECT_EQ(a.Tf, Vec3f(1, 1, 1));
	EXPECT_EQ(a.Ns, 500.f);
	EXPECT_EQ(a.Ni, 1.5f);
	EXPECT_EQ(a.d, 1.f);
	EXPECT_EQ(a.map_Kd, "");
	const MTLMaterial& b = mtl.materials[1];
	// A name may follow on a continued line and ends at the first space. map_Kd likewise keeps
	// just the first word after it.
	EXPECT_EQ(b.name, "second");
	EXPECT_EQ(b.Ka, Vec3f(0.5f, 0.25f, 0.125f));
	// The fourth number of the Kd statement is ignored.
	EXPECT_EQ(b.Kd, Vec3f(1, 2, 3));
	EXPECT_EQ(b.Ks, Vec3f(0, 0, 0));
	EXPECT_EQ(b.Tf, Vec3f(0.5f, 0.5f, 0.5f));
	EXPECT_EQ(b.Ns, 10.f);
	EXPECT_EQ(b.Ni, 1.25f);
	EXPECT_EQ(b.d, 0.5f);
	EXPECT_EQ(b.map_Kd, "-s");

	// A second parse replaces the first.
	const std::string again = "newmtl only\n";
	parseMtlText(again.data(), again.size(), "other.mtl", mtl);
	EXPECT_EQ(mtl.mtl_file_path, "other.mtl");
	ASSERT_EQ(mtl.materials.size(), 1u);

	struct Case
	{
		std::string text;
		std::string expected;
	};
	const Case cases[] = {
	    {"Kd 1 1 1\n", "No material specified yet. (line 1)"},
	    {"\n#x\nmap_Kd a.png\n", "No material specified yet. (line 3)"},
	    {"d 1\n", "No material specified yet. (line 1)"},
	    {"newmtl m\nKd x 1 1\n", "Parse error while reading colour on line 2"},
	    {"newmtl m\nKd 1 colouur 1\n", "Parse error while reading colouur on line 2"},
	    {"newmtl m\nKa 1 1\n", "Parse error while reading colour on line 2"},
	    {"newmtl m\nNs\n", "Parse error while reading Ns on line 2"},
	    {"newmtl m\nNi n\n", "Parse error while reading Ni on line 2"},
	    {"newmtl m\n\\\nd -\n", "Parse error while reading d on line 3"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		MTLMaterials out;
		EXPECT_EQ(messageOf([&] { parseMtlText(c.text.data(), c.text.size(), "l.mtl", out); }), c.expected);
	}
}

TEST(ObjLoaderTest, RealModels)
{
	// One file stands for the whole package; without it the test is skipped and does not fail.
	if(!std::filesystem::exists(MODELS + "OBJ/spider.obj")) GTEST_SKIP() << "assimp-testmodels is not installed";

	Zarnet::Mesh wuson;
	MTLMaterials unused;
	loadObjFile(MODELS + "OBJ/WusonOBJ.obj", wuson, 1.0f, false, unused);
	EXPECT_EQ(wuson.triangles.size(), 3732u);
	expectBox(wuson, Vec3f(-0.459976f, -0.000566f, -1.622242f), Vec3f(0.459976f, 1.515251f, 1.622242f));

	// The geometry and the mesh's material names must be the same whether or not the library is
	// read. Only the material list differs.
	for(bool load_mtl : {false, true})
	{
		SCOPED_TRACE(load_mtl);
		Zarnet::Mesh spider;
		MTLMaterials mtl;
		loadObjFile(MODELS + "OBJ/spider.obj", spider, 1.0f, load_mtl, mtl);
		EXPECT_EQ(spider.triangles.size(), 1312u); // 1,368 faces, 56 of area below 1e-20
		EXPECT_EQ(spider.quads.size(), 0u);
		expectBox(spider, Vec3f(-92.655235f, -42.233826f, -106.6912f), Vec3f(57.936218f, 37.503952f, 86.6912f));
		EXPECT_EQ(materialNames(spider), (std::vector<std::string>{"HLeibTex", "Skin", "BeinTex", "Augentex"}));
		if(!load_mtl)
		{
			EXPECT_TRUE(mtl.materials.empty());
			continue;
		}
		// The library lists its five materials in file order, while the mesh numbers the four its
		// faces use by first use. Skin is 0 here and 1 in the mesh, so the two lists can be
		// matched only by name.
		ASSERT_EQ(mtl.materials.size(), 5u);
		const char* names[] = {"Skin", "Brusttex", "HLeibTex", "BeinTex", "Augentex"};
		const char* maps[] = {".\\wal67ar_small.jpg", ".\\wal69ar_small.jpg", ".\\SpiderTex.jpg", ".\\drkwood2.jpg",
		                      ".\\engineflare1.jpg"};
		const Vec3f kd[] = {Vec3f(0.827451f, 0.792157f, 0.772549f), Vec3f(0.8f, 0.8f, 0.8f),
		                    Vec3f(0.690196f, 0.639216f, 0.615686f), Vec3f(0.8f, 0.8f, 0.8f), Vec3f(0.8f, 0.8f, 0.8f)};
		for(int i = 0; i < 5; ++i)
		{
			EXPECT_EQ(mtl.materials[i].name, names[i]);
			EXPECT_EQ(mtl.materials[i].map_Kd, maps[i]);
			EXPECT_EQ(mtl.materials[i].Kd, kd[i]);
		}
		RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(spider);
		b->validateAndSanitise();
		EXPECT_EQ(b->numIndices(), 1312u * 3);
		// One batch for each material the mesh uses.
		EXPECT_EQ(b->batches.size(), 4u);
	}

	Zarnet::Mesh box;
	loadObjFile(MODELS + "OBJ/box.obj", box, 1.0f, false, unused);
	EXPECT_EQ(box.quads.size(), 6u);
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(box);
	b->validateAndSanitise();
	// Six quads of two triangles each give 6 * 2 * 3 = 36 indices, and the faces share the 8
	// corners of the box.
	EXPECT_EQ(b->numIndices(), 36u);
	EXPECT_EQ(b->numVerts(), 8u);
}
