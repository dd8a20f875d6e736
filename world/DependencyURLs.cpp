// The level-of-detail URL rules, and the dependency sets of the records that refer to resources.
#include "world/DependencyURLs.h"

#include "foundation/StringUtils.h"
#include "world/AvatarSettings.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"
#include "world/WorldSettings.h"

#include <set>

namespace
{

// Only the scheme is tested, so "http:" matches without slashes. The model and texture rules
// return such URLs unchanged.
bool isHTTPURL(const std::string& url)
{
	return StringUtils::beginsWith(url, "http:") || StringUtils::beginsWith(url, "https:");
}

void insertIfNotEmpty(std::set<std::string>& urls, const std::string& url)
{
	if(!url.empty()) urls.insert(url);
}

// The level at which a texture of the material is the source itself. With -1, level 0 gets a
// "_lod0" URL of its own.
int minLODLevel(const WorldMaterial& mat)
{
	return (mat.flags & WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1) ? -1 : 0;
}

// The texture and its variants for levels min_level + 1 to 2.
void addTextureAllLODLevels(std::set<std::string>& urls, const std::string& url, int min_level, bool has_alpha)
{
	// Without this the set would gain the empty string and names made of a suffix alone.
	if(url.empty()) return;
	urls.insert(url);
	// With min_level 0 this adds levels 1 and 2, with -1 levels 0, 1 and 2. An mp4 or http(s) URL
	// comes back unchanged each time, and the set keeps it once.
	for(int level = min_level + 1; level <= 2; ++level)
		urls.insert(makeLODTextureURL(url, min_level, level, has_alpha));
}

void addMaterialTexturesAllLODLevels(std::set<std::string>& urls, const WorldMaterial& mat)
{
	const int m = minLODLevel(mat);
	// Only the colour texture passes the alpha flag. With it set, a colour texture "a.png" gives
	// "a_lod1.png", while a normal map "a.png" gives "a_lod1.jpg".
	addTextureAllLODLevels(urls, mat.colour_texture_url, m,
	                       (mat.flags & WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG) != 0);
	addTextureAllLODLevels(urls, mat.emission_texture_url, m, false);
	addTextureAllLODLevels(urls, mat.normal_map_url, m, false);
	addTextureAllLODLevels(urls, mat.roughness.texture_url, m, false);
	addTextureAllLODLevels(urls, mat.metallic_fraction.texture_url, m, false);
	addTextureAllLODLevels(urls, mat.opacity.texture_url, m, false);
}

} // namespace

std::string makeLODModelURL(const std::string& url, int level)
{
	// The source extension is replaced, not kept: "house.glb" at level 1 becomes
	// "house_lod1.bmesh". Every level above 1 gives the "_lod2" name.
	if(level <= 0 || isHTTPURL(url)) return url;
	return StringUtils::withoutExtension(url) + (level == 1 ? "_lod1.bmesh" : "_lod2.bmesh");
}

std::string makeLightmapLODURL(const std::string& url, int level)
{
	if(level <= 0) return url;
	// The extension is kept here: "lm.ktx2" at level 2 becomes "lm_lod2.ktx2".
	return StringUtils::withoutExtension(url) + (level == 1 ? "_lod1." : "_lod2.") +
	       StringUtils::extensionAfterLastDot(url);
}

std::string makeLODTextureURL(const std::string& url, int min_level, int level, bool has_alpha)
{
	// Level 0 stops here when min_level is 0, but goes on to "_lod0" when min_level is -1.
	if(level <= min_level) return url;
	if(StringUtils::endsWithExtensionIgnoringCase(url, "mp4") || isHTTPURL(url)) return url;

	// The gif test comes first, so a gif stays a gif whatever has_alpha says.
	const char* ext = StringUtils::endsWithExtensionIgnoringCase(url, "gif") ? "gif" : (has_alpha ? "png" : "jpg");
	const char* suffix = level == 0 ? "_lod0." : (level == 1 ? "_lod1." : "_lod2.");
	return StringUtils::withoutExtension(url) + suffix + ext;
}

std::string WorldMaterial::makeLODTextureURL(const std::string& url, int level, bool has_alpha) const
{
	// The leading :: is needed: inside the class the plain name finds this three-argument member
	// and hides the free function.
	return ::makeLODTextureURL(url, minLODLevel(*this), level, has_alpha);
}

std::set<std::string> AvatarSettings::collectDependencyURLs() const
{
	std::set<std::string> urls;
	if(!model_url.empty())
	{
		// Both variants whatever levels the model has.
		urls.insert(model_url);
		urls.insert(makeLODModelURL(model_url, 1));
		urls.insert(makeLODModelURL(model_url, 2));
	}
	for(const RefCountedPtr<WorldMaterial>& mat : materials)
		if(mat.nonNull()) addMaterialTexturesAllLODLevels(urls, *mat);
	return urls;
}

// Adds to the caller's set without clearing it, so several sources can be gathered into one.
void WorldSettings::appendDependencyURLs(std::set<std::string>& urls) const
{
	for(const SectionSpec& spec : section_specs)
	{
		insertIfNotEmpty(urls, spec.url_a);
		insertIfNotEmpty(urls, spec.url_b);
		insertIfNotEmpty(urls, spec.url_c);
	}
	for(const std::string& url : url_set_a)
		insertIfNotEmpty(urls, url);
	for(const std::string& url : url_set_b)
		insertIfNotEmpty(urls, url);
}

// Source URLs only, with no level variants; collectDependencyURLsAllLODLevels adds those.
std::set<std::string> WorldObject::collectDependencyURLs(bool include_lightmap) const
{
	std::set<std::string> urls;
	insertIfNotEmpty(urls, model_url);
	if(include_lightmap) insertIfNotEmpty(urls, lightmap_url);
	for(const RefCountedPtr<WorldMaterial>& mat : materials)
	{
		if(mat.isNull()) continue;
		insertIfNotEmpty(urls, mat->colour_texture_url);
		insertIfNotEmpty(urls, mat->emission_texture_url);
		insertIfNotEmpty(urls, mat->normal_map_url);
		insertIfNotEmpty(urls, mat->roughness.texture_url);
		insertIfNotEmpty(urls, mat->metallic_fraction.texture_url);
		insertIfNotEmpty(urls, mat->opacity.texture_url);
	}
	insertIfNotEmpty(urls, audio_source_url);
	return urls;
}

std::set<std::string> WorldObject::collectDependencyURLsAllLODLevels() const
{
	std::set<std::string> urls;
	if(!model_url.empty())
	{
		urls.insert(model_url);
		// Any level above 0 adds both variants, so a maximum of 1 also lists the "_lod2" URL.
		if(max_model_lod_level > 0)
		{
			urls.insert(makeLODModelURL(model_url, 1));
			urls.insert(makeLODModelURL(model_url, 2));
		}
	}
	// Level 0 yields the source URL itself, so the loop needs no separate insert for it.
	if(!lightmap_url.empty())
		for(int level = 0; level <= 2; ++level)
			urls.insert(makeLightmapLODURL(lightmap_url, level));
	for(const RefCountedPtr<WorldMaterial>& mat : materials)
		if(mat.nonNull()) addMaterialTexturesAllLODLevels(urls, *mat);
	insertIfNotEmpty(urls, audio_source_url);
	return urls;
}
