// An in-world event that users announce and attend.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/DatabaseKey.h"
#include "world/NewsPost.h"
#include "world/UID.h"

#include <cstdint>
#include <string>
#include <unordered_set>

class RandomAccessInStream;
class RandomAccessOutStream;

inline constexpr size_t ORV_EVENT_MAX_WORLD_NAME_LENGTH = 1000;
inline constexpr size_t ORV_EVENT_MAX_TITLE_LENGTH = 1000;
inline constexpr size_t ORV_EVENT_MAX_DESCRIPTION_LENGTH = 10000;
inline constexpr uint64_t ORV_EVENT_MAX_NUM_ATTENDEES = 1ull << 26;
// The stored buffer_size covers at least the version and itself, and at most this.
inline constexpr uint32_t ORV_EVENT_MIN_BUFFER_SIZE = 8;
inline constexpr uint32_t ORV_EVENT_MAX_BUFFER_SIZE = 1000000;

class OrvEvent : public ThreadSafeRefCounted
{
public:
	OrvEvent();

	uint64_t id;            // set by the creator
	std::string world_name; // empty for the main world
	ParcelID parcel_id;
	UserID creator_id;
	TimeStamp created_time;
	TimeStamp last_modified_time;
	TimeStamp start_time;
	TimeStamp end_time;
	std::string title;
	std::string description;
	std::unordered_set<UserID> attendee_ids;
	uint32_t state;           // a PostState
	DatabaseKey database_key; // not stored
};

using OrvEventRef = RefCountedPtr<OrvEvent>;

// Stored form, version 2, led by its version and the byte size of the whole record. The reader
// accepts every version, reads what it knows and skips the rest of the record.
void readOrvEventFromStream(RandomAccessInStream& stream, OrvEvent& event);
void writeOrvEventToStream(const OrvEvent& event, RandomAccessOutStream& stream);
