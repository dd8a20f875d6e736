/*
 * Flattens the builder's tree into 64-byte nodes that hold both children's boxes, then answers
 * ray, swept-sphere and closest-point queries by walking them with a fixed stack. A child is one
 * signed integer: a non-negative value indexes nodes, a negative one packs a leaf's start and
 * count in leaf_tri_indices. The build must finish before a query, since root_ref starts at 0 and
 * nodes is empty until then. The ray test reads the triangle copies in leaf_tris, while the sphere
 * queries go back to the mesh and transform its vertices to world space, so the mesh must outlive
 * the tree.
 */
#include "graphics/mesh/BVH.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/BinningBVHBuilder.h"
#include "graphics/mesh/RayMesh.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <xmmintrin.h>

namespace kq
{

BVH::BVH(const RayMesh* mesh_) : root_aabb(AABBox::emptyAABBox()), mesh(mesh_) {}

BVH::~BVH() = default;

uint64_t BVH::memoryUsageBytes() const
{
	// Counts capacity rather than size, so reserved but unused elements are included. 64 is the
	// size of a Node, whose 56 bytes of fields are padded by its alignment.
	return 64 * nodes.capacity() + 4 * leaf_tri_indices.capacity() + sizeof(LeafTriangle) * leaf_tris.capacity() + 32;
}

void BVH::build(PrintOutput& print_output, ShouldCancelCallback& cancel, quelm::TaskManager& task_manager)
{
	const size_t num_tris = mesh->triangles.size();
	// A leaf reference keeps its start in bits 5 to 30, below the leaf flag in bit 31, so a start
	// must stay under 2^26. For example start 10 with count 3 packs to 0x80000143, that is 10 * 32
	// + 3 plus the flag.
	if(num_tris >= max_num_triangles)
		throw quelm::Exception("Too many triangles for the hierarchy: " + uint64ToString(num_tris));

	// 31 is the largest count that fits the five low bits of a leaf reference; a leaf of 32 would
	// spill into the bits of its start.
	RefCountedPtr<BinningBVHBuilder> builder = new BinningBVHBuilder(1, 31, 64, 1.0f, (int32_t)num_tris);
	for(size_t i = 0; i < num_tris; ++i)
	{
		const RayMesh::Triangle& t = mesh->triangles[i];
		const Vec4f p0 = mesh->pos(t.vertex_indices[0]), p1 = mesh->pos(t.vertex_indices[1]),
		            p2 = mesh->pos(t.vertex_indices[2]);
		AABBox box(p0, p0);
		box.enlargeToHoldPoint(p1);
		box.enlargeToHoldPoint(p2);
		builder->setObject(i, box, (uint32_t)i);
		builder->root_aabb.enlargeToHoldAABBox(box);
		// Both overall boxes are gathered in this loop and have to be complete before the builder
		// runs: one bounds the triangles, the other only the centres of their boxes.
		builder->centroid_aabb.enlargeToHoldPoint(box.centroid());
	}

	std::vector<BVHBuilderResultNode> result;
	builder->build(task_manager, cancel, print_output, result);
	root_aabb = builder->getRootAABB();

	if(result.size() == 1)
	{
		// An interior node needs two children, so a lone result is a leaf. The root reference is
		// then negative, and queries go straight to the triangles without touching nodes, which
		// stays empty.
		root_ref = leafRef((uint32_t)result[0].left, (uint32_t)(result[0].right - result[0].left));
		nodes.resize(0);
	}
	else
	{
		root_ref = 0;
		// Leaves get no Node of their own, so interior results are renumbered without gaps.
		// Results interior, leaf, interior, leaf, leaf become 0, -1, 1, -1, -1. The root is result
		// 0 and therefore keeps number 0, matching root_ref. The numbering is finished before
		// nodes are filled because a child may come later in the array than its parent.
		std::vector<int32_t> interior_number(result.size(), -1);
		int32_t num_interior = 0;
		for(size_t i = 0; i < result.size(); ++i)
			if(result[i].interior) interior_number[i] = num_interior++;
		nodes.resize(num_interior);
		auto ref = [&](int32_t child)
		{
			// In a leaf result, left and right are the begin and end of a range of leaf objects;
			// in an interior one they are the indices of the child results.
			const BVHBuilderResultNode& c = result[child];
			return c.interior ? interior_number[child] : leafRef((uint32_t)c.left, (uint32_t)(c.right - c.left));
		};
		for(size_t i = 0; i < result.size(); ++i)
		{
			const BVHBuilderResultNode& r = result[i];
			if(!r.interior) continue;
			Node& n = nodes[interior_number[i]];
			const AABBox& a = result[r.left].aabb;
			const AABBox& b = result[r.right].aabb;
			// The boxes are stored by axis rather than by child, so that traceRay can load one
			// axis of both children with a single aligned load.
			float* rows[3] = {n.x, n.y, n.z};
			for(int axis = 0; axis < 3; ++axis)
			{
				rows[axis][0] = a.min_[axis];
				rows[axis][1] = b.min_[axis];
				rows[axis][2] = a.max_[axis];
				rows[axis][3] = b.max_[axis];
			}
			n.child_a = ref(r.left);
			n.child_b = ref(r.right);
		}
	}
	const std::vector<int32_t>& indices = builder->getLeafObjectIndices();
	leaf_tri_indices.resize(indices.size());
	for(size_t i = 0; i < indices.size(); ++i)
		leaf_tri_indices[i] = (uint32_t)indices[i];

	// The ray test reads triangles in leaf order from here rather than through the index, triangle
	// and vertex arrays; the edges are the same float subtractions the test would do.
	leaf_tris.resize(indices.size() + 3);
	for(size_t i = 0; i < leaf_tris.size(); ++i)
	{
		LeafTriangle& lt = leaf_tris[i];
		// The three entries past the end only make the last group of four readable; traceRay masks
		// their lanes off.
		if(i >= indices.size())
		{
			lt = LeafTriangle{};
			continue;
		}
		const RayMesh::Triangle& t = mesh->triangles[indices[i]];
		const Vec4f p0 = mesh->pos(t.vertex_indices[0]);
		const Vec4f e1 = mesh->pos(t.vertex_indices[1]) - p0, e2 = mesh->pos(t.vertex_indices[2]) - p0;
		lt = LeafTriangle{{p0.x, p0.y, p0.z, 0}, {e1.x, e1.y, e1.z, 0}, {e2.x, e2.y, e2.z, 0}};
	}
}

namespace
{

// (ax bx + ay by) + az bz, the order of the scalar dot product.
inline __m128 dot3(__m128 ax, __m128 ay, __m128 az, __m128 bx, __m128 by, __m128 bz)
{
	// Float addition is not associative, so regrouping these sums could change the last bits of a
	// distance or weight.
	return _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, bx), _mm_mul_ps(ay, by)), _mm_mul_ps(az, bz));
}

} // namespace

// Walks front to back: it descends into the nearer child at once and stacks the farther one with
// its entry distance. Each accepted hit lowers closest, which then rejects boxes and triangles
// beyond it.
double BVH::traceRay(const Ray& ray, HitInfo& hit_out) const
{
	// Both children's slabs at once, one axis row per vector: lanes (A.min, B.min, A.max, B.max).
	// Swapping the row's halves and taking the lane-wise minimum and maximum gives the near and far
	// distance of each child in lanes 0 and 1, whichever the sign of the reciprocal direction.
	const __m128 ox = _mm_set1_ps(ray.origin.x), oy = _mm_set1_ps(ray.origin.y), oz = _mm_set1_ps(ray.origin.z);
	const __m128 rx = _mm_set1_ps(ray.recip_dir.x), ry = _mm_set1_ps(ray.recip_dir.y),
	             rz = _mm_set1_ps(ray.recip_dir.z);
	const __m128 min_t = _mm_set1_ps(ray.min_t);
	float closest = ray.max_t;
	__m128 closest4 = _mm_set1_ps(closest);

	struct Entry
	{
		float key;
		int32_t ref;
	};
	Entry stack[stack_size];
	int sp = 0;
	stack[sp++] = Entry{-std::numeric_limits<float>::infinity(), root_ref};

	const __m128 dx = _mm_set1_ps(ray.dir.x), dy = _mm_set1_ps(ray.dir.y), dz = _mm_set1_ps(ray.dir.z);
	const Node* const node_array = nodes.data();
	const LeafTriangle* const tri_data = leaf_tris.data();
	while(sp > 0)
	{
		const Entry e = stack[--sp];
		// closest may have shrunk since the entry was pushed: a box entered at 7 is dropped here
		// once a hit at 5 is known. The root's key of minus infinity lets it through.
		if(e.key > closest) continue;
		int32_t ref = e.ref;
		bool descend = true;
		while(ref >= 0)
		{
			const Node& n = node_array[ref];
			// The reciprocals must be finite: with the origin exactly on a box plane, 0 times
			// infinity would give a NaN.
			const __m128 tx = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(n.x), ox), rx);
			const __m128 ty = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(n.y), oy), ry);
			const __m128 tz = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(n.z), oz), rz);
			const __m128 sx = _mm_shuffle_ps(tx, tx, _MM_SHUFFLE(1, 0, 3, 2));
			const __m128 sy = _mm_shuffle_ps(ty, ty, _MM_SHUFFLE(1, 0, 3, 2));
			const __m128 sz = _mm_shuffle_ps(tz, tz, _MM_SHUFFLE(1, 0, 3, 2));
			// With an origin at x = 10 and a reciprocal of -1, a box from 2 to 5 gives products 8
			// and 5, so the minimum 5 is the near distance and the maximum 8 the far one. Clamping
			// by min_t and closest4 makes the same comparison reject boxes that end before the
			// ray's range or start beyond the best hit.
			const __m128 t_near =
			    _mm_max_ps(_mm_max_ps(_mm_min_ps(tx, sx), _mm_min_ps(ty, sy)), _mm_max_ps(_mm_min_ps(tz, sz), min_t));
			const __m128 t_far = _mm_min_ps(_mm_min_ps(_mm_max_ps(tx, sx), _mm_max_ps(ty, sy)),
			                                _mm_min_ps(_mm_max_ps(tz, sz), closest4));
			// Lanes 2 and 3 repeat lanes 0 and 1 after the swap, hence the mask. The comparison
			// admits equality because a flat box has equal near and far distances.
			const int hits = _mm_movemask_ps(_mm_cmple_ps(t_near, t_far)) & 3;
			if(hits == 0)
			{
				descend = false;
				break;
			}
			if(hits == 3)
			{
				const float tn_a = _mm_cvtss_f32(t_near);
				const float tn_b = _mm_cvtss_f32(_mm_shuffle_ps(t_near, t_near, _MM_SHUFFLE(1, 1, 1, 1)));
				const bool b_nearer = tn_a >= tn_b;
				// The tree is at most 64 deep, so this never fires; it guards the fixed array.
				if(sp >= stack_size) throw quelm::Exception("BVH traversal stack overflow");
				// Only the farther child is pushed, so a level adds at most one entry. On equal
				// distances B is visited first.
				stack[sp++] = b_nearer ? Entry{tn_a, n.child_a} : Entry{tn_b, n.child_b};
				ref = b_nearer ? n.child_b : n.child_a;
			}
			else
				ref = hits == 1 ? n.child_a : n.child_b;
		}
		if(!descend) continue;

		// Four triangles per step, each lane doing the scalar test's operations in the same order, so
		// distances and weights are bit for bit the same; the smallest accepted t of a step, and the
		// lowest lane among equal ones, is what testing them one by one would keep.
		const uint32_t first = leafFirst(ref), count = leafCount(ref);
		// A leaf of 5 triangles takes two steps, and the second reads three entries past the leaf.
		for(uint32_t k = first; k < first + count; k += 4)
		{
			const LeafTriangle* lt = tri_data + k;
			__m128 p0x = _mm_load_ps(lt[0].p0), p0y = _mm_load_ps(lt[1].p0), p0z = _mm_load_ps(lt[2].p0),
			       p0w = _mm_load_ps(lt[3].p0);
			_MM_TRANSPOSE4_PS(p0x, p0y, p0z, p0w);
			__m128 e1x = _mm_load_ps(lt[0].e1), e1y = _mm_load_ps(lt[1].e1), e1z = _mm_load_ps(lt[2].e1),
			       e1w = _mm_load_ps(lt[3].e1);
			_MM_TRANSPOSE4_PS(e1x, e1y, e1z, e1w);
			__m128 e2x = _mm_load_ps(lt[0].e2), e2y = _mm_load_ps(lt[1].e2), e2z = _mm_load_ps(lt[2].e2),
			       e2w = _mm_load_ps(lt[3].e2);
			_MM_TRANSPOSE4_PS(e2x, e2y, e2z, e2w);

			// Möller-Trumbore intersection: p is dir x e2, s runs from vertex 0 to the origin and
			// q is s x e1. The sign of det is not tested, so triangles are hit from both sides.
			const __m128 px = _mm_sub_ps(_mm_mul_ps(dy, e2z), _mm_mul_ps(dz, e2y));
			const __m128 py = _mm_sub_ps(_mm_mul_ps(dz, e2x), _mm_mul_ps(dx, e2z));
			const __m128 pz = _mm_sub_ps(_mm_mul_ps(dx, e2y), _mm_mul_ps(dy, e2x));
			const __m128 det = dot3(px, py, pz, e1x, e1y, e1z);
			// A zero det, from a ray parallel to the plane or a triangle without area, makes the
			// inverse infinite. u is then infinite or NaN and fails one of the range comparisons
			// below, so no separate test is needed.
			const __m128 inv = _mm_div_ps(_mm_set1_ps(1.f), det);
			const __m128 sx = _mm_sub_ps(ox, p0x), sy = _mm_sub_ps(oy, p0y), sz = _mm_sub_ps(oz, p0z);
			const __m128 u = _mm_mul_ps(dot3(sx, sy, sz, px, py, pz), inv);
			const __m128 qx = _mm_sub_ps(_mm_mul_ps(sy, e1z), _mm_mul_ps(sz, e1y));
			const __m128 qy = _mm_sub_ps(_mm_mul_ps(sz, e1x), _mm_mul_ps(sx, e1z));
			const __m128 qz = _mm_sub_ps(_mm_mul_ps(sx, e1y), _mm_mul_ps(sy, e1x));
			const __m128 v = _mm_mul_ps(dot3(dx, dy, dz, qx, qy, qz), inv);
			const __m128 tt = _mm_mul_ps(dot3(e2x, e2y, e2z, qx, qy, qz), inv);
			const __m128 zero = _mm_setzero_ps();
			__m128 ok = _mm_and_ps(_mm_cmpge_ps(u, zero), _mm_cmple_ps(u, _mm_set1_ps(1.f)));
			ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmple_ps(_mm_add_ps(u, v), _mm_set1_ps(1.f))));
			// The test against zero is separate from min_t, so a negative min_t still admits no
			// hit behind the origin.
			ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(tt, zero), _mm_cmpge_ps(tt, min_t)));
			// Strictly less, so among triangles at the same distance in different steps the first
			// one tested is kept, and a hit at exactly max_t does not count.
			ok = _mm_and_ps(ok, _mm_cmplt_ps(tt, closest4));
			int mask = _mm_movemask_ps(ok);
			const uint32_t left = first + count - k;
			// Drops the lanes beyond this leaf, which hold the next leaf's triangles or the
			// padding. With start 10 and count 6 the second step begins at 14, left is 2 and the
			// mask 3 keeps lanes 0 and 1.
			if(left < 4) mask &= (1 << left) - 1;
			if(mask == 0) continue;

			alignas(16) float t_l[4], u_l[4], v_l[4];
			_mm_store_ps(t_l, tt);
			_mm_store_ps(u_l, u);
			_mm_store_ps(v_l, v);
			int best = -1;
			for(int l = 0; l < 4; ++l)
				if((mask >> l & 1) && (best < 0 || t_l[l] < t_l[best])) best = l;
			hit_out = HitInfo{u_l[best], v_l[best], leaf_tri_indices[k + best]};
			closest = t_l[best];
			closest4 = _mm_set1_ps(closest);
		}
	}
	// closest drops below max_t only when a hit is accepted, so this comparison doubles as the hit
	// flag.
	return closest < ray.max_t ? (double)closest : -1.0;
}

namespace
{

// Clears w, so that adding a multiple of the result to a point leaves the point's w unchanged.
Vec4f v3(const Vec4f& v)
{
	return Vec4f(v.x, v.y, v.z, 0);
}
Vec4f unit(const Vec4f& v)
{
	return v3(v) / std::sqrt(v.dot3(v));
}

// Transforms the eight corners and bounds them again, since a rotation can make any corner the
// extreme one. The bits of i choose the maximum per axis: i = 5 is max x, min y, max z.
AABBox transformedBox(const AABBox& b, const Matrix4f& m)
{
	AABBox out = AABBox::emptyAABBox();
	for(int i = 0; i < 8; ++i)
		out.enlargeToHoldPoint(
		    m * Vec4f((i & 1) ? b.max_.x : b.min_.x, (i & 2) ? b.max_.y : b.min_.y, (i & 4) ? b.max_.z : b.min_.z, 1));
	return out;
}

// Inclusive of the edges; the plane of the triangle contains q.
bool insideTriangle(const Vec4f& q, const Vec4f& p0, const Vec4f& p1, const Vec4f& p2, const Vec4f& n)
{
	// Each cross product gives the side of one edge on which q lies, as a sign relative to the
	// direction of n.
	return crossProduct(p1 - p0, q - p0).dot3(n) >= 0 && crossProduct(p2 - p1, q - p1).dot3(n) >= 0 &&
	       crossProduct(p0 - p2, q - p2).dot3(n) >= 0;
}

Vec4f nearestOnSegment(const Vec4f& q, const Vec4f& start, const Vec4f& edge)
{
	// t is the projection of q as a fraction of the edge: for an edge of length 4 and a q lying 6
	// along it, 24 / 16 = 1.5, clamped to the end point. An edge of zero length gives 0 / 0, and
	// the negated test below turns that NaN into start.
	const float t = (q - start).dot3(edge) / edge.dot3(edge);
	if(!(t > 0)) return start;
	return start + edge * std::min(t, 1.f);
}

Vec4f nearestBoundaryPoint(const Vec4f& q, const Vec4f& p0, const Vec4f& p1, const Vec4f& p2)
{
	const Vec4f a = nearestOnSegment(q, p0, p1 - p0), b = nearestOnSegment(q, p1, p2 - p1),
	            c = nearestOnSegment(q, p0, p2 - p0);
	// Squared distances are enough for choosing the smallest and spare the square roots.
	const float da = v3(q - a).dot3(q - a), db = v3(q - b).dot3(q - b), dc = v3(q - c).dot3(q - c);
	if(da < db) return dc <= da ? c : a;
	return dc <= db ? c : b;
}

} // namespace

// Visits leaves in no order of distance and tests boxes only, so f must do its own exact test. A
// root that is itself a leaf is passed on without any box test.
template <class F> void BVH::forEachTriangleInBox(const AABBox& query, F f) const
{
	int32_t stack[stack_size];
	int sp = 0;
	stack[sp++] = root_ref;
	while(sp > 0)
	{
		const int32_t ref = stack[--sp];
		if(ref < 0)
		{
			for(uint32_t k = leafFirst(ref); k < leafFirst(ref) + leafCount(ref); ++k)
				f(leaf_tri_indices[k]);
			continue;
		}
		const Node& n = nodes[ref];
		const AABBox a(Vec4f(n.x[0], n.y[0], n.z[0], 1), Vec4f(n.x[2], n.y[2], n.z[2], 1));
		const AABBox b(Vec4f(n.x[1], n.y[1], n.z[1], 1), Vec4f(n.x[3], n.y[3], n.z[3], 1));
		const bool hit_a = a.intersectsAABB(query), hit_b = b.intersectsAABB(query);
		// Two entries at most per level, and the tree is under 64 deep plus one.
		if(sp + 2 > stack_size) throw quelm::Exception("BVH traversal stack overflow");
		if(hit_a) stack[sp++] = n.child_a;
		if(hit_b) stack[sp++] = n.child_b;
	}
}

// Triangles are brought to world space, where the sphere stays round whatever the scaling in
// to_object; only the box query runs in object space. The ray's min_t and recip_dir are not used.
double BVH::traceSphere(const Ray& ray, const Matrix4f& to_object, const Matrix4f& to_world, float r, Vec4f& point_out,
                        Vec4f& normal_out, bool& interior_out) const
{
	const Vec4f C(ray.origin.x, ray.origin.y, ray.origin.z, 1), D = v3(ray.dir);
	const Vec4f rr(r, r, r, 0);
	const Vec4f end = C + D * ray.max_t;
	// The box around the start and end spheres also contains the path between them, because a box
	// is convex. max_t must be finite, as the end position is computed from it.
	AABBox query = transformedBox(AABBox(C - rr, C + rr), to_object);
	const AABBox end_box = transformedBox(AABBox(end - rr, end + rr), to_object);
	query.enlargeToHoldPoint(end_box.min_);
	query.enlargeToHoldPoint(end_box.max_);

	float closest = ray.max_t;
	forEachTriangleInBox(query,
	                     [&](uint32_t ti)
	                     {
		                     const RayMesh::Triangle& tri = mesh->triangles[ti];
		                     const Vec4f p0 = to_world * mesh->pos(tri.vertex_indices[0]),
		                                 p1 = to_world * mesh->pos(tri.vertex_indices[1]),
		                                 p2 = to_world * mesh->pos(tri.vertex_indices[2]);
		                     Vec4f n = unit(crossProduct(p1 - p0, p2 - p0));
		                     float d = C.dot3(n) - p0.dot3(n);
		                     // Turns the normal towards the sphere's centre, so that d is a plain
		                     // distance and an approaching sphere has a negative nd.
		                     if(d < 0)
		                     {
			                     n = -n;
			                     d = -d;
		                     }
		                     const float nd = n.dot3(D);
		                     // Skips planes the sphere moves along or away from. Written as a
		                     // negation it also skips the NaN normal of a triangle without area.
		                     if(!(nd < 0)) return;
		                     // The centre's distance falls from d to r at rate -nd: d = 5, r = 1
		                     // and nd = -0.5 give t = 8. A negative t means the sphere already
		                     // cuts the plane at the start. The triangle cannot be touched before
		                     // its plane is, so a t beyond closest ends the test.
		                     float t = (d - r) / -nd;
		                     if(t > closest) return;
		                     // The point where the sphere first touches the plane or, when it cuts
		                     // the plane from the start, the foot of the perpendicular from its
		                     // centre.
		                     const Vec4f Q = t > 0 ? C + D * t - n * r : C - n * d;
		                     Vec4f normal;
		                     bool interior;
		                     if(insideTriangle(Q, p0, p1, p2, n))
		                     {
			                     t = std::max(t, 0.f);
			                     normal = n;
			                     interior = true;
			                     point_out = Q;
		                     }
		                     else
		                     {
			                     const Vec4f R = nearestBoundaryPoint(Q, p0, p1, p2);
			                     const Vec4f V = v3(C - R);
			                     // R is already within the sphere at the start, so contact is
			                     // immediate.
			                     if(V.dot3(V) <= r * r)
				                     t = 0;
			                     else
			                     {
				                     // X is how far along D the centre comes closest to R, and
				                     // dist2 the squared miss distance there. With R 5 ahead and 3
				                     // aside and r = 5, contact comes at 5 - sqrt(25 - 9) = 1. If
				                     // R lies behind, t is negative and is rejected below.
				                     const float X = V.dot3(-D);
				                     const Vec4f off = v3(-D * X - V);
				                     const float dist2 = off.dot3(off);
				                     if(dist2 > r * r) return;
				                     t = X - std::sqrt(r * r - dist2);
			                     }
			                     if(!(t >= 0 && t < closest)) return;
			                     normal = unit(C + D * t - R);
			                     interior = false;
			                     point_out = R;
		                     }
		                     if(!(t >= 0 && t < closest)) return;
		                     closest = t;
		                     normal_out = normal;
		                     interior_out = interior;
	                     });
	// A sphere that touches at the start gives 0, which stays distinct from the -1.0 for no
	// contact.
	return closest < ray.max_t ? (double)closest : -1.0;
}

// Appends at most one point per triangle visited and neither clears points_out nor merges
// duplicates: two triangles sharing an edge can both add the same point on it.
void BVH::appendClosestPointsInSphere(const Vec4f& centre, float r, const Matrix4f& to_object, const Matrix4f& to_world,
                                      std::vector<Vec4f>& points_out) const
{
	const Vec4f C(centre.x, centre.y, centre.z, 1), rr(r, r, r, 0);
	forEachTriangleInBox(transformedBox(AABBox(C - rr, C + rr), to_object),
	                     [&](uint32_t ti)
	                     {
		                     const RayMesh::Triangle& tri = mesh->triangles[ti];
		                     const Vec4f p0 = to_world * mesh->pos(tri.vertex_indices[0]),
		                                 p1 = to_world * mesh->pos(tri.vertex_indices[1]),
		                                 p2 = to_world * mesh->pos(tri.vertex_indices[2]);
		                     const Vec4f n = unit(crossProduct(p1 - p0, p2 - p0));
		                     const float d = C.dot3(n) - p0.dot3(n);
		                     if(std::fabs(d) > r) return;
		                     // d keeps its sign, so this lands on the plane from either side of
		                     // the triangle.
		                     const Vec4f Q = C - n * d;
		                     const Vec4f P = insideTriangle(Q, p0, p1, p2, n) ? Q : nearestBoundaryPoint(Q, p0, p1, p2);
		                     const Vec4f CP = v3(C - P);
		                     if(CP.dot3(CP) <= r * r) points_out.push_back(P);
	                     });
}

} // namespace kq
