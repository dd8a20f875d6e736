// Helpers for the database tests: a temporary directory, whole-file reads and writes, a builder
// of database and journal files from their layout (independent of the code under test), and
// reading a record or an error through a Database.
#pragma once

#include "foundation/Exception.h"
#include "world/Database.h"
#include "world/DatabaseFiles.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

struct DbTestDir
{
	std::string path;

	DbTestDir()
	{
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/morlevant_db_test_XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		// Stop here rather than let the test write into the template's literal path.
		if(::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
		path = buf.data();
	}
	~DbTestDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::vector<uint8_t> readFileBytes(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
	ASSERT_TRUE(f.good()) << path;
}

inline bool fileExistsAt(const std::string& path)
{
	std::error_code ec;
	return std::filesystem::exists(path, ec);
}

// Little-endian bytes, built by hand.
struct LayoutBytes
{
	std::vector<uint8_t> b;

	LayoutBytes& u32(uint32_t x)
	{
		for(int i = 0; i < 4; ++i)
			b.push_back((uint8_t)(x >> (8 * i)));
		return *this;
	}
	LayoutBytes& u64(uint64_t x)
	{
		for(int i = 0; i < 8; ++i)
			b.push_back((uint8_t)(x >> (8 * i)));
		return *this;
	}
	LayoutBytes& bytes(const std::vector<uint8_t>& v)
	{
		b.insert(b.end(), v.begin(), v.end());
		return *this;
	}
	LayoutBytes& fill(size_t n, uint8_t value)
	{
		b.insert(b.end(), n, value);
		return *this;
	}

	// Database header: magic 0x111DECEF, version.
	LayoutBytes& dbHeader(uint32_t version = 1) { return u32(0x111DECEF).u32(version); }

	// A slot: key, length, capacity, version, then capacity data bytes (data then zero padding),
	// then zeros up to a multiple of 4.
	LayoutBytes& slot(uint64_t key, uint32_t length, uint32_t capacity, uint32_t version,
	                  const std::vector<uint8_t>& data)
	{
		u64(key).u32(length).u32(capacity).u32(version);
		bytes(data);
		fill(capacity - data.size(), 0);
		while(b.size() % 4 != 0)
			b.push_back(0);
		return *this;
	}
};

inline std::vector<uint8_t> patternBytes(size_t n, uint8_t start)
{
	std::vector<uint8_t> v(n);
	for(size_t i = 0; i < n; ++i)
		v[i] = (uint8_t)(start + i);
	return v;
}

inline uint64_t xxh64Seed1(const uint8_t* data, size_t n)
{
	return XXH64(n > 0 ? data : nullptr, n, 1);
}

// A journal file: 48-byte header (magic "LMDJ" as 0x4A444D4C, version 2, database length before
// and after, write count, reserved 0, body length, XXH64 seed 1 over header bytes 0-39 then the
// body), then each write as uint64 offset, uint32 length, uint64 XXH64 seed 1 of the bytes it
// overwrites inside the database before the save, then its bytes. Version 1 writes have no hash.
struct JournalBytes
{
	// The database before the save: the writes' pre-images are taken from it.
	std::vector<uint8_t> base;
	struct W
	{
		uint64_t offset;
		std::vector<uint8_t> data;
		uint64_t pre_image;
	};
	std::vector<W> writes;
	// Raw bytes after the writes, and their count, for malformed bodies.
	LayoutBytes extra_body;
	int extra_count = 0;

	JournalBytes() = default;
	explicit JournalBytes(std::vector<uint8_t> database_before) : base(std::move(database_before)) {}

	JournalBytes& write(uint64_t offset, const std::vector<uint8_t>& data)
	{
		const uint64_t end = std::min<uint64_t>(offset + data.size(), base.size());
		const uint64_t n = offset < end ? end - offset : 0;
		return writeWithPreImage(offset, data, xxh64Seed1(n > 0 ? base.data() + offset : nullptr, (size_t)n));
	}
	JournalBytes& writeWithPreImage(uint64_t offset, const std::vector<uint8_t>& data, uint64_t pre_image)
	{
		writes.push_back({offset, data, pre_image});
		return *this;
	}

	std::vector<uint8_t> body(uint32_t version) const
	{
		LayoutBytes b;
		for(const W& w : writes)
		{
			b.u64(w.offset).u32((uint32_t)w.data.size());
			if(version != 1) b.u64(w.pre_image);
			b.bytes(w.data);
		}
		return b.bytes(extra_body.b).b;
	}

	std::vector<uint8_t> file(uint64_t before, uint64_t after, uint32_t version = 2, int count_delta = 0) const
	{
		const std::vector<uint8_t> bd = body(version);
		LayoutBytes h;
		h.u32(0x4A444D4C)
		    .u32(version)
		    .u64(before)
		    .u64(after)
		    .u32((uint32_t)((int)writes.size() + extra_count + count_delta))
		    .u32(0)
		    .u64(bd.size());
		XXH64_state_t* st = XXH64_createState();
		XXH64_reset(st, 1);
		XXH64_update(st, h.b.data(), h.b.size());
		XXH64_update(st, bd.data(), bd.size());
		h.u64(XXH64_digest(st));
		XXH64_freeState(st);
		h.bytes(bd);
		return h.b;
	}
};

// Makes every write of a Database fail (EIO) except those to a journal, while it is in place: a
// save then commits its journal and fails in the database, so its journal stays on disk.
class DatabaseWritesFail : public SystemFileCalls
{
public:
	DatabaseWritesFail() { DatabaseFiles::replacement_for_testing = this; }
	~DatabaseWritesFail() override { DatabaseFiles::replacement_for_testing = nullptr; }
	DatabaseWritesFail(const DatabaseWritesFail&) = delete;
	DatabaseWritesFail& operator=(const DatabaseWritesFail&) = delete;

	int open(const char* path, int flags, mode_t mode) override
	{
		const int fd = ::open(path, flags, mode);
		const std::string p = path;
		if(fd >= 0 && p.size() >= 8 && p.compare(p.size() - 8, 8, ".journal") == 0) journal_fds.push_back(fd);
		return fd;
	}
	int close(int fd) override
	{
		journal_fds.erase(std::remove(journal_fds.begin(), journal_fds.end(), fd), journal_fds.end());
		return ::close(fd);
	}
	ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override
	{
		if(std::find(journal_fds.begin(), journal_fds.end(), fd) != journal_fds.end())
			return ::pwrite(fd, buf, n, offset);
		errno = EIO;
		return -1;
	}

private:
	std::vector<int> journal_fds;
};

// The text of the quelm::Exception that f throws, or "(no exception)".
inline std::string errorOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "(no exception)";
}

// The current record of key in the input mapping; empty when absent or deleted.
inline std::vector<uint8_t> recordBytes(const Database& db, uint64_t key)
{
	const auto it = db.keyIndex().find(key);
	if(it == db.keyIndex().end() || it->second.length == Database::DELETED_LENGTH) return {};
	const uint8_t* p = db.recordData(it->second);
	return std::vector<uint8_t>(p, p + it->second.length);
}
