// The STL loader (ASCII and binary); an accepted mesh has three positions per triangle and is
// converted and validated.
#include "fuzz/ZarnetFuzzCheck.h"
#include "graphics/mesh/StlLoader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
	try
	{
		parseStlData(data, size, *mesh, 1.0f);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	FUZZ_CHECK(mesh->vert_positions.size() == 3 * mesh->triangles.size());
	checkAcceptedZarnetMesh(*mesh, true);
	return 0;
}
