/*
 * Turns one source image or model into the smaller file of a given level of detail. A texture is
 * decoded, brought to 8 bits per channel, resized and handed to the JPEG or PNG writer, while a
 * GIF goes whole to its own downscaler. A model is loaded into a BatchedMesh, whatever its format,
 * then simplified and written with one fixed set of options. Formats are chosen by file extension
 * alone, so a misnamed file reaches the decoder of its extension, not of its content.
 */
#include "content/LODGeneration.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/image/EXRDecoder.h"
#include "graphics/image/GIFDecoder.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/JPEGDecoder.h"
#include "graphics/image/KTXDecoder.h"
#include "graphics/image/PNGDecoder.h"
#include "graphics/mesh/GLTFLoader.h"
#include "graphics/mesh/MeshSimplification.h"
#include "graphics/mesh/ObjLoader.h"
#include "graphics/mesh/StlLoader.h"
#include "graphics/mesh/ZarnetMesh.h"
#include "graphics/mesh/ZarnetMeshConversion.h"
#include "graphics/mesh/ZnmeshFile.h"

#include <algorithm>
#include <string>

namespace
{
bool extensionIs(const std::string& path, const char* ext)
{
	return StringUtils::endsWithExtensionIgnoringCase(path, ext);
}

// Keeps the upper byte of each 16-bit sample: 65535 becomes 255 and 511 becomes 1. The lower byte
// is cut off, not rounded.
RefCountedPtr<ImageMapUInt8> highBytesOf(const ImageMapUInt16& map)
{
	RefCountedPtr<ImageMapUInt8> out = new ImageMapUInt8(map.width, map.height, map.num_channels);
	const size_t n = map.width * map.height * map.num_channels;
	for(size_t i = 0; i < n; ++i)
		out->data[i] = (unsigned char)(map.data[i] >> 8);
	return out;
}

// Steps through the source by its own channel count, so the map must have at least three channels.
// With four, pixel 5 is read from index 20 and written to index 15.
RefCountedPtr<ImageMapUInt8> firstThreeChannelsOf(const ImageMapUInt8& map)
{
	RefCountedPtr<ImageMapUInt8> out = new ImageMapUInt8(map.width, map.height, 3);
	const size_t num_pixels = map.width * map.height;
	for(size_t i = 0; i < num_pixels; ++i)
		for(size_t c = 0; c < 3; ++c)
			out->data[i * 3 + c] = map.data[i * map.num_channels + c];
	return out;
}

} // namespace

RefCountedPtr<Map2D> decodeImageByExtension(const std::string& base_dir, const std::string& path,
                                            quelm::Allocator* allocator, const BasisDecoderOptions& options)
{
	if(extensionIs(path, "jpg") || extensionIs(path, "jpeg")) return JPEGDecoder::decodeFile(base_dir, path, allocator);
	if(extensionIs(path, "png")) return PNGDecoder::decodeFile(path, allocator);
	if(extensionIs(path, "exr")) return decodeExrFile(path, allocator);
	if(extensionIs(path, "gif")) return decodeGifFile(path, allocator);
	if(extensionIs(path, "ktx")) return KTXDecoder::decodeKTXFile(path, allocator);
	if(extensionIs(path, "ktx2")) return KTXDecoder::decodeKTX2File(path, allocator);
	if(extensionIs(path, "basis")) return BasisDecoder::decodeFile(path, allocator, options);
	throw quelm::Exception("Unhandled image format ('" + StringUtils::extensionAfterLastDot(path) + "')");
}

int lodTextureMaxSide(int lod_level)
{
	if(lod_level == 0) return 1024;
	if(lod_level == 1) return 256;
	return 64;
}

void makeLODTexture(const std::string& source_path, int lod_level, const std::string& dest_path,
                    quelm::TaskManager& task_manager)
{
	const int limit = lodTextureMaxSide(lod_level);

	// Has to come before the general path, whose GIF decoder yields only the first frame.
	if(extensionIs(source_path, "gif"))
	{
		writeDownscaledGif(source_path, dest_path, limit);
		return;
	}

	RefCountedPtr<Map2D> map = decodeImageByExtension(".", source_path, nullptr, BasisDecoderOptions());
	// The 8-bit copy is complete before the assignment releases the 16-bit map that map16 points
	// to.
	if(const ImageMapUInt16* map16 = dynamic_cast<const ImageMapUInt16*>(map.ptr())) map = highBytesOf(*map16);

	// Keeps zero sizes out of the scaling below, where an image with both sides zero would divide
	// by its height.
	if(map->getWidth() == 0 || map->getHeight() == 0 || map->getNumChannels() == 0)
		throw quelm::Exception("Invalid image dimensions (zero)");
	// A map that is still not 8-bit stops here, because both writers below are given an
	// ImageMapUInt8.
	if(dynamic_cast<const ImageMapUInt8*>(map.ptr()) == nullptr)
		throw quelm::Exception("Unhandled image type (not ImageMapUInt8): " + source_path);

	const size_t width = map->getWidth();
	const size_t height = map->getHeight();
	int new_width, new_height;
	// The longer side is capped at limit and the other follows in proportion: 2048 x 512 at level
	// 1 gives 256 x 64. The lower bound of 1 keeps thin images alive: 4096 x 16 at level 2
	// computes a height of 0.25, which truncates to 0 and is raised to 1.
	if(height < width)
	{
		new_width = (int)std::min<size_t>((size_t)limit, width);
		new_height = std::max(1, (int)((float)height * (float)new_width / (float)width));
	}
	else
	{
		new_height = (int)std::min<size_t>((size_t)limit, height);
		new_width = std::max(1, (int)((float)width * (float)new_height / (float)height));
	}

	conPrint("\tMaking LOD texture with dimensions " + std::to_string(new_width) + " * " + std::to_string(new_height) +
	         " for LOD level " + std::to_string(lod_level));

	RefCountedPtr<Map2D> resized = map->resizeMidQuality(new_width, new_height, &task_manager);
	const ImageMapUInt8* resized8 = dynamic_cast<const ImageMapUInt8*>(resized.ptr());
	runtimeCheck(resized8 != nullptr);

	if(extensionIs(dest_path, "jpg"))
	{
		// Stays null for maps of up to three channels, which are written as they are; JPEG has no
		// alpha, so a fourth channel is removed first.
		RefCountedPtr<ImageMapUInt8> rgb;
		if(resized8->num_channels > 3) rgb = firstThreeChannelsOf(*resized8);
		JPEGDecoder::SaveOptions options;
		options.quality = 90;
		JPEGDecoder::write(rgb.nonNull() ? *rgb : *resized8, dest_path, options);
	}
	else
		PNGDecoder::writeImageMap(*resized8, dest_path);
}

RefCountedPtr<BatchedMesh> loadModelForLOD(const std::string& path)
{
	RefCountedPtr<BatchedMesh> mesh;
	if(extensionIs(path, "obj"))
	{
		Zarnet::Mesh zmesh;
		MTLMaterials mats;
		// Only the geometry is used, so the material file is not loaded and mats is dropped.
		loadObjFile(path, zmesh, 1.0f, /*load_mtl=*/false, mats);
		mesh = buildBatchedMeshFromZarnetMesh(zmesh);
	}
	else if(extensionIs(path, "stl"))
	{
		Zarnet::Mesh zmesh;
		loadStlFile(path, zmesh, 1.0f);
		mesh = buildBatchedMeshFromZarnetMesh(zmesh);
	}
	else if(extensionIs(path, "gltf"))
	{
		std::vector<LoadedGLTFMaterial> mats;
		mesh = loadGltfFile(path, mats);
	}
	else if(extensionIs(path, "znmesh"))
	{
		Zarnet::Mesh zmesh;
		// Translated so that callers need to handle only quelm::Exception for a bad file.
		try
		{
			readZnmeshFile(path, zmesh);
		}
		catch(const Zarnet::ZarnetException& e)
		{
			throw quelm::Exception(e.what());
		}
		mesh = buildBatchedMeshFromZarnetMesh(zmesh);
	}
	else if(extensionIs(path, "bmesh"))
		mesh = readBatchedMeshFromFile(path, nullptr);
	else
		throw quelm::Exception("Format not supported: " + StringUtils::extensionAfterLastDot(path));

	// Runs for every format, so that simplification does not work on raw loader output.
	mesh->validateAndSanitise();
	return mesh;
}

RefCountedPtr<BatchedMesh> makeLODMesh(const RefCountedPtr<BatchedMesh>& mesh, int lod_level)
{
	if(lod_level == 1)
	{
		const float ratio = 10, error = 0.02f;
		RefCountedPtr<BatchedMesh> result = MeshSimplification::simplify(*mesh, ratio, error, /*sloppy=*/false);
		const uint64_t source_verts = mesh->numVerts();
		// The careful method may stall far above the wanted tenth. With 2000 source vertices, a
		// result of 600 exceeds the quarter (500) and is replaced by the sloppy one; meshes of up
		// to 1024 vertices keep the careful result.
		if(source_verts > 1024 && (float)result->numVerts() > 0.25f * (float)source_verts)
			result = MeshSimplification::simplify(*mesh, ratio, error, /*sloppy=*/true);
		return result;
	}
	// Reached by every level other than 1, with a higher reduction ratio and a larger allowed
	// error.
	return MeshSimplification::simplify(*mesh, 100, 0.08f, /*sloppy=*/true);
}

BatchedMesh::WriteOptions lodMeshWriteOptions()
{
	BatchedMesh::WriteOptions options;
	options.use_compression = true;
	options.compression_level = 3;
	options.use_meshopt = false;
	options.pos_mantissa_bits = 16;
	options.uv_mantissa_bits = 10;
	return options;
}

void generateLODMeshFile(const std::string& source_path, int lod_level, const std::string& dest_path)
{
	RefCountedPtr<BatchedMesh> mesh = loadModelForLOD(source_path);
	RefCountedPtr<BatchedMesh> lod_mesh = makeLODMesh(mesh, lod_level);
	lod_mesh->writeToFile(dest_path, lodMeshWriteOptions());
}
