// Screenshots, news posts, events and Ethereum transactions in their stored forms.
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "world/NewsPost.h"
#include "world/OrvEthTransaction.h"
#include "world/OrvEvent.h"
#include "world/Screenshot.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>
#include <vector>

namespace
{

// Runs a writer on a fresh stream and returns the bytes as a string, which compares directly with
// TestBytes::view(). Works for any writer called as write(record, stream).
template <class Record, class Writer> std::string written(const Record& r, Writer write)
{
	BufferOutStream out;
	write(r, out);
	return std::string((const char*)out.buf.data(), out.buf.size());
}

// id, cam_pos, cam_angles.
TestBytes screenshotHead(uint32_t version)
{
	// These 60 bytes (4 + 8 + 6 * 8) come first in each version used here. The version decides
	// what follows: version 1 goes straight on to the creation time, later ones put more fields
	// before it.
	TestBytes f;
	f.u32(version).u64(31).f64(1.5).f64(-2.5).f64(3.25).f64(0.1).f64(0.2).f64(0.3);
	return f;
}

// The record is passed by value, so a caller can hand in a prefilled one and see which fields the
// reader leaves alone. The end check catches a reader that stops early; if the reader throws, the
// exception reaches the caller before that check.
Screenshot readScreenshot(std::string_view bytes, Screenshot shot = Screenshot())
{
	BufferViewInStream s(bytes);
	readScreenshotFromStream(s, shot);
	EXPECT_TRUE(s.endOfStream());
	return shot;
}

} // namespace

TEST(ScreenshotTest, Version1KeepsDefaultsOfLaterFields)
{
	TestBytes f = screenshotHead(1);
	f.timeStamp(1000).str("shots/31.jpg").u32(1);
	Screenshot before;
	// Version 1 stores no url, so the reader must leave this value as it is, not clear it.
	before.url = "kept";
	const Screenshot shot = readScreenshot(f.view(), before);
	EXPECT_EQ(shot.id, 31u);
	EXPECT_EQ(shot.cam_pos.x, 1.5);
	EXPECT_EQ(shot.cam_pos.y, -2.5);
	EXPECT_EQ(shot.cam_pos.z, 3.25);
	EXPECT_EQ(shot.cam_angles.z, 0.3);
	// No byte of a version 1 record holds the width, the highlighted parcel or the tile fields;
	// these are the values a new Screenshot ends up with.
	EXPECT_EQ(shot.width_px, 800);
	EXPECT_EQ(shot.highlight_parcel_id, -1);
	EXPECT_FALSE(shot.is_map_tile);
	EXPECT_EQ(shot.tile_x, 0);
	EXPECT_EQ(shot.created_time.time, 1000u);
	EXPECT_EQ(shot.local_path, "shots/31.jpg");
	EXPECT_EQ(shot.state, 1u);
	EXPECT_EQ(shot.url, "kept");

	// Version 0 has the same layout.
	TestBytes v0 = f;
	// data[0] is the low byte of the little-endian version, so this turns 1 into 0 and leaves the
	// rest of the record unchanged.
	v0.data[0] = 0;
	EXPECT_EQ(readScreenshot(v0.view()).local_path, "shots/31.jpg");
}

TEST(ScreenshotTest, Versions2To4AndNewestRoundTrips)
{
	TestBytes v2 = screenshotHead(2);
	// Version 2 adds the width, here 1024, ahead of the creation time.
	v2.i32(1024).timeStamp(1).str("p").u32(0);
	EXPECT_EQ(readScreenshot(v2.view()).width_px, 1024);
	EXPECT_EQ(readScreenshot(v2.view()).highlight_parcel_id, -1);

	TestBytes v3 = screenshotHead(3);
	// Version 3 adds the highlighted parcel id, 77, after the width.
	v3.i32(640).i32(77).timeStamp(1).str("p").u32(0);
	EXPECT_EQ(readScreenshot(v3.view()).highlight_parcel_id, 77);

	TestBytes v4 = screenshotHead(4);
	// After the width and a parcel id of -1 come the map tile flag, 9, and the tile's x, y and z,
	// -3, 4 and 6. Time, path and state close the record; a url is not stored yet.
	v4.i32(256).i32(-1).i32(9).i32(-3).i32(4).i32(6).timeStamp(2).str("tile.jpg").u32(1);
	const Screenshot s4 = readScreenshot(v4.view());
	EXPECT_TRUE(s4.is_map_tile); // any non-zero
	EXPECT_EQ(s4.tile_x, -3);
	EXPECT_EQ(s4.tile_y, 4);
	EXPECT_EQ(s4.tile_z, 6);
	EXPECT_EQ(s4.url, "");

	TestBytes v5 = screenshotHead(5);
	// Version 5 appends the url at the very end. The flag is 1 here, not 9, so the byte-for-byte
	// comparison below does not depend on how another non-zero flag would be written back.
	v5.i32(256).i32(-1).i32(1).i32(-3).i32(4).i32(6).timeStamp(2).str("tile.jpg").u32(1).str("tile_6_-3_4.jpg");
	const Screenshot s5 = readScreenshot(v5.view());
	EXPECT_EQ(s5.url, "tile_6_-3_4.jpg");
	EXPECT_EQ(written(s5, writeScreenshotToStream), v5.view());
}

TEST(ScreenshotTest, ReaderErrors)
{
	// The record stops after the head. Getting the version message, not an end-of-buffer one,
	// shows that the version is refused before the later fields are read.
	TestBytes v6 = screenshotHead(6);
	EXPECT_EQ(thrownMessage([&] { readScreenshot(v6.view()); }), "Unsupported version 6, expected 5.");
	TestBytes bad_state = screenshotHead(1);
	// States 0 and 1 are read successfully elsewhere in these tests; 2 is the first value past
	// them.
	bad_state.timeStamp(0).str("").u32(2);
	EXPECT_EQ(thrownMessage([&] { readScreenshot(bad_state.view()); }), "Invalid state");
	TestBytes long_path = screenshotHead(1);
	long_path.timeStamp(0).str(std::string(10001, 'x')).u32(0);
	EXPECT_EQ(thrownMessage([&] { readScreenshot(long_path.view()); }), "String length too long (length=10001)");
	TestBytes path_at_limit = screenshotHead(1);
	// 10000 bytes is the longest path accepted, one less than the length refused above.
	path_at_limit.timeStamp(0).str(std::string(10000, 'x')).u32(0);
	EXPECT_EQ(readScreenshot(path_at_limit.view()).local_path.size(), 10000u);
}

TEST(NewsPostTest, AnyVersionReadsAsVersion1AndRoundTrips)
{
	for(uint32_t version : {0u, 1u, 7u})
	{
		SCOPED_TRACE(version);
		TestBytes f;
		// The three versions share one layout, and 7 is not refused: unlike the screenshot reader,
		// this one sets no upper bound on the version.
		f.u32(version)
		    .u64(12)
		    .u32(3)
		    .timeStamp(100)
		    .timeStamp(200)
		    .str("Title")
		    .str("<p>Body</p>")
		    .str("thumb.jpg")
		    .u32(1);
		NewsPost post;
		BufferViewInStream s(f.view());
		readNewsPostFromStream(s, post);
		EXPECT_TRUE(s.endOfStream());
		EXPECT_EQ(post.id, 12u);
		EXPECT_EQ(post.creator_id, 3u);
		EXPECT_EQ(post.created_time.time, 100u);
		EXPECT_EQ(post.last_modified_time.time, 200u);
		EXPECT_EQ(post.title, "Title");
		EXPECT_EQ(post.content, "<p>Body</p>");
		EXPECT_EQ(post.thumbnail_url, "thumb.jpg");
		EXPECT_EQ(post.state, 1u);
		// The exact comparison is made for version 1 alone; 0 and 7 only have to read like it.
		if(version == 1)
		{
			EXPECT_EQ(written(post, writeNewsPostToStream), f.view());
		}
	}
}

TEST(NewsPostTest, LimitsAndStates)
{
	auto read = [](const TestBytes& f)
	{
		NewsPost post;
		BufferViewInStream s(f.view());
		readNewsPostFromStream(s, post);
		return post;
	};
	TestBytes at_limit;
	// The content may be 100000 bytes, ten times a screenshot's path. State 2 is accepted here and
	// 3 is refused below, which fixes the upper end of the range.
	at_limit.u32(1).u64(1).u32(1).timeStamp(0).timeStamp(0).str("").str(std::string(100000, 'c')).str("").u32(2);
	EXPECT_EQ(read(at_limit).content.size(), 100000u);
	TestBytes over;
	over.u32(1).u64(1).u32(1).timeStamp(0).timeStamp(0).str("").str(std::string(100001, 'c')).str("").u32(0);
	EXPECT_EQ(thrownMessage([&] { read(over); }), "String length too long (length=100001)");
	TestBytes bad_state;
	bad_state.u32(1).u64(1).u32(1).timeStamp(0).timeStamp(0).str("").str("").str("").u32(3);
	EXPECT_EQ(thrownMessage([&] { read(bad_state); }), "Invalid state");

	EXPECT_EQ(postStateToString(0), "Draft");
	EXPECT_EQ(postStateToString(1), "Published");
	EXPECT_EQ(postStateToString(2), "Deleted");
	// The same number 3 that makes the reader throw gets a placeholder text here, so display code
	// needs no check of its own.
	EXPECT_EQ(postStateToString(3), "[Unknown]");
}

namespace
{

// Fields 3 to 10 of the event form.
void eventBody(TestBytes& f)
{
	// Appends id, world name, parcel id, the created, modified, start and end times, creator id,
	// title, description and state. The numbers all differ, so two swapped fields cannot go
	// unnoticed. The caller must already have written the version and buffer_size.
	f.u64(55)
	    .str("myworld")
	    .u32(9)
	    .timeStamp(1)
	    .timeStamp(2)
	    .timeStamp(3)
	    .timeStamp(4)
	    .u32(8)
	    .str("Party")
	    .str("Bring snacks")
	    .u32(7);
}

// A whole event record whose buffer_size is patched to the record's length plus extra bytes.
std::string eventRecord(uint32_t version, const std::vector<UserID>& attendees, size_t extra_bytes,
                        int64_t buffer_size_delta = 0)
{
	TestBytes f;
	// The size is not known until the body is complete, so a zero holds its place and is
	// overwritten below.
	f.u32(version).u32(0);
	eventBody(f);
	// The attendee list exists from version 2 on: a 64-bit count, then 32-bit ids. For version 1
	// the attendees argument has no effect.
	if(version >= 2)
	{
		f.u64(attendees.size());
		for(UserID id : attendees)
			f.u32(id);
	}
	// The filler goes in before the size is taken, so buffer_size covers it just as it would cover
	// real fields of a later version.
	f.fill(0xEE, extra_bytes);
	// buffer_size counts the whole record from its first byte, including the version and the size
	// field itself.
	const uint32_t size = (uint32_t)((int64_t)f.view().size() + buffer_size_delta);
	// Offset 4 is where the size field sits, right after the version.
	std::memcpy(&f.data[4], &size, 4);
	return std::string(f.view());
}

} // namespace

TEST(OrvEventTest, Version1ReadsWithoutAttendees)
{
	const std::string bytes = eventRecord(1, {}, 0);
	OrvEvent event;
	BufferViewInStream s(bytes);
	readOrvEventFromStream(s, event);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_EQ(event.id, 55u);
	EXPECT_EQ(event.world_name, "myworld");
	EXPECT_EQ(event.parcel_id, 9u);
	EXPECT_EQ(event.created_time.time, 1u);
	EXPECT_EQ(event.last_modified_time.time, 2u);
	EXPECT_EQ(event.start_time.time, 3u);
	EXPECT_EQ(event.end_time.time, 4u);
	EXPECT_EQ(event.creator_id, 8u);
	EXPECT_EQ(event.title, "Party");
	EXPECT_EQ(event.description, "Bring snacks");
	EXPECT_EQ(event.state, 7u); // any value accepted
	EXPECT_TRUE(event.attendee_ids.empty());
}

TEST(OrvEventTest, UnknownTrailingFieldsAreSkipped)
{
	// A record of a later version, with 13 bytes this reader does not know, followed by another
	// record: the reader ends exactly at the first record's end.
	const std::string first = eventRecord(9, {4, 5}, 13);
	// Placed directly behind the first record, so a reader that stopped 13 bytes early would take
	// the 0xEE filler for this record's version.
	const std::string second = eventRecord(2, {6}, 0);
	const std::string bytes = first + second;
	BufferViewInStream s(bytes);
	OrvEvent a, b;
	readOrvEventFromStream(s, a);
	// The known fields end 13 bytes before this index; the reader gets here by skipping to the
	// position that buffer_size gives.
	EXPECT_EQ(s.getReadIndex(), first.size());
	EXPECT_EQ(a.attendee_ids, (std::unordered_set<UserID>{4, 5}));
	readOrvEventFromStream(s, b);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_EQ(b.attendee_ids, (std::unordered_set<UserID>{6}));
}

TEST(OrvEventTest, NewestRoundTrips)
{
	OrvEvent event;
	event.id = 3;
	event.world_name = "w";
	event.title = "t";
	event.description = "d";
	event.attendee_ids = {1, 2, 3};
	event.start_time = TimeStamp(10);
	const std::string bytes = written(event, writeOrvEventToStream);
	uint32_t version, buffer_size;
	std::memcpy(&version, bytes.data(), 4);
	std::memcpy(&buffer_size, bytes.data() + 4, 4);
	EXPECT_EQ(version, 2u);
	EXPECT_EQ(buffer_size, bytes.size());

	// Written after other bytes, buffer_size still counts only the record.
	BufferOutStream out;
	// Four bytes now precede the record. A writer that took the stream position for the size would
	// store a number 4 too high and fail the comparison below.
	out.writeUInt32(0xDEADBEEF);
	writeOrvEventToStream(event, out);
	// The same unchanged event is written both times, so the attendee order, which an unordered
	// set leaves open, cannot make the bytes differ.
	EXPECT_EQ(std::string((const char*)out.buf.data() + 4, out.buf.size() - 4), bytes);

	OrvEvent back;
	BufferViewInStream s(bytes);
	readOrvEventFromStream(s, back);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_EQ(back.attendee_ids, event.attendee_ids);
	EXPECT_EQ(back.start_time.time, 10u);
	EXPECT_EQ(back.world_name, "w");
}

TEST(OrvEventTest, BufferSizeAndCountLimits)
{
	auto read = [](std::string_view bytes)
	{
		OrvEvent event;
		BufferViewInStream s(bytes);
		readOrvEventFromStream(s, event);
	};
	// Builds a complete version 2 event without attendees under whatever size is asked for, so the
	// size field can disagree with the real length.
	auto withBufferSize = [](uint32_t size)
	{
		TestBytes f;
		f.u32(2).u32(size);
		eventBody(f);
		f.u64(0);
		return std::string(f.view());
	};
	// The version and the size field alone take 8 bytes, so a record that claims 7 cannot be
	// right.
	EXPECT_EQ(thrownMessage([&] { read(withBufferSize(7)); }), "readOrvEventFromStream: buffer_size was too small");
	// 8 passes the check; the record is longer than that and is read to its end.
	EXPECT_EQ(thrownMessage([&] { read(withBufferSize(8)); }), "<no exception>");
	EXPECT_EQ(thrownMessage([&] { read(withBufferSize(1000001)); }),
	          "readOrvEventFromStream: buffer_size was too large");
	// 1000000 passes; skipping to it runs past this short record's end.
	EXPECT_EQ(thrownMessage([&] { read(withBufferSize(1000000)); }), "Invalid read index for setReadIndex().");

	TestBytes many;
	many.u32(2).u32(100);
	eventBody(many);
	many.u64(67108864); // at the limit: the data ends first
	EXPECT_EQ(thrownMessage([&] { read(many.view()); }), "Read past end of buffer.");
	TestBytes too_many;
	too_many.u32(2).u32(100);
	eventBody(too_many);
	// The data ends right after the count. An attempt to read an id would give the end-of-buffer
	// message seen above, so this different message shows the count is refused first.
	too_many.u64(67108865);
	EXPECT_EQ(thrownMessage([&] { read(too_many.view()); }), "invalid num attendee_ids");

	TestBytes long_title;
	// Titles are held to 1000 bytes, far below the other string limits tested here. The record can
	// stop after the title because the reader throws there.
	long_title.u32(1).u32(100).u64(1).str("").u32(0).timeStamp(0).timeStamp(0).timeStamp(0).timeStamp(0).u32(0).str(
	    std::string(1001, 't'));
	EXPECT_EQ(thrownMessage([&] { read(long_title.view()); }), "String length too long (length=1001)");
}

namespace
{
OrvEthTransaction readTxn(std::string_view bytes)
{
	OrvEthTransaction txn;
	BufferViewInStream s(bytes);
	readOrvEthTransactionFromStream(s, txn);
	EXPECT_TRUE(s.endOfStream());
	return txn;
}
} // namespace

TEST(OrvEthTransactionTest, VersionsReadAndNewestRoundTrips)
{
	// Version 1: parcel id and address follow the initiating user directly.
	TestBytes v1;
	v1.u32(1).u64(77).timeStamp(500).u32(9).u32(4).u32(321).str("0xabc");
	const OrvEthTransaction t1 = readTxn(v1.view());
	EXPECT_EQ(t1.id, 77u);
	EXPECT_EQ(t1.created_time.time, 500u);
	EXPECT_EQ(t1.state, 9u); // any value accepted
	EXPECT_EQ(t1.initiating_user_id, 4u);
	EXPECT_EQ(t1.parcel_id, 321u);
	EXPECT_EQ(t1.user_eth_address, "0xabc");
	// Version 1 stores neither a nonce nor a hash, so both stay as in a new transaction.
	EXPECT_EQ(t1.nonce, 0u);
	EXPECT_EQ(t1.txn_hash, EthHash());
	TestBytes v0 = v1; // version 0 has the same layout
	v0.data[0] = 0;
	EXPECT_EQ(readTxn(v0.view()).user_eth_address, "0xabc");

	// The bytes run from 0xA0 to 0xBF without repeating, so a hash read from a shifted position
	// would fail the check of its last byte.
	uint8_t hash[32];
	for(int i = 0; i < 32; ++i)
		hash[i] = (uint8_t)(0xA0 + i);
	TestBytes v2;
	// Version 2 puts the nonce, an error message and the hash between the user and the parcel id.
	// The hash is 32 bare bytes without a length in front, unlike the strings around it.
	v2.u32(2).u64(78).timeStamp(501).u32(1).u32(5).u64(42).str("boom").raw(hash, 32).u32(322).str("0xdef");
	const OrvEthTransaction t2 = readTxn(v2.view());
	EXPECT_EQ(t2.nonce, 42u);
	EXPECT_EQ(t2.error_msg, "boom");
	EXPECT_EQ(t2.txn_hash.data[31], 0xA0 + 31);
	EXPECT_EQ(t2.submitted_time.time, 0u);

	TestBytes v3;
	// Version 3 slips the submission time, 600, in between the nonce and the error message. It is
	// the newest form, so the writer must return exactly these bytes.
	v3.u32(3).u64(79).timeStamp(502).u32(2).u32(6).u64(43).timeStamp(600).str("").raw(hash, 32).u32(323).str("0x123");
	const OrvEthTransaction t3 = readTxn(v3.view());
	EXPECT_EQ(t3.submitted_time.time, 600u);
	EXPECT_EQ(written(t3, writeOrvEthTransactionToStream), v3.view());

	TestBytes v4;
	// The version alone is enough: it is refused before the next field is needed.
	v4.u32(4);
	EXPECT_EQ(thrownMessage([&] { readTxn(v4.view()); }), "Unsupported version 4, expected 3.");
	TestBytes long_error;
	long_error.u32(2).u64(1).timeStamp(0).u32(0).u32(0).u64(0).str(std::string(10001, 'e'));
	EXPECT_EQ(thrownMessage([&] { readTxn(long_error.view()); }), "String length too long (length=10001)");

	EXPECT_EQ(OrvEthTransaction::stateToString(0), "New");
	EXPECT_EQ(OrvEthTransaction::stateToString(1), "Submitted");
	EXPECT_EQ(OrvEthTransaction::stateToString(2), "Completed");
	// The reader accepts any state, so this function has to cope with numbers that have no name.
	EXPECT_EQ(OrvEthTransaction::stateToString(7), "[Unknown]");
}
