// Bounding-volume hierarchy over the triangles of a RayMesh: binary tree of boxes, leaves of up
// to 31 triangles, answering closest-hit ray queries.
#pragma once

#include "foundation/AABBox.h"
#include "foundation/AlignedArray.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Matrix4f.h"
#include "foundation/TaskManager.h"
#include "graphics/mesh/ShouldCancelCallback.h"

#include <cstdint>
#include <vector>

class RayMesh;

struct Ray
{
	Vec4f origin;
	Vec4f dir;       // distances are in multiples of it
	Vec4f recip_dir; // 1 / dir per component, infinities replaced by the caller
	float min_t;
	float max_t;
};

struct HitInfo
{
	float u; // weight of vertex 1
	float v; // weight of vertex 2
	uint32_t tri_index;
};

namespace kq
{

class Tree
{
public:
	virtual ~Tree() = default;
	virtual void build(PrintOutput& print_output, ShouldCancelCallback& cancel, quelm::TaskManager& task_manager) = 0;
	virtual double traceRay(const Ray& ray, HitInfo& hit_out) const = 0;
	// First contact of a sphere of the given radius swept from ray.origin along the unit ray.dir up
	// to max_t; -1.0 when none.
	virtual double traceSphere(const Ray& /*ray_ws*/, const Matrix4f& /*to_object*/, const Matrix4f& /*to_world*/,
	                           float /*radius*/, Vec4f& /*point_out*/, Vec4f& /*normal_out*/,
	                           bool& /*interior_out*/) const
	{
		return -1.0;
	}
	virtual void appendClosestPointsInSphere(const Vec4f& /*centre_ws*/, float /*radius*/,
	                                         const Matrix4f& /*to_object*/, const Matrix4f& /*to_world*/,
	                                         std::vector<Vec4f>& /*points_out*/) const
	{
	}
	virtual const AABBox& getAABB() const = 0;
	virtual uint64_t memoryUsageBytes() const = 0;
};

class BVH : public Tree
{
public:
	static constexpr uint32_t max_num_triangles = 1u << 26; // leaf starts have 26 bits
	static constexpr int stack_size = 64;

	struct alignas(64) Node
	{
		float x[4]; // A.min.x, B.min.x, A.max.x, B.max.x
		float y[4];
		float z[4];
		int32_t child_a;
		int32_t child_b;
	};

	// A triangle as the ray test reads it, in leaf order: vertex 0 and the two edges from it (w unused).
	struct alignas(16) LeafTriangle
	{
		float p0[4];
		float e1[4];
		float e2[4];
	};

	explicit BVH(const RayMesh* mesh);
	~BVH() override;

	// Throws "Too many triangles for the hierarchy: " + count, and what the builder throws.
	// REQUIRES: not called from a task of task_manager.
	void build(PrintOutput& print_output, ShouldCancelCallback& cancel, quelm::TaskManager& task_manager) override;
	// Distance of the closest hit below max_t, else -1.0; hit_out is written only on a hit.
	double traceRay(const Ray& ray, HitInfo& hit_out) const override;
	double traceSphere(const Ray& ray_ws, const Matrix4f& to_object, const Matrix4f& to_world, float radius,
	                   Vec4f& point_out, Vec4f& normal_out, bool& interior_out) const override;
	void appendClosestPointsInSphere(const Vec4f& centre_ws, float radius, const Matrix4f& to_object,
	                                 const Matrix4f& to_world, std::vector<Vec4f>& points_out) const override;
	const AABBox& getAABB() const override { return root_aabb; }
	uint64_t memoryUsageBytes() const override;

	static int32_t leafRef(uint32_t first, uint32_t count) { return (int32_t)(0x80000000u | (first << 5) | count); }
	static uint32_t leafFirst(int32_t ref) { return ((uint32_t)ref & 0x7FFFFFFFu) >> 5; }
	static uint32_t leafCount(int32_t ref) { return (uint32_t)ref & 31u; }

private:
	// Calls f(triangle index) for each triangle of every leaf whose box overlaps query.
	template <class F> void forEachTriangleInBox(const AABBox& query, F f) const;

public:
	AABBox root_aabb;
	AlignedArray<Node, 64> nodes;
	AlignedArray<uint32_t, 64> leaf_tri_indices;
	// One entry per leaf_tri_indices entry, plus 3 zero entries so a leaf is read 4 at a time.
	AlignedArray<LeafTriangle, 64> leaf_tris;
	const RayMesh* mesh;
	int32_t root_ref = 0;
};

} // namespace kq
