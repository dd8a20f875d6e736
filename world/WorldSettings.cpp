/*
 * Holds, copies and serialises one world's settings as a record that carries its own length:
 * version, total size, then the fields. The writer assembles the record in memory because the size
 * precedes a body of varying length, and the reader takes exactly that many bytes from the outer
 * stream before parsing. Both methods must keep the same field order, with additions placed last
 * and read behind a version test. Neither touches the database key or the save flag, and
 * assignment leaves those alone too.
 */
#include "world/WorldSettings.h"

#include "foundation/BufferInStream.h"
#include "foundation/BufferOutStream.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

#include <cstring>

WorldSettings::WorldSettings()
    : value_a(8192.0f), value_b(-4.0f), value_c(0.0f), flags(0), database_key(NOT_SAVED_DATABASE_KEY), db_dirty(false)
{
}

WorldSettings& WorldSettings::operator=(const WorldSettings& other)
{
	if(this != &other)
	{
		section_specs = other.section_specs;
		for(int i = 0; i < 4; ++i)
		{
			url_set_a[i] = other.url_set_a[i];
			url_set_b[i] = other.url_set_b[i];
		}
		value_a = other.value_a;
		value_b = other.value_b;
		value_c = other.value_c;
		flags = other.flags;
	}
	return *this;
}

void WorldSettings::readFromStream(InStream& outer_stream)
{
	const uint32_t version = outer_stream.readUInt32();
	const uint32_t buffer_size = outer_stream.readUInt32();
	checkOrThrow(buffer_size >= 8, "WorldSettings readFromStream: buffer_size was too small");
	checkOrThrow(buffer_size <= MAX_WORLD_SETTINGS_BUFFER_SIZE,
	             "WorldSettings readFromStream: buffer_size was too large");

	// Parse from a copy of exactly the record's bytes, so that no field can be read from beyond it.
	BufferInStream stream;
	// buffer_size includes the 8 bytes of version and size already read, so a record declaring 100
	// leaves 92 to copy. The lower bound above keeps this subtraction from wrapping round.
	stream.buf.resize(buffer_size - 8);
	outer_stream.readData(stream.buf.data(), stream.buf.size());

	const uint32_t num_section_specs = stream.readUInt32();
	checkOrThrow(num_section_specs <= MAX_NUM_SECTION_SPECS, "num_section_specs was too large");
	section_specs.resize(num_section_specs);
	for(SectionSpec& spec : section_specs)
	{
		spec.x = stream.readInt32();
		spec.y = stream.readInt32();
		spec.url_a = stream.readLengthPrefixedString(MAX_WORLD_SETTINGS_STRING_LENGTH);
		spec.url_b = stream.readLengthPrefixedString(MAX_WORLD_SETTINGS_STRING_LENGTH);
	}

	for(int i = 0; i < 4; ++i)
		url_set_a[i] = stream.readLengthPrefixedString(MAX_WORLD_SETTINGS_STRING_LENGTH);
	for(int i = 0; i < 4; ++i)
		url_set_b[i] = stream.readLengthPrefixedString(MAX_WORLD_SETTINGS_STRING_LENGTH);
	value_a = stream.readFloat();
	value_b = stream.readFloat();
	flags = stream.readUInt32();

	if(version >= 2) value_c = stream.readFloat();
	if(version >= 3)
	{
		// url_c is stored in a second pass over the specs, not beside url_a and url_b, so the
		// layout of versions 1 and 2 remains a prefix of this one.
		for(SectionSpec& spec : section_specs)
			spec.url_c = stream.readLengthPrefixedString(MAX_WORLD_SETTINGS_STRING_LENGTH);
	}
}

void WorldSettings::writeToStream(OutStream& out_stream) const
{
	BufferOutStream buf;
	buf.buf.reserve(4096);

	buf.writeUInt32(WORLD_SETTINGS_SERIALISATION_VERSION);
	buf.writeUInt32(0); // buffer_size, patched below

	buf.writeUInt32((uint32_t)section_specs.size());
	for(const SectionSpec& spec : section_specs)
	{
		buf.writeInt32(spec.x);
		buf.writeInt32(spec.y);
		buf.writeLengthPrefixedString(spec.url_a);
		buf.writeLengthPrefixedString(spec.url_b);
	}
	for(int i = 0; i < 4; ++i)
		buf.writeLengthPrefixedString(url_set_a[i]);
	for(int i = 0; i < 4; ++i)
		buf.writeLengthPrefixedString(url_set_b[i]);
	buf.writeFloat(value_a);
	buf.writeFloat(value_b);
	buf.writeUInt32(flags);
	buf.writeFloat(value_c);
	for(const SectionSpec& spec : section_specs)
		buf.writeLengthPrefixedString(spec.url_c);

	const uint32_t buffer_size = (uint32_t)buf.buf.size();
	// Offset 4 is just past the version. The size covers the whole record, header included, as
	// readFromStream expects.
	std::memcpy(buf.buf.data() + 4, &buffer_size, sizeof(uint32_t));

	out_stream.writeData(buf.buf.data(), buf.buf.size());
}
