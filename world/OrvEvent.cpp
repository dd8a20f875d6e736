/*
 * Stores and restores events as records that state their own byte size. The writer reserves room
 * for the size, emits the fields and then patches the size in; the reader uses it to step over
 * trailing fields it does not know. Both measure from the first byte of the version, so the eight
 * bytes of version and size are included.
 */
#include "world/OrvEvent.h"

#include "foundation/Exception.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"
#include "foundation/StringUtils.h"

#include <cstring>

namespace
{
constexpr uint32_t ORV_EVENT_SERIALISATION_VERSION = 2;
}

OrvEvent::OrvEvent()
    : id(0), parcel_id(INVALID_PARCEL_ID), creator_id(INVALID_USER_ID), created_time(0), last_modified_time(0),
      start_time(0), end_time(0), state(PostState_Draft), database_key(NOT_SAVED_DATABASE_KEY)
{
}

void readOrvEventFromStream(RandomAccessInStream& stream, OrvEvent& event)
{
	const uint64_t start_index = stream.getReadIndex();
	// There is no upper limit on the version: a newer record is accepted as long as its added
	// fields come after the known ones, because the size allows them to be skipped.
	const uint32_t version = stream.readUInt32();
	const uint32_t buffer_size = stream.readUInt32();
	checkOrThrow(buffer_size >= ORV_EVENT_MIN_BUFFER_SIZE, "readOrvEventFromStream: buffer_size was too small");
	checkOrThrow(buffer_size <= ORV_EVENT_MAX_BUFFER_SIZE, "readOrvEventFromStream: buffer_size was too large");

	event.id = stream.readUInt64();
	event.world_name = stream.readLengthPrefixedString(ORV_EVENT_MAX_WORLD_NAME_LENGTH);
	stream.readData(&event.parcel_id, sizeof(event.parcel_id));
	event.created_time.readFromStream(stream);
	event.last_modified_time.readFromStream(stream);
	event.start_time.readFromStream(stream);
	event.end_time.readFromStream(stream);
	stream.readData(&event.creator_id, sizeof(event.creator_id));
	event.title = stream.readLengthPrefixedString(ORV_EVENT_MAX_TITLE_LENGTH);
	event.description = stream.readLengthPrefixedString(ORV_EVENT_MAX_DESCRIPTION_LENGTH);
	event.state = stream.readUInt32();

	// A version 1 record ends after the state and leaves attendee_ids untouched. Ids are added to
	// the set without clearing it, so the event passed in should be a fresh one.
	if(version >= 2)
	{
		const uint64_t num_attendees = stream.readUInt64();
		if(num_attendees > ORV_EVENT_MAX_NUM_ATTENDEES) throw quelm::Exception("invalid num attendee_ids");
		// Inserted one by one (no reserve), so a count larger than the data allocates nothing.
		for(uint64_t i = 0; i < num_attendees; ++i)
		{
			UserID attendee;
			stream.readData(&attendee, sizeof(attendee));
			event.attendee_ids.insert(attendee);
		}
	}

	// Skip fields that a later version added.
	const uint64_t num_read = stream.getReadIndex() - start_index;
	// For example, a record that starts at 100 with size 300 and whose known fields end at 350
	// moves the read index to 400, where the next record can begin.
	if(num_read < buffer_size) stream.setReadIndex(start_index + buffer_size);
}

void writeOrvEventToStream(const OrvEvent& event, RandomAccessOutStream& stream)
{
	const uint64_t start_index = stream.getWriteIndex();
	stream.writeUInt32(ORV_EVENT_SERIALISATION_VERSION);
	stream.writeUInt32(0); // buffer_size, patched below

	stream.writeUInt64(event.id);
	stream.writeLengthPrefixedString(event.world_name);
	stream.writeData(&event.parcel_id, sizeof(event.parcel_id));
	event.created_time.writeToStream(stream);
	event.last_modified_time.writeToStream(stream);
	event.start_time.writeToStream(stream);
	event.end_time.writeToStream(stream);
	stream.writeData(&event.creator_id, sizeof(event.creator_id));
	stream.writeLengthPrefixedString(event.title);
	stream.writeLengthPrefixedString(event.description);
	stream.writeUInt32(event.state);
	stream.writeUInt64(event.attendee_ids.size());
	// The set has no defined order, so equal events may be stored as different bytes.
	for(UserID attendee : event.attendee_ids)
		stream.writeData(&attendee, sizeof(attendee));

	// Taken after the last field, since the strings and attendees make the length variable.
	const uint32_t buffer_size = (uint32_t)(stream.getWriteIndex() - start_index);
	// The size sits 4 bytes in, just after the uint32 version.
	std::memcpy(stream.getWritePtrAtIndex(start_index + 4), &buffer_size, sizeof(buffer_size));
}
