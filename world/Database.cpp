#include "world/Database.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/MappedFileView.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "world/DatabaseFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The file layer is POSIX on purpose: pwrite on our own descriptor, fdatasync for durability and
// flock for the one-process rule, which the buffered file streams do not offer. Every call that
// writes, syncs or names a file goes through DatabaseFiles, so that a test can replace it.

namespace
{

// Largest record: its whole slot (header and capacity) must be one journal write of 32-bit length.
constexpr uint64_t MAX_RECORD_LENGTH = 0xFFFFFFFFull - Database::SLOT_HEADER_SIZE - 67;

std::string errorText(int err)
{
	return PlatformUtils::systemErrorText(err);
}

// Returns 0 or the errno of the failure.
int pwriteAll(int fd, const uint8_t* data, size_t n, uint64_t offset)
{
	while(n > 0)
	{
		const ssize_t w = DatabaseFiles::pwrite(fd, data, n, (off_t)offset);
		if(w < 0)
		{
			if(errno == EINTR) continue;
			return errno;
		}
		if(w == 0) return EIO;
		data += w;
		n -= (size_t)w;
		offset += (uint64_t)w;
	}
	return 0;
}

int fdatasyncRetrying(int fd)
{
	while(DatabaseFiles::fdatasync(fd) != 0)
	{
		if(errno != EINTR) return errno;
	}
	return 0;
}

std::string directoryOf(const std::string& path)
{
	const size_t slash = path.rfind('/');
	if(slash == std::string::npos) return ".";
	if(slash == 0) return "/";
	return path.substr(0, slash);
}

// Makes a created, renamed or removed directory entry durable. Returns 0 or the errno.
int syncDirectoryOf(const std::string& path)
{
	const int fd = DatabaseFiles::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(fd < 0) return errno;
	int err = 0;
	while(DatabaseFiles::fsync(fd) != 0)
	{
		if(errno == EINTR) continue;
		// Some file systems cannot sync a directory; they have nothing to sync then.
		if(errno != EINVAL) err = errno;
		break;
	}
	DatabaseFiles::close(fd);
	return err;
}

void putSlotHeader(uint8_t* p, uint64_t key, uint32_t length, uint32_t capacity, uint32_t version)
{
	std::memcpy(p, &key, 8);
	std::memcpy(p + 8, &length, 4);
	std::memcpy(p + 12, &capacity, 4);
	std::memcpy(p + 16, &version, 4);
}

// Writes the journal's writes to the file, in effect in journal order. Writes are sorted by offset
// and neighbours less than a page apart are sent as one pwrite, the gap filled with the file's own
// bytes: a save of scattered in-place updates would otherwise cost one system call per record.
// Writes into one slot all start at its offset, so the stable sort keeps their order; any other
// overlap (not made by this code) falls back to writing one by one, in order.
int applyWrites(int fd, const std::vector<DatabaseJournal::Write>& writes, std::vector<uint8_t>& buf)
{
	constexpr uint64_t MAX_GAP = 4096;
	constexpr uint64_t MAX_RUN = 4u << 20;

	std::vector<size_t> order(writes.size());
	for(size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	std::stable_sort(order.begin(), order.end(),
	                 [&](size_t a, size_t b) { return writes[a].offset < writes[b].offset; });
	bool sortable = true;
	uint64_t run_start = 0, run_end = 0;
	for(size_t i = 0; i < order.size() && sortable; ++i)
	{
		const DatabaseJournal::Write& w = writes[order[i]];
		if(i > 0 && w.offset < run_end && w.offset != run_start) sortable = false;
		if(i == 0 || w.offset != run_start) run_start = w.offset;
		run_end = std::max(run_end, w.offset + w.length);
	}
	if(!sortable)
	{
		for(const DatabaseJournal::Write& w : writes)
		{
			const int err = pwriteAll(fd, w.data, w.length, w.offset);
			if(err != 0) return err;
		}
		return 0;
	}

	size_t i = 0;
	while(i < order.size())
	{
		// The run: writes i..j-1, none more than MAX_GAP after the previous end, MAX_RUN in all.
		const uint64_t start = writes[order[i]].offset;
		uint64_t end = start + writes[order[i]].length;
		size_t j = i + 1;
		for(; j < order.size(); ++j)
		{
			const DatabaseJournal::Write& w = writes[order[j]];
			const uint64_t w_end = std::max(end, w.offset + w.length);
			if(w.offset > end + MAX_GAP || w_end - start > MAX_RUN) break;
			end = w_end;
		}

		bool merged = false;
		if(j > i + 1)
		{
			// The gaps keep the file's bytes, read in one go. Past the end of a file cut short by a
			// failed save there is nothing to read: a gap there sends the writes one by one.
			buf.resize(end - start);
			const ssize_t r = DatabaseFiles::pread(fd, buf.data(), buf.size(), (off_t)start);
			const uint64_t readable_end = start + (r > 0 ? (uint64_t)r : 0);
			uint64_t filled = start;
			merged = true;
			for(size_t k = i; k < j && merged; ++k)
			{
				const DatabaseJournal::Write& w = writes[order[k]];
				if(w.offset > filled && w.offset > readable_end) merged = false;
				if(w.length > 0) std::memcpy(buf.data() + (w.offset - start), w.data, w.length);
				filled = std::max(filled, w.offset + w.length);
			}
			if(merged)
			{
				const int err = pwriteAll(fd, buf.data(), buf.size(), start);
				if(err != 0) return err;
			}
		}
		if(!merged)
		{
			for(size_t k = i; k < j; ++k)
			{
				const DatabaseJournal::Write& w = writes[order[k]];
				const int err = pwriteAll(fd, w.data, w.length, w.offset);
				if(err != 0) return err;
			}
		}
		i = j;
	}
	return 0;
}

// Sets the hash of every write's region as the file holds it before the save. Neighbouring regions
// are read in one pread, as applyWrites writes them. Returns 0 or the errno.
int setPreImageHashes(int fd, DatabaseJournal& journal, std::vector<uint8_t>& buf)
{
	constexpr uint64_t MAX_GAP = 4096;
	constexpr uint64_t MAX_RUN = 4u << 20;
	std::vector<DatabaseJournal::PreImageRegion> regions = journal.preImageRegions();
	std::sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
	size_t i = 0;
	while(i < regions.size())
	{
		const uint64_t start = regions[i].offset;
		uint64_t end = start + regions[i].length;
		size_t j = i + 1;
		for(; j < regions.size(); ++j)
		{
			const uint64_t r_end = std::max(end, regions[j].offset + regions[j].length);
			if(regions[j].offset > end + MAX_GAP || r_end - start > MAX_RUN) break;
			end = r_end;
		}
		buf.resize(end - start);
		size_t got = 0;
		while(got < buf.size())
		{
			const ssize_t r = DatabaseFiles::pread(fd, buf.data() + got, buf.size() - got, (off_t)(start + got));
			if(r < 0 && errno == EINTR) continue;
			if(r < 0) return errno;
			if(r == 0) return EIO; // the file is shorter than the index says
			got += (size_t)r;
		}
		for(size_t k = i; k < j; ++k)
			journal.setPreImageHash(
			    regions[k].header_pos,
			    DatabaseJournal::hashBytes(buf.data() + (regions[k].offset - start), regions[k].length));
		i = j;
	}
	return 0;
}

// The file holds password hashes, session hashes and users' secrets in the clear: readable by the
// owner alone.
constexpr mode_t DATABASE_FILE_MODE = 0600;

// A journal or compacted copy gets the database's mode, never wider than DATABASE_FILE_MODE.
mode_t fileModeOf(int fd)
{
	struct stat st;
	if(fd >= 0 && DatabaseFiles::fstat(fd, &st) == 0) return st.st_mode & DATABASE_FILE_MODE;
	return DATABASE_FILE_MODE;
}

} // namespace

Database::Database() = default;

Database::~Database()
{
	if(end_offset >= 0 && hasUnflushedWrites())
	{
		try
		{
			flush();
		}
		catch(quelm::Exception& e)
		{
			printLineToStdErr("Database: writes to '" + db_path + "' not saved: " + e.what());
		}
	}
	input_stream.reset();
	if(output_fd >= 0) DatabaseFiles::close(output_fd);
	if(lock_fd >= 0) DatabaseFiles::close(lock_fd); // releases the flock
}

void Database::resetToUnopened()
{
	input_stream.reset();
	input_base = nullptr;
	if(output_fd >= 0) DatabaseFiles::close(output_fd);
	output_fd = -1;
	if(lock_fd >= 0) DatabaseFiles::close(lock_fd);
	lock_fd = -1;
	key_index.clear();
	end_offset = -1;
	pending.clear();
	pending_index.clear();
	pending_end_offset = -1;
	committed.clear();
	committed_journal_unapplied = false;
}

void Database::lockFile(int open_flags)
{
	if(lock_fd >= 0) DatabaseFiles::close(lock_fd);
	lock_fd = DatabaseFiles::open(db_path.c_str(), open_flags | O_CLOEXEC, DATABASE_FILE_MODE);
	if(lock_fd < 0)
	{
		if(open_flags & O_CREAT) throw quelm::Exception("Failed to open file '" + db_path + "' for writing.");
		throw quelm::Exception("Failed to open file '" + db_path + "': " + PlatformUtils::lastSystemErrorText());
	}
	while(::flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
	{
		if(errno == EINTR) continue;
		const int err = errno;
		DatabaseFiles::close(lock_fd);
		lock_fd = -1;
		if(err == EWOULDBLOCK) throw quelm::Exception("Database file '" + db_path + "' is in use by another process.");
		throw quelm::Exception("Failed to lock database file '" + db_path + "': " + errorText(err));
	}
}

void Database::openAndReadDB(const std::string& path)
{
	resetToUnopened();
	db_path = path;
	try
	{
		lockFile(O_RDONLY);
		recoverJournal();
		input_stream = std::make_unique<FileInStream>(path);
		readIndexFromInput();
	}
	catch(quelm::Exception& e)
	{
		resetToUnopened();
		throw quelm::Exception("Error while reading database from '" + path + "': " + e.what());
	}
}

void Database::readIndexFromInput()
{
	FileInStream& in = *input_stream;
	if(in.readUInt32() != MAGIC_NUMBER) throw quelm::Exception("invalid magic number: not a valid database file.");
	const uint32_t version = in.readUInt32();
	if(version != FORMAT_VERSION) throw quelm::Exception("invalid version: " + uint32ToString(version));

	KeyIndex index;
	uint64_t max_key = 0;
	while(!in.endOfStream())
	{
		const uint64_t slot_offset = in.getReadIndex();
		const uint64_t key = in.readUInt64();
		const uint32_t length = in.readUInt32();
		const uint32_t capacity = in.readUInt32();
		const uint32_t slot_version = in.readUInt32();

		if(!in.canRead(capacity)) throw quelm::Exception("Invalid file capacity, went past end of file.");
		// Cannot wrap: the data area ends inside the file.
		in.setReadIndex((in.getReadIndex() + capacity + 3) & ~uint64_t(3));

		const RecordLocation loc{slot_offset, length, capacity, slot_version};
		auto it = index.find(key);
		if(length == DELETED_LENGTH)
		{
			// A deleted slot only hides older live copies; alone it does not enter the index.
			if(it != index.end() && it->second.version < slot_version) it->second = loc;
		}
		else
		{
			if(length > capacity) throw quelm::Exception("Invalid length, was > capacity.");
			if(it == index.end())
				index.emplace(key, loc);
			else if(it->second.version < slot_version) // the first slot read wins a tie
				it->second = loc;
		}
		max_key = std::max(max_key, key);
	}

	key_index.swap(index);
	end_offset = (int64_t)in.getReadIndex();
	pending_end_offset = end_offset;
	next_key = max_key + 1;
	in.setReadIndex(0);
	input_base = static_cast<const uint8_t*>(in.getReadPtr());
}

void Database::recoverJournal()
{
	const std::string journal_path = journalPathFor(db_path);
	struct stat st;
	if(DatabaseFiles::stat(journal_path.c_str(), &st) != 0)
	{
		if(errno == ENOENT) return;
		throw quelm::Exception("Failed to open file '" + journal_path + "': " + PlatformUtils::lastSystemErrorText());
	}

	DatabaseJournal::Contents contents;
	bool complete;
	{
		MappedFileView journal_file(journal_path);
		try
		{
			complete = DatabaseJournal::parse(static_cast<const uint8_t*>(journal_file.fileData()),
			                                  (size_t)journal_file.fileSize(), contents);
		}
		catch(quelm::Exception& e)
		{
			throw quelm::Exception("Invalid journal '" + journal_path + "' of database '" + db_path + "': " + e.what());
		}

		if(complete)
		{
			// Read through a mapping: the writes' regions are compared with the journal.
			MappedFileView db_file(db_path);
			try
			{
				DatabaseJournal::checkFitsDatabase(contents, db_file.fileSize());
				DatabaseJournal::checkMatchesDatabase(contents, static_cast<const uint8_t*>(db_file.fileData()),
				                                      db_file.fileSize());
			}
			catch(quelm::Exception& e)
			{
				throw quelm::Exception("Journal '" + journal_path + "' does not fit database '" + db_path +
				                       "': " + e.what());
			}

			if(!contents.has_pre_images)
				conPrint("Database: applying journal '" + journal_path +
				         "' of the older format, which cannot show that it belongs to '" + db_path + "'.");
			// A committed save that may not have reached the database: apply it (again; the writes
			// are idempotent) and make it durable before the journal goes.
			const int fd = DatabaseFiles::open(db_path.c_str(), O_RDWR | O_CLOEXEC);
			if(fd < 0) throw quelm::Exception("Failed to open file '" + db_path + "' for writing.");
			std::vector<uint8_t> buf;
			int err = applyWrites(fd, contents.writes, buf);
			if(err == 0) err = fdatasyncRetrying(fd);
			DatabaseFiles::close(fd);
			if(err != 0)
				throw quelm::Exception("Failed to apply journal '" + journal_path + "' to '" + db_path +
				                       "': " + errorText(err));
		}
	}

	if(!complete)
		conPrint("Database: discarding the incomplete journal '" + journal_path + "' (a save that did not complete).");
	if(DatabaseFiles::unlink(journal_path.c_str()) != 0 && errno != ENOENT)
		throw quelm::Exception("Failed to remove journal '" + journal_path +
		                       "': " + PlatformUtils::lastSystemErrorText());
	const int err = syncDirectoryOf(journal_path);
	if(err != 0) throw quelm::Exception("Failed to sync the directory of '" + journal_path + "': " + errorText(err));
}

void Database::createNewDatabase(const std::string& path)
{
	// Keeps the key index and next key: the store calls this on a fresh Database.
	input_stream.reset();
	input_base = nullptr;
	if(output_fd >= 0) DatabaseFiles::close(output_fd);
	output_fd = -1;
	pending.clear();
	pending_index.clear();
	committed.clear();
	committed_journal_unapplied = false;
	end_offset = -1;
	pending_end_offset = -1;

	db_path = path;
	// Lock before emptying the file, so that a database in use elsewhere is left alone.
	lockFile(O_RDWR | O_CREAT);

	// A journal left from an earlier file of this name must never be applied to the new one.
	const std::string journal_path = journalPathFor(path);
	if(DatabaseFiles::unlink(journal_path.c_str()) != 0 && errno != ENOENT)
		throw quelm::Exception("Failed to remove journal '" + journal_path +
		                       "': " + PlatformUtils::lastSystemErrorText());

	uint8_t header[FILE_HEADER_SIZE];
	const uint32_t magic = MAGIC_NUMBER, version = FORMAT_VERSION;
	std::memcpy(header, &magic, 4);
	std::memcpy(header + 4, &version, 4);
	int err = 0;
	if(DatabaseFiles::ftruncate(lock_fd, 0) != 0) err = errno;
	if(err == 0) err = pwriteAll(lock_fd, header, sizeof(header), 0);
	if(err == 0) err = fdatasyncRetrying(lock_fd);
	if(err == 0) err = syncDirectoryOf(path);
	if(err != 0) throw quelm::Exception("Write to '" + path + "' failed: " + errorText(err));

	end_offset = (int64_t)FILE_HEADER_SIZE;
	pending_end_offset = end_offset;
}

void Database::checkOpenForWriting()
{
	if(end_offset < 0 || lock_fd < 0)
		throw quelm::Exception("Database '" + db_path + "' was not opened or created before writing.");
}

void Database::openOutputIfNeeded()
{
	if(output_fd >= 0) return;
	// Update in place: the file must exist, and is not truncated.
	output_fd = DatabaseFiles::open(db_path.c_str(), O_RDWR | O_CLOEXEC);
	if(output_fd < 0) throw quelm::Exception("Failed to open file '" + db_path + "' for writing.");
}

void Database::reopenOutputAfterFailure()
{
	// A fresh descriptor, so that the next save does not inherit a failed one's state.
	if(output_fd >= 0) DatabaseFiles::close(output_fd);
	output_fd = DatabaseFiles::open(db_path.c_str(), O_RDWR | O_CLOEXEC);
}

std::optional<Database::RecordLocation> Database::lookup(uint64_t key) const
{
	const auto p = pending_index.find(key);
	if(p != pending_index.end()) return p->second;
	const auto it = key_index.find(key);
	if(it != key_index.end()) return it->second;
	return std::nullopt;
}

void Database::updateRecord(uint64_t key, const void* data, size_t length)
{
	if(length > MAX_RECORD_LENGTH) throw quelm::Exception("data too large.");
	checkOpenForWriting();
	openOutputIfNeeded();

	const uint32_t len = (uint32_t)length;
	std::optional<RecordLocation> loc = lookup(key);
	if(loc && loc->capacity >= len)
	{
		// In place: header and data only; the padding keeps what an earlier version left there.
		uint8_t* p = pending.addWrite(loc->offset, (uint32_t)SLOT_HEADER_SIZE + len, (uint64_t)end_offset);
		putSlotHeader(p, key, len, loc->capacity, loc->version);
		if(len > 0) std::memcpy(p + SLOT_HEADER_SIZE, data, len);
		loc->length = len;
		setPending(key, loc);
		return;
	}

	// A new slot at the end; a record that outgrew its slot gets a higher version there.
	const uint32_t capacity = slotCapacityForLength(len);
	const uint32_t version = loc ? loc->version + 1 : 0;
	const uint64_t offset = (uint64_t)pending_end_offset;
	uint8_t* p = pending.addWrite(offset, (uint32_t)SLOT_HEADER_SIZE + capacity, (uint64_t)end_offset);
	putSlotHeader(p, key, len, capacity, version);
	if(len > 0) std::memcpy(p + SLOT_HEADER_SIZE, data, len);
	std::memset(p + SLOT_HEADER_SIZE + len, 0, capacity - len);
	setPending(key, RecordLocation{offset, len, capacity, version});
	pending_end_offset += (int64_t)(SLOT_HEADER_SIZE + capacity);
}

void Database::deleteRecord(uint64_t key)
{
	checkOpenForWriting();
	openOutputIfNeeded();

	std::optional<RecordLocation> loc = lookup(key);
	if(!loc) return;
	uint8_t* p = pending.addWrite(loc->offset, (uint32_t)SLOT_HEADER_SIZE, (uint64_t)end_offset);
	putSlotHeader(p, key, DELETED_LENGTH, loc->capacity, loc->version);
	if(loc->version != 0)
	{
		// Kept, so that a later write reuses the slot with a version above every older copy.
		loc->length = DELETED_LENGTH;
		setPending(key, loc);
	}
	else
		setPending(key, std::nullopt); // version 0: no older copy can exist
}

void Database::flush()
{
	if(committed_journal_unapplied) applyCommittedJournal();
	if(pending.empty()) return;
	checkOpenForWriting();

	writeJournalFile(); // on failure nothing is committed and the writes stay pending

	// Committed: from here on the save survives a crash, so the index shows it.
	for(const auto& [key, loc] : pending_index)
	{
		if(loc)
			key_index[key] = *loc;
		else
			key_index.erase(key);
	}
	pending_index.clear();
	end_offset = pending_end_offset;
	committed.swap(pending); // the old committed buffer becomes the next save's, reused
	pending.clear();
	committed_journal_unapplied = true;

	applyCommittedJournal();
}

void Database::writeJournalFile()
{
	const std::string journal_path = journalPathFor(db_path);
	int err = setPreImageHashes(lock_fd, pending, scratch);
	if(err != 0) throw quelm::Exception("Failed to read database '" + db_path + "' for its journal: " + errorText(err));
	uint8_t header[DatabaseJournal::HEADER_SIZE];
	pending.encodeHeader((uint64_t)end_offset, (uint64_t)pending_end_offset, header);

	// The journal holds the same data as the database: give it the database's permissions.
	const int fd =
	    DatabaseFiles::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileModeOf(lock_fd));
	if(fd < 0) throw quelm::Exception("Failed to open file '" + journal_path + "' for writing.");
	err = pwriteAll(fd, header, sizeof(header), 0);
	if(err == 0) err = pwriteAll(fd, pending.bodyData(), pending.bodySize(), sizeof(header));
	if(err == 0) err = fdatasyncRetrying(fd);
	if(DatabaseFiles::close(fd) != 0 && err == 0) err = errno;
	if(err == 0) err = syncDirectoryOf(journal_path);
	if(err != 0)
	{
		// Never committed: a partial journal would be discarded on open anyway.
		DatabaseFiles::unlink(journal_path.c_str());
		throw quelm::Exception("Write to journal '" + journal_path + "' failed: " + errorText(err));
	}
}

void Database::applyCommittedJournal()
{
	DatabaseJournal::Contents contents;
	DatabaseJournal::parseBody(committed.bodyData(), committed.bodySize(), committed.numWrites(),
	                           DatabaseJournal::FORMAT_VERSION, contents);
	if(output_fd < 0) reopenOutputAfterFailure();
	if(output_fd < 0) throw quelm::Exception("Failed to open file '" + db_path + "' for writing.");

	int err = applyWrites(output_fd, contents.writes, scratch);
	if(err != 0)
	{
		reopenOutputAfterFailure();
		throw quelm::Exception("Write to file failed.");
	}
	err = fdatasyncRetrying(output_fd);
	if(err != 0)
	{
		// After a failed fdatasync Linux may drop the dirty pages: the next attempt writes them again.
		reopenOutputAfterFailure();
		throw quelm::Exception("Failed to flush database file '" + db_path + "': " + errorText(err));
	}
	committed_journal_unapplied = false;
	committed.clear();
	removeJournalFile();
}

void Database::removeJournalFile()
{
	// The save is durable in the database now. A journal that stays behind is harmless: applying it
	// again gives the same bytes, and the next save's journal replaces it.
	const std::string journal_path = journalPathFor(db_path);
	int err = 0;
	if(DatabaseFiles::unlink(journal_path.c_str()) != 0 && errno != ENOENT) err = errno;
	if(err == 0) err = syncDirectoryOf(journal_path);
	if(err != 0) printLineToStdErr("Database: could not remove journal '" + journal_path + "': " + errorText(err));
}

const uint8_t* Database::recordData(const RecordLocation& loc) const
{
	if(!input_stream || input_base == nullptr)
		throw quelm::Exception("Database '" + db_path + "': the input mapping is closed.");
	const uint64_t size = input_stream->size();
	if(loc.length == DELETED_LENGTH || loc.offset > size || SLOT_HEADER_SIZE + (uint64_t)loc.length > size - loc.offset)
		throw quelm::Exception("Database '" + db_path + "': record at offset " + uint64ToString(loc.offset) +
		                       " is not in the input mapping.");
	return input_base + loc.offset + SLOT_HEADER_SIZE;
}

void Database::compactDatabase(const std::string& path)
{
	openAndReadDB(path);

	const std::string temp_path = path + "_temp";
	const int fd =
	    DatabaseFiles::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileModeOf(lock_fd));
	if(fd < 0)
	{
		resetToUnopened();
		throw quelm::Exception("Failed to open file '" + temp_path + "' for writing.");
	}

	int err = 0;
	uint64_t write_pos = 0;
	std::vector<uint8_t>& buf = scratch;
	buf.clear();
	auto writeOut = [&]()
	{
		if(err == 0 && !buf.empty())
		{
			err = pwriteAll(fd, buf.data(), buf.size(), write_pos);
			write_pos += buf.size();
		}
		buf.clear();
	};

	buf.resize(FILE_HEADER_SIZE);
	const uint32_t magic = MAGIC_NUMBER, version = FORMAT_VERSION;
	std::memcpy(buf.data(), &magic, 4);
	std::memcpy(buf.data() + 4, &version, 4);
	try
	{
		for(const auto& [key, loc] : key_index)
		{
			if(loc.length == DELETED_LENGTH) continue;
			const uint32_t capacity = slotCapacityForLength(loc.length);
			const size_t pos = buf.size();
			buf.resize(pos + SLOT_HEADER_SIZE + capacity);
			putSlotHeader(buf.data() + pos, key, loc.length, capacity, 0);
			std::memcpy(buf.data() + pos + SLOT_HEADER_SIZE, recordData(loc), loc.length);
			std::memset(buf.data() + pos + SLOT_HEADER_SIZE + loc.length, 0, capacity - loc.length);
			if(buf.size() >= (1u << 20)) writeOut();
			if(err != 0) break;
		}
	}
	catch(quelm::Exception&)
	{
		DatabaseFiles::close(fd);
		DatabaseFiles::unlink(temp_path.c_str());
		resetToUnopened();
		throw;
	}
	writeOut();
	closeInputStream();
	input_base = nullptr;
	if(err == 0) err = fdatasyncRetrying(fd);
	if(DatabaseFiles::close(fd) != 0 && err == 0) err = errno;
	if(err != 0)
	{
		// The database at path is untouched.
		DatabaseFiles::unlink(temp_path.c_str());
		resetToUnopened();
		throw quelm::Exception("Write to '" + temp_path + "' failed: " + errorText(err));
	}
	if(DatabaseFiles::rename(temp_path.c_str(), path.c_str()) != 0)
	{
		const std::string msg =
		    "Failed to move file '" + temp_path + "' to '" + path + "': " + PlatformUtils::lastSystemErrorText();
		DatabaseFiles::unlink(temp_path.c_str());
		resetToUnopened();
		throw quelm::Exception(msg);
	}
	err = syncDirectoryOf(path);
	// The index describes the old file: make the object unusable for writes.
	resetToUnopened();
	if(err != 0) throw quelm::Exception("Failed to sync the directory of '" + path + "': " + errorText(err));
}
