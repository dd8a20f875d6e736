// Helpers of the Zarnet mesh tests: the message of a ZarnetException, and small meshes.
#pragma once

#include "graphics/mesh/ZarnetMesh.h"

#include <functional>
#include <string>

namespace zarnet_test
{

// The message of the Zarnet::ZarnetException that f throws, or "<no exception>".
inline std::string zarnetMessageOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(const Zarnet::ZarnetException& e)
	{
		return e.what();
	}
	return "<no exception>";
}

inline Zarnet::MeshTriangle tri(uint32_t a, uint32_t b, uint32_t c, uint32_t mat, uint32_t ua = 0, uint32_t ub = 0,
                                uint32_t uc = 0)
{
	return Zarnet::MeshTriangle{{a, b, c}, {ua, ub, uc}, mat};
}

inline Zarnet::MeshQuad quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t mat)
{
	return Zarnet::MeshQuad{{a, b, c, d}, {0, 0, 0, 0}, mat};
}

} // namespace zarnet_test
