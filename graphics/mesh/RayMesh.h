// Triangle mesh prepared for ray queries: positions and triangles copied from a BatchedMesh,
// with a bounding-volume hierarchy over the triangles.
#pragma once

#include "foundation/AlignedArray.h"
#include "foundation/AllocatorBackedArray.h"
#include "graphics/mesh/BVH.h"
#include "graphics/mesh/Geometry.h"

#include <memory>

class BatchedMesh;

class RayMesh : public Geometry
{
public:
	struct Vertex
	{
		float pos[3];
		float normal[3];
	};
	struct alignas(32) Triangle
	{
		uint32_t vertex_indices[3];
		uint32_t uv_indices[3];
		float inv_cross_magnitude;
		uint32_t flags; // bit 0: interpolated shading normal; material index = flags >> 1
	};

	RayMesh(const std::string& name, bool use_shading_normals);
	~RayMesh() override;

	// Throws on a missing or non-float position attribute, an unknown index type, a batch past the
	// index data, batches overfilling the triangles, or a vertex index not below the vertex count.
	void fromBatchedMesh(const BatchedMesh& mesh);

	std::string getName() const override { return name; }
	AABBox getAABBoxOS() const override;
	AABBox getTightAABBoxWS(const Matrix4f& to_world) const override;
	// REQUIRES: build has succeeded.
	double traceRay(const Ray& ray, HitInfo& hit_out) const override { return bvh->traceRay(ray, hit_out); }
	UVCoordsType getUVCoords(const HitInfo& hit, unsigned int uv_set) const override;
	UVCoordsType getUVCoordsAndPartialDerivs(const HitInfo& hit, unsigned int uv_set,
	                                         float partials_out[4]) const override;
	void getPosAndGeomNormal(const HitInfo& hit, Vec4f& pos_out, float& pos_error_out, Vec4f& N_g_out) const override;
	Vec4f getGeometricNormalAndMatIndex(const HitInfo& hit, unsigned int& mat_index_out) const override;
	unsigned int getNumUVCoordSets() const override { return num_uv_sets; }
	void getAllHitInfo(const HitInfo& hit, Vec4f& N_g_out, Vec4f& N_s_out, unsigned int& mat_index_out, Vec4f& pos_out,
	                   float& pos_error_out, UVCoordsType& uv0_out) const override;
	void unusedOperation() override {}
	void getPositionPartialDerivs(const HitInfo& hit, Vec4f& dp_dalpha_out, Vec4f& dp_dbeta_out) const override;
	unsigned int getMaterialIndexForTri(unsigned int tri_index) const override
	{
		return triangles[tri_index].flags >> 1;
	}
	void computeTriangleAreas(const Matrix4f& to_world, std::vector<float>& areas_out) const override;
	void samplePointOnTriangle(unsigned int tri_index, float r1, float r2, Vec4f& pos_out, Vec4f& N_g_out,
	                           HitInfo& hit_out, unsigned int& mat_index_out, UVCoordsType& uv_out) const override;
	void samplePointOnMesh(float r1, float r2, SampleResults& out) const override;
	void subdivideAndDisplace() override;
	// Builds the hierarchy once; options[1] asks for the common-normal test.
	// REQUIRES: not called from a task of task_manager.
	void build(const uint8_t options[2], ShouldCancelCallback& cancel, PrintOutput& print_output, bool verbose,
	           quelm::TaskManager& task_manager) override;
	// 0 when there are no per-vertex floats.
	float interpolateVertexFloat(const HitInfo& hit) const override;
	bool getCommonNormal(Vec4f& N_out) const override;

	Vec4f pos(uint32_t vertex_index) const
	{
		const Vertex& v = vertices[vertex_index];
		return Vec4f(v.pos[0], v.pos[1], v.pos[2], 1);
	}
	const kq::BVH* getBVH() const { return bvh.get(); }

	std::string name;
	std::unique_ptr<kq::BVH> bvh;
	bool use_shading_normals;
	AllocatorBackedArray<Vertex> vertices;
	AlignedArray<Triangle, 32> triangles;
	uint32_t num_uv_sets = 0;
	AllocatorBackedArray<UVCoordsType> uvs;
	std::vector<float> vertex_floats;
	bool all_triangles_share_normal = false;
	Vec4f common_normal = Vec4f(666, 666, 666, 666);
};
