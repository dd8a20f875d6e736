// Level-of-detail URL rules: the URLs under which content generation stores the lower-detail
// versions of models, lightmaps and textures, derived from the source URL.
//
// Level 0 is the resource itself, 1 and 2 successively coarser versions. For the textures of a
// material with MIN_LOD_LEVEL_IS_NEGATIVE_1 the source is level -1 and level 0 is a variant of its
// own. The dependency sets of world objects, avatar settings and world settings (declared with
// those classes) are built from these rules.
#pragma once

#include <string>

// base + "_lod1.bmesh" or "_lod2.bmesh"; level <= 0 and http(s) URLs are returned unchanged.
std::string makeLODModelURL(const std::string& url, int level);

// base + "_lod1." or "_lod2." + the URL's own extension; level <= 0 returns the URL.
std::string makeLightmapLODURL(const std::string& url, int level);

// base + "_lod0.", "_lod1." or "_lod2." + gif (for gif sources), png (with alpha) or jpg.
// level <= min_level, mp4 videos and http(s) URLs are returned unchanged.
std::string makeLODTextureURL(const std::string& url, int min_level, int level, bool has_alpha);
