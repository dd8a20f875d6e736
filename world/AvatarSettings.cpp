/*
 * Compares avatar settings and converts them to and from the byte form that the avatar's network
 * functions embed. Reader and writer must stay in step: URL, count, materials, matrix.
 */
#include "world/AvatarSettings.h"

#include "foundation/Exception.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"
#include "foundation/StringUtils.h"

#include <cstring>

namespace
{
// The matrix travels as its 16 floats in memory order (column after column).
static_assert(sizeof(Matrix4f) == 16 * sizeof(float), "Matrix4f must be 16 packed floats");

struct MatrixEntries
{
	explicit MatrixEntries(const Matrix4f& m) { std::memcpy(e, &m, sizeof(e)); }
	float e[16];
};
} // namespace

AvatarSettings::AvatarSettings() : pre_ob_to_world_matrix(Matrix4f::identity()) {}

bool AvatarSettings::operator==(const AvatarSettings& other) const
{
	if(model_url != other.model_url || materials.size() != other.materials.size()) return false;
	for(size_t i = 0; i < materials.size(); ++i)
	{
		// Also guards the dereferences below; settings with an empty slot are unequal even to
		// themselves.
		if(materials[i].isNull() || other.materials[i].isNull()) return false;
		if(!(*materials[i] == *other.materials[i])) return false;
	}
	const MatrixEntries a(pre_ob_to_world_matrix);
	const MatrixEntries b(other.pre_ob_to_world_matrix);
	// Compared as floats rather than bytes, so 0 and -0 match.
	for(int i = 0; i < 16; ++i)
		if(!(a.e[i] == b.e[i])) return false;
	return true;
}

void readAvatarSettingsFromStream(RandomAccessInStream& stream, AvatarSettings& settings)
{
	settings.model_url = stream.readLengthPrefixedString(AVATAR_SETTINGS_MAX_MODEL_URL_LENGTH);

	const uint32_t num_materials = stream.readUInt32();
	// Checked before the resize, so a corrupt count such as 4294967295 allocates nothing; 1024
	// itself passes.
	if(num_materials > AVATAR_SETTINGS_MAX_NUM_MATERIALS)
		throw quelm::Exception("Too many materials: " + uint32ToString(num_materials));

	settings.materials.resize(num_materials);
	for(RefCountedPtr<WorldMaterial>& mat : settings.materials)
	{
		// Only empty slots get a new material. An existing one is overwritten for every holder of
		// the reference, so don't read into a copy of settings still in use.
		if(mat.isNull()) mat = new WorldMaterial();
		readWorldMaterialFromStream(stream, *mat);
	}

	float entries[16];
	// Read into a local array first, so a read that throws leaves the matrix as it was.
	stream.readData(entries, sizeof(entries));
	std::memcpy(&settings.pre_ob_to_world_matrix, entries, sizeof(entries));
}

void writeAvatarSettingsToStream(const AvatarSettings& settings, RandomAccessOutStream& stream)
{
	stream.writeLengthPrefixedString(settings.model_url);
	stream.writeUInt32((uint32_t)settings.materials.size());
	for(const RefCountedPtr<WorldMaterial>& mat : settings.materials)
	{
		// Readers never leave an empty slot; a default material keeps the count and the form intact.
		if(mat.isNull())
			writeWorldMaterialToStream(WorldMaterial(), stream);
		else
			writeWorldMaterialToStream(*mat, stream);
	}

	// Always 64 bytes with no count in front, as the reader expects.
	const MatrixEntries entries(settings.pre_ob_to_world_matrix);
	stream.writeData(entries.e, sizeof(entries.e));
}
