// Images resolved to file paths (embedded ones written to the temporary folder) and the materials
// converted for the caller.
#include "foundation/Base64.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/GLTFData.h"
#include "graphics/mesh/GLTFLoader.h"

#include <cmath>
#include <cstring>
#include <xxhash.h>

namespace
{

// The whole string is compared, case included, so "image/PNG" or a type with parameters throws
// just as an unlisted format does. The returned pointer is to a string literal and needs no
// freeing.
const char* extensionForMimeType(const std::string& mime_type)
{
	static const struct
	{
		const char* mime;
		const char* ext;
	} table[] = {{"image/bmp", "bmp"},     {"image/gif", "gif"},  {"image/jpeg", "jpg"}, {"image/png", "png"},
	             {"image/svg+xml", "svg"}, {"image/tiff", "tif"}, {"image/webp", "webp"}};
	for(const auto& e : table)
		if(mime_type == e.mime) return e.ext;
	throw quelm::Exception("Unknown MIME type for image.");
}

// Plain range tests do not depend on the locale, and the bytes of non-ASCII UTF-8 characters
// simply fail them.
bool isAsciiAlnum(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The file path of texture i.
std::string texturePath(GLTFData& data, int64_t texture_index, const std::string& base_dir)
{
	// Callers rule out -1, the mark for no texture, beforehand; the cast would turn it into a huge
	// index.
	const GLTFTexture& texture = data.getTexture((uint64_t)texture_index);
	const GLTFImage& image = data.getImage(texture.source);
	// For an embedded image the uri is by now the path that processImage stored, so images have to
	// be processed before materials.
	return FileUtils::joinPaths(base_dir, image.uri);
}

} // namespace

// The path depends only on name, MIME type and content, so saving the same image again reuses one
// file, while images sharing a name but not their bytes normally get separate ones. "Skin 01" as
// image/png becomes Skin_01_<hash>.png. With write unset the path is returned and no file is
// touched.
std::string saveEmbeddedImageToTempFile(const std::string& image_name, const std::string& mime_type,
                                        const uint8_t* data, uint64_t length, bool write)
{
	const char* ext = extensionForMimeType(mime_type);
	// An empty vector may hand over a null pointer, so zero length hashes a valid one instead. The
	// seed is part of every file name and must stay fixed for names to repeat between runs.
	const uint64_t hash = XXH64(length ? static_cast<const void*>(data) : "", length, 1);
	std::string base = image_name.empty() ? std::string("GLB_image") : image_name;
	// Slashes and dots become underscores too, which keeps the name a single path component.
	for(char& c : base)
		if(!isAsciiAlnum(c)) c = '_';
	const std::string path =
	    PlatformUtils::tempFolderPath() + "/" + base + "_" + uint64ToString(hash) + "." + std::string(ext);
	if(write)
	{
		try
		{
			FileUtils::writeEntireFileFromBytes(path, data, length);
		}
		catch(FileUtils::FileUtilsExcep& e)
		{
			// Rethrown because the loader promises its callers quelm::Exception.
			throw quelm::Exception("Error while writing temp image file: " + e.what());
		}
	}
	return path;
}

// Whichever of the three sources an image has (external file, data URI or buffer view), its uri
// ends up as a file path, which texturePath relies on.
void GLTFData::processImage(GLTFImage& image, const std::string& /*base_dir*/, bool write_images)
{
	if(!image.uri.empty())
	{
		if(!image.uri.starts_with("data:")) return; // external: relative to the model's folder
		// In "data:image/png;base64,AAAA" the semicolon is at 14, so the type is the 9 characters
		// from 5 and the payload starts at 22.
		const size_t semicolon = image.uri.find(';');
		checkOrThrow(semicolon != std::string::npos, "Failed to parse mime type from image URI");
		const std::string mime_type = image.uri.substr(5, semicolon - 5);
		// The encoding must follow the type directly; a parameter such as a charset in between is
		// refused.
		checkOrThrow(image.uri.compare(semicolon, 8, ";base64,") == 0,
		             "Failed to parse base64 encoding type string from image URI");
		std::vector<uint8_t> bytes;
		Base64::decode(std::string_view(image.uri).substr(semicolon + 8), bytes);
		image.uri = saveEmbeddedImageToTempFile(image.name, mime_type, bytes.data(), bytes.size(), write_images);
		return;
	}

	const GLTFBufferView& view = getBufferView(image.buffer_view);
	const GLTFBuffer& buffer = getBuffer(view.buffer);
	checkOrThrow(view.byte_length != 0, "Image buffer view too small.");
	checkOrThrow(view.byte_length <= 1000000000, "Image byte_length too large.");
	// This check comes before the next one so that its subtraction cannot wrap. Comparing the
	// length with the remaining bytes also avoids overflow in offset plus length: 100 bytes of
	// data, offset 90 and length 20 fail as 20 > 10.
	checkOrThrow(view.byte_offset < buffer.data_size, "Invalid byte_offset.");
	checkOrThrow(view.byte_length <= buffer.data_size - view.byte_offset, "Image buffer view too large.");
	std::string name = image.name;
	if(name.empty())
	{
		// "face.png" gives "face"; if the view has no name either, the save function falls back to
		// its own default.
		const size_t dot = view.name.rfind('.');
		name = dot == std::string::npos ? view.name : view.name.substr(0, dot);
	}
	image.uri = saveEmbeddedImageToTempFile(name, image.mime_type, buffer.data + view.byte_offset, view.byte_length,
	                                        write_images);
}

void GLTFData::processMaterial(const GLTFMaterial& mat, const std::string& base_dir, LoadedGLTFMaterial& out)
{
	for(int i = 0; i < 3; ++i)
		out.colour_rgb[i] = mat.base_color_factor[i];
	out.alpha = mat.base_color_factor[3];
	if(mat.base_color_texture.index != -1)
		out.colour_texture_path = texturePath(*this, mat.base_color_texture.index, base_dir);
	out.roughness = mat.roughness_factor;
	out.metallic = mat.metallic_factor;
	if(mat.metallic_roughness_texture.index != -1)
		out.metallic_roughness_texture_path = texturePath(*this, mat.metallic_roughness_texture.index, base_dir);
	// Applied after the metallic-roughness values so that it overrides them. Metallic, and the
	// colour texture when there is no diffuse one, keep what was set above.
	if(mat.has_pbr_specular_glossiness)
	{
		for(int i = 0; i < 3; ++i)
			out.colour_rgb[i] = mat.diffuse_factor[i];
		out.alpha = mat.diffuse_factor[3];
		if(mat.diffuse_texture.index != -1)
			out.colour_texture_path = texturePath(*this, mat.diffuse_texture.index, base_dir);
		// Glossiness 1 gives roughness 0, 0.5 gives about 0.63 and 0 gives 1. Values above 1 would
		// yield NaN, from a negative base with a fractional exponent.
		out.roughness = std::pow(1.0f - mat.glossiness_factor, 0.6666666f);
	}
	for(int i = 0; i < 3; ++i)
		out.emission_rgb[i] = mat.emissive_factor[i];
	if(mat.emissive_texture.index != -1)
		out.emission_texture_path = texturePath(*this, mat.emissive_texture.index, base_dir);
	if(mat.normal_texture.index != -1) out.normal_map_path = texturePath(*this, mat.normal_texture.index, base_dir);
	// Has to stay last, since both colour models write alpha; other alpha modes keep the factor's
	// value.
	if(mat.alpha_mode == "OPAQUE") out.alpha = 1;
}
