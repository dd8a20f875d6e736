#pragma once

#include "world/DatabaseKey.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class InStream;
class OutStream;

// One section of a world's settings, at integer coordinates.
struct SectionSpec
{
	int32_t x = 0;
	int32_t y = 0;
	std::string url_a;
	std::string url_b;
	std::string url_c;
};

inline constexpr size_t MAX_NUM_SECTION_SPECS = 4096;
// Longest string a settings record may hold.
inline constexpr size_t MAX_WORLD_SETTINGS_STRING_LENGTH = 1024;
// Largest buffer_size a settings record may declare.
inline constexpr uint32_t MAX_WORLD_SETTINGS_BUFFER_SIZE = 131072;

// Version written by WorldSettings::writeToStream.
inline constexpr uint32_t WORLD_SETTINGS_SERIALISATION_VERSION = 3;

// The settings of one world; a member of its PerWorldState, guarded by the world-state mutex.
class WorldSettings
{
public:
	WorldSettings();
	WorldSettings(const WorldSettings& other) = default;

	// Copies every field except database_key and db_dirty, which belong to this record's slot.
	WorldSettings& operator=(const WorldSettings& other);

	// Reads any version: fields an older version lacks keep their values, and what a newer version
	// appends within buffer_size is skipped. Throws quelm::Exception; a failed read leaves the
	// settings partly changed.
	void readFromStream(InStream& stream);
	// Writes the current version in one writeData.
	void writeToStream(OutStream& stream) const;

	// Adds the resource URLs the settings refer to (defined with the dependency URLs).
	void appendDependencyURLs(std::set<std::string>& urls) const;

	std::vector<SectionSpec> section_specs;
	std::string url_set_a[4];
	std::string url_set_b[4];
	float value_a;
	float value_b;
	float value_c;
	uint32_t flags;

	DatabaseKey database_key;
	bool db_dirty; // the settings await saving
};
