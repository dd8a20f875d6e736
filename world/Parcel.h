// A parcel of land: a quadrilateral in the horizontal plane with a height range, an owner and the
// users who may build on it. Stored as record kind 102 of the world-state file and sent to clients
// in a network form that depends on the client's protocol version.
#pragma once

#include "foundation/AABBox.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "foundation/Vec2.h"
#include "foundation/Vec3.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <cstdint>
#include <string>
#include <vector>

class InStream;
class OutStream;

// Newest stored version, the one written.
inline constexpr uint32_t PARCEL_SERIALISATION_VERSION = 9;

inline constexpr uint32_t PARCEL_MAX_DESCRIPTION_LENGTH = 10000;
inline constexpr uint32_t PARCEL_MAX_NUM_IDS = 100000; // admin, writer, child parcel, auction ids
inline constexpr uint32_t PARCEL_MAX_NUM_SCREENSHOT_IDS = 10000;
inline constexpr uint32_t PARCEL_MAX_NUM_NAMES = 1000; // admin_names, writer_names
inline constexpr uint32_t PARCEL_MAX_NAME_LENGTH = 1000;
inline constexpr uint32_t PARCEL_MAX_OWNER_NAME_LENGTH = 10000;

// Protocol versions from which the network form carries a field.
inline constexpr uint32_t PARCEL_FLAGS_MIN_PROTOCOL_VERSION = 32;
inline constexpr uint32_t PARCEL_SPAWN_POINT_MIN_PROTOCOL_VERSION = 33;

// A spawn point whose |x| is at least this is unset.
inline constexpr double PARCEL_SPAWN_POINT_UNSET_LIMIT = 100000.0;

// Reference counted (atomic); read and changed under the world-state mutex.
class Parcel : public ThreadSafeRefCounted
{
public:
	enum NFTStatus : uint32_t
	{
		NFTStatus_NotNFT = 0,
		NFTStatus_MintingNFT = 1,
		NFTStatus_MintedNFT = 2
	};

	Parcel();

	// Stored form, versions 0 to 9; writes version 9. A failed read leaves the parcel partly filled:
	// callers read into a fresh parcel and discard it on failure.
	void readFromStream(InStream& stream);
	void writeToStream(OutStream& stream) const;

	// Network form. The caller has already read the id.
	void readFromNetworkStream(InStream& stream, uint32_t protocol_version);
	void writeToNetworkStream(OutStream& stream, uint32_t protocol_version) const;

	// aabb_min, aabb_max and aabb from verts and zbounds.
	void computeAABB();

	// Copies what a client may change; with restricted set, the geometry, child parcels, auction ids
	// and creation time are kept.
	void copyReplicatedFieldsFrom(const Parcel& other, bool restricted);

	// The owner, a writer or an admin of the parcel, or anyone logged in when all_writeable is set.
	// The invalid user id never has write rights.
	bool isWriteableByUser(UserID user_id) const;

	std::string districtName() const;

	// Angles are three angles in radians.
	void getTopDownScreenshotCamera(Vec3d& pos_out, Vec3d& angles_out) const;
	void getPerspectiveScreenshotCamera(Vec3d& pos_out, Vec3d& angles_out) const;

	Vec3d getVisitPosition() const;

	// True when verts are exactly the corners of the bounding rectangle, counter-clockwise, starting
	// at any corner.
	bool isAxisAlignedRectangle() const;

	ParcelID id;
	UserID owner_id;
	TimeStamp created_time;
	std::string description;
	std::vector<UserID> admin_ids;
	std::vector<UserID> writer_ids;
	std::vector<ParcelID> child_parcel_ids;
	bool all_writeable;

	Vec2d verts[4];
	Vec2d zbounds; // x = minimum z, y = maximum z

	Vec3d aabb_min; // derived
	Vec3d aabb_max; // derived
	AABBox aabb;    // derived, float32 with w = 1

	std::vector<uint32_t> parcel_auction_ids;
	uint32_t flags; // carried for clients; the server tests no bit
	std::vector<uint64_t> screenshot_ids;
	uint32_t nft_status;
	uint64_t minting_transaction_id; // all ones when none
	Vec3d spawn_point;

	// Filled from the user table; travel only in the network form.
	std::string owner_name;
	std::vector<std::string> admin_names;
	std::vector<std::string> writer_names;

	DatabaseKey database_key;
};

using ParcelRef = RefCountedPtr<Parcel>;
