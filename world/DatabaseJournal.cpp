#include "world/DatabaseJournal.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{

// The database header (magic and format version) is never written through the journal.
constexpr uint64_t DB_HEADER_SIZE = 8;

void putU32(uint8_t* p, uint32_t x)
{
	std::memcpy(p, &x, 4);
}
void putU64(uint8_t* p, uint64_t x)
{
	std::memcpy(p, &x, 8);
}
uint32_t getU32(const uint8_t* p)
{
	uint32_t x;
	std::memcpy(&x, p, 4);
	return x;
}
uint64_t getU64(const uint8_t* p)
{
	uint64_t x;
	std::memcpy(&x, p, 8);
	return x;
}

// XXH64, seed 1, over the first 40 header bytes followed by the body.
uint64_t journalChecksum(const uint8_t* header, const uint8_t* body, size_t body_size)
{
	struct StateFree
	{
		void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
	};
	std::unique_ptr<XXH64_state_t, StateFree> state(XXH64_createState());
	if(!state) throw quelm::Exception("Memory alloc failure while computing the journal checksum.");
	XXH64_reset(state.get(), 1);
	XXH64_update(state.get(), header, 40);
	if(body_size > 0) XXH64_update(state.get(), body, body_size);
	return XXH64_digest(state.get());
}

} // namespace

uint64_t DatabaseJournal::hashBytes(const uint8_t* data, size_t n)
{
	return XXH64(n > 0 ? data : nullptr, n, 1);
}

uint8_t* DatabaseJournal::appendWrite(uint64_t offset, uint32_t num_bytes, uint64_t hash) const
{
	const size_t pos = body.size();
	body.resize(pos + WRITE_HEADER_SIZE + num_bytes);
	putU64(body.data() + pos, offset);
	putU32(body.data() + pos + 8, num_bytes);
	putU64(body.data() + pos + 12, hash);
	last_write_header_pos = pos;
	last_write_end = offset + num_bytes;
	num_writes++;
	return body.data() + pos + WRITE_HEADER_SIZE;
}

uint8_t* DatabaseJournal::addWrite(uint64_t offset, uint32_t num_bytes, uint64_t length_before)
{
	settle();
	db_length_before = length_before;
	if(offset < length_before && num_bytes > 0)
	{
		const uint64_t inside_end = std::min(offset + num_bytes, length_before);
		if(offset / PRE_IMAGE_BLOCK != (inside_end - 1) / PRE_IMAGE_BLOCK)
		{
			// Split when the body is next looked at; the caller fills the bytes first.
			staged.resize(num_bytes);
			staged_offset = offset;
			has_staged = true;
			return staged.data();
		}
		return appendWrite(offset, num_bytes, 0); // its hash is set before encoding
	}
	if(!body.empty() && offset == last_write_end)
	{
		// Past the old length: the merged write's region before the save does not change.
		const uint64_t merged = (uint64_t)getU32(body.data() + last_write_header_pos + 8) + num_bytes;
		if(merged <= 0xFFFFFFFFu)
		{
			putU32(body.data() + last_write_header_pos + 8, (uint32_t)merged);
			const size_t pos = body.size();
			body.resize(pos + num_bytes);
			last_write_end += num_bytes;
			return body.data() + pos;
		}
	}
	return appendWrite(offset, num_bytes, hashBytes(nullptr, 0));
}

void DatabaseJournal::settle() const
{
	if(!has_staged) return;
	has_staged = false;
	const uint64_t end = staged_offset + staged.size();
	uint64_t pos = staged_offset;
	while(pos < end)
	{
		uint64_t piece_end = end;
		if(pos < db_length_before)
		{
			const uint64_t next_block = (pos / PRE_IMAGE_BLOCK + 1) * PRE_IMAGE_BLOCK;
			// The last piece inside the old length also takes what lies past it.
			if(next_block < db_length_before) piece_end = std::min(end, next_block);
		}
		uint8_t* dst = appendWrite(pos, (uint32_t)(piece_end - pos), 0);
		std::memcpy(dst, staged.data() + (pos - staged_offset), piece_end - pos);
		pos = piece_end;
	}
	staged.clear();
}

void DatabaseJournal::clear()
{
	body.clear();
	num_writes = 0;
	last_write_header_pos = 0;
	last_write_end = 0;
	db_length_before = 0;
	staged.clear();
	has_staged = false;
}

void DatabaseJournal::swap(DatabaseJournal& other)
{
	settle();
	other.settle();
	body.swap(other.body);
	std::swap(num_writes, other.num_writes);
	std::swap(last_write_header_pos, other.last_write_header_pos);
	std::swap(last_write_end, other.last_write_end);
	std::swap(db_length_before, other.db_length_before);
}

std::vector<DatabaseJournal::PreImageRegion> DatabaseJournal::preImageRegions() const
{
	settle();
	std::vector<PreImageRegion> regions;
	size_t pos = 0;
	while(pos + WRITE_HEADER_SIZE <= body.size())
	{
		const uint64_t offset = getU64(body.data() + pos);
		const uint32_t length = getU32(body.data() + pos + 8);
		if(offset < db_length_before && length > 0)
			regions.push_back({offset, (uint32_t)(std::min(offset + length, db_length_before) - offset), pos});
		pos += WRITE_HEADER_SIZE + length;
	}
	return regions;
}

void DatabaseJournal::setPreImageHash(size_t header_pos, uint64_t hash)
{
	settle();
	putU64(body.data() + header_pos + 12, hash);
}

void DatabaseJournal::encodeHeader(uint64_t length_before, uint64_t length_after, uint8_t header_out[HEADER_SIZE]) const
{
	settle();
	putU32(header_out + 0, MAGIC);
	putU32(header_out + 4, FORMAT_VERSION);
	putU64(header_out + 8, length_before);
	putU64(header_out + 16, length_after);
	putU32(header_out + 24, num_writes);
	putU32(header_out + 28, 0);
	putU64(header_out + 32, (uint64_t)body.size());
	putU64(header_out + 40, journalChecksum(header_out, body.data(), body.size()));
}

bool DatabaseJournal::parse(const uint8_t* data, size_t size, Contents& out)
{
	if(size < HEADER_SIZE) return false;
	if(getU32(data) != MAGIC) return false;
	const uint64_t body_size = getU64(data + 32);
	if(body_size != size - HEADER_SIZE) return false;
	if(getU64(data + 40) != journalChecksum(data, data + HEADER_SIZE, (size_t)body_size)) return false;

	// From here on the journal is complete: it was committed, so it must not be thrown away.
	const uint32_t version = getU32(data + 4);
	if(version != FORMAT_VERSION && version != OLD_FORMAT_VERSION)
		throw quelm::Exception("Unsupported journal version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(FORMAT_VERSION) + ".");
	out.db_length_before = getU64(data + 8);
	out.db_length_after = getU64(data + 16);
	parseBody(data + HEADER_SIZE, (size_t)body_size, getU32(data + 24), version, out);
	return true;
}

void DatabaseJournal::parseBody(const uint8_t* body_data, size_t body_size, uint32_t expected_num_writes,
                                uint32_t version, Contents& out)
{
	out.has_pre_images = version != OLD_FORMAT_VERSION;
	const size_t header_size = out.has_pre_images ? WRITE_HEADER_SIZE : OLD_WRITE_HEADER_SIZE;
	out.writes.clear();
	out.writes.reserve(std::min<size_t>(expected_num_writes, body_size / header_size));
	size_t pos = 0;
	while(pos < body_size)
	{
		if(body_size - pos < header_size)
			throw quelm::Exception("Invalid journal: write header at body offset " + uint64ToString(pos) +
			                       " runs past the end of the journal.");
		Write w;
		w.offset = getU64(body_data + pos);
		w.length = getU32(body_data + pos + 8);
		w.pre_image_hash = out.has_pre_images ? getU64(body_data + pos + 12) : 0;
		pos += header_size;
		if(w.length > body_size - pos)
			throw quelm::Exception("Invalid journal: write length " + uint32ToString(w.length) +
			                       " runs past the end of the journal.");
		if(out.writes.size() >= expected_num_writes)
			throw quelm::Exception("Invalid journal: more writes than the write count " +
			                       uint32ToString(expected_num_writes) + ".");
		w.data = body_data + pos;
		pos += w.length;
		out.writes.push_back(w);
	}
	if(out.writes.size() != expected_num_writes)
		throw quelm::Exception("Invalid journal: write count " + uint32ToString(expected_num_writes) + " but " +
		                       uint64ToString(out.writes.size()) + " writes.");
}

void DatabaseJournal::checkFitsDatabase(const Contents& contents, uint64_t db_size)
{
	if(contents.db_length_before < DB_HEADER_SIZE || contents.db_length_after < contents.db_length_before)
		throw quelm::Exception("invalid database lengths " + uint64ToString(contents.db_length_before) + " and " +
		                       uint64ToString(contents.db_length_after) + " in the journal.");
	// A save only appends, so the database is at least as long as before it and, even when the
	// writes were cut short, no longer than after it.
	if(db_size < contents.db_length_before || db_size > contents.db_length_after)
		throw quelm::Exception("the database is " + uint64ToString(db_size) + " bytes long, the journal is for " +
		                       uint64ToString(contents.db_length_before) + " to " +
		                       uint64ToString(contents.db_length_after) + " bytes.");
	// Every appended byte comes from a write, so the growth is bounded by the writes' bytes; this
	// also keeps a damaged journal from making a huge sparse file.
	uint64_t written = 0;
	for(const Write& w : contents.writes)
		written += w.length;
	if(contents.db_length_after - contents.db_length_before > written)
		throw quelm::Exception("the journal grows the database by " +
		                       uint64ToString(contents.db_length_after - contents.db_length_before) +
		                       " bytes but holds only " + uint64ToString(written) + " bytes of writes.");
	for(const Write& w : contents.writes)
	{
		if(w.offset < DB_HEADER_SIZE || w.offset > contents.db_length_after ||
		   w.length > contents.db_length_after - w.offset)
			throw quelm::Exception("journal write of " + uint32ToString(w.length) + " bytes at offset " +
			                       uint64ToString(w.offset) + " lies outside the database.");
	}
}

void DatabaseJournal::checkMatchesDatabase(const Contents& contents, const uint8_t* db, uint64_t db_size)
{
	if(!contents.has_pre_images) return;
	const uint64_t before = contents.db_length_before;
	if(db_size < before) throw quelm::Exception("the database is shorter than before the save.");

	// The bytes the whole journal leaves inside the old length, in disjoint spans: writes of one
	// save may overlap (a record rewritten twice), and the later one wins.
	struct Span
	{
		uint64_t start, end;
		size_t buf_pos;
	};
	std::vector<std::pair<uint64_t, uint64_t>> regions;
	for(const Write& w : contents.writes)
		if(w.offset < before && w.length > 0) regions.emplace_back(w.offset, std::min(w.offset + w.length, before));
	if(regions.empty()) return;
	std::sort(regions.begin(), regions.end());
	std::vector<Span> spans;
	size_t total = 0;
	for(const auto& [start, end] : regions)
	{
		if(!spans.empty() && start <= spans.back().end)
		{
			if(end > spans.back().end)
			{
				total += end - spans.back().end;
				spans.back().end = end;
			}
			continue;
		}
		spans.push_back({start, end, total});
		total += end - start;
	}
	std::vector<uint8_t> final_bytes(total); // at most the journal's own size
	auto spanOf = [&](uint64_t offset) -> const Span&
	{
		return *(std::upper_bound(spans.begin(), spans.end(), offset,
		                          [](uint64_t o, const Span& s) { return o < s.start; }) -
		         1);
	};
	for(const Write& w : contents.writes)
	{
		if(w.offset >= before || w.length == 0) continue;
		const Span& s = spanOf(w.offset);
		std::memcpy(final_bytes.data() + s.buf_pos + (w.offset - s.start), w.data,
		            std::min(w.offset + w.length, before) - w.offset);
	}

	// A write not yet applied holds the old bytes, an applied one the journal's: either is fine,
	// as is any mix of whole writes (a save cut short). Anything else is another database.
	for(const Write& w : contents.writes)
	{
		if(w.offset >= before || w.length == 0) continue;
		const size_t n = (size_t)(std::min(w.offset + w.length, before) - w.offset);
		const Span& s = spanOf(w.offset);
		const uint8_t* now = db + w.offset;
		if(std::memcmp(now, final_bytes.data() + s.buf_pos + (w.offset - s.start), n) == 0) continue;
		if(hashBytes(now, n) == w.pre_image_hash) continue;
		throw quelm::Exception("the " + uint64ToString(n) + " bytes at offset " + uint64ToString(w.offset) +
		                       " are neither those the journal's save overwrote nor those it wrote.");
	}
}
