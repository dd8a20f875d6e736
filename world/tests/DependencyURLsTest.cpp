/*
 * Pins down how level-of-detail URLs are spelled and which URLs objects, avatars and world
 * settings report as dependencies. The first test feeds literal URLs and levels to the naming
 * functions and compares exact strings. The second fills in objects and avatars, runs their
 * collectors and compares whole sets, so the naming rules show up again in the expected variants.
 * The last checks that world settings add to a set the caller already holds. The tests share no
 * state; the tables hold callables, so each input is built only when its case runs.
 */
#include "world/DependencyURLs.h"

#include "world/AvatarSettings.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"
#include "world/WorldSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

using URLSet = std::set<std::string>;

// Models and textures clamp levels above 2 to 2 and leave lowercase http and https URLs alone;
// lightmaps have no such web exemption. A texture's arguments after the URL are its minimum level,
// the wanted level and whether it has alpha. A level at or below the minimum gives the URL back
// unchanged, so level 0 yields wall_lod0.jpg with minimum -1 but wall.PNG with minimum 0. Alpha
// picks png over jpg, while gif keeps its type and mp4 gets no variant.
TEST(DependencyURLsTest, LevelOfDetailURLRules)
{
	struct Case
	{
		std::function<std::string()> make;
		const char* expected;
	};
	const Case cases[] = {
	    // Models
	    {[] { return makeLODModelURL("models/chair.glb", 1); }, "models/chair_lod1.bmesh"},
	    {[] { return makeLODModelURL("models/chair.glb", 2); }, "models/chair_lod2.bmesh"},
	    {[] { return makeLODModelURL("models/chair.glb", 5); }, "models/chair_lod2.bmesh"},
	    {[] { return makeLODModelURL("models/chair.glb", 0); }, "models/chair.glb"},
	    {[] { return makeLODModelURL("models/chair.glb", -1); }, "models/chair.glb"},
	    {[] { return makeLODModelURL("https://x.org/chair.glb", 1); }, "https://x.org/chair.glb"},
	    {[] { return makeLODModelURL("http://x.org/chair.glb", 2); }, "http://x.org/chair.glb"},
	    {[] { return makeLODModelURL("HTTP://x.org/chair.glb", 1); }, "HTTP://x.org/chair_lod1.bmesh"}, // exact bytes
	    {[] { return makeLODModelURL("chair", 1); }, "chair_lod1.bmesh"},
	    {[] { return makeLODModelURL("a.b/c", 1); }, "a_lod1.bmesh"}, // the last dot wins
	    // Lightmaps
	    {[] { return makeLightmapLODURL("lm_12.exr", 2); }, "lm_12_lod2.exr"},
	    {[] { return makeLightmapLODURL("lm_12.exr", 1); }, "lm_12_lod1.exr"},
	    {[] { return makeLightmapLODURL("lm_12.exr", 0); }, "lm_12.exr"},
	    {[] { return makeLightmapLODURL("lm", 1); }, "lm_lod1."},
	    {[] { return makeLightmapLODURL("http://h/lm.exr", 1); }, "http://h/lm_lod1.exr"}, // no http test
	    // Textures
	    {[] { return makeLODTextureURL("wall.PNG", 0, 1, false); }, "wall_lod1.jpg"},
	    {[] { return makeLODTextureURL("wall.PNG", 0, 1, true); }, "wall_lod1.png"},
	    {[] { return makeLODTextureURL("wall.PNG", 0, 2, false); }, "wall_lod2.jpg"},
	    {[] { return makeLODTextureURL("wall.PNG", 0, 7, false); }, "wall_lod2.jpg"},
	    {[] { return makeLODTextureURL("anim.GIF", 0, 1, true); }, "anim_lod1.gif"},
	    {[] { return makeLODTextureURL("clip.mp4", 0, 1, false); }, "clip.mp4"},
	    {[] { return makeLODTextureURL("clip.MP4", -1, 2, false); }, "clip.MP4"},
	    {[] { return makeLODTextureURL("https://h/wall.png", 0, 1, false); }, "https://h/wall.png"},
	    {[] { return makeLODTextureURL("wall.PNG", -1, 0, false); }, "wall_lod0.jpg"},
	    {[] { return makeLODTextureURL("wall.PNG", 0, 0, false); }, "wall.PNG"},
	    {[] { return makeLODTextureURL("wall.PNG", -1, -1, false); }, "wall.PNG"},
	    {[]
	     {
		     // The flag lowers the material's minimum level to -1, so level 0 is already a reduced
		     // variant and gets a suffix. The alpha argument turns the jpg source into a png.
		     WorldMaterial m;
		     m.flags = WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1;
		     return m.makeLODTextureURL("wall.jpg", 0, true);
	     },
	     "wall_lod0.png"},
	    {[]
	     {
		     // Without the flag the minimum is 0, so level 0 is the source itself and alpha has no
		     // effect on the name.
		     WorldMaterial m;
		     return m.makeLODTextureURL("wall.jpg", 0, true);
	     },
	     "wall.jpg"},
	};
	// The index printed on failure is the zero-based position in the table, so inserting a row
	// shifts the numbers after it.
	for(size_t i = 0; i < std::size(cases); ++i)
		EXPECT_EQ(cases[i].make(), cases[i].expected) << "case " << i;
}

namespace
{
// Returns a new material on each call, so a case can edit its own copy without affecting another.
// Two calls give distinct materials with equal URLs, which the duplicate case relies on.
RefCountedPtr<WorldMaterial> materialWithTextures(uint32_t flags)
{
	RefCountedPtr<WorldMaterial> m = new WorldMaterial();
	m->flags = flags;
	m->colour_texture_url = "col.png";
	m->normal_map_url = "nrm.png";
	return m;
}
} // namespace

TEST(DependencyURLsTest, DependencySets)
{
	struct Case
	{
		const char* what;
		std::function<URLSet()> collect;
		// Compared as a whole set: a missing URL and a surplus one both fail, while order doesn't
		// matter.
		URLSet expected;
	};
	const Case cases[] = {
	    {"object, no lightmap",
	     []
	     {
		     WorldObject ob;
		     ob.model_url = "m.glb";
		     // Set on purpose although the case passes false: the URL must be absent from the
		     // result.
		     ob.lightmap_url = "lm.exr";
		     ob.audio_source_url = "s.mp3";
		     ob.materials = {materialWithTextures(0)};
		     ob.materials[0]->roughness.texture_url = "r.png";
		     return ob.collectDependencyURLs(false);
	     },
	     {"m.glb", "s.mp3", "col.png", "nrm.png", "r.png"}},
	    {"object with lightmap, no variants",
	     []
	     {
		     WorldObject ob;
		     ob.model_url = "m.glb";
		     ob.lightmap_url = "lm.exr";
		     // Model levels are available here, yet this collector must return base URLs only,
		     // with no _lod names.
		     ob.max_model_lod_level = 2;
		     ob.materials = {materialWithTextures(WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1)};
		     ob.materials[0]->emission_texture_url = "em.jpg";
		     ob.materials[0]->metallic_fraction.texture_url = "met.png";
		     ob.materials[0]->opacity.texture_url = "op.png";
		     return ob.collectDependencyURLs(true);
	     },
	     {"m.glb", "lm.exr", "col.png", "nrm.png", "em.jpg", "met.png", "op.png"}},
	    {"empty object",
	     []
	     {
		     WorldObject ob;
		     // A material with no textures must add nothing, not an empty string.
		     ob.materials = {new WorldMaterial()};
		     return ob.collectDependencyURLs(true);
	     },
	     {}},
	    {"object all levels, no model levels: three URLs per texture",
	     []
	     {
		     WorldObject ob;
		     ob.model_url = "m.glb";
		     ob.materials = {materialWithTextures(0)};
		     return ob.collectDependencyURLsAllLODLevels();
	     },
	     {"m.glb", "col.png", "col_lod1.jpg", "col_lod2.jpg", "nrm.png", "nrm_lod1.jpg", "nrm_lod2.jpg"}},
	    {"object all levels, flag 0x2 and 0x1: four URLs per texture, alpha for the colour texture only",
	     []
	     {
		     WorldObject ob;
		     ob.model_url = "m.glb";
		     // A maximum of 1 still brings in both model variants, m_lod2 included. The full set
		     // is 3 model, 3 lightmap, 1 audio and 4 URLs for each of 2 textures, 15 in all.
		     ob.max_model_lod_level = 1;
		     ob.lightmap_url = "lm.exr";
		     ob.audio_source_url = "s.mp3";
		     ob.materials = {materialWithTextures(WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1 |
		                                          WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG)};
		     return ob.collectDependencyURLsAllLODLevels();
	     },
	     {"m.glb", "m_lod1.bmesh", "m_lod2.bmesh", "lm.exr", "lm_lod1.exr", "lm_lod2.exr", "s.mp3", "col.png",
	      "col_lod0.png", "col_lod1.png", "col_lod2.png", "nrm.png", "nrm_lod0.jpg", "nrm_lod1.jpg", "nrm_lod2.jpg"}},
	    {"object all levels, video and web textures have no variants",
	     []
	     {
		     WorldObject ob;
		     RefCountedPtr<WorldMaterial> m = new WorldMaterial();
		     // The video and web URLs come back unchanged for each level, so the set keeps one
		     // entry for each; only the gif gains variants.
		     m->colour_texture_url = "clip.mp4";
		     m->emission_texture_url = "https://h/e.png";
		     m->opacity.texture_url = "anim.gif";
		     ob.materials = {m};
		     return ob.collectDependencyURLsAllLODLevels();
	     },
	     {"clip.mp4", "https://h/e.png", "anim.gif", "anim_lod1.gif", "anim_lod2.gif"}},
	    {"same texture in two materials occurs once",
	     []
	     {
		     WorldObject ob;
		     ob.materials = {materialWithTextures(0), materialWithTextures(0)};
		     return ob.collectDependencyURLsAllLODLevels();
	     },
	     {"col.png", "col_lod1.jpg", "col_lod2.jpg", "nrm.png", "nrm_lod1.jpg", "nrm_lod2.jpg"}},
	    {"avatar contributes both model variants",
	     []
	     {
		     AvatarSettings s;
		     s.model_url = "av.glb";
		     s.materials = {materialWithTextures(0)};
		     // Leaves the colour texture as the only one, so no nrm names may appear.
		     s.materials[0]->normal_map_url.clear();
		     return s.collectDependencyURLs();
	     },
	     {"av.glb", "av_lod1.bmesh", "av_lod2.bmesh", "col.png", "col_lod1.jpg", "col_lod2.jpg"}},
	    {"avatar with a web model",
	     []
	     {
		     AvatarSettings s;
		     // A web model has no variants, so the base and both levels collapse into one entry.
		     s.model_url = "https://h/av.glb";
		     return s.collectDependencyURLs();
	     },
	     {"https://h/av.glb"}},
	    {"avatar without model", [] { return AvatarSettings().collectDependencyURLs(); }, {}},
	};
	for(const Case& c : cases)
		EXPECT_EQ(c.collect(), c.expected) << c.what;
}

TEST(DependencyURLsTest, WorldSettingsAddToTheGivenSet)
{
	WorldSettings settings;
	settings.section_specs.resize(2);
	settings.section_specs[0].url_a = "a0";
	settings.section_specs[0].url_c = "c0";
	settings.section_specs[1].url_b = "b1";
	// Also stored in url_set_b below, so one URL reached by two routes must appear once.
	settings.section_specs[1].url_a = "shared";
	settings.url_set_a[1] = "seta1";
	settings.url_set_b[3] = "setb3";
	settings.url_set_b[0] = "shared";

	// The existing entry must survive, which shows that the call appends rather than replaces.
	// Slots left unset must not put an empty string in the set.
	URLSet urls = {"already"};
	settings.appendDependencyURLs(urls);
	EXPECT_EQ(urls, (URLSet{"already", "a0", "c0", "b1", "shared", "seta1", "setb3"}));
}
