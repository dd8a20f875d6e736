// Single-file key/value record store of the world state: each record is an opaque byte string
// under a 64-bit key, updated in place while it fits its slot and otherwise rewritten at the end of
// the file with a higher version. File layout and journal: see doc/database-file.md.
//
// Saves are crash-safe: updateRecord and deleteRecord only collect the writes of a save; flush
// writes them to "<database>.journal", makes it durable, applies them to the database and makes
// that durable, then deletes the journal. A journal left by a crash is applied again (or, when it
// was never completed, discarded) by the next openAndReadDB, once it has shown that it belongs to
// this database: every write's region holds the bytes it overwrote (by their hash) or its own.
// The file calls go through DatabaseFiles (world/DatabaseFiles.h), which tests can replace.
//
// One Database at a time per file: openAndReadDB and createNewDatabase take an exclusive flock on
// a descriptor of the Database's own, held until it is destroyed. The lock belongs to that open
// file, not to the process, so a second Database on the same file is refused ("Database file
// '<path>' is in use by another process.") even within one process: each keeps its own key index
// and end offset, and two writers would overwrite each other's slots. Close a Database before
// opening its file again (a reload, a compaction). A forked child shares the parent's lock until
// it exits.
#pragma once

#include "foundation/FileInStream.h"
#include "world/DatabaseJournal.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class Database
{
public:
	static inline constexpr uint32_t MAGIC_NUMBER = 0x111DECEF;
	static inline constexpr uint32_t FORMAT_VERSION = 1;
	static inline constexpr uint64_t FILE_HEADER_SIZE = 8;
	static inline constexpr uint64_t SLOT_HEADER_SIZE = 20;
	// Length of a deleted record.
	static inline constexpr uint32_t DELETED_LENGTH = 0xFFFFFFFF;

	struct RecordLocation
	{
		uint64_t offset;   // of the slot header in the file
		uint32_t length;   // DELETED_LENGTH for a deleted record kept in the index
		uint32_t capacity; // data bytes reserved in the slot
		uint32_t version;
	};
	using KeyIndex = std::unordered_map<uint64_t, RecordLocation>;

	// Capacity of a newly written slot for a record of the given length: length + 64 rounded up to
	// a multiple of 4.
	static uint32_t slotCapacityForLength(uint32_t length)
	{
		return (uint32_t)(((uint64_t)length + 67) & ~uint64_t(3));
	}

	Database();
	// Applies writes not yet flushed (errors are printed, not thrown), then releases the files and
	// the lock.
	~Database();

	Database(const Database&) = delete;
	Database& operator=(const Database&) = delete;

	// Locks the file against other processes, applies or discards a journal left beside it, maps
	// the file and builds the key index. The mapping stays open until closeInputStream. Every
	// error is thrown as quelm::Exception "Error while reading database from '<path>': <message>";
	// the Database is then left unopened.
	void openAndReadDB(const std::string& path);

	// Locks the file, creates or empties it and writes the header (durably). Removes a journal
	// left from an earlier file of that name. Leaves the key index and next key as they are.
	void createNewDatabase(const std::string& path);

	// Sets the record of key to the length bytes at data. Throws "data too large." (changing
	// nothing) for lengths whose slot would not fit 32 bits. The write reaches the file at flush.
	void updateRecord(uint64_t key, const void* data, size_t length);

	// Flags the key's current slot as deleted; nothing happens when the key is absent.
	void deleteRecord(uint64_t key);

	// Returns the next unused key and increments it.
	uint64_t allocUnusedKey() { return next_key++; }

	// Commits the writes made since the last flush and makes them durable (the database file is
	// synced before this returns). Throws quelm::Exception when that fails:
	//  - before the journal was durable, the save did not happen: the key index and end offset are
	//    unchanged and the writes are kept, so the next flush tries them again;
	//  - after that, the save is committed and shown in the key index, and its journal stays on
	//    disk; it is applied again by the next flush or the next openAndReadDB.
	void flush();

	// Releases the input mapping.
	void closeInputStream()
	{
		input_stream.reset();
		input_base = nullptr;
	}

	// Rewrites the file at path without dead slots: every live record gets one slot of version 0.
	// The new file is written beside it as path + "_temp", made durable and renamed over path. For
	// a Database that has not been opened; it is to be discarded afterwards.
	void compactDatabase(const std::string& path);

	// Every key's current slot, deleted ones (length DELETED_LENGTH) included; committed saves only.
	const KeyIndex& keyIndex() const { return key_index; }

	// The input mapping, or null once closed.
	const FileInStream* inputStream() const { return input_stream.get(); }

	// The record bytes of an index entry in the input mapping (length bytes). Throws
	// quelm::Exception when the mapping is closed, the record is deleted or lies outside it.
	const uint8_t* recordData(const RecordLocation& loc) const;

	const std::string& path() const { return db_path; }
	int64_t endOffset() const { return end_offset; }
	uint64_t nextKey() const { return next_key; }
	// True when writes are waiting for flush (including a committed journal not yet applied).
	bool hasUnflushedWrites() const { return !pending.empty() || committed_journal_unapplied; }

	static std::string journalPathFor(const std::string& db_path) { return db_path + ".journal"; }

private:
	// The key's location as seen by the save in progress.
	std::optional<RecordLocation> lookup(uint64_t key) const;
	void setPending(uint64_t key, std::optional<RecordLocation> loc) { pending_index[key] = loc; }
	void checkOpenForWriting();
	void openOutputIfNeeded();
	void reopenOutputAfterFailure();
	void lockFile(int flags);
	void recoverJournal();
	void readIndexFromInput();
	void writeJournalFile();
	void applyCommittedJournal();
	void removeJournalFile();
	void resetToUnopened();

	KeyIndex key_index;
	std::string db_path;
	std::unique_ptr<FileInStream> input_stream;
	const uint8_t* input_base = nullptr; // start of the input mapping
	int output_fd = -1;
	// Held with an exclusive flock from opening or creating until destruction.
	int lock_fd = -1;
	int64_t end_offset = -1;
	uint64_t next_key = 0;

	// The save in progress: its writes (also the buffer slots are assembled in), its changes to the
	// key index (nullopt: removed) and its end offset.
	DatabaseJournal pending;
	std::unordered_map<uint64_t, std::optional<RecordLocation>> pending_index;
	int64_t pending_end_offset = -1;

	// The last committed save; to apply again when committed_journal_unapplied.
	DatabaseJournal committed;
	bool committed_journal_unapplied = false;

	// Reused to assemble the compacted file.
	std::vector<uint8_t> scratch;
};
