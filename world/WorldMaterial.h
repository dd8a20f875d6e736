#pragma once

#include "foundation/Matrix2.h"
#include "foundation/ThreadSafeRefCounted.h"

#include <cstdint>
#include <string>

class RandomAccessInStream;
class RandomAccessOutStream;

// Three float32 colour components.
struct Colour3f
{
	constexpr Colour3f() : r(0), g(0), b(0) {}
	constexpr Colour3f(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}
	constexpr bool operator==(const Colour3f& o) const { return r == o.r && g == o.g && b == o.b; }
	constexpr bool operator!=(const Colour3f& o) const { return !(*this == o); }

	float r, g, b;
};

// A material value with an optional texture giving it per texel.
struct ScalarVal
{
	ScalarVal() : val(0) {}
	explicit ScalarVal(float val_) : val(val_) {}
	bool operator==(const ScalarVal& o) const { return val == o.val && texture_url == o.texture_url; }
	bool operator!=(const ScalarVal& o) const { return !(*this == o); }

	float val;
	std::string texture_url;
};

// 0.85, exactly the float32 0x3F59999A.
inline constexpr float DEFAULT_MATERIAL_COLOUR_COMPONENT = 0x1.b33334p-1f;

// Longest string a material record may hold.
inline constexpr size_t MAX_MATERIAL_STRING_LENGTH = 1000;
// Largest buffer_size a material record may declare.
inline constexpr uint32_t MAX_MATERIAL_BUFFER_SIZE = 65536;

// Version written by writeWorldMaterialToStream.
inline constexpr uint32_t WORLD_MATERIAL_SERIALISATION_VERSION = 8;

// One material of a world object or of an avatar. Shared between its holders (a change through one
// is seen by all); guarded by the world-state mutex.
class WorldMaterial : public ThreadSafeRefCounted
{
public:
	WorldMaterial();

	// The colour texture has an alpha channel (its level-of-detail textures are PNG, not JPEG).
	static constexpr uint32_t COLOUR_TEX_HAS_ALPHA_FLAG = 0x1;
	// The material's textures have a level-0 variant of their own; the source is level -1.
	static constexpr uint32_t MIN_LOD_LEVEL_IS_NEGATIVE_1 = 0x2;
	static constexpr uint32_t HOLOGRAM_FLAG = 0x4;
	static constexpr uint32_t DOUBLE_SIDED_FLAG = 0x10;

	// Compares every field, name included.
	bool operator==(const WorldMaterial& o) const;
	bool operator!=(const WorldMaterial& o) const { return !(*this == o); }

	// Level-of-detail URL of one of this material's textures (defined with the dependency URLs).
	std::string makeLODTextureURL(const std::string& url, int level, bool has_alpha) const;

	std::string name; // not part of any stored or network form
	Colour3f colour_rgb;
	std::string colour_texture_url;
	Colour3f emission_rgb;
	std::string emission_texture_url;
	std::string normal_map_url;
	ScalarVal roughness;
	ScalarVal metallic_fraction;
	ScalarVal opacity;
	Matrix2f tex_matrix;
	float emission_lum_flux_or_lum;
	uint32_t flags;
};

// Reads any version of the material form into an existing material: fields an old version lacks
// keep their values, and bytes a newer version appends are skipped by its buffer_size.
// Throws quelm::Exception; a failed read leaves the material partly changed.
void readWorldMaterialFromStream(RandomAccessInStream& stream, WorldMaterial& mat);

// Writes the current version; buffer_size is patched in once the record is written.
void writeWorldMaterialToStream(const WorldMaterial& mat, RandomAccessOutStream& stream);
