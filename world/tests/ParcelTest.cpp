/*
 * Checks how a Parcel is read, written, copied and queried. Hand-built byte records stand for
 * stored data of versions 2 to 10, and readStored feeds them to readFromStream, so the expected
 * layout is spelled out here independently of the writer. Round trips through the stored and
 * network forms start from one filled-in example parcel. The remaining tests set fields directly
 * and check list and string limits, district names, visit positions, cameras, rectangle detection,
 * write rights and field copying. Bounds are derived data, so code that changes verts or zbounds
 * by hand must call computeAABB before relying on them.
 */
#include "world/Parcel.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t> toVector(const BufferOutStream& out)
{
	return std::vector<uint8_t>(out.buf.data(), out.buf.data() + out.buf.size());
}

// What the fixtures hold, by field.
constexpr uint32_t FIX_ID = 77;
constexpr uint32_t FIX_OWNER = 5;
constexpr uint64_t FIX_CREATED = 1600000000;

// A stored record of the given version with the fields of that version, as the field table lays
// them out. The parcel is the square (10,20)-(30,40), z from 1 to 3.
std::vector<uint8_t> storedParcelRecord(uint32_t version)
{
	// The order of these calls is the record layout, so a field added here must go at the same
	// place as in the reader. Lists are a 32-bit count followed by the elements, and fields newer
	// than the requested version are left out entirely rather than written as zero.
	TestBytes b;
	b.u32(version);
	b.u32(FIX_ID);
	b.u32(FIX_OWNER);
	b.timeStamp(FIX_CREATED);
	b.str("my parcel");
	b.u32(2).u32(11).u32(12);                                          // admin_ids
	b.u32(1).u32(13);                                                  // writer_ids
	b.u32(1).u32(500);                                                 // child_parcel_ids
	// The reader takes non-zero as true. Storing 7 instead of 1 lets the version 9 test tell the
	// flag's reading apart from its rewriting as 1.
	if(version >= 3) b.u32(7);                                         // all_writeable: non-zero
	b.f64(10).f64(20).f64(30).f64(20).f64(30).f64(40).f64(10).f64(40); // verts
	b.f64(1).f64(3);                                                   // zbounds
	if(version >= 5) b.u32(2).u32(900).u32(901);                       // parcel_auction_ids
	if(version >= 8) b.u32(0xABCD);                                    // flags
	if(version >= 9) b.f64(15).f64(25).f64(2.5);                       // spawn_point
	// Position does not follow the version in which a field appeared: screenshot_ids, present from
	// version 6, comes after flags from version 8 and spawn_point from version 9. A version 6
	// record therefore has screenshot_ids directly after parcel_auction_ids.
	if(version >= 6) b.u32(2).u64(0x1122334455667788ull).u64(42);      // screenshot_ids
	if(version >= 7)
		b.u32(Parcel::NFTStatus_MintedNFT).u64(0x0102030405060708ull); // nft_status, minting_transaction_id
	return b.data;
}

ParcelRef readStored(const std::vector<uint8_t>& bytes)
{
	ParcelRef parcel = new Parcel();
	BufferViewInStream in(bytes.data(), bytes.size());
	parcel->readFromStream(in);
	// Reading without an exception is not enough: leftover bytes would mean the reader skipped a
	// field or took a wrong size. The check is non-fatal, so the parcel is still returned and the
	// caller's field checks run too.
	EXPECT_TRUE(in.endOfStream());
	return parcel;
}

void setSquare(Parcel& p, double x0, double y0, double x1, double y1, double z0, double z1)
{
	// The corners run counter-clockwise from (x0, y0), an order that isAxisAlignedRectangle
	// accepts when x0 < x1 and y0 < y1.
	p.verts[0] = Vec2d(x0, y0);
	p.verts[1] = Vec2d(x1, y0);
	p.verts[2] = Vec2d(x1, y1);
	p.verts[3] = Vec2d(x0, y1);
	p.zbounds = Vec2d(z0, z1);
	// This has to come last, since the bounds are worked out from the corners and the height range
	// set above.
	p.computeAABB();
}

} // namespace

TEST(ParcelTest, NewParcelHasDefaults)
{
	Parcel p;
	EXPECT_EQ(p.id, INVALID_PARCEL_ID);
	EXPECT_EQ(p.owner_id, INVALID_USER_ID);
	EXPECT_EQ(p.created_time.time, 0u);
	EXPECT_FALSE(p.all_writeable);
	EXPECT_EQ(p.flags, 0u);
	EXPECT_EQ(p.nft_status, 0u);
	// The starting value has all 64 bits set, not zero. Records older than version 7 and the
	// network form leave it in place, which later tests rely on.
	EXPECT_EQ(p.minting_transaction_id, ~uint64_t(0));
	// The default lies far outside the range getVisitPosition accepts for a spawn point, so a
	// parcel that never had one set is visited at the centre of its bounds.
	EXPECT_EQ(p.spawn_point, Vec3d(1e9, 1e9, 1e9));
	EXPECT_EQ(p.database_key, NOT_SAVED_DATABASE_KEY);
}

TEST(ParcelTest, Version9FixtureReadsEveryFieldAndIsWrittenBackByteForByte)
{
	const std::vector<uint8_t> fixture = storedParcelRecord(9);
	ParcelRef p = readStored(fixture);

	EXPECT_EQ(p->id, FIX_ID);
	EXPECT_EQ(p->owner_id, FIX_OWNER);
	EXPECT_EQ(p->created_time.time, FIX_CREATED);
	EXPECT_EQ(p->description, "my parcel");
	EXPECT_EQ(p->admin_ids, (std::vector<UserID>{11, 12}));
	EXPECT_EQ(p->writer_ids, (std::vector<UserID>{13}));
	EXPECT_EQ(p->child_parcel_ids, (std::vector<ParcelID>{500}));
	EXPECT_TRUE(p->all_writeable);
	EXPECT_EQ(p->verts[0], Vec2d(10, 20));
	EXPECT_EQ(p->verts[1], Vec2d(30, 20));
	EXPECT_EQ(p->verts[2], Vec2d(30, 40));
	EXPECT_EQ(p->verts[3], Vec2d(10, 40));
	EXPECT_EQ(p->zbounds, Vec2d(1, 3));
	// The record holds no bounds, so these values show that readFromStream computes them from
	// verts and zbounds: x and y from the corners, z from the range 1 to 3.
	EXPECT_EQ(p->aabb_min, Vec3d(10, 20, 1));
	EXPECT_EQ(p->aabb_max, Vec3d(30, 40, 3));
	EXPECT_EQ(p->aabb, AABBox(Vec4f(10, 20, 1, 1), Vec4f(30, 40, 3, 1)));
	EXPECT_EQ(p->parcel_auction_ids, (std::vector<uint32_t>{900, 901}));
	EXPECT_EQ(p->flags, 0xABCDu);
	EXPECT_EQ(p->spawn_point, Vec3d(15, 25, 2.5));
	EXPECT_EQ(p->screenshot_ids, (std::vector<uint64_t>{0x1122334455667788ull, 42}));
	EXPECT_EQ(p->nft_status, (uint32_t)Parcel::NFTStatus_MintedNFT);
	EXPECT_EQ(p->minting_transaction_id, 0x0102030405060708ull);

	// all_writeable was stored as 7; the writer writes 1.
	std::vector<uint8_t> expected = fixture;
	// Version, id and owner take 4 bytes each and the time stamp 12, making 24. The description
	// adds 4 + 9 and the three id lists 12, 8 and 8, which puts all_writeable at byte 65.
	const size_t all_writeable_offset = 4 + 4 + 4 + 12 + (4 + 9) + (4 + 8) + (4 + 4) + (4 + 4);
	// Guards the sum above: if the layout changes, the test stops here instead of patching some
	// other byte. It also relies on the low byte of the 32-bit value being stored first.
	ASSERT_EQ(expected[all_writeable_offset], 7);
	expected[all_writeable_offset] = 1;

	BufferOutStream out;
	p->writeToStream(out);
	EXPECT_EQ(toVector(out), expected);
}

TEST(ParcelTest, Version2LeavesLaterFieldsAndVisitsTheBoundsCentre)
{
	ParcelRef p = readStored(storedParcelRecord(2));
	EXPECT_EQ(p->id, FIX_ID);
	EXPECT_EQ(p->admin_ids, (std::vector<UserID>{11, 12}));
	EXPECT_FALSE(p->all_writeable);
	EXPECT_TRUE(p->parcel_auction_ids.empty());
	EXPECT_TRUE(p->screenshot_ids.empty());
	EXPECT_EQ(p->nft_status, 0u);
	EXPECT_EQ(p->minting_transaction_id, ~uint64_t(0));
	EXPECT_EQ(p->flags, 0u);
	EXPECT_EQ(p->spawn_point, Vec3d(1e9, 1e9, 1e9));
	// The spawn point is still the default, so the centre is used: x (10 + 30) / 2 = 20, y (20 +
	// 40) / 2 = 30, z (1 + 3) / 2 = 2.
	EXPECT_EQ(p->getVisitPosition(), Vec3d(20, 30, 2));
}

TEST(ParcelTest, IntermediateVersionsReadTheirFieldsOnly)
{
	struct Case
	{
		uint32_t version;
		bool all_writeable, auctions, screenshots, nft, flags;
	};
	// Each row adds what its version brought: auctions at 5, screenshots at 6, the NFT fields at 7
	// and flags at 8. Version 4 reads the same fields as version 3.
	const Case cases[] = {
	    {3, true, false, false, false, false}, {4, true, false, false, false, false},
	    {5, true, true, false, false, false},  {6, true, true, true, false, false},
	    {7, true, true, true, true, false},    {8, true, true, true, true, true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE("version " + std::to_string(c.version));
		ParcelRef p = readStored(storedParcelRecord(c.version));
		EXPECT_EQ(p->all_writeable, c.all_writeable);
		EXPECT_EQ(p->parcel_auction_ids.size(), c.auctions ? 2u : 0u);
		EXPECT_EQ(p->screenshot_ids.size(), c.screenshots ? 2u : 0u);
		EXPECT_EQ(p->nft_status, c.nft ? (uint32_t)Parcel::NFTStatus_MintedNFT : 0u);
		EXPECT_EQ(p->flags, c.flags ? 0xABCDu : 0u);
		EXPECT_EQ(p->spawn_point, Vec3d(1e9, 1e9, 1e9)); // only version 9 has it
	}
}

TEST(ParcelTest, OldVersionKeepsFieldValuesFromBeforeTheRead)
{
	ParcelRef p = new Parcel();
	// The values differ from the defaults on purpose. Reading an old record assigns just the
	// fields that version has and does not reset the others, so a caller who wants defaults must
	// read into a new Parcel.
	p->flags = 3;
	p->all_writeable = true;
	const std::vector<uint8_t> bytes = storedParcelRecord(2);
	BufferViewInStream in(bytes.data(), bytes.size());
	p->readFromStream(in);
	EXPECT_EQ(p->flags, 3u);
	EXPECT_TRUE(p->all_writeable);
}

TEST(ParcelTest, NewerVersionIsRefused)
{
	// The builder's version checks are all lower bounds, so apart from its number this record
	// equals a version 9 one. The refusal can thus come from the version number alone.
	const std::vector<uint8_t> bytes = storedParcelRecord(10);
	EXPECT_EQ(thrownMessage([&] { readStored(bytes); }), "Parcel readFromStream: Unsupported version 10, expected 9.");
}

TEST(ParcelTest, EveryTruncationOfAStoredRecordFails)
{
	const std::vector<uint8_t> fixture = storedParcelRecord(9);
	// Cuts the record at each length from 0 to one byte short of complete, which covers cuts
	// inside numbers, strings, counts and list elements. A new Parcel per length keeps a
	// half-filled one from affecting the next try.
	for(size_t len = 0; len < fixture.size(); ++len)
	{
		Parcel p;
		BufferViewInStream in(fixture.data(), len);
		EXPECT_THROW(p.readFromStream(in), quelm::Exception) << "length " << len;
	}
}

namespace
{
// A whole version-9 record whose named list holds count ids; the other lists are empty.
std::vector<uint8_t> recordWithListCount(const std::string& field, uint32_t count)
{
	TestBytes b;
	b.u32(9).u32(1).u32(2).timeStamp(0).str("");
	auto list4 = [&](const std::string& name)
	{
		if(name == field)
		{
			// The elements are really present for the count given, even above the limit. A refusal
			// is then due to the count and not to the data running out.
			b.u32(count);
			for(uint32_t i = 0; i < count; ++i)
				b.u32(i);
		}
		else
			b.u32(0);
	};
	list4("admin_ids");
	list4("writer_ids");
	list4("child_parcel_ids");
	b.u32(0);
	// Ten doubles: eight for the four corners and two for zbounds.
	for(int i = 0; i < 10; ++i)
		b.f64(0);
	list4("parcel_auction_ids");
	// flags, followed by the three coordinates of spawn_point.
	b.u32(0).f64(0).f64(0).f64(0);
	// Handled apart from list4 because screenshot ids are 64-bit, while the other lists hold
	// 32-bit ids.
	if(field == "screenshot_ids")
	{
		b.u32(count);
		for(uint32_t i = 0; i < count; ++i)
			b.u64(i);
	}
	else
		b.u32(0);
	b.u32(0).u64(0);
	return b.data;
}
} // namespace

TEST(ParcelTest, ListCountLimitsHoldAtTheLimitAndFailAboveIt)
{
	struct Case
	{
		const char* field;
		uint32_t limit;
	};
	const Case cases[] = {{"admin_ids", 100000},
	                      {"writer_ids", 100000},
	                      {"child_parcel_ids", 100000},
	                      {"parcel_auction_ids", 100000},
	                      {"screenshot_ids", 10000}};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.field);
		ParcelRef p = readStored(recordWithListCount(c.field, c.limit));
		// The last branch stands for screenshot_ids, so a field added to the table needs its own
		// branch here or it would be compared with the wrong list.
		const size_t got = std::string(c.field) == "admin_ids"            ? p->admin_ids.size()
		                   : std::string(c.field) == "writer_ids"         ? p->writer_ids.size()
		                   : std::string(c.field) == "child_parcel_ids"   ? p->child_parcel_ids.size()
		                   : std::string(c.field) == "parcel_auction_ids" ? p->parcel_auction_ids.size()
		                                                                  : p->screenshot_ids.size();
		EXPECT_EQ(got, c.limit);

		const std::vector<uint8_t> full = recordWithListCount(c.field, c.limit + 1);
		EXPECT_EQ(thrownMessage([&] { readStored(full); }),
		          std::string("Too many ") + c.field + ": " + std::to_string(c.limit + 1));
	}
}

TEST(ParcelTest, HugeCountFailsWithoutReadingFurther)
{
	TestBytes b;
	// The data ends right after the admin count. Getting the "Too many" message instead of an
	// end-of-data error shows the count is checked before any element is read or space for about
	// four billion ids is needed.
	b.u32(9).u32(1).u32(2).timeStamp(0).str("").u32(0xFFFFFFFF);
	EXPECT_EQ(thrownMessage([&] { readStored(b.data); }), "Too many admin_ids: 4294967295");
}

namespace
{
ParcelRef exampleParcel()
{
	// Fields get values unlike their defaults, so one that is lost in a round trip or copy shows
	// up as a difference.
	ParcelRef p = new Parcel();
	p->id = 1234;
	p->owner_id = 8;
	p->created_time = TimeStamp(1700000000);
	p->description = "desc";
	p->admin_ids = {1, 2};
	p->writer_ids = {3};
	p->child_parcel_ids = {4, 5, 6};
	p->all_writeable = true;
	setSquare(*p, -5, -6, 5, 6, 0, 10);
	p->parcel_auction_ids = {77};
	p->flags = 9;
	p->spawn_point = Vec3d(1, 2, 3);
	p->screenshot_ids = {99};
	p->nft_status = 1;
	p->minting_transaction_id = 55;
	p->owner_name = "owner";
	p->admin_names = {"a1", "a2"};
	p->writer_names = {"w1"};
	return p;
}

// Compares what both the stored and the network form carry whatever the protocol version. The id
// is left to the callers because the network reader does not set it, and flags and spawn_point
// because older protocols lack them.
void expectSameCoreFields(const Parcel& a, const Parcel& b)
{
	EXPECT_EQ(a.owner_id, b.owner_id);
	EXPECT_EQ(a.created_time, b.created_time);
	EXPECT_EQ(a.description, b.description);
	EXPECT_EQ(a.admin_ids, b.admin_ids);
	EXPECT_EQ(a.writer_ids, b.writer_ids);
	EXPECT_EQ(a.child_parcel_ids, b.child_parcel_ids);
	EXPECT_EQ(a.all_writeable, b.all_writeable);
	for(int i = 0; i < 4; ++i)
		EXPECT_EQ(a.verts[i], b.verts[i]);
	EXPECT_EQ(a.zbounds, b.zbounds);
	EXPECT_EQ(a.aabb_min, b.aabb_min);
	EXPECT_EQ(a.aabb_max, b.aabb_max);
	EXPECT_EQ(a.parcel_auction_ids, b.parcel_auction_ids);
}
} // namespace

TEST(ParcelTest, StoredFormRoundTrips)
{
	ParcelRef p = exampleParcel();
	BufferOutStream out;
	p->writeToStream(out);
	const std::vector<uint8_t> bytes = toVector(out);
	ParcelRef q = readStored(bytes);
	EXPECT_EQ(q->id, p->id);
	expectSameCoreFields(*p, *q);
	EXPECT_EQ(q->flags, p->flags);
	EXPECT_EQ(q->spawn_point, p->spawn_point);
	EXPECT_EQ(q->screenshot_ids, p->screenshot_ids);
	EXPECT_EQ(q->nft_status, p->nft_status);
	EXPECT_EQ(q->minting_transaction_id, p->minting_transaction_id);
	// Names are not stored.
	EXPECT_TRUE(q->owner_name.empty());
	EXPECT_TRUE(q->admin_names.empty());
}

TEST(ParcelTest, NetworkFormFollowsTheProtocolVersion)
{
	ParcelRef p = exampleParcel();
	size_t size_31 = 0;
	// 31 must come first, since its size is the base for the others. 40 shows that protocols
	// beyond 33 get the same form as 33.
	for(uint32_t protocol_version : {31u, 32u, 33u, 40u})
	{
		SCOPED_TRACE("protocol " + std::to_string(protocol_version));
		BufferOutStream out;
		p->writeToNetworkStream(out, protocol_version);
		const std::vector<uint8_t> bytes = toVector(out);
		if(protocol_version == 31) size_31 = bytes.size();
		// Protocol 32 adds the 4 bytes of flags and 33 adds three doubles for spawn_point, so the
		// form grows by 0, 4, 28 and 28 bytes over the four rounds.
		const size_t extra = protocol_version >= 33 ? 4 + 24 : (protocol_version >= 32 ? 4 : 0);
		EXPECT_EQ(bytes.size(), size_31 + extra);

		BufferViewInStream in(bytes.data(), bytes.size());
		uint32_t id = 0;
		// The writer puts the id first, but readFromNetworkStream expects it to be consumed
		// already, so the receiver can use it to pick the parcel before reading the rest.
		in.readData(&id, 4);
		EXPECT_EQ(id, 1234u);
		ParcelRef q = new Parcel();
		q->readFromNetworkStream(in, protocol_version);
		EXPECT_TRUE(in.endOfStream());

		expectSameCoreFields(*p, *q);
		EXPECT_EQ(q->flags, protocol_version >= 32 ? 9u : 0u);
		EXPECT_EQ(q->spawn_point, protocol_version >= 33 ? Vec3d(1, 2, 3) : Vec3d(1e9, 1e9, 1e9));
		EXPECT_EQ(q->owner_name, "owner");
		EXPECT_EQ(q->admin_names, (std::vector<std::string>{"a1", "a2"}));
		EXPECT_EQ(q->writer_names, (std::vector<std::string>{"w1"}));
		// Not in the network form.
		EXPECT_TRUE(q->screenshot_ids.empty());
		EXPECT_EQ(q->nft_status, 0u);
		EXPECT_EQ(q->minting_transaction_id, ~uint64_t(0));
	}
}

TEST(ParcelTest, NetworkNameLimits)
{
	for(const char* field : {"admin_names", "writer_names"})
	{
		SCOPED_TRACE(field);
		for(uint32_t count : {1000u, 1001u})
		{
			ParcelRef p = exampleParcel();
			std::vector<std::string>& names = std::string(field) == "admin_names" ? p->admin_names : p->writer_names;
			// Names of exactly 1000 bytes are at the string limit as well, so the accepted case
			// checks both limits together.
			names.assign(count, std::string(1000, 'n'));
			BufferOutStream out;
			p->writeToNetworkStream(out, 33);
			const std::vector<uint8_t> bytes = toVector(out);
			// Skips the 4-byte id, which the network reader does not expect.
			BufferViewInStream in(bytes.data() + 4, bytes.size() - 4);
			ParcelRef q = new Parcel();
			if(count == 1000)
			{
				q->readFromNetworkStream(in, 33);
				EXPECT_EQ((std::string(field) == "admin_names" ? q->admin_names : q->writer_names).size(), 1000u);
			}
			else
				EXPECT_EQ(thrownMessage([&] { q->readFromNetworkStream(in, 33); }),
				          std::string("Too many ") + field + ": 1001");
		}
	}

	// A name of 1001 bytes fails with the string limit.
	ParcelRef p = exampleParcel();
	p->writer_names = {std::string(1001, 'x')};
	BufferOutStream out;
	p->writeToNetworkStream(out, 33);
	const std::vector<uint8_t> bytes = toVector(out);
	BufferViewInStream in(bytes.data() + 4, bytes.size() - 4);
	Parcel q;
	EXPECT_EQ(thrownMessage([&] { q.readFromNetworkStream(in, 33); }), "String length too long (length=1001)");
}

TEST(ParcelTest, DistrictNames)
{
	// The ids are the first and last of each district, so an off-by-one in any boundary fails: 425
	// is still Central and 426 is already Market.
	const std::pair<ParcelID, const char*> cases[] = {
	    {0, "Central"},      {425, "Central"},    {426, "Market"}, {726, "Market"},
	    {727, "East"},       {953, "East"},       {954, "North"},  {1221, "North"},
	    {1222, "Northeast"}, {1385, "Northeast"}, {1386, "Other"}, {0xFFFFFFFF, "Other"},
	};
	for(const auto& [id, name] : cases)
	{
		Parcel p;
		p.id = id;
		EXPECT_EQ(p.districtName(), name) << id;
	}
}

TEST(ParcelTest, VisitPosition)
{
	Parcel p;
	setSquare(p, 0, 0, 10, 20, -10, -4); // height range entirely below 2
	// The spawn point is used while x lies strictly between -100000 and 100000. At exactly either
	// limit it is ignored in favour of the centre.
	p.spawn_point = Vec3d(99999, 0, 0);
	EXPECT_EQ(p.getVisitPosition(), Vec3d(99999, 0, 0));
	p.spawn_point = Vec3d(-99999, 1, 2);
	EXPECT_EQ(p.getVisitPosition(), Vec3d(-99999, 1, 2));
	p.spawn_point = Vec3d(100000, 0, 0);
	// The centre height is (-10 + -4) / 2 = -7, which is raised to 2. With the range 4 to 10
	// further down, the centre height 7 is above that and stays.
	EXPECT_EQ(p.getVisitPosition(), Vec3d(5, 10, 2));
	p.spawn_point = Vec3d(-100000, 0, 0);
	EXPECT_EQ(p.getVisitPosition(), Vec3d(5, 10, 2));

	setSquare(p, 0, 0, 10, 20, 4, 10);
	EXPECT_EQ(p.getVisitPosition(), Vec3d(5, 10, 7));
}

TEST(ParcelTest, ScreenshotCameras)
{
	Parcel p;
	setSquare(p, 0, 0, 10, 20, 0, 4);
	Vec3d pos, angles;
	p.getTopDownScreenshotCamera(pos, angles);
	// The bounds' centre is (5, 10, 2), and both cameras are placed relative to it. The
	// comparisons are exact, so the expected values are written as the same centre-plus-offset
	// sums.
	EXPECT_EQ(pos, Vec3d(5 - 0.1, 10 - 0.1, 2 + 500));
	EXPECT_EQ(angles, Vec3d(1.5707963267948966, 3.1405926535897932, 0));
	p.getPerspectiveScreenshotCamera(pos, angles);
	EXPECT_EQ(pos, Vec3d(5 - 30, 10 - 30, 2 + 30));
	EXPECT_EQ(angles, Vec3d(0.7853981633974483, 2.2, 0));
}

TEST(ParcelTest, AxisAlignedRectangle)
{
	struct Case
	{
		Vec2d v[4];
		bool expected;
	};
	// The three rejected shapes have the same bounds as the first accepted one, (0,0) to (10,10).
	// The bounds alone therefore cannot decide; the corners and their counter-clockwise order
	// matter, while the starting corner does not.
	const Case cases[] = {
	    {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true},  {{{10, 10}, {0, 10}, {0, 0}, {10, 0}}, true}, // rotated start
	    {{{10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},                                                // rotated start
	    {{{0, 10}, {0, 0}, {10, 0}, {10, 10}}, true},                                                // rotated start
	    {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}, false},                                               // clockwise
	    {{{0, 0}, {10, 0}, {10, 10}, {1, 10}}, false},                                               // not a rectangle
	    {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false},                                               // crossed order
	};
	for(const Case& c : cases)
	{
		Parcel p;
		for(int i = 0; i < 4; ++i)
			p.verts[i] = c.v[i];
		p.zbounds = Vec2d(0, 1);
		p.computeAABB();
		EXPECT_EQ(p.isAxisAlignedRectangle(), c.expected) << c.v[0].toString() << c.v[1].toString();
	}
}

TEST(ParcelTest, WriteRights)
{
	Parcel p;
	p.owner_id = 1;
	p.writer_ids = {2};
	p.admin_ids = {3};
	EXPECT_TRUE(p.isWriteableByUser(1));
	EXPECT_TRUE(p.isWriteableByUser(2));
	EXPECT_TRUE(p.isWriteableByUser(3));
	EXPECT_FALSE(p.isWriteableByUser(4));
	EXPECT_FALSE(p.isWriteableByUser(INVALID_USER_ID));
	p.all_writeable = true;
	EXPECT_TRUE(p.isWriteableByUser(4));
	// Being writeable by all still requires a real user id.
	EXPECT_FALSE(p.isWriteableByUser(INVALID_USER_ID));

	// An unowned parcel is not the property of a client that is not logged in.
	Parcel unowned;
	// A new parcel's owner_id is itself INVALID_USER_ID, so a plain comparison with the owner
	// would match here. The invalid id has to be ruled out first.
	EXPECT_FALSE(unowned.isWriteableByUser(INVALID_USER_ID));
}

TEST(ParcelTest, RestrictedCopyKeepsGeometryAndHistory)
{
	ParcelRef src = exampleParcel();
	src->owner_id = 42;

	Parcel dest;
	// The destination's own values differ from the source's, so each check below can tell a kept
	// field from a copied one.
	dest.id = 7;
	setSquare(dest, 100, 100, 110, 120, 0, 5);
	dest.created_time = TimeStamp(5);
	dest.child_parcel_ids = {8};
	dest.parcel_auction_ids = {9};
	dest.screenshot_ids = {10};
	dest.nft_status = 2;
	dest.database_key = 3;

	// With restricted set, ownership, rights, texts, flags and spawn point are taken over, while
	// geometry, creation time, child parcels and auctions stay as they were.
	dest.copyReplicatedFieldsFrom(*src, /*restricted=*/true);
	EXPECT_EQ(dest.owner_id, 42u);
	EXPECT_EQ(dest.description, src->description);
	EXPECT_EQ(dest.admin_ids, src->admin_ids);
	EXPECT_EQ(dest.writer_ids, src->writer_ids);
	EXPECT_TRUE(dest.all_writeable);
	EXPECT_EQ(dest.flags, src->flags);
	EXPECT_EQ(dest.spawn_point, src->spawn_point);
	EXPECT_EQ(dest.owner_name, src->owner_name);
	EXPECT_EQ(dest.writer_names, src->writer_names);
	EXPECT_EQ(dest.verts[0], Vec2d(100, 100));
	EXPECT_EQ(dest.aabb_max, Vec3d(110, 120, 5));
	EXPECT_EQ(dest.created_time, TimeStamp(5));
	EXPECT_EQ(dest.child_parcel_ids, (std::vector<ParcelID>{8}));
	EXPECT_EQ(dest.parcel_auction_ids, (std::vector<uint32_t>{9}));

	// The same destination is used again, so the fields that the restricted copy held back must
	// now change.
	dest.copyReplicatedFieldsFrom(*src, /*restricted=*/false);
	EXPECT_EQ(dest.verts[0], src->verts[0]);
	EXPECT_EQ(dest.aabb_min, src->aabb_min); // bounds recomputed
	EXPECT_EQ(dest.aabb, src->aabb);
	EXPECT_EQ(dest.created_time, src->created_time);
	EXPECT_EQ(dest.child_parcel_ids, src->child_parcel_ids);
	EXPECT_EQ(dest.parcel_auction_ids, src->parcel_auction_ids);
	// Never copied.
	EXPECT_EQ(dest.id, 7u);
	EXPECT_EQ(dest.screenshot_ids, (std::vector<uint64_t>{10}));
	EXPECT_EQ(dest.nft_status, 2u);
	EXPECT_EQ(dest.minting_transaction_id, ~uint64_t(0));
	EXPECT_EQ(dest.database_key, 3u);
}
