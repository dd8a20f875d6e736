/*
 * Compares materials and converts them to and from their binary record. The reader takes the
 * version word first and picks one of three layouts: the tagged form of version 1, the growing
 * form of versions 0 and 2 to 7, or the sized form from version 8 on. Each fills the material in
 * place, so what it held before shows through wherever a record has no such field. The writer
 * produces just the sized form, leaving room for the size and filling it in at the end.
 */
#include "world/WorldMaterial.h"

#include "foundation/Exception.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"
#include "foundation/StringUtils.h"

#include <cstring>

// These values also decide what an old record yields when read into a fresh material: one of
// version 4, for instance, leaves the emission colour at 0.85 and both emission_lum_flux_or_lum
// and flags at 0.
WorldMaterial::WorldMaterial()
    : colour_rgb(DEFAULT_MATERIAL_COLOUR_COMPONENT, DEFAULT_MATERIAL_COLOUR_COMPONENT,
                 DEFAULT_MATERIAL_COLOUR_COMPONENT),
      emission_rgb(DEFAULT_MATERIAL_COLOUR_COMPONENT, DEFAULT_MATERIAL_COLOUR_COMPONENT,
                   DEFAULT_MATERIAL_COLOUR_COMPONENT),
      roughness(0.5f), metallic_fraction(0.0f), opacity(1.0f), tex_matrix(1, 0, 0, 1), emission_lum_flux_or_lum(0),
      flags(0)
{
}

bool WorldMaterial::operator==(const WorldMaterial& o) const
{
	// Floats compare exactly, so a NaN roughness makes a material unequal even to itself. A field
	// added to the class has to be added here by hand.
	return name == o.name && colour_rgb == o.colour_rgb && colour_texture_url == o.colour_texture_url &&
	       emission_rgb == o.emission_rgb && emission_texture_url == o.emission_texture_url &&
	       normal_map_url == o.normal_map_url && roughness == o.roughness && metallic_fraction == o.metallic_fraction &&
	       opacity == o.opacity && tex_matrix == o.tex_matrix &&
	       emission_lum_flux_or_lum == o.emission_lum_flux_or_lum && flags == o.flags;
}

namespace
{
// Tags of the oldest material forms.
constexpr uint32_t SCALAR_VAL_CONSTANT_TAG = 100;
constexpr uint32_t SCALAR_VAL_TEXTURE_TAG = 101;
constexpr uint32_t SPECTRUM_VAL_RGB_TAG = 200;
constexpr uint32_t SPECTRUM_VAL_TEXTURE_TAG = 201;

// Old records stored the texture matrix flipped in y.
constexpr Matrix2f OLD_FORM_TEX_MATRIX(1, 0, 0, -1);

Colour3f readColour3f(InStream& stream)
{
	Colour3f c;
	c.r = stream.readFloat();
	c.g = stream.readFloat();
	c.b = stream.readFloat();
	return c;
}

void writeColour3f(const Colour3f& c, OutStream& stream)
{
	stream.writeFloat(c.r);
	stream.writeFloat(c.g);
	stream.writeFloat(c.b);
}

void readOldFormScalarVal(InStream& stream, ScalarVal& v)
{
	const uint32_t tag = stream.readUInt32();
	if(tag == SCALAR_VAL_CONSTANT_TAG)
	{
		v.val = stream.readFloat();
		// The material may be a reused one, so a URL left from its earlier contents has to go.
		v.texture_url.clear();
	}
	else if(tag == SCALAR_VAL_TEXTURE_TAG)
	{
		// A tagged value is either a constant or a texture. The textured kind carries no number,
		// so val is set to 1.
		v.val = 1.0f;
		v.texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
	}
	else
		throw quelm::Exception("Invalid scalar material value.");
}

void readScalarVal(InStream& stream, ScalarVal& v)
{
	v.val = stream.readFloat();
	v.texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
}

void writeScalarVal(const ScalarVal& v, OutStream& stream)
{
	stream.writeFloat(v.val);
	stream.writeLengthPrefixedString(v.texture_url);
}

void readTexMatrix(InStream& stream, Matrix2f& m)
{
	stream.readData(m.e, sizeof(float) * 4);
}

// Versions 0 and 2 to 7.
void readPreBufferSizeForm(RandomAccessInStream& stream, uint32_t version, WorldMaterial& mat)
{
	mat.colour_rgb = readColour3f(stream);
	try
	{
		mat.colour_texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
	}
	catch(quelm::Exception& e)
	{
		throw quelm::Exception("Error while reading colour_texture_url: " + e.what());
	}

	// The emission fields came with version 7 but sit before the older scalar values, so the
	// layout does not follow the order in which fields were added.
	if(version >= 7)
	{
		mat.emission_rgb = readColour3f(stream);
		mat.emission_texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
	}

	if(version <= 2)
	{
		readOldFormScalarVal(stream, mat.roughness);
		readOldFormScalarVal(stream, mat.metallic_fraction);
		readOldFormScalarVal(stream, mat.opacity);
		mat.tex_matrix = OLD_FORM_TEX_MATRIX;
		return;
	}

	readScalarVal(stream, mat.roughness);
	readScalarVal(stream, mat.metallic_fraction);
	readScalarVal(stream, mat.opacity);

	// Version 3 already has untagged scalar values but no matrix yet.
	if(version >= 4)
		readTexMatrix(stream, mat.tex_matrix);
	else
		mat.tex_matrix = OLD_FORM_TEX_MATRIX;

	if(version >= 5) mat.emission_lum_flux_or_lum = stream.readFloat();
	if(version >= 6) mat.flags = stream.readUInt32();
}

void readVersion1Form(RandomAccessInStream& stream, WorldMaterial& mat)
{
	// The tag selects a colour or a texture URL; the member not selected keeps its value.
	const uint32_t colour_tag = stream.readUInt32();
	if(colour_tag == SPECTRUM_VAL_RGB_TAG)
		mat.colour_rgb = readColour3f(stream);
	else if(colour_tag == SPECTRUM_VAL_TEXTURE_TAG)
		mat.colour_texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
	else
		throw quelm::Exception("Invalid spectrum material value.");

	readOldFormScalarVal(stream, mat.roughness);
	readOldFormScalarVal(stream, mat.metallic_fraction);
	readOldFormScalarVal(stream, mat.opacity);
	mat.tex_matrix = OLD_FORM_TEX_MATRIX;
}
} // namespace

void readWorldMaterialFromStream(RandomAccessInStream& stream, WorldMaterial& mat)
{
	const uint64_t start = stream.getReadIndex();
	const uint32_t version = stream.readUInt32();

	// Version 1 has to be picked out first: it is also below 8, and the next test would read it
	// with the wrong layout.
	if(version == 1)
	{
		readVersion1Form(stream, mat);
		return;
	}
	if(version < WORLD_MATERIAL_SERIALISATION_VERSION)
	{
		readPreBufferSizeForm(stream, version, mat);
		return;
	}

	// Version 8, or a later one read as 8 with the rest skipped.
	const uint32_t buffer_size = stream.readUInt32();
	// buffer_size counts from the version word, so the version and the size itself already take 8
	// bytes.
	checkOrThrow(buffer_size >= 8, "readWorldMaterialFromStream: buffer_size was too small");
	checkOrThrow(buffer_size <= MAX_MATERIAL_BUFFER_SIZE, "readWorldMaterialFromStream: buffer_size was too large");

	mat.colour_rgb = readColour3f(stream);
	mat.colour_texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
	mat.emission_rgb = readColour3f(stream);
	mat.emission_texture_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);
	readScalarVal(stream, mat.roughness);
	readScalarVal(stream, mat.metallic_fraction);
	readScalarVal(stream, mat.opacity);
	readTexMatrix(stream, mat.tex_matrix);
	mat.emission_lum_flux_or_lum = stream.readFloat();
	mat.flags = stream.readUInt32();
	mat.normal_map_url = stream.readLengthPrefixedString(MAX_MATERIAL_STRING_LENGTH);

	// If the known fields end 260 bytes after start and buffer_size is 300, the remaining 40 bytes
	// are skipped. This works only while later versions append their fields after normal_map_url.
	const uint64_t consumed = stream.getReadIndex() - start;
	if(consumed < buffer_size) stream.advanceReadIndex(buffer_size - consumed);
}

void writeWorldMaterialToStream(const WorldMaterial& mat, RandomAccessOutStream& stream)
{
	const uint64_t start = stream.getWriteIndex();
	stream.writeUInt32(WORLD_MATERIAL_SERIALISATION_VERSION);
	stream.writeUInt32(0); // buffer_size, patched below

	writeColour3f(mat.colour_rgb, stream);
	stream.writeLengthPrefixedString(mat.colour_texture_url);
	writeColour3f(mat.emission_rgb, stream);
	stream.writeLengthPrefixedString(mat.emission_texture_url);
	writeScalarVal(mat.roughness, stream);
	writeScalarVal(mat.metallic_fraction, stream);
	writeScalarVal(mat.opacity, stream);
	stream.writeData(mat.tex_matrix.e, sizeof(float) * 4);
	stream.writeFloat(mat.emission_lum_flux_or_lum);
	stream.writeUInt32(mat.flags);
	stream.writeLengthPrefixedString(mat.normal_map_url);

	const uint32_t buffer_size = (uint32_t)(stream.getWriteIndex() - start);
	// The size goes right after the 4-byte version, relative to start because the stream may
	// already hold other data: a record begun at index 100 is patched at 104. The pointer is
	// fetched after the last write, when the record is complete.
	std::memcpy(stream.getWritePtrAtIndex(start + 4), &buffer_size, sizeof(uint32_t));
}
