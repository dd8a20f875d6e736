// One level-of-detail file from untrusted bytes: the first byte picks the source's extension and
// the level, the rest is the source file. A made file must decode again (a mesh validates); a
// failure must leave nothing at or beside the destination. Basis files are left out (each would
// start the tool).
#include "content/LODGeneration.h"
#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/Exception.h"
#include "foundation/TaskManager.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFiles.h"
#include "graphics/image/BasisDecoder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>

namespace
{
const char* const extensions[] = {"jpg", "png", "gif", "exr", "ktx", "ktx2", "obj", "stl", "gltf", "znmesh", "bmesh"};
constexpr size_t num_extensions = sizeof(extensions) / sizeof(extensions[0]);

// Refuses blocks above 16 MiB and remembers that it did: a tiny file may claim a picture whose
// resizing would take many seconds, which says nothing new about the code.
class SmallAllocator : public quelm::Allocator
{
public:
	void* alloc(size_t size, size_t alignment) override
	{
		if(size > (size_t)16 * 1024 * 1024)
		{
			refused = true;
			throw std::bad_alloc();
		}
		return AlignedMemory::allocate(size, alignment);
	}
	void free(void* p) override { AlignedMemory::free(p); }
	bool refused = false;
};

size_t countFiles(const std::string& dir)
{
	size_t n = 0;
	for(const auto& e : std::filesystem::directory_iterator(dir))
		n += e.is_regular_file();
	return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	static quelm::TaskManager task_manager("fuzz_lod_assets task manager", 1);
	const std::string ext = extensions[(data[0] & 0x0F) % num_extensions];
	const int level = (data[0] >> 4) % 3;
	const bool model = ext == "obj" || ext == "stl" || ext == "gltf" || ext == "znmesh" || ext == "bmesh";
	const bool png_dest = (data[0] & 0x40) != 0;

	fuzz_files::clearDir();
	const std::string& dir = fuzz_files::dir();
	const std::string source = dir + "/source." + ext;
	fuzz_files::writeFile(source, data + 1, size - 1);
	// A GIF source always gives a GIF.
	const std::string dest_ext = model ? ".bmesh" : ext == "gif" ? ".gif" : png_dest ? ".png" : ".jpg";
	const std::string dest = dir + "/source_lod" + std::to_string(level) + dest_ext;

	if(!model && ext != "gif")
	{
		const RefCountedPtr<SmallAllocator> small = new SmallAllocator();
		try
		{
			decodeImageByExtension(".", source, small.ptr(), BasisDecoderOptions());
		}
		catch(quelm::Exception&)
		{
			if(small->refused) return 0;
		}
	}

	bool made = false;
	try
	{
		if(model)
			generateLODMeshFile(source, level, dest);
		else
			makeLODTexture(source, level, dest, task_manager);
		made = true;
	}
	catch(quelm::Exception&)
	{
	}
	catch(std::bad_alloc&)
	{
	}

	if(!made)
	{
		FUZZ_CHECK(!std::filesystem::exists(dest));
		// A glTF source may leave its embedded images beside it; an image source leaves nothing.
		if(!model) FUZZ_CHECK(countFiles(dir) == 1);
		return 0;
	}
	if(!model) FUZZ_CHECK(countFiles(dir) == 2);
	try
	{
		if(model)
			loadModelForLOD(dest); // validates
		else
			FUZZ_CHECK(decodeImageByExtension(".", dest, nullptr, BasisDecoderOptions()).nonNull());
	}
	catch(quelm::Exception&)
	{
		FUZZ_CHECK(!"a made file must read back");
	}
	return 0;
}
