// The appearance of an avatar: its model, the model's materials and the transform applied to the
// model before the avatar's own. Part of the Avatar (network form) and of the User record (stored
// form); both use the settings form below.
#pragma once

#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "world/WorldMaterial.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class RandomAccessInStream;
class RandomAccessOutStream;

inline constexpr size_t AVATAR_SETTINGS_MAX_MODEL_URL_LENGTH = 10000;
inline constexpr uint32_t AVATAR_SETTINGS_MAX_NUM_MATERIALS = 1024;

// A plain value: copying copies the URL, the material references (shared, not duplicated) and the
// matrix. Guarded by the world-state mutex like its holder.
class AvatarSettings
{
public:
	AvatarSettings();

	// Byte-equal model URLs, pairwise equal materials (an empty reference equals nothing) and all 16
	// matrix entries equal as floats, so a NaN entry makes the settings unequal.
	bool operator==(const AvatarSettings& other) const;
	bool operator!=(const AvatarSettings& other) const { return !(*this == other); }

	// The model with both of its level-of-detail variants, and every material texture at all levels
	// (defined with the dependency URLs).
	std::set<std::string> collectDependencyURLs() const;

	std::string model_url;
	std::vector<RefCountedPtr<WorldMaterial>> materials;
	Matrix4f pre_ob_to_world_matrix;
};

// Settings form: model URL, material count (at most 1024), the materials, then the 16 matrix
// floats. Materials already present are overwritten in place, surplus ones released. A failed read
// leaves the settings partly changed; callers read into a temporary and discard it on failure.
void readAvatarSettingsFromStream(RandomAccessInStream& stream, AvatarSettings& settings);
void writeAvatarSettingsToStream(const AvatarSettings& settings, RandomAccessOutStream& stream);
