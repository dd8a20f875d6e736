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

uint8_t* DatabaseJournal::addWrite(uint64_t offset, uint32_t num_bytes)
{
	if(!body.empty() && offset == last_write_end)
	{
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
	const size_t pos = body.size();
	body.resize(pos + WRITE_HEADER_SIZE + num_bytes);
	putU64(body.data() + pos, offset);
	putU32(body.data() + pos + 8, num_bytes);
	last_write_header_pos = pos;
	last_write_end = offset + num_bytes;
	num_writes++;
	return body.data() + pos + WRITE_HEADER_SIZE;
}

void DatabaseJournal::clear()
{
	body.clear();
	num_writes = 0;
	last_write_header_pos = 0;
	last_write_end = 0;
}

void DatabaseJournal::swap(DatabaseJournal& other)
{
	body.swap(other.body);
	std::swap(num_writes, other.num_writes);
	std::swap(last_write_header_pos, other.last_write_header_pos);
	std::swap(last_write_end, other.last_write_end);
}

void DatabaseJournal::encodeHeader(uint64_t db_length_before, uint64_t db_length_after,
                                   uint8_t header_out[HEADER_SIZE]) const
{
	putU32(header_out + 0, MAGIC);
	putU32(header_out + 4, FORMAT_VERSION);
	putU64(header_out + 8, db_length_before);
	putU64(header_out + 16, db_length_after);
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
	if(version != FORMAT_VERSION)
		throw quelm::Exception("Unsupported journal version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(FORMAT_VERSION) + ".");
	out.db_length_before = getU64(data + 8);
	out.db_length_after = getU64(data + 16);
	parseBody(data + HEADER_SIZE, (size_t)body_size, getU32(data + 24), out);
	return true;
}

void DatabaseJournal::parseBody(const uint8_t* body_data, size_t body_size, uint32_t expected_num_writes, Contents& out)
{
	out.writes.clear();
	out.writes.reserve(std::min<size_t>(expected_num_writes, body_size / WRITE_HEADER_SIZE));
	size_t pos = 0;
	while(pos < body_size)
	{
		if(body_size - pos < WRITE_HEADER_SIZE)
			throw quelm::Exception("Invalid journal: write header at body offset " + uint64ToString(pos) +
			                       " runs past the end of the journal.");
		Write w;
		w.offset = getU64(body_data + pos);
		w.length = getU32(body_data + pos + 8);
		pos += WRITE_HEADER_SIZE;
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
