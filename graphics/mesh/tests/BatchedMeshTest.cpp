/*
 * Tests the mesh container's validation, weight repair, index packing and size lookups, and the
 * conversion between 32-bit and 16-bit floats. Most mesh tests start from a triangle that passes
 * validation and change one thing, so the error text that comes back belongs to that change.
 * Attributes are interleaved, so adding one means rebuilding the bytes of each vertex before the
 * mesh is validated. Validation also writes: it repairs vertices without weight, and the tests
 * therefore compare vertex bytes as well as messages. The half-float tests need no mesh and
 * compare exact bit patterns.
 */
#include "graphics/mesh/BatchedMesh.h"
#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/HalfFloat.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace mesh_test;
using foundation_test::messageOf;

namespace
{

// Three float positions, one triangle of 16-bit indices, one batch: passes every check.
RefCountedPtr<BatchedMesh> makeTriangle()
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	setAttributes(*mesh, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float}});
	ByteWriter v;
	for(int i = 0; i < 9; ++i)
		v.f32((float)i);
	setVertexBytes(*mesh, v.bytes);
	// With a vertex count of 3 the indices are stored in 16 bits. The case that overwrites the
	// second index at byte 2 relies on that width.
	mesh->assignIndexData({0, 1, 2}, 3);
	// The fields are the first index, the number of indices and the material index.
	mesh->batches.push_back({0, 3, 0});
	// The vertices are (0,1,2), (3,4,5) and (6,7,8), so the first and the last are the corners of
	// the box.
	mesh->aabb_os = AABBox(Vec4f(0, 1, 2, 1), Vec4f(6, 7, 8, 1));
	return mesh;
}

// Appends an attribute of four components after the positions and gives each of the three
// vertices the component bytes.
void addFourComponentAttribute(BatchedMesh& mesh, BatchedMesh::VertAttributeType type, BatchedMesh::ComponentType ct,
                               const std::vector<Bytes>& per_vertex)
{
	// Read before the attribute is added: this is both the old stride and the byte offset at which
	// the new attribute starts.
	const uint64_t old_size = mesh.vertexSize();
	mesh.vert_attributes.emplace_back(type, ct, old_size);
	const uint64_t new_size = mesh.vertexSize();
	// The old bytes are copied out because the new layout is assembled from them and then replaces
	// them.
	Bytes old = arrayBytes(mesh.vertex_data);
	ByteWriter w;
	// Each new vertex is its old bytes followed by the new components. With 12-byte positions and
	// four 8-bit components the stride grows from 12 to 16, so vertex 1 is read from byte 12 and
	// written at byte 16.
	for(size_t i = 0; i < per_vertex.size(); ++i)
	{
		w.raw(old.data() + i * old_size, old_size);
		w.append(per_vertex[i]);
		// Component bytes of the wrong length would shift every later vertex against the stride.
		EXPECT_EQ(per_vertex[i].size(), new_size - old_size);
	}
	setVertexBytes(mesh, w.bytes);
}

} // namespace

// Each case damages a valid mesh in one way and compares the whole message, so a case that trips
// over a different check fails even though something was thrown.
TEST(BatchedMeshTest, ValidateAndSanitiseRefusesEachFaultWithItsText)
{
	struct Case
	{
		const char* name;
		std::function<void(BatchedMesh&)> spoil;
		std::string message;
	};
	const std::vector<Case> cases = {
	    {"no attributes", [](BatchedMesh& m) { m.vert_attributes.clear(); }, "Invalid vertexSize(): was zero."},
	    {"vertex bytes not whole vertices", [](BatchedMesh& m) { m.vertex_data.resize(37); },
	     "Invalid vertex_data size, is not a multiple of vertexSize()."},
	    {"index bytes not whole indices", [](BatchedMesh& m) { m.index_data.resize(5); },
	     "Invalid index_data size, is not a multiple of index type size."},
	    {"batch end wraps",
	     [](BatchedMesh& m) {
		     // In 32 bits 0xFFFFFFFF + 2 is 1, which would pass a plain comparison with the three
		     // indices. The sum itself has to be checked.
		     m.batches[0] = {0xFFFFFFFFu, 2, 0};
	     },
	     "Unsigned integer addition overflow"},
	    {"batch past the indices",
	     [](BatchedMesh& m) {
		     // The batch ends at 1 + 3 = 4, one past the three indices.
		     m.batches[0] = {1, 3, 0};
	     },
	     "Invalid batch index range"},
	    {"material 10000", [](BatchedMesh& m) { m.batches[0].material_index = 10000; },
	     "Too many materials referenced."},
	    {"vertex index = vertex count",
	     [](BatchedMesh& m)
	     {
		     // With three vertices the highest valid index is 2, so 3 is the smallest value that
		     // must be refused. It replaces the second 16-bit index, two bytes in.
		     const uint16_t three = 3;
		     std::memcpy(m.index_data.data() + 2, &three, 2);
	     },
	     "Triangle vertex index is out of bounds.  (vertex index=3, num verts: 3)"},
	    {"32-bit vertex index far out",
	     [](BatchedMesh& m)
	     { setIndexBytes(m, BatchedMesh::ComponentType_UInt32, ByteWriter().u32(0).u32(4000000000u).u32(1).bytes); },
	     "Triangle vertex index is out of bounds.  (vertex index=4000000000, num verts: 3)"},
	    {"8-bit vertex index",
	     [](BatchedMesh& m) {
		     setIndexBytes(m, BatchedMesh::ComponentType_UInt8, {0, 1, 9});
	     },
	     "Triangle vertex index is out of bounds.  (vertex index=9, num verts: 3)"},
	    {"float index type", [](BatchedMesh& m) { setIndexBytes(m, BatchedMesh::ComponentType_Float, Bytes(12, 0)); },
	     "Invalid index_type."},
	    {"attribute end wraps",
	     [](BatchedMesh& m) { m.vert_attributes[0].offset_B = std::numeric_limits<uint64_t>::max() - 4; },
	     "Unsigned integer addition overflow"},
	    {"attribute beyond the vertex", [](BatchedMesh& m) { m.vert_attributes[0].offset_B = 4; },
	     "vertex attribute is invalid"},
	    {"joints without joint nodes",
	     [&](BatchedMesh& m)
	     {
		     // The joint list stays empty, so even joint 0 is out of range.
		     addFourComponentAttribute(m, BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_UInt8,
		                               {Bytes(4, 0), Bytes(4, 0), Bytes(4, 0)});
	     },
	     "Joint index is out of bounds"},
	    {"16-bit joint index = joint count",
	     [&](BatchedMesh& m)
	     {
		     // Two joint nodes make 0 and 1 valid and 2 the first bad value. It stands in the last
		     // component of the last vertex, so a scan that stops early would miss it.
		     addFourComponentAttribute(m, BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_UInt16,
		                               {Bytes(8, 0), ByteWriter().u16(0).u16(1).u16(0).u16(0).bytes,
		                                ByteWriter().u16(0).u16(0).u16(0).u16(2).bytes});
		     m.animation_data.joint_nodes = {0, 0};
	     },
	     "Joint index is out of bounds"},
	    {"float joints",
	     [&](BatchedMesh& m)
	     {
		     addFourComponentAttribute(m, BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_Float,
		                               {Bytes(16, 0), Bytes(16, 0), Bytes(16, 0)});
		     // One joint node puts the zero joint values in range, which leaves the component type
		     // as the thing to refuse.
		     m.animation_data.joint_nodes = {0};
	     },
	     "Invalid joint index component type: 0"},
	};
	for(const Case& c : cases)
	{
		// A new mesh for each case, since spoil changes it in place.
		RefCountedPtr<BatchedMesh> mesh = makeTriangle();
		c.spoil(*mesh);
		EXPECT_EQ(messageOf([&] { mesh->validateAndSanitise(); }), c.message) << c.name;
	}
}

TEST(BatchedMeshTest, ValidateAndSanitiseAcceptsTheLimits)
{
	RefCountedPtr<BatchedMesh> mesh = makeTriangle();
	// 9999 is the largest material index that passes; the refusal test uses 10000.
	mesh->batches = {{0, 3, 9999}, {3, 0, 2}}; // the second ends exactly at the last index
	EXPECT_EQ(messageOf([&] { mesh->validateAndSanitise(); }), "<no exception>");

	// No vertices and no indices: steps over the (empty) vertex data pass though every attribute lies beyond it.
	RefCountedPtr<BatchedMesh> empty = new BatchedMesh();
	setAttributes(*empty, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float},
	                       {BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal}});
	empty->index_type = BatchedMesh::ComponentType_UInt32;
	EXPECT_EQ(messageOf([&] { empty->validateAndSanitise(); }), "<no exception>");

	RefCountedPtr<BatchedMesh> joints = makeTriangle();
	// Joint values are checked against the length of the joint list, which is 2 here, so 1 is the
	// highest that passes.
	addFourComponentAttribute(*joints, BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_UInt8,
	                          {Bytes{0, 1, 1, 0}, Bytes(4, 1), Bytes(4, 0)});
	joints->animation_data.joint_nodes = {5, 6};
	EXPECT_EQ(messageOf([&] { joints->validateAndSanitise(); }), "<no exception>");
}

// A vertex counts as weightless only when all four weights are zero. Its first weight then becomes
// the full value of the component type: 255, 65535 or 1.0.
TEST(BatchedMeshTest, VerticesWithoutWeightGetFullWeightOnTheirFirstJoint)
{
	struct Case
	{
		BatchedMesh::ComponentType type;
		std::vector<Bytes> before;
		std::vector<Bytes> after;
	};
	const Bytes f0 = ByteWriter().f32(0).f32(0).f32(0).f32(0).bytes;
	// Negative zero has a different bit pattern but compares equal to zero, so this vertex must be
	// repaired too. A test on raw bytes would miss it.
	const Bytes fneg0 = ByteWriter().f32(-0.f).f32(0).f32(0).f32(0).bytes;
	const Bytes f1 = ByteWriter().f32(1).f32(0).f32(0).f32(0).bytes;
	// The first weight is zero but others are not, so this vertex must stay as it is.
	const Bytes fhalf = ByteWriter().f32(0).f32(0.5f).f32(0).f32(0.5f).bytes;
	// The 8-bit case shows that nothing is rescaled: a lone weight of 7 stays 7, although it is
	// far below 255. Weights of the half type are left at zero.
	const std::vector<Case> cases = {
	    {BatchedMesh::ComponentType_UInt8,
	     {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 1}, Bytes{7, 0, 0, 0}},
	     {Bytes{255, 0, 0, 0}, Bytes{0, 0, 0, 1}, Bytes{7, 0, 0, 0}}},
	    {BatchedMesh::ComponentType_UInt16,
	     {Bytes(8, 0), ByteWriter().u16(0).u16(0).u16(3).u16(0).bytes, Bytes(8, 0)},
	     {ByteWriter().u16(65535).u16(0).u16(0).u16(0).bytes, ByteWriter().u16(0).u16(0).u16(3).u16(0).bytes,
	      ByteWriter().u16(65535).u16(0).u16(0).u16(0).bytes}},
	    {BatchedMesh::ComponentType_Float, {f0, fhalf, fneg0}, {f1, fhalf, f1}},
	    {BatchedMesh::ComponentType_Half,
	     {Bytes(8, 0), Bytes(8, 0), Bytes(8, 0)},
	     {Bytes(8, 0), Bytes(8, 0), Bytes(8, 0)}},
	};
	for(const Case& c : cases)
	{
		RefCountedPtr<BatchedMesh> mesh = makeTriangle();
		addFourComponentAttribute(*mesh, BatchedMesh::VertAttribute_Weights, c.type, c.before);
		// The expected mesh is built by the same helper but not validated. Comparing all the bytes
		// also shows that the positions were not touched.
		RefCountedPtr<BatchedMesh> expected = makeTriangle();
		addFourComponentAttribute(*expected, BatchedMesh::VertAttribute_Weights, c.type, c.after);
		mesh->validateAndSanitise();
		EXPECT_EQ(arrayBytes(mesh->vertex_data), arrayBytes(expected->vertex_data)) << "component type " << c.type;
	}
}

// The weights come before the joints in attribute order, so a repair done while the attributes are
// still being checked would already have changed them when the joint check throws.
TEST(BatchedMeshTest, AFailedCheckLeavesTheWeightsAlone)
{
	RefCountedPtr<BatchedMesh> mesh = makeTriangle();
	addFourComponentAttribute(*mesh, BatchedMesh::VertAttribute_Weights, BatchedMesh::ComponentType_UInt8,
	                          {Bytes(4, 0), Bytes(4, 0), Bytes(4, 0)});
	addFourComponentAttribute(*mesh, BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_UInt8,
	                          {Bytes(4, 0), Bytes(4, 0), Bytes(4, 0)}); // no joint nodes
	// All the weights are zero here, so a repair would show up as a 255 in each vertex.
	const Bytes before = arrayBytes(mesh->vertex_data);
	EXPECT_EQ(messageOf([&] { mesh->validateAndSanitise(); }), "Joint index is out of bounds");
	EXPECT_EQ(arrayBytes(mesh->vertex_data), before);
}

// The width follows the vertex count passed in, not the index values: 70000 does not force 32 bits
// when the count is 32767.
TEST(BatchedMeshTest, AssignIndexDataWidensAbove32767Vertices)
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->assignIndexData({0, 70000, 32767}, 32767);
	EXPECT_EQ(mesh->index_type, BatchedMesh::ComponentType_UInt16);
	// 70000 is cut to its low 16 bits, 70000 - 65536 = 4464.
	EXPECT_EQ(arrayBytes(mesh->index_data), ByteWriter().u16(0).u16(70000 & 0xFFFF).u16(32767).bytes);
	EXPECT_EQ(mesh->numIndices(), 3u);

	// The same mesh is assigned again, so the earlier type and bytes must be replaced, not added
	// to.
	mesh->assignIndexData({0, 70000, 32767}, 32768);
	EXPECT_EQ(mesh->index_type, BatchedMesh::ComponentType_UInt32);
	EXPECT_EQ(arrayBytes(mesh->index_data), ByteWriter().u32(0).u32(70000).u32(32767).bytes);
	EXPECT_EQ(mesh->numIndices(), 3u);
}

TEST(BatchedMeshTest, SizesAndLookups)
{
	using BM = BatchedMesh;
	// The last two values are no known component type, and they count as one byte.
	const std::vector<std::pair<BM::ComponentType, uint64_t>> component_sizes = {
	    {BM::ComponentType_Float, 4},  {BM::ComponentType_Half, 2},        {BM::ComponentType_UInt8, 1},
	    {BM::ComponentType_UInt16, 2}, {BM::ComponentType_UInt32, 4},      {BM::ComponentType_PackedNormal, 4},
	    {(BM::ComponentType)6, 1},     {(BM::ComponentType)0xFFFFFFFFu, 1}};
	for(const auto& [type, size] : component_sizes)
		EXPECT_EQ(BM::bytesPerComponent(type), size) << type;

	struct AttrCase
	{
		BM::VertAttributeType type;
		BM::ComponentType ct;
		uint64_t size;
	};
	// The size is the number of components times the component size, such as 4 * 4 = 16 for a
	// float tangent. A packed normal holds its components in one 4-byte value, so a packed tangent
	// is 4 bytes and not 16. An unknown attribute type counts as one component.
	const std::vector<AttrCase> attr_sizes = {{BM::VertAttribute_Position, BM::ComponentType_Float, 12},
	                                          {BM::VertAttribute_Normal, BM::ComponentType_PackedNormal, 4},
	                                          {BM::VertAttribute_Colour, BM::ComponentType_UInt8, 3},
	                                          {BM::VertAttribute_UV_0, BM::ComponentType_Half, 4},
	                                          {BM::VertAttribute_UV_1, BM::ComponentType_Float, 8},
	                                          {BM::VertAttribute_Joints, BM::ComponentType_UInt16, 8},
	                                          {BM::VertAttribute_Weights, BM::ComponentType_UInt8, 4},
	                                          {BM::VertAttribute_Tangent, BM::ComponentType_Float, 16},
	                                          {BM::VertAttribute_MatIndex, BM::ComponentType_UInt32, 4},
	                                          {(BM::VertAttributeType)9, BM::ComponentType_Float, 4},
	                                          {BM::VertAttribute_Tangent, BM::ComponentType_PackedNormal, 4}};
	for(const AttrCase& c : attr_sizes)
		EXPECT_EQ(BM::vertAttributeSize(BM::VertAttribute(c.type, c.ct, 0)), c.size) << c.type << " " << c.ct;

	RefCountedPtr<BM> mesh = new BM();
	mesh->index_type = BM::ComponentType_UInt16;
	mesh->vertex_data.resize(40);
	EXPECT_EQ(mesh->numVerts(), 0u); // no attributes: vertex size 0
	// Without batches the count is still 1.
	EXPECT_EQ(mesh->countReferencedMaterials(), 1u);
	EXPECT_EQ(messageOf([&] { mesh->getAttribute(BM::VertAttribute_Normal); }), "Could not find attribute.");

	// Both normals count towards the stride: 12 + 4 + 12 = 28. The 40 bytes then hold one whole
	// vertex with 12 bytes left over, and a lookup returns the first normal, the packed one.
	setAttributes(*mesh, {{BM::VertAttribute_Position, BM::ComponentType_Float},
	                      {BM::VertAttribute_Normal, BM::ComponentType_PackedNormal},
	                      {BM::VertAttribute_Normal, BM::ComponentType_Float}});
	EXPECT_EQ(mesh->vertexSize(), 28u);
	EXPECT_EQ(mesh->numVerts(), 1u);
	EXPECT_EQ(mesh->getAttribute(BM::VertAttribute_Normal).component_type, BM::ComponentType_PackedNormal);
	EXPECT_EQ(mesh->lookupAttribute(BM::VertAttribute_UV_0), nullptr);
	mesh->index_data.resize(6);
	// The total is of capacities, which may exceed the sizes, so the sizes 40 + 6 = 46 are only a
	// lower bound.
	EXPECT_EQ(mesh->allocatedDataBytes(), mesh->vertex_data.capacity() + mesh->index_data.capacity());
	EXPECT_GE(mesh->allocatedDataBytes(), 46u);
	// The count is the highest material index plus one, not the number of distinct materials: 7
	// and 3 give 8.
	mesh->batches = {{0, 0, 7}, {0, 0, 3}};
	EXPECT_EQ(mesh->countReferencedMaterials(), 8u);
}

TEST(HalfFloatTest, FloatToHalfRoundsToNearestEven)
{
	struct Case
	{
		float f;
		uint16_t h;
	};
	const float nan_quiet = std::numeric_limits<float>::quiet_NaN();
	// Keeping only the top ten mantissa bits would leave zero, which is the pattern of infinity,
	// 0x7C00. The expected 0x7C01 keeps the value a NaN.
	uint32_t low_nan_bits = 0x7F800001; // a NaN whose ten highest mantissa bits are zero
	float low_nan;
	std::memcpy(&low_nan, &low_nan_bits, 4);
	// Halves near 1 are 2^-10 apart, so 1 + 2^-11 is a tie between 0x3C00 and 0x3C01 and goes to
	// the even 0x3C00. Adding 2^-20 breaks the tie upwards.
	const std::vector<Case> cases = {
	    {0.f, 0x0000},
	    {-0.f, 0x8000},
	    {1.f, 0x3C00},
	    {-2.f, 0xC000},
	    {65504.f, 0x7BFF},
	    {65519.f, 0x7BFF},
	    {65520.f, 0x7C00}, // the tie above the largest rounds to infinity
	    {std::numeric_limits<float>::infinity(), 0x7C00},
	    {std::ldexp(1.f, -14), 0x0400},     // smallest normal
	    {std::ldexp(1.f, -24), 0x0001},     // smallest subnormal
	    {std::ldexp(1.f, -25), 0x0000},     // tie between 0 and the smallest: even
	    {std::ldexp(3.f, -25), 0x0002},     // tie between 1 and 2 subnormal steps: even
	    {std::ldexp(1023.5f, -24), 0x0400}, // tie at the top of the subnormals carries into the normals
	    {std::ldexp(1.f, -26), 0x0000},
	    {1.f + std::ldexp(1.f, -11), 0x3C00}, // tie: even
	    {1.f + std::ldexp(3.f, -11), 0x3C02}, // tie: even
	    {1.f + std::ldexp(1.f, -11) + std::ldexp(1.f, -20), 0x3C01},
	    {nan_quiet, 0x7E00},
	    {low_nan, 0x7C01},
	};
	for(const Case& c : cases)
		EXPECT_EQ(floatToHalf(c.f), c.h) << c.f;
}

TEST(HalfFloatTest, EveryHalfConvertsToFloatAndBack)
{
	// The counter is wider than 16 bits because a uint16_t would wrap to 0 and the loop would not
	// end.
	for(uint32_t h = 0; h < 65536; ++h)
	{
		const float f = halfToFloat((uint16_t)h);
		const bool is_nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
		EXPECT_EQ(std::isnan(f), is_nan) << h;
		// Comparing bits rather than floats also covers negative zero and the NaNs, whose mantissa
		// bits must survive both conversions.
		EXPECT_EQ(floatToHalf(f), h) << h;
	}
	EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.f, -24));
	// The exponent field is 13, giving 2^(13-15) = 1/4, and the mantissa is 341, so the value is
	// (1 + 341/1024) / 4.
	EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
}
