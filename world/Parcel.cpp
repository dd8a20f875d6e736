/*
 * Implements the parcel record: its stored and network encodings, its bounds, write permission and
 * the positions derived from its geometry. Both encodings share one block of core fields; the
 * stored form puts a version before it and selects fields by that, while the network form takes
 * the block at its newest layout and selects the later fields by protocol version. The bounding
 * boxes are derived from verts and zbounds and are not transmitted, so code that changes the
 * geometry must call computeAABB before the camera, visit position or rectangle methods are used.
 */
#include "world/Parcel.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

#include <algorithm>
#include <cmath>

namespace
{

// A list of 4- or 8-byte ids as raw bytes after a uint32 count. The count is checked before the
// list is sized.
template <typename T>
void readRawIDList(InStream& stream, std::vector<T>& ids, uint32_t max_count, const char* field_name)
{
	const uint32_t count = stream.readUInt32();
	if(count > max_count) throw quelm::Exception(std::string("Too many ") + field_name + ": " + uint32ToString(count));
	// Sizing to the count also drops what the list held before, so reading into a used parcel does
	// not append.
	ids.resize(count);
	if(count > 0) stream.readData(ids.data(), sizeof(T) * (size_t)count);
}

template <typename T> void writeRawIDList(OutStream& stream, const std::vector<T>& ids)
{
	stream.writeUInt32((uint32_t)ids.size());
	if(!ids.empty()) stream.writeData(ids.data(), sizeof(T) * ids.size());
}

// Both the number of names and the length of a name are limited, which bounds the memory that one
// message can claim.
void readNameList(InStream& stream, std::vector<std::string>& names, const char* field_name)
{
	const uint32_t count = stream.readUInt32();
	if(count > PARCEL_MAX_NUM_NAMES)
		throw quelm::Exception(std::string("Too many ") + field_name + ": " + uint32ToString(count));
	names.resize(count);
	for(uint32_t i = 0; i < count; ++i)
		names[i] = stream.readLengthPrefixedString(PARCEL_MAX_NAME_LENGTH);
}

void writeNameList(OutStream& stream, const std::vector<std::string>& names)
{
	stream.writeUInt32((uint32_t)names.size());
	for(const std::string& name : names)
		stream.writeLengthPrefixedString(name);
}

Vec2d readVec2d(InStream& stream)
{
	// Read in separate statements because C++ does not fix the order in which call arguments are
	// evaluated; two reads inside the constructor call could swap x and y. readVec3d does the
	// same.
	const double x = stream.readDouble();
	const double y = stream.readDouble();
	return Vec2d(x, y);
}

void writeVec2d(OutStream& stream, const Vec2d& v)
{
	stream.writeDouble(v.x);
	stream.writeDouble(v.y);
}

Vec3d readVec3d(InStream& stream)
{
	const double x = stream.readDouble();
	const double y = stream.readDouble();
	const double z = stream.readDouble();
	return Vec3d(x, y, z);
}

void writeVec3d(OutStream& stream, const Vec3d& v)
{
	stream.writeDouble(v.x);
	stream.writeDouble(v.y);
	stream.writeDouble(v.z);
}

// Fields shared by the stored form (from owner_id to parcel_auction_ids) and the network form. The
// network form always has them all, as version 9 does.
void readCoreFieldsToAuctionIDs(InStream& stream, Parcel& parcel, uint32_t version)
{
	stream.readData(&parcel.owner_id, sizeof(parcel.owner_id));
	parcel.created_time.readFromStream(stream);
	parcel.description = stream.readLengthPrefixedString(PARCEL_MAX_DESCRIPTION_LENGTH);
	readRawIDList(stream, parcel.admin_ids, PARCEL_MAX_NUM_IDS, "admin_ids");
	readRawIDList(stream, parcel.writer_ids, PARCEL_MAX_NUM_IDS, "writer_ids");
	readRawIDList(stream, parcel.child_parcel_ids, PARCEL_MAX_NUM_IDS, "child_parcel_ids");
	// Absent before version 3, in which case the parcel keeps its current value, false after
	// construction.
	if(version >= 3) parcel.all_writeable = stream.readUInt32() != 0;
	for(int i = 0; i < 4; ++i)
		parcel.verts[i] = readVec2d(stream);
	parcel.zbounds = readVec2d(stream);
	if(version >= 5)
	{
		// Written with writeUInt32 per element, not as raw bytes.
		const uint32_t count = stream.readUInt32();
		if(count > PARCEL_MAX_NUM_IDS) throw quelm::Exception("Too many parcel_auction_ids: " + uint32ToString(count));
		parcel.parcel_auction_ids.resize(count);
		for(uint32_t i = 0; i < count; ++i)
			parcel.parcel_auction_ids[i] = stream.readUInt32();
	}
}

// Has no version parameter: it emits the layout that the reader expects for version 9, so a change
// here needs a matching, version-tested change there.
void writeCoreFieldsToAuctionIDs(OutStream& stream, const Parcel& parcel)
{
	stream.writeData(&parcel.owner_id, sizeof(parcel.owner_id));
	parcel.created_time.writeToStream(stream);
	stream.writeLengthPrefixedString(parcel.description);
	writeRawIDList(stream, parcel.admin_ids);
	writeRawIDList(stream, parcel.writer_ids);
	writeRawIDList(stream, parcel.child_parcel_ids);
	stream.writeUInt32(parcel.all_writeable ? 1 : 0);
	for(int i = 0; i < 4; ++i)
		writeVec2d(stream, parcel.verts[i]);
	writeVec2d(stream, parcel.zbounds);
	stream.writeUInt32((uint32_t)parcel.parcel_auction_ids.size());
	for(uint32_t auction_id : parcel.parcel_auction_ids)
		stream.writeUInt32(auction_id);
}

bool containsID(const std::vector<UserID>& ids, UserID id)
{
	return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// The defaults double as "not set" values for fields that older records lack. The spawn point of
// 1.0e9 lies beyond PARCEL_SPAWN_POINT_UNSET_LIMIT, so getVisitPosition falls back to the centre
// of the bounds.
Parcel::Parcel()
    : id(INVALID_PARCEL_ID), owner_id(INVALID_USER_ID), created_time(0), all_writeable(false), zbounds(0, 0), flags(0),
      nft_status(NFTStatus_NotNFT), minting_transaction_id(~uint64_t(0)), spawn_point(1.0e9, 1.0e9, 1.0e9),
      database_key(NOT_SAVED_DATABASE_KEY)
{
	// The creator or reader sets the geometry; start from a defined (degenerate) one.
	for(int i = 0; i < 4; ++i)
		verts[i] = Vec2d(0, 0);
	computeAABB();
}

void Parcel::readFromStream(InStream& stream)
{
	const uint32_t version = stream.readUInt32();
	if(version > PARCEL_SERIALISATION_VERSION)
		throw quelm::Exception("Parcel readFromStream: Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(PARCEL_SERIALISATION_VERSION) + ".");

	stream.readData(&id, sizeof(id));
	readCoreFieldsToAuctionIDs(stream, *this, version);
	// Although flags and spawn_point came with versions 8 and 9, they are stored ahead of the
	// screenshot ids of version 6 and the NFT fields of version 7. A version 7 record therefore
	// goes from the auction ids directly to the screenshot ids.
	if(version >= 8) flags = stream.readUInt32();
	if(version >= 9) spawn_point = readVec3d(stream);

	computeAABB();

	if(version >= 6) readRawIDList(stream, screenshot_ids, PARCEL_MAX_NUM_SCREENSHOT_IDS, "screenshot_ids");
	if(version >= 7)
	{
		nft_status = stream.readUInt32();
		minting_transaction_id = stream.readUInt64();
	}
}

// The owner, admin and writer names are not stored, so after a load they must be filled in again
// from the ids.
void Parcel::writeToStream(OutStream& stream) const
{
	stream.writeUInt32(PARCEL_SERIALISATION_VERSION);
	stream.writeData(&id, sizeof(id));
	writeCoreFieldsToAuctionIDs(stream, *this);
	stream.writeUInt32(flags);
	writeVec3d(stream, spawn_point);
	writeRawIDList(stream, screenshot_ids);
	stream.writeUInt32(nft_status);
	stream.writeUInt64(minting_transaction_id);
}

void Parcel::readFromNetworkStream(InStream& stream, uint32_t protocol_version)
{
	// Passing the newest stored version switches on all the optional core fields, whatever the
	// protocol version.
	readCoreFieldsToAuctionIDs(stream, *this, PARCEL_SERIALISATION_VERSION);
	// A field that the peer's protocol lacks is left as it was. With protocol 32 flags is read and
	// spawn_point is not, so the next bytes are the owner name.
	if(protocol_version >= PARCEL_FLAGS_MIN_PROTOCOL_VERSION) flags = stream.readUInt32();
	if(protocol_version >= PARCEL_SPAWN_POINT_MIN_PROTOCOL_VERSION) spawn_point = readVec3d(stream);
	owner_name = stream.readLengthPrefixedString(PARCEL_MAX_OWNER_NAME_LENGTH);
	readNameList(stream, admin_names, "admin_names");
	readNameList(stream, writer_names, "writer_names");

	computeAABB();
}

void Parcel::writeToNetworkStream(OutStream& stream, uint32_t protocol_version) const
{
	// The id leads the message so that the receiver can find the parcel first;
	// readFromNetworkStream therefore starts at the owner id.
	stream.writeData(&id, sizeof(id));
	writeCoreFieldsToAuctionIDs(stream, *this);
	if(protocol_version >= PARCEL_FLAGS_MIN_PROTOCOL_VERSION) stream.writeUInt32(flags);
	if(protocol_version >= PARCEL_SPAWN_POINT_MIN_PROTOCOL_VERSION) writeVec3d(stream, spawn_point);
	stream.writeLengthPrefixedString(owner_name);
	writeNameList(stream, admin_names);
	writeNameList(stream, writer_names);
}

// Takes the smallest and largest x and y over the four corners, so their order does not matter.
// The heights are copied without sorting, which requires zbounds.x to be no greater than
// zbounds.y.
void Parcel::computeAABB()
{
	double min_x = verts[0].x, max_x = verts[0].x;
	double min_y = verts[0].y, max_y = verts[0].y;
	for(int i = 1; i < 4; ++i)
	{
		min_x = std::min(min_x, verts[i].x);
		max_x = std::max(max_x, verts[i].x);
		min_y = std::min(min_y, verts[i].y);
		max_y = std::max(max_y, verts[i].y);
	}
	aabb_min = Vec3d(min_x, min_y, zbounds.x);
	aabb_max = Vec3d(max_x, max_y, zbounds.y);
	// Narrowed to float32 here; aabb_min and aabb_max keep the full precision that
	// isAxisAlignedRectangle needs for its exact comparison.
	aabb = AABBox(Vec4f((float)aabb_min.x, (float)aabb_min.y, (float)aabb_min.z, 1.0f),
	              Vec4f((float)aabb_max.x, (float)aabb_max.y, (float)aabb_max.z, 1.0f));
}

// In both modes the parcel keeps its own id, screenshot ids, NFT status, minting transaction and
// database key.
void Parcel::copyReplicatedFieldsFrom(const Parcel& other, bool restricted)
{
	owner_id = other.owner_id;
	description = other.description;
	admin_ids = other.admin_ids;
	writer_ids = other.writer_ids;
	all_writeable = other.all_writeable;
	flags = other.flags;
	spawn_point = other.spawn_point;
	owner_name = other.owner_name;
	admin_names = other.admin_names;
	writer_names = other.writer_names;

	if(!restricted)
	{
		created_time = other.created_time;
		child_parcel_ids = other.child_parcel_ids;
		for(int i = 0; i < 4; ++i)
			verts[i] = other.verts[i];
		zbounds = other.zbounds;
		parcel_auction_ids = other.parcel_auction_ids;
	}

	computeAABB();
}

bool Parcel::isWriteableByUser(UserID user_id) const
{
	// A client that is not logged in carries the invalid id; an unowned parcel's owner_id is that
	// same value, so it must not count as ownership.
	if(user_id == INVALID_USER_ID) return false;
	return user_id == owner_id || containsID(writer_ids, user_id) || containsID(admin_ids, user_id) || all_writeable;
}

// The tests rely on rising limits, each inclusive: 425 is "Central", 426 falls through to
// "Market", and 1386 reaches "Other".
std::string Parcel::districtName() const
{
	if(id <= 425) return "Central";
	if(id <= 726) return "Market";
	if(id <= 953) return "East";
	if(id <= 1221) return "North";
	if(id <= 1385) return "Northeast";
	return "Other";
}

namespace
{
// Uses the stored bounds. Bounds from (0, 0, 0) to (10, 20, 8) give (5, 10, 4).
Vec3d boundsCentre(const Parcel& parcel)
{
	return (parcel.aabb_min + parcel.aabb_max) * 0.5;
}
} // namespace

void Parcel::getTopDownScreenshotCamera(Vec3d& pos_out, Vec3d& angles_out) const
{
	const Vec3d c = boundsCentre(*this);
	// Bounds centred on (5, 10, 4) put the camera at (4.9, 9.9, 504).
	pos_out = Vec3d(c.x - 0.1, c.y - 0.1, c.z + 500);
	// (pi/2, pi - 0.001, 0)
	angles_out = Vec3d(0x1.921fb54442d18p+0, 0x1.91fef0a89cee3p+1, 0);
}

void Parcel::getPerspectiveScreenshotCamera(Vec3d& pos_out, Vec3d& angles_out) const
{
	const Vec3d c = boundsCentre(*this);
	pos_out = Vec3d(c.x - 30, c.y - 30, c.z + 30);
	// (pi/4, 2.2, 0)
	angles_out = Vec3d(0x1.921fb54442d18p-1, 0x1.199999999999ap+1, 0);
}

Vec3d Parcel::getVisitPosition() const
{
	// Only x is tested, by magnitude, so a large negative value counts as unset too. A NaN fails
	// the comparison and also leads to the centre.
	if(std::fabs(spawn_point.x) < PARCEL_SPAWN_POINT_UNSET_LIMIT) return spawn_point;
	const Vec3d c = boundsCentre(*this);
	// The height is at least 2: a z range of -1 to 3 has its centre at 1 and gives 2, while a
	// range of 0 to 10 gives 5.
	return Vec3d(c.x, c.y, std::max(c.z, 2.0));
}

bool Parcel::isAxisAlignedRectangle() const
{
	// The corners counter-clockwise (x to the right, y up).
	const Vec2d corners[4] = {Vec2d(aabb_min.x, aabb_min.y), Vec2d(aabb_max.x, aabb_min.y),
	                          Vec2d(aabb_max.x, aabb_max.y), Vec2d(aabb_min.x, aabb_max.y)};
	// Tries the four possible starting corners. Vertices (1,0), (1,1), (0,1), (0,0) match at start
	// 1; the same square listed clockwise matches at none.
	for(int start = 0; start < 4; ++start)
	{
		bool match = true;
		for(int i = 0; i < 4 && match; ++i)
			match = verts[i] == corners[(start + i) % 4];
		if(match) return true;
	}
	return false;
}
