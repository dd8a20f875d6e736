// Interface of ray-traceable geometry: closest hits and the per-hit surface queries.
#pragma once

#include "foundation/AABBox.h"
#include "foundation/Matrix4f.h"
#include "foundation/TaskManager.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/Vec2.h"
#include "graphics/mesh/BVH.h"
#include "graphics/mesh/ShouldCancelCallback.h"

#include <string>
#include <vector>

using UVCoordsType = Vec2f;

class UVCoordEvaluator
{
public:
	// Virtual so that deleting through this interface runs the implementing class's destructor.
	virtual ~UVCoordEvaluator() = default;
	virtual UVCoordsType getUVCoords(const HitInfo& hit, unsigned int uv_set) const = 0;
	// partials_out: (ds/du, ds/dv, dt/du, dt/dv).
	virtual UVCoordsType getUVCoordsAndPartialDerivs(const HitInfo& hit, unsigned int uv_set,
	                                                 float partials_out[4]) const = 0;
	virtual void getPosAndGeomNormal(const HitInfo& hit, Vec4f& pos_out, float& pos_error_out,
	                                 Vec4f& N_g_out) const = 0;
};

// Implementations must supply all the pure virtual methods; the few with bodies here are fallbacks
// that may be left alone. Lifetime is by reference count, which can be shared between threads.
class Geometry : public UVCoordEvaluator, public ThreadSafeRefCounted
{
public:
	// Output of samplePointOnMesh; hitinfo lets the caller pass the sampled point on to the
	// per-hit queries.
	struct SampleResults
	{
		Vec4f pos;
		Vec4f N_g;
		HitInfo hitinfo;
	};

	~Geometry() override = default;
	virtual std::string getName() const = 0;
	virtual AABBox getAABBoxOS() const = 0;
	// The fallback ignores the matrix and returns the getAABBoxOS box unchanged, so a transform
	// takes effect only in an override.
	virtual AABBox getTightAABBoxWS(const Matrix4f& /*to_world*/) const { return getAABBoxOS(); }
	// The HitInfo filled here is the input of the per-hit queries.
	virtual double traceRay(const Ray& ray, HitInfo& hit_out) const = 0;
	virtual Vec4f getGeometricNormalAndMatIndex(const HitInfo& hit, unsigned int& mat_index_out) const = 0;
	virtual unsigned int getNumUVCoordSets() const = 0;
	// Combines the results of getGeometricNormalAndMatIndex and getPosAndGeomNormal in one call,
	// adding N_s and one UV pair.
	virtual void getAllHitInfo(const HitInfo& hit, Vec4f& N_g_out, Vec4f& N_s_out, unsigned int& mat_index_out,
	                           Vec4f& pos_out, float& pos_error_out, UVCoordsType& uv0_out) const = 0;
	virtual void unusedOperation() = 0;
	virtual void getPositionPartialDerivs(const HitInfo& hit, Vec4f& dp_dalpha_out, Vec4f& dp_dbeta_out) const = 0;
	// Geometry with a single material can keep this fallback, which puts every triangle on index
	// 0.
	virtual unsigned int getMaterialIndexForTri(unsigned int /*tri_index*/) const { return 0; }
	virtual void computeTriangleAreas(const Matrix4f& to_world, std::vector<float>& areas_out) const = 0;
	virtual void samplePointOnTriangle(unsigned int tri_index, float r1, float r2, Vec4f& pos_out, Vec4f& N_g_out,
	                                   HitInfo& hit_out, unsigned int& mat_index_out, UVCoordsType& uv_out) const = 0;
	// The fallback writes nothing, so out keeps whatever the caller had in it unless a subclass
	// overrides this.
	virtual void samplePointOnMesh(float /*r1*/, float /*r2*/, SampleResults& /*out*/) const {}
	virtual void subdivideAndDisplace() = 0;
	// The array parameter is really a pointer, so the compiler does not check the size; callers
	// must pass at least two bytes.
	virtual void build(const uint8_t options[2], ShouldCancelCallback& cancel, PrintOutput& print_output, bool verbose,
	                   quelm::TaskManager& task_manager) = 0;
	virtual int integerQuery() const { return 0; }
	virtual float interpolateVertexFloat(const HitInfo& hit) const = 0;
	virtual bool getCommonNormal(Vec4f& N_out) const = 0;
};
