// A colour of four floats, as the image maps return it.
#pragma once

struct Colour4f
{
	constexpr Colour4f() : r(0), g(0), b(0), a(0) {}
	constexpr Colour4f(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}
	constexpr explicit Colour4f(float v) : r(v), g(v), b(v), a(v) {}

	constexpr bool operator==(const Colour4f& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
	constexpr bool operator!=(const Colour4f& o) const { return !(*this == o); }

	float r, g, b, a;
};
