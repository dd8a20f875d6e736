// Helpers of the ray tests and the mesh fuzz target: rays whose zero direction components get a
// large finite reciprocal, and the closest hit found by testing every triangle.
#pragma once

#include "graphics/mesh/RayMesh.h"

#include <cstdint>
#include <limits>

namespace mesh_test
{

inline Ray makeRay(const Vec4f& o, const Vec4f& d, float min_t = 0, float max_t = std::numeric_limits<float>::max())
{
	auto recip = [](float c) { return c == 0 ? 1e30f : 1 / c; };
	return Ray{o, d, Vec4f(recip(d.x), recip(d.y), recip(d.z), 0), min_t, max_t};
}

// The Moller-Trumbore test of triangle ti against the ray from o along d (both with w = 0), the
// same test as the traversal's: the hit's t when it lies in [min_t, closest), with u and v set;
// else -1.
inline float triangleHitT(const RayMesh& rm, uint32_t ti, const Vec4f& o, const Vec4f& d, float min_t, float closest,
                          float& u, float& v)
{
	const RayMesh::Triangle& t = rm.triangles[ti];
	const Vec4f p0 = rm.pos(t.vertex_indices[0]);
	const Vec4f e1 = rm.pos(t.vertex_indices[1]) - p0, e2 = rm.pos(t.vertex_indices[2]) - p0;
	const Vec4f p = crossProduct(d, e2);
	const float inv = 1.f / p.dot3(e1);
	const Vec4f s = o - Vec4f(p0.x, p0.y, p0.z, 0);
	u = s.dot3(p) * inv;
	if(!(u >= 0 && u <= 1)) return -1;
	const Vec4f q = crossProduct(s, e1);
	v = d.dot3(q) * inv;
	if(!(v >= 0 && u + v <= 1)) return -1;
	const float tt = e2.dot3(q) * inv;
	return (tt >= 0 && tt >= min_t && tt < closest) ? tt : -1;
}

// Closest hit over every triangle (or only the given one); hit_out, when given, gets the hit's
// weights.
inline double bruteForce(const RayMesh& rm, const Ray& ray, uint32_t& tri_out, int64_t only = -1,
                         HitInfo* hit_out = nullptr)
{
	float closest = ray.max_t;
	bool hit = false;
	const Vec4f d(ray.dir.x, ray.dir.y, ray.dir.z, 0), o(ray.origin.x, ray.origin.y, ray.origin.z, 0);
	for(uint32_t i = 0; i < rm.triangles.size(); ++i)
	{
		if(only >= 0 && i != only) continue;
		float u, v;
		const float tt = triangleHitT(rm, i, o, d, ray.min_t, closest, u, v);
		if(tt >= 0)
		{
			closest = tt;
			tri_out = i;
			hit = true;
			if(hit_out) *hit_out = HitInfo{u, v, i};
		}
	}
	return hit ? (double)closest : -1.0;
}

} // namespace mesh_test
