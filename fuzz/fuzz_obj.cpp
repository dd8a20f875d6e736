// The OBJ loader with MTL loading on. The input up to a line "#MTL" is the OBJ text; what follows
// is written beside it as "lib.mtl", which the OBJ may name. An accepted mesh is converted and
// validated; a loaded library must come from that file.
#include "fuzz/FuzzFiles.h"
#include "fuzz/ZarnetFuzzCheck.h"
#include "graphics/mesh/ObjLoader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string_view input(reinterpret_cast<const char*>(data), size);
	const size_t split = input.find("\n#MTL\n");
	const std::string_view obj = input.substr(0, split);
	const std::string_view mtl = split == std::string_view::npos ? std::string_view() : input.substr(split + 6);

	fuzz_files::clearDir();
	const std::string dir = fuzz_files::dir();
	fuzz_files::writeFile(dir + "/lib.mtl", reinterpret_cast<const uint8_t*>(mtl.data()), mtl.size());

	RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
	MTLMaterials materials;
	try
	{
		parseObjText(obj.data(), obj.size(), dir + "/model.obj", *mesh, 1.0f, true, materials);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	FUZZ_CHECK(materials.mtl_file_path.empty() || materials.mtl_file_path == dir + "/lib.mtl");
	checkAcceptedZarnetMesh(*mesh, true);
	return 0;
}
