// The chunk's array texture (one 64 x 64 RGB layer per colour texture, compressed by basisu into a
// 2D-array .basis file) and its material table entries.
#include "content/ChunkBuild.h"

#include "content/LODGeneration.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileChecksum.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/GIFDecoder.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/ImageMapSequence.h"
#include "graphics/image/PNGDecoder.h"
#include "graphics/mesh/MeshSimplification.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace
{
constexpr int layer_size = 64;

// Gives the 8-bit image at path or throws, which costs the caller only this one texture:
// buildChunkArrayTexture logs the exception and goes on with the next path.
RefCountedPtr<ImageMapUInt8> decodeChunkTexture(const std::string& path)
{
	if(StringUtils::endsWithExtensionIgnoringCase(path, "gif"))
	{
		// An animated GIF is represented by its first frame, as a layer holds a single still
		// image.
		const RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceFile(path);
		if(seq->images.empty()) throw quelm::Exception("imagemapseq was empty");
		return seq->images[0];
	}
	const RefCountedPtr<Map2D> map = decodeImageByExtension(".", path, nullptr, BasisDecoderOptions());
	// The decoder returns the general Map2D type; an image with another component type than 8 bits
	// fails this cast and is refused.
	ImageMapUInt8* map_uint8 = dynamic_cast<ImageMapUInt8*>(map.ptr());
	if(map_uint8 == nullptr) throw quelm::Exception("Unhandled texture type.");
	return map_uint8;
}

// The 64 x 64 RGBA layer of the texture at path: resized, alpha dropped (grey repeated into three
// channels), then opaque.
RefCountedPtr<ImageMapUInt8> makeLayer(const std::string& path, quelm::TaskManager* task_manager)
{
	const RefCountedPtr<ImageMapUInt8> source = decodeChunkTexture(path);
	const RefCountedPtr<Map2D> resized_map = source->resizeMidQuality(layer_size, layer_size, task_manager);
	const ImageMapUInt8* resized = dynamic_cast<const ImageMapUInt8*>(resized_map.ptr());
	checkOrThrow(resized != nullptr, "resized_map.isType<ImageMapUInt8>()");

	RefCountedPtr<ImageMapUInt8> layer = new ImageMapUInt8(layer_size, layer_size, 4);
	// The source keeps its own channel count, so its stride is n while the layer's is 4. A grey
	// pixel of 100 becomes 100, 100, 100, 255; with two channels the second is ignored.
	const size_t n = resized->num_channels;
	for(size_t i = 0; i < (size_t)layer_size * layer_size; ++i)
	{
		const unsigned char* src = resized->data.data() + i * n;
		unsigned char* dst = layer->data.data() + i * 4;
		for(size_t c = 0; c < 3; ++c)
			dst[c] = n >= 3 ? src[c] : src[0];
		dst[3] = 255;
	}
	return layer;
}

// Whether the tool at its path answers as basisu 1.16, asked once per path and process: the
// question costs a process start, and every chunk with textures would ask it.
bool toolIsUsableCached(const BasisTool& tool)
{
	static std::mutex mutex;
	static std::map<std::string, bool> usable_by_path; // guarded by mutex
	// Held while the tool is started too, so threads asking at the same time wait for one answer
	// instead of each starting a process. A negative answer is kept as well.
	std::lock_guard<std::mutex> lock(mutex);
	auto it = usable_by_path.find(tool.path());
	if(it == usable_by_path.end()) it = usable_by_path.emplace(tool.path(), BasisDecoder::toolIsUsable(tool)).first;
	return it->second;
}

// Uses the error_code overload, which reports a missing file or a failed removal without throwing;
// the LayerFiles destructor depends on that, as it may run during unwinding.
void removeQuietly(const std::string& path)
{
	std::error_code ec;
	std::filesystem::remove(path, ec);
}
} // namespace

// Fills path_to_layer while the layers are made, but sets texture_path_out and checksum_out only
// after the tool has succeeded. With no usable texture it returns normally and leaves both
// untouched.
void buildChunkArrayTexture(const std::vector<std::string>& paths, int32_t x, int32_t y, const ChunkBuildContext& ctx,
                            std::map<std::string, int32_t>& path_to_layer, std::string& texture_path_out,
                            uint64_t& checksum_out)
{
	if(paths.empty())
	{
		conPrint("Not writing texture array, no textures to process.");
		return;
	}

	std::vector<std::string> layer_files;
	int32_t layer = 0;
	for(const std::string& path : paths)
	{
		conPrint("Loading '" + path + "'...");
		try
		{
			const RefCountedPtr<ImageMapUInt8> layer_map = makeLayer(path, ctx.task_manager);
			const std::string layer_file = "layer_" + int32ToString(layer) + ".png";
			PNGDecoder::writeImageMap(*layer_map, ctx.work_dir + "/" + layer_file);
			layer_files.push_back(layer_file);
			// The number advances only on success, so it equals the file's position in
			// layer_files. If the second of three textures fails, the first gets layer 0 and the
			// third layer 1, and the failed path stays out of the map.
			path_to_layer[path] = layer;
			++layer;
		}
		catch(quelm::Exception& e)
		{
			conPrint("Error while loading image: " + std::string(e.what()));
		}
	}
	if(layer_files.empty())
	{
		conPrint("Not writing texture array, no textures to process.");
		return;
	}

	// The layer files go whatever happens next.
	struct LayerFiles
	{
		// Holds references only, so it has to be declared after layer_files: it is then destroyed
		// first, while the names still exist.
		~LayerFiles()
		{
			for(const std::string& f : names)
				removeQuietly(dir + "/" + f);
		}
		const std::string& dir;
		const std::vector<std::string>& names;
	} remove_layers_at_end{ctx.work_dir, layer_files};

	const std::string path =
	    ctx.work_dir + "/chunk_array_texture_" + int32ToString(x) + "_" + int32ToString(y) + ".basis";
	StopWatch timer;
	if(ctx.basis_tool == nullptr || !toolIsUsableCached(*ctx.basis_tool))
		throw quelm::Exception("Failed to create basisCompressor");

	// ETC1S with perceptual metrics and a thread per processor are the tool's defaults.
	std::vector<std::string> args = {"-tex_type", "2darray", "-q", "255", "-mipmap", "-mip_srgb", "-output_file", path};
	// The order of the -file arguments sets the layer order and must match the numbers in
	// path_to_layer. The names are relative because the tool runs in work_dir.
	for(const std::string& f : layer_files)
	{
		args.push_back("-file");
		args.push_back(f);
	}
	removeQuietly(path); // an earlier build's file must not pass for this one's
	try
	{
		ctx.basis_tool->run(args, ctx.work_dir);
	}
	catch(quelm::Exception& e)
	{
		conPrint("ChunkGenThread: basisu: " + std::string(e.what())); // the tool's own words, for the operator
		throw quelm::Exception("basisCompressor.process() failed.");
	}
	// A run that ends without an exception but leaves no output counts as a failure too.
	if(!FileUtils::fileExists(path)) throw quelm::Exception("basisCompressor.process() failed.");

	conPrint("Basisu compression and writing of file to '" + path + "' took " + timer.elapsedStringSigFigs(3));
	texture_path_out = path;
	checksum_out = computeFileChecksum(path);
}

ChunkMatInfo makeChunkMatInfo(const ChunkObjectMaterial& mat, const std::map<std::string, int32_t>& path_to_layer)
{
	ChunkMatInfo info;
	// The 2 x 2 matrix is transposed on the way: entries a, b, c, d are stored as a, c, b, d.
	info.tex_matrix[0] = mat.tex_matrix[0];
	info.tex_matrix[1] = mat.tex_matrix[2];
	info.tex_matrix[2] = mat.tex_matrix[1];
	info.tex_matrix[3] = mat.tex_matrix[3];
	info.emission_lum_flux_or_lum = mat.emission_lum_flux_or_lum;
	info.roughness = mat.roughness;
	info.metallic_fraction = mat.metallic_fraction;
	// NaN needs its own test because std::clamp would hand it through: both of its comparisons are
	// false.
	const auto clamped = [](float c) { return std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f); };
	const Vec3f linear =
	    sRGBColourToLinear(Vec3f(clamped(mat.colour_rgb[0]), clamped(mat.colour_rgb[1]), clamped(mat.colour_rgb[2])));
	info.colour_linear[0] = linear.x;
	info.colour_linear[1] = linear.y;
	info.colour_linear[2] = linear.z;
	// Layer 0 is a real layer, so HAS_LAYER is what tells a texture in layer 0 from no texture. A
	// texture that failed to load is missing from the map and leaves the material with its plain
	// colour.
	info.flags = 0;
	info.layer = 0;
	if(!mat.colour_tex_path.empty())
	{
		const auto it = path_to_layer.find(mat.colour_tex_path);
		if(it != path_to_layer.end())
		{
			info.flags = ChunkMatInfo::HAS_LAYER;
			info.layer = (float)it->second;
		}
	}
	return info;
}
