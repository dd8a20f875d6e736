// The journal of one save of a Database: the byte writes of the save, kept in a file beside the
// database ("<database>.journal") until they are safely in the database file. Each write carries
// the hash of the bytes it overwrites, so that a journal is applied only to its own database.
// Layout and rules: see doc/database-file.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DatabaseJournal
{
public:
	static inline constexpr uint32_t MAGIC = 0x4A444D4C;
	static inline constexpr uint32_t FORMAT_VERSION = 2;
	// Written by older servers: writes without pre-image hashes.
	static inline constexpr uint32_t OLD_FORMAT_VERSION = 1;
	static inline constexpr size_t HEADER_SIZE = 48;
	// uint64 offset, uint32 length, uint64 XXH64 of the bytes the write overwrites.
	static inline constexpr size_t WRITE_HEADER_SIZE = 20;
	static inline constexpr size_t OLD_WRITE_HEADER_SIZE = 12; // no hash
	// Inside the old length of the database a write never crosses a multiple of this, so that a
	// write torn by a crash leaves each journal write's region whole: old or new.
	static inline constexpr uint64_t PRE_IMAGE_BLOCK = 512;

	struct Write
	{
		uint64_t offset;
		uint32_t length;
		uint64_t pre_image_hash; // 0 in an old-format journal
		const uint8_t* data;     // points into the bytes that were parsed
	};

	struct Contents
	{
		uint64_t db_length_before = 0;
		uint64_t db_length_after = 0;
		bool has_pre_images = false; // false for an old-format journal
		std::vector<Write> writes;
	};

	// A region of the database before the save whose hash a write needs (see setPreImageHash).
	struct PreImageRegion
	{
		uint64_t offset;
		uint32_t length;
		size_t header_pos; // where the write is in the body, for setPreImageHash
	};

	// Adds a write of num_bytes bytes at the database offset and returns where to put them; the
	// pointer is valid until the next call. db_length_before is the database's length before the
	// save (the same for every write of a save). A write that starts where the previous one ended,
	// past that length, is merged into it, so the appended slots of a save become one write; one
	// that crosses a multiple of PRE_IMAGE_BLOCK below that length is split there.
	uint8_t* addWrite(uint64_t offset, uint32_t num_bytes, uint64_t db_length_before);

	bool empty() const
	{
		settle();
		return body.empty();
	}
	uint32_t numWrites() const
	{
		settle();
		return num_writes;
	}
	size_t bodySize() const
	{
		settle();
		return body.size();
	}
	const uint8_t* bodyData() const
	{
		settle();
		return body.data();
	}
	void clear();
	void swap(DatabaseJournal& other);

	// The parts of the writes inside the database's length before the save, in body order. Every
	// write gets the hash of its region before the journal is encoded: the hash of no bytes is set
	// already for a write past that length.
	std::vector<PreImageRegion> preImageRegions() const;
	void setPreImageHash(size_t header_pos, uint64_t hash);

	// XXH64, seed 1, of bytes as the journal hashes a write's region.
	static uint64_t hashBytes(const uint8_t* data, size_t n);

	// The header of a journal file holding this body.
	void encodeHeader(uint64_t db_length_before, uint64_t db_length_after, uint8_t header_out[HEADER_SIZE]) const;

	// Parses the bytes of a whole journal file. Returns false when they are not a complete
	// journal (too short, wrong magic, length or checksum: a save that never committed).
	// Throws quelm::Exception when the checksum holds but the contents make no sense.
	static bool parse(const uint8_t* data, size_t size, Contents& out);

	// Parses a body of the given format version (no header, no checksum).
	static void parseBody(const uint8_t* body, size_t body_size, uint32_t expected_num_writes, uint32_t version,
	                      Contents& out);

	// Throws quelm::Exception with the reason when the journal cannot belong to a database file of
	// db_size bytes: the file must be between its lengths before and after the save, and every
	// write must lie inside the records area of the database after the save.
	static void checkFitsDatabase(const Contents& contents, uint64_t db_size);

	// Throws quelm::Exception with the reason when a write's region inside the length before the
	// save holds neither the bytes it overwrote (by their hash) nor the bytes the whole journal
	// leaves there. db holds the whole database file, which checkFitsDatabase has accepted. Does
	// nothing for an old-format journal.
	static void checkMatchesDatabase(const Contents& contents, const uint8_t* db, uint64_t db_size);

private:
	// Moves a staged write (one that had to be split) into the body.
	void settle() const;
	uint8_t* appendWrite(uint64_t offset, uint32_t num_bytes, uint64_t hash) const;

	// Mutable: a staged write is split into the body when the body is next looked at.
	mutable std::vector<uint8_t> body;
	mutable uint32_t num_writes = 0;
	mutable size_t last_write_header_pos = 0;
	mutable uint64_t last_write_end = 0;
	uint64_t db_length_before = 0;
	mutable std::vector<uint8_t> staged;
	mutable uint64_t staged_offset = 0;
	mutable bool has_staged = false;
};
