/*
 * Checks a single-file key/value store by comparing its files with bytes built by hand and by
 * reading records back after a reopen. A record sits in a slot of a 20-byte header (key, length,
 * capacity, version) and a data area with spare room; data that outgrows its slot goes to a new
 * slot at the end of the file, one version higher. Updates and deletes stay pending until a flush
 * or the destructor commits them to a journal beside the database and then writes the database.
 * Opening a database first deals with a journal left there, then scans the slots into the key
 * index. A Database holds a lock on its file until it is destroyed, so the tests close one in an
 * inner block before they open the next.
 */
#include "world/Database.h"

#include "foundation/Exception.h"
#include "world/tests/DatabaseTestFiles.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

// An empty vector may give a null pointer here, always with length 0; several tests store such
// empty records on purpose.
void update(Database& db, uint64_t key, const std::vector<uint8_t>& data)
{
	db.updateRecord(key, data.data(), data.size());
}

// A fresh directory for each test. The order of the two members matters: path is initialised from
// dir, and members are constructed in the order they are declared.
class DatabaseTest : public ::testing::Test
{
protected:
	DbTestDir dir;
	std::string path = dir.file("db.bin");
};

} // namespace

// Two saves are replayed against a layout computed by hand. A new slot has capacity length + 64
// rounded up to a multiple of 4, so key 5 (10 bytes) gets 76 and ends at 8 + 20 + 76 = 104, key 7
// (empty) gets 64 and ends at 188, and key 9 (3 bytes) gets 68 and ends at 276.
TEST_F(DatabaseTest, WrittenFileEqualsLayoutByteForByte)
{
	const std::vector<uint8_t> five = patternBytes(10, 0x41);
	const std::vector<uint8_t> nine = {0x90, 0x91, 0x92};
	const std::vector<uint8_t> shrunk = {'x', 'y', 'z'};
	const std::vector<uint8_t> grown = patternBytes(70, 0x10);
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 5, five);
		update(db, 7, {});
		update(db, 9, nine);
		db.flush();
		update(db, 5, shrunk); // in place: stale bytes 3..9 of the old data stay
		update(db, 7, grown);  // 70 > 64: a new slot of version 1 at the end
		db.deleteRecord(9);    // version 0: header flagged, data untouched, entry gone
		db.flush();

		ASSERT_EQ(db.keyIndex().size(), 2u);
		// Shrinking key 5 keeps its slot and its capacity of 76, so it can grow again in place.
		// Key 7 restarts at 276, the old end of the file, and 276 + 20 + 136 = 432 is the new end.
		const Database::RecordLocation l5 = db.keyIndex().at(5), l7 = db.keyIndex().at(7);
		EXPECT_EQ(l5.offset, 8u);
		EXPECT_EQ(l5.length, 3u);
		EXPECT_EQ(l5.capacity, 76u);
		EXPECT_EQ(l5.version, 0u);
		EXPECT_EQ(l7.offset, 276u);
		EXPECT_EQ(l7.length, 70u);
		EXPECT_EQ(l7.capacity, 136u);
		EXPECT_EQ(l7.version, 1u);
		EXPECT_EQ(db.endOffset(), 432);
	}

	// An in-place write covers just the new length, so the area holds "xyz" followed by bytes 3 to
	// 9 of the first data.
	std::vector<uint8_t> shrunk_area = shrunk;
	shrunk_area.insert(shrunk_area.end(), five.begin() + 3, five.end());
	LayoutBytes expected;
	expected.dbHeader()
	    .slot(5, 3, 76, 0, shrunk_area)   // offset 8
	    .slot(7, 0, 64, 0, {})            // offset 104
	    .slot(9, 0xFFFFFFFF, 68, 0, nine) // offset 188
	    .slot(7, 70, 136, 1, grown);      // offset 276
	ASSERT_EQ(expected.b.size(), 432u);
	EXPECT_EQ(readFileBytes(path), expected.b);
	EXPECT_FALSE(fileExistsAt(Database::journalPathFor(path)));

	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(db.keyIndex().size(), 2u);
	EXPECT_EQ(recordBytes(db, 5), shrunk);
	EXPECT_EQ(recordBytes(db, 7), grown);
	EXPECT_EQ(db.keyIndex().count(9), 0u);
	// Key 9 is gone from the index, but its flagged slot still counts for the next key, so a
	// reload does not hand out 9 again.
	EXPECT_EQ(db.nextKey(), 10u);
	EXPECT_EQ(db.endOffset(), 432);
}

TEST_F(DatabaseTest, NewDatabaseIsHeaderOnlyAndHandsOutKeyZeroFirst)
{
	Database db;
	db.createNewDatabase(path);
	EXPECT_EQ(db.endOffset(), 8);
	EXPECT_EQ(db.allocUnusedKey(), 0u);
	EXPECT_EQ(db.allocUnusedKey(), 1u);
	// Read while the database is still open and without a flush: creation itself puts the 8 header
	// bytes into the file, and handing out keys writes nothing.
	EXPECT_EQ(readFileBytes(path), LayoutBytes().dbHeader().b);
}

struct SlotLayout
{
	uint64_t key;
	uint32_t length; // 0xFFFFFFFF: deleted
	uint32_t capacity;
	uint32_t version;
};

// One file to load and the index it must give. The expected entries are the complete index: a key
// that turns up without being listed fails the size check at the end of the loop.
struct LoadCase
{
	const char* name;
	std::vector<SlotLayout> slots;
	// key -> index of the slot that must be current (length taken from it), or -1 for absent
	std::vector<std::pair<uint64_t, int>> expected;
	uint64_t next_key;
};

TEST_F(DatabaseTest, LoadSelectsTheCurrentSlotOfEachKey)
{
	const uint32_t D = Database::DELETED_LENGTH;
	// The higher version wins wherever it stands in the file, and between equal versions the first
	// live slot wins. A deleted slot that beats an older live one stays in the index with the
	// deleted length, since dropping it would bring the old data back; a deleted slot with nothing
	// to hide gets no entry. A loaded file without slots gives next key 1, while a database just
	// created starts at 0.
	const std::vector<LoadCase> cases = {
	    {"header only", {}, {}, 1},
	    {"version 1 after version 0", {{4, 10, 76, 0}, {4, 80, 144, 1}}, {{4, 1}}, 5},
	    {"version 1 before version 0", {{4, 80, 144, 1}, {4, 10, 76, 0}}, {{4, 0}}, 5},
	    {"equal versions: the first wins", {{4, 10, 76, 2}, {4, 11, 76, 2}}, {{4, 0}}, 5},
	    {"deleted version 1 hides live version 0", {{4, 10, 76, 0}, {4, D, 76, 1}}, {{4, 1}}, 5},
	    {"deleted version 0 does not hide live version 1", {{4, 10, 76, 1}, {4, D, 76, 0}}, {{4, 0}}, 5},
	    {"deleted slot alone never enters the index", {{9, D, 64, 3}}, {{9, -1}}, 10},
	    {"deleted version 0 then a new version 0", {{4, D, 76, 0}, {4, 12, 76, 0}}, {{4, 1}}, 5},
	    {"capacity not a multiple of 4 is padded", {{1, 3, 5, 0}, {2, 4, 8, 0}}, {{1, 0}, {2, 1}}, 3},
	    {"next key counts every slot", {{100, 1, 68, 0}, {7, 1, 68, 0}, {200, D, 64, 0}}, {{100, 0}, {7, 1}}, 201},
	};
	for(const LoadCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		LayoutBytes f;
		f.dbHeader();
		std::vector<uint64_t> offsets;
		for(const SlotLayout& s : c.slots)
		{
			offsets.push_back(f.b.size());
			// The deleted marker is 0xFFFFFFFF, which must not be taken as a byte count for the
			// pattern.
			const uint32_t n = s.length == D ? 0 : s.length;
			// The pattern starts at the slot's index plus one, so slots of one key differ in
			// content and the check below can tell which of them was read.
			f.slot(s.key, s.length, s.capacity, s.version, patternBytes(n, (uint8_t)offsets.size()));
		}
		writeFileBytes(path, f.b);

		Database db;
		db.openAndReadDB(path);
		EXPECT_EQ(db.endOffset(), (int64_t)f.b.size());
		EXPECT_EQ(db.nextKey(), c.next_key);
		size_t present = 0;
		for(const auto& [key, slot_index] : c.expected)
		{
			const auto it = db.keyIndex().find(key);
			if(slot_index < 0)
			{
				EXPECT_EQ(it, db.keyIndex().end()) << "key " << key;
				continue;
			}
			present++;
			ASSERT_NE(it, db.keyIndex().end()) << "key " << key;
			const SlotLayout& s = c.slots[slot_index];
			EXPECT_EQ(it->second.offset, offsets[slot_index]);
			EXPECT_EQ(it->second.length, s.length);
			EXPECT_EQ(it->second.capacity, s.capacity);
			EXPECT_EQ(it->second.version, s.version);
			// A deleted entry has no data to read; its length is the marker.
			if(s.length != D)
			{
				EXPECT_EQ(recordBytes(db, key), patternBytes(s.length, (uint8_t)(slot_index + 1)));
			}
		}
		EXPECT_EQ(db.keyIndex().size(), present);
	}
}

TEST_F(DatabaseTest, LoadErrorsAreWrappedWithThePath)
{
	struct ErrorCase
	{
		const char* name;
		std::vector<uint8_t> bytes;
		std::string message;
	};
	// The file ends at 8 + 20 + 40 = 68, while the slot claims 100 bytes from offset 28.
	LayoutBytes capacity_past_end;
	capacity_past_end.dbHeader().u64(1).u32(4).u32(100).u32(0).fill(40, 0);
	// A 32-bit sum would let this one through: 28 + 0xFFFFFFFF wraps to 27, which lies inside the
	// file. The capacity check has to be done in wider arithmetic or by subtraction.
	LayoutBytes huge_capacity;
	huge_capacity.dbHeader().u64(1).u32(4).u32(0xFFFFFFFF).u32(0).fill(8, 0);
	LayoutBytes length_over_capacity;
	length_over_capacity.dbHeader().slot(1, 70, 68, 0, {});
	// Only 12 of the 20 header bytes are there.
	LayoutBytes short_slot_header;
	short_slot_header.dbHeader().u64(1).u32(4);
	// The 5 bytes of capacity fit exactly and end at 33, but the next slot would start at the
	// following multiple of 4, which is 36 and past the end. This reaches a different check from
	// the capacity cases, hence the different message.
	LayoutBytes padding_past_end;
	padding_past_end.dbHeader().u64(1).u32(3).u32(5).u32(0).fill(5, 0);
	const std::vector<ErrorCase> cases = {
	    {"empty file", {}, "Read past end of file."},
	    {"three bytes", {0xEF, 0xDE, 0x1D}, "Read past end of file."},
	    {"magic only", LayoutBytes().u32(0x111DECEF).b, "Read past end of file."},
	    {"wrong magic", LayoutBytes().u32(0x111DECEE).u32(1).b, "invalid magic number: not a valid database file."},
	    {"version 2", LayoutBytes().dbHeader(2).b, "invalid version: 2"},
	    {"version 0", LayoutBytes().dbHeader(0).b, "invalid version: 0"},
	    {"capacity past end of file", capacity_past_end.b, "Invalid file capacity, went past end of file."},
	    {"capacity 0xFFFFFFFF", huge_capacity.b, "Invalid file capacity, went past end of file."},
	    {"length above capacity", length_over_capacity.b, "Invalid length, was > capacity."},
	    {"slot header cut short", short_slot_header.b, "Read past end of file."},
	    {"padding past end of file", padding_past_end.b, "Invalid read index for setReadIndex()."},
	};
	for(const ErrorCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		writeFileBytes(path, c.bytes);
		Database db;
		EXPECT_EQ(errorOf([&] { db.openAndReadDB(path); }),
		          "Error while reading database from '" + path + "': " + c.message);
		// After a failed open the object looks as if it had never been opened: the end offset is
		// -1 and no entry from a partly scanned file remains.
		EXPECT_EQ(db.endOffset(), -1);
		EXPECT_TRUE(db.keyIndex().empty());
	}
	Database db;
	const std::string missing = dir.file("missing.bin");
	// rfind with position 0 tests for a prefix. What follows the last colon is left open.
	EXPECT_EQ(
	    errorOf([&] { db.openAndReadDB(missing); })
	        .rfind("Error while reading database from '" + missing + "': Failed to open file '" + missing + "': ", 0),
	    0u);
}

// Covers both sides of the capacity limit. With 10 bytes the slot holds 76: 76 still fits, while
// 77 moves to a new slot of 77 + 64 = 141, rounded up to 144, with version 1.
TEST_F(DatabaseTest, GrowthInPlaceAndByAppending)
{
	struct GrowCase
	{
		uint32_t from, to;
		bool in_place;
		uint32_t capacity, version;
	};
	// Capacity of a new slot: length + 64 rounded up to a multiple of 4.
	const std::vector<GrowCase> cases = {
	    {10, 74, true, 76, 0}, {10, 76, true, 76, 0}, {10, 77, false, 144, 1},
	    {10, 0, true, 76, 0},  {0, 64, true, 64, 0},  {0, 65, false, 132, 1},
	};
	for(const GrowCase& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
		// Where the slot of key 2 starts, directly behind that of key 1: 8 + 20 + 76 = 104 when
		// key 1 starts with 10 bytes. Key 2 has 5 bytes and so capacity 72, which puts an appended
		// slot at 104 + 20 + 72 = 196.
		const uint64_t other_offset = 8 + 20 + Database::slotCapacityForLength(c.from);
		{
			Database db;
			// The path is the same for every case; creating the database again empties the file of
			// the case before, so key 1 is at offset 8 each time.
			db.createNewDatabase(path);
			update(db, 1, patternBytes(c.from, 1));
			update(db, 2, patternBytes(5, 2));
			db.flush();
			update(db, 1, patternBytes(c.to, 3));
			db.flush();
			const Database::RecordLocation loc = db.keyIndex().at(1);
			EXPECT_EQ(loc.offset, c.in_place ? 8u : other_offset + 20 + 72);
			EXPECT_EQ(loc.capacity, c.capacity);
			EXPECT_EQ(loc.version, c.version);
		}
		Database db;
		db.openAndReadDB(path);
		EXPECT_EQ(recordBytes(db, 1), patternBytes(c.to, 3));
		EXPECT_EQ(recordBytes(db, 2), patternBytes(5, 2));
		EXPECT_EQ(db.keyIndex().at(1).version, c.version);
	}
}

// Writing a deleted key must continue from its deleted slot. A new slot of version 0 would lose
// against the deleted version 1 on the next load, and the record would vanish. The 20 bytes fit
// the deleted slot's 76, so it is reused at 104 and the file does not grow.
TEST_F(DatabaseTest, DeletedSlotOfHigherVersionIsRevivedInPlace)
{
	LayoutBytes f;
	f.dbHeader().slot(3, 10, 76, 0, patternBytes(10, 0)).slot(3, 0xFFFFFFFF, 76, 1, {});
	writeFileBytes(path, f.b);
	{
		Database db;
		db.openAndReadDB(path);
		ASSERT_EQ(db.keyIndex().at(3).length, Database::DELETED_LENGTH);
		db.closeInputStream();
		update(db, 3, patternBytes(20, 7));
		db.flush();
		EXPECT_EQ(db.keyIndex().at(3).offset, 104u);
		EXPECT_EQ(db.keyIndex().at(3).version, 1u);
		EXPECT_EQ(db.endOffset(), (int64_t)f.b.size());
	}
	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(recordBytes(db, 3), patternBytes(20, 7));
	EXPECT_EQ(db.keyIndex().at(3).offset, 104u);
}

// The version 0 slot of key 3 still holds live data in the file, so the deleted version 1 must
// remain known, both on disk and in the index, to keep that data hidden. Compare the next test,
// where a deleted version 0 leaves no entry.
TEST_F(DatabaseTest, DeletingARecordOfVersionOneKeepsItAsDeleted)
{
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 3, patternBytes(4, 0));
		db.flush();
		update(db, 3, patternBytes(100, 0)); // appended, version 1
		db.flush();
		db.deleteRecord(3);
		db.flush();
		EXPECT_EQ(db.keyIndex().at(3).length, Database::DELETED_LENGTH);
		db.deleteRecord(42); // absent: nothing happens
		// Deleting an absent key must not even queue a write, or the next flush would make a save
		// out of nothing.
		EXPECT_FALSE(db.hasUnflushedWrites());
	}
	Database db;
	db.openAndReadDB(path);
	ASSERT_EQ(db.keyIndex().count(3), 1u);
	EXPECT_EQ(db.keyIndex().at(3).length, Database::DELETED_LENGTH);
	EXPECT_EQ(db.keyIndex().at(3).version, 1u);
	EXPECT_EQ(db.nextKey(), 4u);
}

// Once its version 0 slot is deleted the key has no entry, so writing it again appends a fresh
// version 0 slot at 8 + 20 + 72 = 100. The old slot stays in front of it with the same version,
// and the load has to pass over it because it is deleted.
TEST_F(DatabaseTest, DeletedVersionZeroRecordWrittenAgainAppendsAndSurvivesReload)
{
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 6, patternBytes(8, 0));
		db.flush();
		db.deleteRecord(6);
		db.flush();
		EXPECT_EQ(db.keyIndex().count(6), 0u);
		update(db, 6, patternBytes(8, 9));
		db.flush();
		EXPECT_EQ(db.keyIndex().at(6).offset, 8u + 20 + 72);
		EXPECT_EQ(db.keyIndex().at(6).version, 0u);
	}
	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(recordBytes(db, 6), patternBytes(8, 9));
}

// Each call must see the effect of those before it although nothing has been flushed. 10 bytes
// give capacity 76, so 200 bytes need version 1 with capacity 264; 30 bytes fit there, the delete
// keeps that entry because its version is above 0, and the last 12 bytes revive it without a
// version 2.
TEST_F(DatabaseTest, SeveralWritesOfOneKeyInOneSave)
{
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 1, patternBytes(10, 0));
		update(db, 1, patternBytes(200, 1)); // grows within the save
		update(db, 1, patternBytes(30, 2));  // then fits the new slot
		db.deleteRecord(1);
		update(db, 1, patternBytes(12, 3));
		db.flush();
		EXPECT_EQ(db.keyIndex().at(1).version, 1u);
	}
	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(recordBytes(db, 1), patternBytes(12, 3));
	EXPECT_EQ(db.keyIndex().at(1).version, 1u);
}

// The limits come from 32-bit sizes. 0xFFFFFFFF is the deleted marker itself. 86 below it, the
// capacity is 4294967276, and with the 20 header bytes the slot is exactly 2^32 bytes long, one
// more than 32 bits can hold. 2^40 would be cut to 0 if it were narrowed before the check. Both an
// existing and a new key are tried, since they take different paths.
TEST_F(DatabaseTest, OversizedRecordIsRefusedAndChangesNothing)
{
	Database db;
	db.createNewDatabase(path);
	update(db, 1, patternBytes(3, 0));
	db.flush();
	const uint8_t byte = 0;
	// The data is never read: the length is refused first.
	for(size_t length : {size_t(0xFFFFFFFE), size_t(0xFFFFFFFF), size_t(0xFFFFFFFFull - 86), size_t(1ull << 40)})
	{
		SCOPED_TRACE(length);
		EXPECT_EQ(errorOf([&] { db.updateRecord(1, &byte, length); }), "data too large.");
		EXPECT_EQ(errorOf([&] { db.updateRecord(2, &byte, length); }), "data too large.");
	}
	EXPECT_FALSE(db.hasUnflushedWrites());
	EXPECT_EQ(db.keyIndex().size(), 1u);
	EXPECT_EQ(db.keyIndex().at(1).length, 3u);
}

// The name in the message is empty because no path has been set yet. The write is refused at the
// call, not at the flush, so nothing stays pending for the destructor.
TEST_F(DatabaseTest, WritingBeforeOpeningFails)
{
	Database db;
	const uint8_t b = 1;
	const std::string expected = "Database '' was not opened or created before writing.";
	EXPECT_EQ(errorOf([&] { db.updateRecord(1, &b, 1); }), expected);
	EXPECT_EQ(errorOf([&] { db.deleteRecord(1); }), expected);
	EXPECT_FALSE(db.hasUnflushedWrites());
}

// There is no flush in the block: the destructor has to do it.
TEST_F(DatabaseTest, UnflushedWritesAreSavedAtDestruction)
{
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 11, patternBytes(50, 5));
	}
	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(recordBytes(db, 11), patternBytes(50, 5));
}

// Reads go through a mapping taken when the database is opened, and later saves do not extend it.
// A record is therefore readable only if its header and data lie within the file as it was at that
// moment, 100 bytes here.
TEST_F(DatabaseTest, RecordDataChecksTheMapping)
{
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 1, patternBytes(5, 0));
		db.flush();
		// A created database has no mapping at all.
		EXPECT_NE(errorOf([&] { db.recordData(db.keyIndex().at(1)); }), "(no exception)");
	}

	Database reader;
	reader.openAndReadDB(path);
	Database::RecordLocation loc = reader.keyIndex().at(1);
	EXPECT_EQ(recordBytes(reader, 1), patternBytes(5, 0));
	// A record appended after opening lies beyond the mapping taken at open.
	update(reader, 2, patternBytes(5, 9));
	reader.flush();
	EXPECT_EQ(errorOf([&] { reader.recordData(reader.keyIndex().at(2)); }),
	          "Database '" + path + "': record at offset 100 is not in the input mapping.");
	// The record would end at 8 + 20 + 100 = 128, past the 100 mapped bytes.
	loc.length = 100; // beyond the end of the file
	EXPECT_NE(errorOf([&] { reader.recordData(loc); }), "(no exception)");
	// This offset is 2^64 - 5, and adding 20 + 1 wraps around to 16, which looks like a position
	// inside the mapping. The range check must not rely on that sum.
	loc.offset = ~uint64_t(0) - 4;
	loc.length = 1;
	EXPECT_NE(errorOf([&] { reader.recordData(loc); }), "(no exception)");
	reader.closeInputStream();
	EXPECT_NE(errorOf([&] { reader.recordData(reader.keyIndex().at(1)); }), "(no exception)");
}

// Builds a file with each kind of waste: slots outgrown by every even key, a flagged version 0
// slot (key 3), and a key with three slots whose last is deleted (key 4). Compaction must copy the
// current data alone and start each key at version 0 again; 20 keys less those two leave 18.
TEST_F(DatabaseTest, CompactionLeavesOneVersionZeroSlotPerLiveKey)
{
	{
		Database db;
		db.createNewDatabase(path);
		for(uint64_t k = 0; k < 20; ++k)
			update(db, k, patternBytes(10 + k, (uint8_t)k));
		db.flush();
		for(uint64_t k = 0; k < 20; k += 2)
			update(db, k, patternBytes(100 + k, (uint8_t)(k + 50))); // dead slots
		db.deleteRecord(3);                                          // version 0: slot flagged
		update(db, 4, patternBytes(300, 1));
		db.flush();
		db.deleteRecord(4); // version 2: kept as deleted
		db.flush();
	}
	Database db;
	db.compactDatabase(path);
	EXPECT_FALSE(fileExistsAt(path + "_temp"));

	// Walk the compacted file by hand.
	const std::vector<uint8_t> f = readFileBytes(path);
	ASSERT_GE(f.size(), 8u);
	EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 8), LayoutBytes().dbHeader().b);
	std::map<uint64_t, std::vector<uint8_t>> found;
	size_t pos = 8;
	while(pos < f.size())
	{
		// A fatal check, made before the header is read, so that a file cut short ends the test
		// instead of reading past the buffer.
		ASSERT_LE(pos + 20, f.size());
		uint64_t key;
		uint32_t length, capacity, version;
		// Slots are aligned to 4 bytes only, so an 8-byte key may not be read through a cast
		// pointer.
		std::memcpy(&key, &f[pos], 8);
		std::memcpy(&length, &f[pos + 8], 4);
		std::memcpy(&capacity, &f[pos + 12], 4);
		std::memcpy(&version, &f[pos + 16], 4);
		EXPECT_EQ(version, 0u);
		// The same as length + 64 rounded up to a multiple of 4: length 11 gives 78, masked to 76.
		EXPECT_EQ(capacity, (length + 67) & ~3u);
		ASSERT_LE(pos + 20 + capacity, f.size());
		EXPECT_EQ(found.count(key), 0u) << "two slots of key " << key;
		found[key] = std::vector<uint8_t>(&f[pos + 20], &f[pos + 20] + length);
		// Unlike an in-place save, compaction leaves no stale bytes behind: the spare room is all
		// zero.
		for(uint32_t i = length; i < capacity; ++i)
			ASSERT_EQ(f[pos + 20 + i], 0) << "padding of key " << key;
		pos += 20 + capacity;
	}
	EXPECT_EQ(found.size(), 18u);
	for(uint64_t k = 0; k < 20; ++k)
	{
		if(k == 3 || k == 4)
		{
			EXPECT_EQ(found.count(k), 0u);
			continue;
		}
		EXPECT_EQ(found[k], (k % 2 == 0) ? patternBytes(100 + k, (uint8_t)(k + 50)) : patternBytes(10 + k, (uint8_t)k));
	}
}

// The slot claims 1000 bytes in a file of 28, so reading the source fails. The database must keep
// its bytes, and no temporary file may stay behind.
TEST_F(DatabaseTest, FailedCompactionLeavesTheDatabaseInPlace)
{
	LayoutBytes bad;
	bad.dbHeader().u64(1).u32(4).u32(1000).u32(0);
	writeFileBytes(path, bad.b);
	Database db;
	EXPECT_NE(errorOf([&] { db.compactDatabase(path); }), "(no exception)");
	EXPECT_EQ(readFileBytes(path), bad.b);
	EXPECT_FALSE(fileExistsAt(path + "_temp"));
}

// The journal beside a database.

class DatabaseJournalTest : public DatabaseTest
{
protected:
	std::string journal = Database::journalPathFor(path);
	std::vector<uint8_t> base_file;

	// Runs before each journal test, so each starts from the same two records and no journal.
	void SetUp() override
	{
		// Key 1 (10 bytes, capacity 76) at 8, key 2 (4 bytes, capacity 68) at 104; 192 bytes.
		LayoutBytes f;
		f.dbHeader().slot(1, 10, 76, 0, patternBytes(10, 0x10)).slot(2, 4, 68, 0, patternBytes(4, 0x20));
		base_file = f.b;
		writeFileBytes(path, base_file);
	}

	// A save that rewrites key 1 in place (5 bytes) and appends key 3 (6 bytes, capacity 72).
	JournalBytes sampleSave() const
	{
		// Built on the base file because a journal write also carries a hash of the bytes it
		// overwrites.
		JournalBytes j(base_file);
		// 20 header bytes and 5 data bytes, so offsets 8 to 32. The capacity stays 76, and the
		// rest of the old data is not part of the save.
		j.write(8, LayoutBytes().u64(1).u32(5).u32(76).u32(0).bytes(patternBytes(5, 0x30)).b);
		j.write(192, LayoutBytes().slot(3, 6, 72, 0, patternBytes(6, 0x40)).b);
		return j;
	}
	// The length of the file after the sample save: the new slot takes 20 + 72 = 92 bytes, giving
	// 284.
	static constexpr uint64_t AFTER = 192 + 92;

	// Opening is what applies the journal and removes it, before any record is read. The Database
	// is local, so its lock is gone on return and a test may call this twice.
	void expectSampleSaveApplied()
	{
		Database db;
		db.openAndReadDB(path);
		EXPECT_FALSE(fileExistsAt(journal));
		EXPECT_EQ(recordBytes(db, 1), patternBytes(5, 0x30));
		EXPECT_EQ(recordBytes(db, 2), patternBytes(4, 0x20));
		EXPECT_EQ(recordBytes(db, 3), patternBytes(6, 0x40));
		EXPECT_EQ(db.endOffset(), (int64_t)AFTER);
	}
};

TEST_F(DatabaseJournalTest, CompleteJournalIsAppliedOnOpen)
{
	writeFileBytes(journal, sampleSave().file(192, AFTER));
	expectSampleSaveApplied();
}

// The second time, the regions no longer hold what the save overwrote but what it wrote. Both must
// count as a match, and a file already at its final length of 284 must be accepted.
TEST_F(DatabaseJournalTest, JournalAppliedTwiceGivesTheSameFile)
{
	const std::vector<uint8_t> j = sampleSave().file(192, AFTER);
	writeFileBytes(journal, j);
	expectSampleSaveApplied();
	const std::vector<uint8_t> once = readFileBytes(path);
	// As after a crash between applying the journal and deleting it.
	writeFileBytes(journal, j);
	expectSampleSaveApplied();
	EXPECT_EQ(readFileBytes(path), once);
}

TEST_F(DatabaseJournalTest, JournalOfPartlyAppliedSaveIsAppliedAgain)
{
	// The append was cut short: the database ends inside the new slot.
	std::vector<uint8_t> partial = base_file;
	// 30 of the 92 new bytes are there, filled with junk that is neither old nor new. The journal
	// must be applied before the slots are scanned, since this tail is no valid slot.
	partial.resize(192 + 30, 0xEE);
	writeFileBytes(path, partial);
	writeFileBytes(journal, sampleSave().file(192, AFTER));
	expectSampleSaveApplied();
}

// Order decides the result where writes overlap: 150 to 159 is written first and 124 to 153 later,
// so bytes 150 to 153 must come from the second one. Sorting the writes by offset without regard
// to this would give the wrong bytes.
TEST_F(DatabaseJournalTest, WritesOutOfOrderAndOverlappingAreAppliedInJournalOrder)
{
	// Writes inside the data areas (28..103 and 124..191), so that the file still opens.
	struct W
	{
		uint64_t offset;
		size_t length;
		uint8_t start;
	};
	const std::vector<W> sorted_merge = {{60, 8, 1}, {28, 20, 2}, {28, 10, 3}, {40, 4, 4}, {150, 10, 5}, {124, 30, 6}};
	std::vector<W> overlapping = sorted_merge;
	overlapping.push_back({130, 5, 7}); // overlaps the write at 124 from another start
	overlapping.push_back({124, 2, 8});
	for(const std::vector<W>& writes : {sorted_merge, overlapping})
	{
		SCOPED_TRACE(writes.size());
		writeFileBytes(path, base_file);
		JournalBytes j(base_file);
		std::vector<uint8_t> expected = base_file;
		for(const W& w : writes)
		{
			const std::vector<uint8_t> bytes = patternBytes(w.length, (uint8_t)(w.start * 16));
			j.write(w.offset, bytes);
			// The expected file is built by plain copies in journal order, so a later write wins.
			std::memcpy(&expected[w.offset], bytes.data(), bytes.size());
		}
		writeFileBytes(journal, j.file(192, 192));
		{
			Database db;
			db.openAndReadDB(path);
			EXPECT_EQ(readFileBytes(path), expected);
		}
		// Applied again: where writes overlap, the region holds the later write's bytes, and the
		// journal still matches its database.
		writeFileBytes(journal, j.file(192, 192));
		Database db;
		db.openAndReadDB(path);
		EXPECT_EQ(readFileBytes(path), expected);
	}
}

// A journal that is not whole means its save had not started on the database, so dropping it loses
// no committed data and the old state stands. The header is 48 bytes long: the cuts fall inside
// it, exactly behind it and inside the body.
TEST_F(DatabaseJournalTest, IncompleteJournalIsDiscarded)
{
	const std::vector<uint8_t> full = sampleSave().file(192, AFTER);
	std::vector<std::vector<uint8_t>> torn;
	for(size_t n : {size_t(0), size_t(4), size_t(47), size_t(48), size_t(60), full.size() - 1})
		torn.emplace_back(full.begin(), full.begin() + n);
	std::vector<uint8_t> flipped = full;
	flipped[48 + 20] ^= 0x01; // a body byte
	torn.push_back(flipped);
	std::vector<uint8_t> bad_length = full;
	bad_length[32] ^= 0x04; // body length field
	torn.push_back(bad_length);
	std::vector<uint8_t> longer = full;
	longer.push_back(0); // the body length no longer matches the file
	torn.push_back(longer);
	std::vector<uint8_t> bad_magic = full;
	bad_magic[0] ^= 0xFF;
	torn.push_back(bad_magic);

	for(size_t i = 0; i < torn.size(); ++i)
	{
		SCOPED_TRACE("case " + std::to_string(i));
		writeFileBytes(path, base_file);
		writeFileBytes(journal, torn[i]);
		Database db;
		db.openAndReadDB(path);
		EXPECT_FALSE(fileExistsAt(journal));
		EXPECT_EQ(readFileBytes(path), base_file);
		EXPECT_EQ(db.keyIndex().size(), 2u);
	}
}

// These journals are complete, so they may hold a committed save and must not be dropped silently.
// The lengths from before and after the save have to enclose the database's 192 bytes, and each
// write must stay behind the 8-byte file header and within the final length.
TEST_F(DatabaseJournalTest, JournalThatDoesNotFitIsRefusedNamingBothFiles)
{
	struct FitCase
	{
		const char* name;
		std::vector<uint8_t> journal;
	};
	JournalBytes into_header;
	into_header.write(4, {1, 2, 3, 4});
	JournalBytes past_after;
	// The second write ends at 288, beyond the stated length of 284.
	past_after.write(192, patternBytes(88, 0)).write(280, patternBytes(8, 0));
	const std::vector<FitCase> cases = {
	    {"database shorter than before the save", sampleSave().file(200, AFTER)},
	    {"database longer than after the save", sampleSave().file(100, 180)},
	    {"after below before", sampleSave().file(192, 190)},
	    {"write into the file header", into_header.file(192, 192)},
	    {"write past the length after the save", past_after.file(192, 284)},
	    {"growth larger than the writes", sampleSave().file(192, 1ull << 40)},
	};
	for(const FitCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		writeFileBytes(path, base_file);
		writeFileBytes(journal, c.journal);
		Database db;
		const std::string err = errorOf([&] { db.openAndReadDB(path); });
		// Only the beginning is compared; the reason after it differs by case.
		EXPECT_EQ(err.rfind("Error while reading database from '" + path + "': Journal '" + journal +
		                        "' does not fit database '" + path + "': ",
		                    0),
		          0u)
		    << err;
		// Nothing is thrown away or changed: an operator decides.
		EXPECT_TRUE(fileExistsAt(journal));
		EXPECT_EQ(readFileBytes(path), base_file);
	}
}

// The journal is whole, but its contents contradict themselves. That is an error and not a torn
// write, so the file is kept and the open fails, unlike an incomplete journal, which is discarded.
TEST_F(DatabaseJournalTest, CompleteButMalformedJournalIsRefused)
{
	struct BadCase
	{
		const char* name;
		std::vector<uint8_t> journal;
		std::string reason;
	};
	// Raw bytes in place of a proper write: offset 8, length 100 and a hash, but only 10 bytes of
	// data after them. The count is raised by hand so that the parser expects this write.
	JournalBytes cut;
	cut.extra_body.u64(8).u32(100).u64(0).fill(10, 0); // length past the end of the body
	cut.extra_count = 1;
	// 12 bytes, where a write header takes 20: offset, length and hash.
	JournalBytes short_header;
	short_header.extra_body.u64(8).u32(0);
	short_header.extra_count = 1;
	const std::vector<BadCase> cases = {
	    {"write count too small", sampleSave().file(192, AFTER, 1, -1),
	     "Invalid journal: more writes than the write count 1."},
	    {"write count too large", sampleSave().file(192, AFTER, 1, +1), "Invalid journal: write count 3 but 2 writes."},
	    {"write length past the end", cut.file(192, 192),
	     "Invalid journal: write length 100 runs past the end of the journal."},
	    {"write header past the end", short_header.file(192, 192),
	     "Invalid journal: write header at body offset 0 runs past the end of the journal."},
	    {"newer version", sampleSave().file(192, AFTER, 3), "Unsupported journal version 3, expected 2."},
	};
	for(const BadCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		writeFileBytes(path, base_file);
		writeFileBytes(journal, c.journal);
		Database db;
		EXPECT_EQ(errorOf([&] { db.openAndReadDB(path); }), "Error while reading database from '" + path +
		                                                        "': Invalid journal '" + journal + "' of database '" +
		                                                        path + "': " + c.reason);
		EXPECT_TRUE(fileExistsAt(journal));
		EXPECT_EQ(readFileBytes(path), base_file);
	}
}

TEST_F(DatabaseJournalTest, SaveWritesTheBytesOfTheHandBuiltJournal)
{
	// The same save through the code gives the file that applying the sample journal gives.
	Database db;
	db.openAndReadDB(path);
	db.closeInputStream();
	update(db, 1, patternBytes(5, 0x30));
	update(db, 3, patternBytes(6, 0x40));
	db.flush();
	EXPECT_FALSE(fileExistsAt(journal));
	LayoutBytes expected;
	expected.b = base_file;
	// The slot header is replaced at 8 and five data bytes at 28; bytes 33 to 37 keep the old
	// record's data.
	std::memcpy(&expected.b[8], LayoutBytes().u64(1).u32(5).u32(76).u32(0).b.data(), 20);
	std::memcpy(&expected.b[28], patternBytes(5, 0x30).data(), 5);
	expected.slot(3, 6, 72, 0, patternBytes(6, 0x40));
	EXPECT_EQ(readFileBytes(path), expected.b);
}

TEST_F(DatabaseJournalTest, SaveWritesTheHandBuiltJournal)
{
	{
		// Declared before the Database so that it is destroyed after it. The destructor also saves
		// pending writes, and if writing worked again by then, the journal this test wants to look
		// at could be applied and removed.
		DatabaseWritesFail fail;
		Database db;
		db.openAndReadDB(path);
		db.closeInputStream();
		update(db, 1, patternBytes(5, 0x30));
		update(db, 3, patternBytes(6, 0x40));
		EXPECT_EQ(errorOf([&] { db.flush(); }), "Write to file failed.");
	}
	// Equal bytes prove that the hand-built journals of the other tests have the format a real
	// save writes.
	EXPECT_EQ(readFileBytes(journal), sampleSave().file(192, AFTER));
	expectSampleSaveApplied();
}

// A journal copied beside another database whose length lies in its range: before, its writes
// went into that database (its records replaced by the first one's) without a word.
TEST_F(DatabaseJournalTest, JournalOfAnotherDatabaseIsRefusedNamingBothFiles)
{
	// A real save of the first database, committed but not applied.
	{
		DatabaseWritesFail fail;
		Database db;
		db.openAndReadDB(path);
		db.closeInputStream();
		update(db, 1, patternBytes(5, 0x30));
		update(db, 2, patternBytes(3, 0x50));
		update(db, 3, patternBytes(6, 0x40));
		EXPECT_NE(errorOf([&] { db.flush(); }), "(no exception)");
	}
	const std::vector<uint8_t> first_journal = readFileBytes(journal);
	ASSERT_FALSE(first_journal.empty());

	// The same layout and length, other records: in every slot, only in the second, only in a
	// slot header.
	std::vector<std::vector<uint8_t>> others;
	others.push_back(
	    LayoutBytes().dbHeader().slot(1, 10, 76, 0, patternBytes(10, 0x70)).slot(2, 4, 68, 0, patternBytes(4, 0x80)).b);
	// Here the write to key 1 matches and only the one to key 2 does not. As the file must stay
	// unchanged, all writes have to be checked before the first is applied.
	others.push_back(
	    LayoutBytes().dbHeader().slot(1, 10, 76, 0, patternBytes(10, 0x10)).slot(2, 4, 68, 0, patternBytes(4, 0x21)).b);
	others.push_back(
	    LayoutBytes().dbHeader().slot(7, 10, 76, 0, patternBytes(10, 0x10)).slot(2, 4, 68, 0, patternBytes(4, 0x20)).b);
	for(size_t i = 0; i < others.size(); ++i)
	{
		SCOPED_TRACE("other database " + std::to_string(i));
		// With equal lengths the length checks pass, so the refusal can come from the contents
		// alone.
		ASSERT_EQ(others[i].size(), base_file.size());
		const std::string other = dir.file("other" + std::to_string(i) + ".db");
		const std::string other_journal = Database::journalPathFor(other);
		writeFileBytes(other, others[i]);
		writeFileBytes(other_journal, first_journal);
		Database db;
		const std::string err = errorOf([&] { db.openAndReadDB(other); });
		EXPECT_EQ(err.rfind("Error while reading database from '" + other + "': Journal '" + other_journal +
		                        "' does not fit database '" + other + "': ",
		                    0),
		          0u)
		    << err;
		EXPECT_NE(err.find(" are neither those the journal's save overwrote nor those it wrote."), std::string::npos)
		    << err;
		EXPECT_EQ(readFileBytes(other), others[i]);
		EXPECT_EQ(readFileBytes(other_journal), first_journal);
	}

	// Beside its own database the journal is applied.
	Database db;
	db.openAndReadDB(path);
	EXPECT_FALSE(fileExistsAt(journal));
	EXPECT_EQ(recordBytes(db, 1), patternBytes(5, 0x30));
	EXPECT_EQ(recordBytes(db, 2), patternBytes(3, 0x50));
	EXPECT_EQ(recordBytes(db, 3), patternBytes(6, 0x40));
}

TEST_F(DatabaseJournalTest, JournalWhoseWritesReachedTheDatabaseInAnyPartStillMatches)
{
	// Two in-place writes and an append; the database holds any subset of them (the append cut
	// short or not there at all).
	JournalBytes j(base_file);
	const std::vector<uint8_t> w1 = LayoutBytes().u64(1).u32(5).u32(76).u32(0).bytes(patternBytes(5, 0x30)).b;
	const std::vector<uint8_t> w2 = LayoutBytes().u64(2).u32(3).u32(68).u32(0).bytes(patternBytes(3, 0x50)).b;
	const std::vector<uint8_t> w3 = LayoutBytes().slot(3, 6, 72, 0, patternBytes(6, 0x40)).b;
	j.write(104, w2).write(8, w1).write(192, w3);
	// The bits of the counter choose the subset: 5 means key 2 rewritten and the append begun,
	// with key 1 still old. Each region on its own holds old or new bytes, so each must be matched
	// on its own.
	for(int applied = 0; applied < 8; ++applied)
	{
		SCOPED_TRACE("applied writes " + std::to_string(applied));
		std::vector<uint8_t> db_bytes = base_file;
		if(applied & 1) std::memcpy(&db_bytes[104], w2.data(), w2.size());
		if(applied & 2) std::memcpy(&db_bytes[8], w1.data(), w1.size());
		// 40 of the 92 bytes: the header, the 6 data bytes and part of the padding.
		if(applied & 4) db_bytes.insert(db_bytes.end(), w3.begin(), w3.begin() + 40);
		writeFileBytes(path, db_bytes);
		writeFileBytes(journal, j.file(192, AFTER));
		Database db;
		db.openAndReadDB(path);
		EXPECT_EQ(recordBytes(db, 1), patternBytes(5, 0x30));
		EXPECT_EQ(recordBytes(db, 2), patternBytes(3, 0x50));
		EXPECT_EQ(recordBytes(db, 3), patternBytes(6, 0x40));
	}
}

// Inside the old length a journal write stays within one 512-byte block, so that a write torn at a
// block boundary by a crash leaves every journal write's region whole, and the journal matches.
TEST_F(DatabaseJournalTest, InPlaceWriteTornAtABlockBoundaryStillMatches)
{
	// One record of 1000 bytes at offset 8 (its slot runs to 1072): rewritten in place.
	const std::vector<uint8_t> before = LayoutBytes().dbHeader().slot(1, 1000, 1064, 0, patternBytes(1000, 1)).b;
	writeFileBytes(path, before);
	{
		DatabaseWritesFail fail;
		Database db;
		db.openAndReadDB(path);
		db.closeInputStream();
		update(db, 1, patternBytes(900, 7));
		EXPECT_NE(errorOf([&] { db.flush(); }), "(no exception)");
	}
	const std::vector<uint8_t> journal_bytes = readFileBytes(journal);
	DatabaseJournal::Contents contents;
	ASSERT_TRUE(DatabaseJournal::parse(journal_bytes.data(), journal_bytes.size(), contents));
	// The new record ends at 8 + 20 + 900 = 928, so its bytes cross the block boundary at 512
	// once.
	EXPECT_EQ(contents.writes.size(), 2u); // 8..511 and 512..927
	for(const DatabaseJournal::Write& w : contents.writes)
	{
		// The first and the last byte have to fall into the same block: 8 and 511 give 0, 512 and
		// 927 give 1.
		EXPECT_EQ(w.offset / 512, (w.offset + w.length - 1) / 512) << w.offset;
		// The hash covers the old bytes of exactly this region, which lets the two halves be
		// matched separately.
		EXPECT_EQ(w.pre_image_hash, xxh64Seed1(before.data() + w.offset, w.length));
	}

	// Every whole block of the write applied or not.
	for(bool first_block_written : {true, false})
	{
		SCOPED_TRACE(first_block_written ? "only the first block written" : "only the second block written");
		std::vector<uint8_t> torn = before;
		// Copies just the writes on one side of the boundary, which leaves the other block as it
		// was before the save.
		for(const DatabaseJournal::Write& w : contents.writes)
			if((w.offset < 512) == first_block_written) std::memcpy(&torn[w.offset], w.data, w.length);
		writeFileBytes(path, torn);
		writeFileBytes(journal, journal_bytes);
		Database db;
		db.openAndReadDB(path);
		EXPECT_EQ(recordBytes(db, 1), patternBytes(900, 7));
	}
}

// Written by servers before the pre-image hashes: applied as before (it can only be the journal of
// a save that crashed before the upgrade), with a console line saying it could not be checked.
TEST_F(DatabaseJournalTest, OldFormatJournalIsAppliedWithTheChecksItHad)
{
	writeFileBytes(journal, sampleSave().file(192, AFTER, 1));
	expectSampleSaveApplied();

	// The first half of the test has changed the database, so it is put back. The journal then
	// claims 200 bytes before the save where there are 192: the length check applies to the old
	// format too.
	writeFileBytes(path, base_file);
	writeFileBytes(journal, sampleSave().file(200, AFTER, 1));
	Database db;
	EXPECT_NE(errorOf([&] { db.openAndReadDB(path); }).find("does not fit database"), std::string::npos);
	EXPECT_EQ(readFileBytes(path), base_file);
}

TEST_F(DatabaseJournalTest, NewDatabaseRemovesAStaleJournal)
{
	// Its lengths, 8 and 100, would suit a database that holds nothing but its header. Left in
	// place, the next open would take it for a save of the new database.
	writeFileBytes(journal, sampleSave().file(8, 8 + 92));
	{
		Database db;
		db.createNewDatabase(path);
		EXPECT_FALSE(fileExistsAt(journal));
	}
	Database db;
	db.openAndReadDB(path);
	EXPECT_TRUE(db.keyIndex().empty());
	EXPECT_EQ(db.endOffset(), 8);
}

// One process at a time.

TEST_F(DatabaseTest, SecondProcessOpeningTheDatabaseIsRefused)
{
	// Held by pointer so that the lock can be released in the middle of the test, before the file
	// is opened again for checking.
	auto first = std::make_unique<Database>();
	Database& db = *first;
	db.createNewDatabase(path);
	update(db, 1, patternBytes(10, 1));
	db.flush();

	const std::string expected =
	    "Error while reading database from '" + path + "': Database file '" + path + "' is in use by another process.";
	const pid_t pid = ::fork();
	ASSERT_GE(pid, 0);
	if(pid == 0)
	{
		// The child reports through its exit status, since a failed expectation here would not
		// reach the parent. It leaves with _exit, so the inherited copy of the first Database is
		// never destroyed in the child and cannot write to the file; the inner block destroys the
		// child's own two first.
		int status = 0;
		{
			Database second;
			if(errorOf([&] { second.openAndReadDB(path); }) != expected) status |= 1;
			Database third;
			if(errorOf([&] { third.createNewDatabase(path); }) !=
			   "Database file '" + path + "' is in use by another process.")
				status |= 2;
		}
		::_exit(status);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	// A child ended by a signal has no exit status to look at.
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: open not refused as expected, bit 2: create not refused";

	// The refused creation did not empty the file, and the first opener keeps working.
	update(db, 2, patternBytes(20, 2));
	db.flush();
	first.reset();
	Database check;
	check.openAndReadDB(path);
	EXPECT_EQ(recordBytes(check, 1), patternBytes(10, 1));
	EXPECT_EQ(recordBytes(check, 2), patternBytes(20, 2));
}

// The lock is per Database, so a second one in the same process is refused as well, and its
// attempt to create the file does not empty it.
TEST_F(DatabaseTest, SecondDatabaseInTheSameProcessIsRefusedUntilTheFirstIsDestroyed)
{
	const std::string in_use = "Database file '" + path + "' is in use by another process.";
	{
		Database db;
		db.createNewDatabase(path);
		update(db, 1, patternBytes(10, 1));
		db.flush();
		Database other;
		EXPECT_EQ(errorOf([&] { other.openAndReadDB(path); }),
		          "Error while reading database from '" + path + "': " + in_use);
		EXPECT_EQ(errorOf([&] { other.createNewDatabase(path); }), in_use);
		// Compaction opens the database like any reader, so it meets the same lock and gives the
		// same wrapped message, before it leaves a temporary file.
		EXPECT_EQ(errorOf([&] { Database().compactDatabase(path); }),
		          "Error while reading database from '" + path + "': " + in_use);
		EXPECT_FALSE(fileExistsAt(path + "_temp"));
		update(db, 2, patternBytes(20, 2));
		db.flush();
	}
	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(recordBytes(db, 1), patternBytes(10, 1));
	EXPECT_EQ(recordBytes(db, 2), patternBytes(20, 2));
}

namespace
{

// The system calls, noting the mode of every file they create.
class ModeRecordingFiles : public SystemFileCalls
{
public:
	// Installs itself for the whole process and the destructor takes it out again, so only one may
	// exist at a time, and it has to outlive the databases whose calls it should see.
	ModeRecordingFiles() { DatabaseFiles::replacement_for_testing = this; }
	~ModeRecordingFiles() override { DatabaseFiles::replacement_for_testing = nullptr; }
	int open(const char* path, int flags, mode_t mode) override
	{
		// The mode argument means something only when a file may be created. What is noted is the
		// mode asked for, before the umask; a path created twice keeps the later one.
		if(flags & O_CREAT) created_modes[path] = mode;
		return SystemFileCalls::open(path, flags, mode);
	}
	std::map<std::string, mode_t> created_modes;
};

mode_t modeOfFile(const std::string& path)
{
	struct stat st;
	// A value no real result can equal, as those are cut to the lower nine bits; a missing file
	// therefore fails the comparison.
	if(::stat(path.c_str(), &st) != 0) return 07777;
	return st.st_mode & 0777;
}

} // namespace

// The file holds password and session hashes and users' secrets: only its owner may read it, and
// neither its journal nor a compacted copy widens that, even for a file that was readable by all.
TEST_F(DatabaseTest, DatabaseJournalAndCompactedCopyAreReadableByTheOwnerAlone)
{
	// With a umask of 0 the system removes no permission bits, so a mode that is too wide cannot
	// be hidden by the settings of whoever runs the test.
	const mode_t old_umask = ::umask(0);
	{
		ModeRecordingFiles files;
		{
			Database db;
			db.createNewDatabase(path);
			update(db, 1, patternBytes(10, 1));
			db.flush();
			update(db, 1, patternBytes(12, 2)); // a second save of the key goes through a journal
			db.flush();
		}
		EXPECT_EQ(modeOfFile(path), 0600u);
		// Makes the file readable by all. Compaction puts a new file in its place, and that file
		// must not take over this mode.
		ASSERT_TRUE(::chmod(path.c_str(), 0644) == 0);
		Database db;
		db.compactDatabase(path);
		db.openAndReadDB(path);
		update(db, 2, patternBytes(10, 3));
		db.flush();

		// Without these counts the loop below would pass on a file that was never created through
		// the recorded calls.
		EXPECT_EQ(files.created_modes.count(path), 1u);
		EXPECT_EQ(files.created_modes.count(Database::journalPathFor(path)), 1u);
		EXPECT_EQ(files.created_modes.count(path + "_temp"), 1u);
		for(const auto& [created, mode] : files.created_modes)
			EXPECT_EQ(mode & 077, 0u) << created << " created with mode " << std::oct << mode;
	}
	::umask(old_umask);
	EXPECT_EQ(modeOfFile(path), 0600u);
}
