// Axis-aligned box: minimum and maximum corners as Vec4f with w = 1.
#pragma once

#include "foundation/Vec4f.h"

#include <algorithm>
#include <limits>
#include <string>

class AABBox
{
public:
	AABBox() = default; // uninitialised
	constexpr AABBox(const Vec4f& min__, const Vec4f& max__) : min_(min__), max_(max__) {}

	// min (+inf, +inf, +inf, 1), max (-inf, -inf, -inf, 1): holds nothing, and grows to the first point added.
	static constexpr AABBox emptyAABBox()
	{
		constexpr float inf = std::numeric_limits<float>::infinity();
		return AABBox(Vec4f(inf, inf, inf, 1), Vec4f(-inf, -inf, -inf, 1));
	}

	bool isEmpty() const { return min_.x > max_.x || min_.y > max_.y || min_.z > max_.z; }

	void enlargeToHoldPoint(const Vec4f& p)
	{
		min_ = Vec4f(std::min(min_.x, p.x), std::min(min_.y, p.y), std::min(min_.z, p.z), 1);
		max_ = Vec4f(std::max(max_.x, p.x), std::max(max_.y, p.y), std::max(max_.z, p.z), 1);
	}
	void enlargeToHoldAABBox(const AABBox& b)
	{
		enlargeToHoldPoint(b.min_);
		enlargeToHoldPoint(b.max_);
	}

	bool containsPoint(const Vec4f& p) const
	{
		return p.x >= min_.x && p.y >= min_.y && p.z >= min_.z && p.x <= max_.x && p.y <= max_.y && p.z <= max_.z;
	}
	bool intersectsAABB(const AABBox& b) const
	{
		return min_.x <= b.max_.x && b.min_.x <= max_.x && min_.y <= b.max_.y && b.min_.y <= max_.y &&
		       min_.z <= b.max_.z && b.min_.z <= max_.z;
	}

	Vec4f centroid() const
	{
		return Vec4f((min_.x + max_.x) * 0.5f, (min_.y + max_.y) * 0.5f, (min_.z + max_.z) * 0.5f, 1);
	}

	bool operator==(const AABBox& b) const { return min_ == b.min_ && max_ == b.max_; }
	bool operator!=(const AABBox& b) const { return !(*this == b); }

	// "min=(x, y, z, w), max=(x, y, z, w)", each number with num_sig_figs significant figures.
	std::string toString(int num_sig_figs) const
	{
		return "min=" + min_.toString(num_sig_figs) + ", max=" + max_.toString(num_sig_figs);
	}

	Vec4f min_;
	Vec4f max_;
};
