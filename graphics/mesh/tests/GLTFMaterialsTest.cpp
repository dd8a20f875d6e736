// GLTF images (embedded ones written to the temporary folder) and material conversion.
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/GLTFLoader.h"
#include "graphics/mesh/tests/GLTFTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <xxhash.h>

using namespace gltf_test;
using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::TempDir;

namespace
{

// The loader stores image data without decoding it, so any text serves under every image type.
const std::string IMAGE_BYTES = "not really a png, but bytes all the same";

// File names contain the XXH64 hash of the image bytes with seed 1, in decimal. Seed and format
// must match the loader's, or every expected path below is wrong.
std::string hashText(const std::string& bytes)
{
	return std::to_string(XXH64(bytes.data(), bytes.size(), 1));
}

// The type is inserted as given, so tests can also pass types that the loader refuses.
std::string dataUri(const std::string& mime, const std::string& bytes)
{
	std::string b;
	Base64::encode(bytes.data(), bytes.size(), b);
	return "data:" + mime + ";base64," + b;
}

// A triangle with material 0, whose base colour texture is texture 0 of the given images.
Doc texturedDoc(const std::string& images, const std::string& material = "")
{
	// A non-empty material must be a complete JSON object; it replaces the default one that refers
	// to texture 0.
	Doc d = triangleDoc("", ",\"material\":0");
	d.extra = "\"images\":" + images + ",\"textures\":[{\"source\":0}],\"materials\":[" +
	          (material.empty() ? "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}" : material) + "]";
	return d;
}

// Counts the direct entries of the folder, subfolders included.
size_t filesIn(const std::string& dir)
{
	return (size_t)std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
}

// Gives each test its own folder as TMPDIR, so the written images can be counted and compared with
// exact paths. The order of the members matters: env reads tmp.path when it is built, and it is
// destroyed before tmp.
class GLTFImages : public ::testing::Test
{
protected:
	TempDir tmp;
	ScopedEnv env{"TMPDIR", tmp.path};
	std::vector<LoadedGLTFMaterial> mats;

	// Loads with no model folder and returns the colour texture path of material 0. A failed load
	// comes out as an exception; error() is the variant that turns it into text.
	std::string colourPath(const Doc& d, bool write = true)
	{
		load(d.json(), mats, "", write);
		return mats.at(0).colour_texture_path;
	}
	std::string error(const Doc& d)
	{
		return messageOf([&] { load(d.json(), mats, "", true); });
	}
};

} // namespace

TEST_F(GLTFImages, DataUriImagesAreNamedAfterTheImage)
{
	const Doc d = texturedDoc("[{\"name\":\"wood grain.png\",\"uri\":\"" + dataUri("image/png", IMAGE_BYTES) + "\"}]");
	// The space and the dot of the image's name become underscores, while the extension comes from
	// the MIME type. The ".png" in the name is therefore kept as "_png".
	const std::string expected = tmp.path + "/wood_grain_png_" + hashText(IMAGE_BYTES) + ".png";
	EXPECT_EQ(colourPath(d), expected);
	EXPECT_EQ(readRawFile(expected), IMAGE_BYTES);
	// Loading again gives the same path and the same bytes.
	EXPECT_EQ(colourPath(d), expected);
	// The name depends on the contents, so the second load arrives at the same file instead of
	// adding another.
	EXPECT_EQ(filesIn(tmp.path), 1u);
}

TEST_F(GLTFImages, BufferViewImagesAreNamedAfterTheImageOrTheView)
{
	const Bytes bytes(IMAGE_BYTES.begin(), IMAGE_BYTES.end());
	const struct
	{
		// An image name wins over the view's name, and "GLB_image_" is used when both are empty. A
		// view name loses its last extension first: "a.b.tif" becomes "a_b_". In the last row the
		// two accented letters take two bytes each, giving "__n__" and then the separator.
		std::string image_name, view_name, mime, expected_base;
	} cases[] = {
	    {"", "bark.jpg", "image/jpeg", "bark_"},    {"", "", "image/jpeg", "GLB_image_"},
	    {"", "a.b.tif", "image/tiff", "a_b_"},      {"", "noext", "image/webp", "noext_"},
	    {"Ünï", "bark.jpg", "image/gif", "__n___"}, // each non-ASCII byte becomes "_"
	};
	const std::map<std::string, std::string> ext = {
	    {"image/jpeg", "jpg"}, {"image/tiff", "tif"}, {"image/webp", "webp"}, {"image/gif", "gif"}};
	for(const auto& c : cases)
	{
		Doc d = texturedDoc("[{\"name\":\"" + c.image_name + "\",\"bufferView\":1,\"mimeType\":\"" + c.mime + "\"}]");
		// The stock document already has view 0, so this becomes view 1, which the image refers
		// to.
		d.addView(bytes, 0, c.view_name);
		const std::string expected = tmp.path + "/" + c.expected_base + hashText(IMAGE_BYTES) + "." + ext.at(c.mime);
		EXPECT_EQ(colourPath(d), expected) << c.view_name;
		EXPECT_EQ(readRawFile(expected), IMAGE_BYTES);
	}
}

TEST_F(GLTFImages, TheWriteFlagOnlyNamesTheFile)
{
	const Doc d = texturedDoc("[{\"uri\":\"" + dataUri("image/bmp", IMAGE_BYTES) + "\"}]");
	// The path is complete even though no file is written, so callers must not take a returned
	// path as proof that the file exists.
	EXPECT_EQ(colourPath(d, false), tmp.path + "/GLB_image_" + hashText(IMAGE_BYTES) + ".bmp");
	EXPECT_EQ(filesIn(tmp.path), 0u);
}

TEST_F(GLTFImages, RefusedImages)
{
	const Bytes bytes(IMAGE_BYTES.begin(), IMAGE_BYTES.end());
	const struct
	{
		// MIME types are compared with case, so "image/PNG" is refused. The payload "A" is refused
		// for its length, as base64 comes in groups of four characters.
		std::string images, message;
	} cases[] = {
	    {"[{\"uri\":\"" + dataUri("image/ktx2", IMAGE_BYTES) + "\"}]", "Unknown MIME type for image."},
	    {"[{\"uri\":\"" + dataUri("image/PNG", IMAGE_BYTES) + "\"}]", "Unknown MIME type for image."},
	    {"[{\"uri\":\"data:image/png,AAAA\"}]", "Failed to parse mime type from image URI"},
	    {"[{\"uri\":\"data:image/png;charset=x,AAAA\"}]", "Failed to parse base64 encoding type string from image URI"},
	    {"[{\"uri\":\"data:image/png;base64,A\"}]", "Invalid length"},
	    {"[{\"bufferView\":1,\"mimeType\":\"image/ktx2\"}]", "Unknown MIME type for image."},
	    {"[{\"bufferView\":9,\"mimeType\":\"image/png\"}]", "buffer_view_index out of bounds."},
	    {"[{\"bufferView\":2,\"mimeType\":\"image/png\"}]", "Image buffer view too small."},
	    {"[{\"bufferView\":3,\"mimeType\":\"image/png\"}]", "Image byte_length too large."},
	    {"[{\"bufferView\":4,\"mimeType\":\"image/png\"}]", "Invalid byte_offset."},
	    {"[{\"bufferView\":5,\"mimeType\":\"image/png\"}]", "Image buffer view too large."},
	    {"[{\"bufferView\":1}]", "Failed to find child name/value pair with name 'mimeType'."},
	};
	for(const auto& c : cases)
	{
		Doc d = texturedDoc(c.images);
		// The views are numbered by the order of these lines: 1 is valid, 2 is empty, 3 exceeds
		// the size limit, 4 starts beyond the data and 5 runs past its end. View 9 does not exist.
		d.addView(bytes);
		d.views.push_back("{\"buffer\":0,\"byteLength\":0}");
		d.views.push_back("{\"buffer\":0,\"byteLength\":1000000001}");
		d.views.push_back("{\"buffer\":0,\"byteOffset\":1000,\"byteLength\":1}");
		d.views.push_back("{\"buffer\":0,\"byteOffset\":36,\"byteLength\":1000}");
		EXPECT_EQ(error(d), c.message) << c.images;
		EXPECT_EQ(filesIn(tmp.path), 0u) << c.images; // nothing written before the failure
	}
}

TEST_F(GLTFImages, ExternalImagesAreJoinedToTheModelsFolder)
{
	const Doc d = texturedDoc("[{\"uri\":\"textures/wood.png\"}]");
	// The result is folder, slash and uri, whatever the platform. No such image exists, yet the
	// load succeeds: external images are named, not opened.
	load(d.json(), mats, "C:/models", true);
	EXPECT_EQ(mats[0].colour_texture_path, "C:/models/textures/wood.png");
	load(d.json(), mats, "", true);
	EXPECT_EQ(mats[0].colour_texture_path, "textures/wood.png");
}

TEST(GLTFMaterials, Conversion)
{
	// Texture 0 has no source and falls back to image 0; textures 1 to 4 use the image of the same
	// number. An expected "b.png" therefore means texture 1.
	const std::string images = "\"images\":[{\"uri\":\"a.png\"},{\"uri\":\"b.png\"},{\"uri\":\"c.png\"},{\"uri\":"
	                           "\"d.png\"},{\"uri\":\"e.png\"}],\"textures\":[{},{\"source\":1},{\"source\":2},{"
	                           "\"source\":3},{\"source\":4}]";
	const struct
	{
		std::string material;
		// The values are, in order: colour, alpha, colour texture, metallic-roughness texture,
		// emission colour, emission texture, normal map, roughness, metallic. Roughness comes
		// before metallic.
		LoadedGLTFMaterial expected;
	} cases[] = {
	    {"{}", {{1, 1, 1}, 1, "", "", {0, 0, 0}, "", "", 1, 1}},
	    {"{\"alphaMode\":\"BLEND\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.25,0.5,0.75,0.5],"
	     "\"metallicFactor\":0.25,\"roughnessFactor\":0.75,\"baseColorTexture\":{\"index\":0},"
	     "\"metallicRoughnessTexture\":{\"index\":1}},\"emissiveFactor\":[1,2,3],\"emissiveTexture\":{\"index\":2},"
	     "\"normalTexture\":{\"index\":3,\"texCoord\":1}}",
	     {{0.25f, 0.5f, 0.75f}, 0.5f, "m/a.png", "m/b.png", {1, 2, 3}, "m/c.png", "m/d.png", 0.75f, 0.25f}},
	    // Opaque: alpha 1 whatever the factor says.
	    {"{\"alphaMode\":\"OPAQUE\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1,0.5]}}",
	     {{1, 1, 1}, 1, "", "", {0, 0, 0}, "", "", 1, 1}},
	    // Specular-glossiness replaces colour, alpha, colour texture and roughness; metallic stays.
	    {"{\"alphaMode\":\"MASK\",\"extensions\":{\"KHR_materials_pbrSpecularGlossiness\":{\"diffuseFactor\":[0.1,0.2,"
	     "0.3,0.4],\"glossinessFactor\":1,\"diffuseTexture\":{\"index\":4}}},\"pbrMetallicRoughness\":{"
	     "\"metallicFactor\":0.5,\"baseColorTexture\":{\"index\":0}}}",
	     {{0.1f, 0.2f, 0.3f}, 0.4f, "m/e.png", "", {0, 0, 0}, "", "", 0, 0.5f}},
	    {"{\"extensions\":{\"KHR_materials_pbrSpecularGlossiness\":{\"glossinessFactor\":0}}}",
	     {{1, 1, 1}, 1, "", "", {0, 0, 0}, "", "", 1, 1}},
	};
	for(const auto& c : cases)
	{
		Doc d = triangleDoc("", ",\"material\":0");
		d.extra = images + ",\"materials\":[" + c.material + "]";
		// Three entries and a stale path check that the loader resizes the vector and resets the
		// entries it reuses.
		std::vector<LoadedGLTFMaterial> mats(3); // surplus entries are dropped
		mats[0].emission_texture_path = "stale";
		// The folder "m" is the source of the "m/" in the expected paths.
		load(d.json(), mats, "m");
		ASSERT_EQ(mats.size(), 1u) << c.material;
		const LoadedGLTFMaterial& m = mats[0];
		const LoadedGLTFMaterial& e = c.expected;
		for(int i = 0; i < 3; ++i)
		{
			EXPECT_FLOAT_EQ(m.colour_rgb[i], e.colour_rgb[i]) << c.material;
			EXPECT_FLOAT_EQ(m.emission_rgb[i], e.emission_rgb[i]) << c.material;
		}
		EXPECT_FLOAT_EQ(m.alpha, e.alpha) << c.material;
		EXPECT_EQ(m.colour_texture_path, e.colour_texture_path) << c.material;
		EXPECT_EQ(m.metallic_roughness_texture_path, e.metallic_roughness_texture_path) << c.material;
		EXPECT_EQ(m.emission_texture_path, e.emission_texture_path) << c.material;
		EXPECT_EQ(m.normal_map_path, e.normal_map_path) << c.material;
		EXPECT_FLOAT_EQ(m.roughness, e.roughness) << c.material;
		EXPECT_FLOAT_EQ(m.metallic, e.metallic) << c.material;
	}
}

TEST(GLTFMaterials, GlossinessToRoughness)
{
	// The relation is not linear: a glossiness of 0.5 gives about 0.63, where 1 - glossiness would
	// give 0.5 and fail the tolerance of 0.005.
	for(const auto& [gloss, rough] : {std::pair<float, float>{1, 0}, {0, 1}, {0.5f, 0.63f}})
	{
		Doc d = triangleDoc("", ",\"material\":0");
		d.extra = "\"materials\":[{\"extensions\":{\"KHR_materials_pbrSpecularGlossiness\":{\"glossinessFactor\":" +
		          std::to_string(gloss) + "}}}]";
		std::vector<LoadedGLTFMaterial> mats;
		load(d.json(), mats);
		EXPECT_NEAR(mats[0].roughness, rough, 0.005f) << gloss;
	}
}

TEST(GLTFMaterials, TheDefaultMaterialIsTheLastEntry)
{
	Doc d = triangleDoc();
	// A metallic value of 0.5 tells the document's material apart from the default, which has 0.
	d.extra = "\"materials\":[{\"pbrMetallicRoughness\":{\"metallicFactor\":0.5}}]";
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = load(d.json(), mats);
	ASSERT_EQ(mats.size(), 2u);
	EXPECT_EQ(m->batches[0].material_index, 1u);
	const LoadedGLTFMaterial& def = mats[1];
	// The default is a mid grey with roughness 0.5. It differs from an empty material in the
	// document, which gets white and roughness 1.
	EXPECT_EQ(def.colour_rgb[0], 0.5f);
	EXPECT_EQ(def.colour_rgb[1], 0.5f);
	EXPECT_EQ(def.colour_rgb[2], 0.5f);
	EXPECT_EQ(def.alpha, 1.0f);
	EXPECT_EQ(def.roughness, 0.5f);
	EXPECT_EQ(def.metallic, 0.0f);
	EXPECT_EQ(def.emission_rgb[0], 0.0f);
	EXPECT_TRUE(def.colour_texture_path.empty() && def.normal_map_path.empty() && def.emission_texture_path.empty() &&
	            def.metallic_roughness_texture_path.empty());
}

TEST(GLTFMaterials, TextureLookups)
{
	const struct
	{
		// The two index cases are one past the end: texture 1 of one, then image 1 of one. The
		// other two are colour arrays that are one element short.
		std::string extra, message;
	} cases[] = {
	    {"\"images\":[{\"uri\":\"a.png\"}],\"textures\":[{}],\"materials\":[{\"normalTexture\":{\"index\":1}}]",
	     "texture_index out of bounds."},
	    {"\"images\":[{\"uri\":\"a.png\"}],\"textures\":[{\"source\":1}],\"materials\":[{\"normalTexture\":{"
	     "\"index\":0}}]",
	     "image_index out of bounds."},
	    {"\"materials\":[{\"emissiveFactor\":[1,1]}]", "Expected 3 elements in array."},
	    {"\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1]}}]", "Expected 4 elements in array."},
	};
	for(const auto& c : cases)
	{
		Doc d = triangleDoc("", ",\"material\":0");
		d.extra = c.extra;
		EXPECT_EQ(loadError(d.json()), c.message) << c.extra;
	}
	// A texture without "source" takes image 0.
	Doc d = triangleDoc("", ",\"material\":0");
	d.extra = "\"images\":[{\"uri\":\"a.png\"}],\"textures\":[{}],\"materials\":[{\"normalTexture\":{\"index\":0}}]";
	std::vector<LoadedGLTFMaterial> mats;
	load(d.json(), mats);
	// No folder was passed, so the path is the bare uri.
	EXPECT_EQ(mats[0].normal_map_path, "a.png");
}
