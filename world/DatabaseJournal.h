// The journal of one save of a Database: the byte writes of the save, kept in a file beside the
// database ("<database>.journal") until they are safely in the database file.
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
	static inline constexpr uint32_t FORMAT_VERSION = 1;
	static inline constexpr size_t HEADER_SIZE = 48;
	static inline constexpr size_t WRITE_HEADER_SIZE = 12; // uint64 offset, uint32 length

	struct Write
	{
		uint64_t offset;
		uint32_t length;
		const uint8_t* data; // points into the bytes that were parsed
	};

	struct Contents
	{
		uint64_t db_length_before = 0;
		uint64_t db_length_after = 0;
		std::vector<Write> writes;
	};

	// Adds a write of num_bytes bytes at the database offset and returns where to put them; the
	// pointer is valid until the next call. A write that starts where the previous one ended is
	// merged into it, so the appended slots of a save become one write.
	uint8_t* addWrite(uint64_t offset, uint32_t num_bytes);

	bool empty() const { return body.empty(); }
	uint32_t numWrites() const { return num_writes; }
	size_t bodySize() const { return body.size(); }
	const uint8_t* bodyData() const { return body.data(); }
	void clear();
	void swap(DatabaseJournal& other);

	// The header of a journal file holding this body.
	void encodeHeader(uint64_t db_length_before, uint64_t db_length_after, uint8_t header_out[HEADER_SIZE]) const;

	// Parses the bytes of a whole journal file. Returns false when they are not a complete
	// journal (too short, wrong magic, length or checksum: a save that never committed).
	// Throws quelm::Exception when the checksum holds but the contents make no sense.
	static bool parse(const uint8_t* data, size_t size, Contents& out);

	// Parses a body built by addWrite (no header, no checksum).
	static void parseBody(const uint8_t* body, size_t body_size, uint32_t expected_num_writes, Contents& out);

	// Throws quelm::Exception with the reason when the journal cannot belong to a database file of
	// db_size bytes: the file must be between its lengths before and after the save, and every
	// write must lie inside the records area of the database after the save.
	static void checkFitsDatabase(const Contents& contents, uint64_t db_size);

private:
	std::vector<uint8_t> body;
	uint32_t num_writes = 0;
	size_t last_write_header_pos = 0;
	uint64_t last_write_end = 0;
};
