// Every world record reader, stored and network forms; the first input byte chooses the reader
// (and, for the parcel's network form, the second byte the protocol version). What a reader
// accepts is written back by the record's writer and read again: the writer's output must always
// read back, and once read and written it must stay the same.
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "world/Avatar.h"
#include "world/AvatarSettings.h"
#include "world/LODChunk.h"
#include "world/NewsPost.h"
#include "world/Order.h"
#include "world/OrvEthTransaction.h"
#include "world/OrvEvent.h"
#include "world/Parcel.h"
#include "world/ParcelAuction.h"
#include "world/Resource.h"
#include "world/Screenshot.h"
#include "world/User.h"
#include "world/WebSession.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"
#include "world/WorldSettings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Readers, chosen by the first input byte modulo their count.
constexpr int num_record_readers = 20;

// Reads a fresh record from the bytes and writes it back.
template <class T, class Read, class Write>
Bytes readThenWrite(const uint8_t* data, size_t size, Read read, Write write)
{
	RefCountedPtr<T> record = new T();
	BufferViewInStream in(data, size);
	read(in, *record);
	BufferOutStream out;
	write(*record, out);
	return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
}

// Dispatches to reader number kind and returns what the writer makes of the record read.
// Network writers put the UID (the id, for parcels) first, which their readers leave to the caller: `skip` is that
// prefix. `canonical`, when set, is what a second reading must reproduce in place of the bytes.
Bytes readRecord(uint8_t kind, uint32_t protocol_version, const uint8_t* data, size_t size, size_t& skip,
                 Bytes& canonical)
{
	skip = 0;
	canonical.clear();
	switch(kind)
	{
	case 0:
		return readThenWrite<WorldObject>(
		    data, size, [](auto& in, WorldObject& r) { readWorldObjectFromStream(in, r); },
		    [](const WorldObject& r, BufferOutStream& out) { writeWorldObjectToStream(r, out); });
	case 1:
		skip = sizeof(UID);
		return readThenWrite<WorldObject>(
		    data, size, [](auto& in, WorldObject& r) { readWorldObjectFromNetworkStream(in, r); },
		    [](const WorldObject& r, BufferOutStream& out) { writeWorldObjectToNetworkStream(r, out); });
	case 2:
		return readThenWrite<WorldMaterial>(
		    data, size, [](auto& in, WorldMaterial& r) { readWorldMaterialFromStream(in, r); },
		    [](const WorldMaterial& r, BufferOutStream& out) { writeWorldMaterialToStream(r, out); });
	case 3:
	{
		WorldSettings settings;
		BufferViewInStream in(data, size);
		settings.readFromStream(in);
		BufferOutStream out;
		settings.writeToStream(out);
		return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
	}
	case 4:
		skip = sizeof(UID);
		return readThenWrite<Avatar>(
		    data, size, [](auto& in, Avatar& r) { readAvatarFromNetworkStream(in, r); },
		    [](const Avatar& r, BufferOutStream& out) { writeAvatarToNetworkStream(r, out); });
	case 5:
	{
		AvatarSettings settings;
		BufferViewInStream in(data, size);
		readAvatarSettingsFromStream(in, settings);
		BufferOutStream out;
		writeAvatarSettingsToStream(settings, out);
		return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
	}
	case 6:
		return readThenWrite<Parcel>(
		    data, size, [](auto& in, Parcel& r) { r.readFromStream(in); },
		    [](const Parcel& r, BufferOutStream& out) { r.writeToStream(out); });
	case 7:
		skip = sizeof(ParcelID); // the caller reads the id
		return readThenWrite<Parcel>(
		    data, size, [&](auto& in, Parcel& r) { r.readFromNetworkStream(in, protocol_version); },
		    [&](const Parcel& r, BufferOutStream& out) { r.writeToNetworkStream(out, protocol_version); });
	case 8:
		return readThenWrite<LODChunk>(
		    data, size, [](auto& in, LODChunk& r) { readLODChunkFromStream(in, r); },
		    [](const LODChunk& r, BufferOutStream& out) { writeLODChunkToStream(r, out); });
	case 9:
		return readThenWrite<User>(
		    data, size, [](auto& in, User& r) { readUserFromStream(in, r); },
		    [](const User& r, BufferOutStream& out) { writeUserToStream(r, out); });
	case 10:
	{
		PasswordReset reset;
		BufferViewInStream in(data, size);
		readPasswordResetFromStream(in, reset);
		BufferOutStream out;
		writePasswordResetToStream(reset, out);
		return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
	}
	case 11:
		return readThenWrite<WebSession>(
		    data, size, [](auto& in, WebSession& r) { readWebSessionFromStream(in, r); },
		    [](const WebSession& r, BufferOutStream& out) { writeWebSessionToStream(r, out); });
	case 12:
		return readThenWrite<Order>(
		    data, size, [](auto& in, Order& r) { readOrderFromStream(in, r); },
		    [](const Order& r, BufferOutStream& out) { writeOrderToStream(r, out); });
	case 13:
		return readThenWrite<ParcelAuction>(
		    data, size, [](auto& in, ParcelAuction& r) { readParcelAuctionFromStream(in, r); },
		    [](const ParcelAuction& r, BufferOutStream& out) { writeParcelAuctionToStream(r, out); });
	case 14:
	{
		AuctionLock lock;
		BufferViewInStream in(data, size);
		lock.readFromStream(in);
		BufferOutStream out;
		lock.writeToStream(out);
		return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
	}
	case 15:
		return readThenWrite<Screenshot>(
		    data, size, [](auto& in, Screenshot& r) { readScreenshotFromStream(in, r); },
		    [](const Screenshot& r, BufferOutStream& out) { writeScreenshotToStream(r, out); });
	case 16:
		return readThenWrite<NewsPost>(
		    data, size, [](auto& in, NewsPost& r) { readNewsPostFromStream(in, r); },
		    [](const NewsPost& r, BufferOutStream& out) { writeNewsPostToStream(r, out); });
	case 17:
	{
		RefCountedPtr<OrvEvent> event = new OrvEvent();
		BufferViewInStream in(data, size);
		readOrvEventFromStream(in, *event);
		BufferOutStream out;
		writeOrvEventToStream(*event, out);
		// The attendees are a set, written in no particular order: compare them sorted, after
		// the rest of the record.
		std::vector<UserID> ids(event->attendee_ids.begin(), event->attendee_ids.end());
		std::sort(ids.begin(), ids.end());
		event->attendee_ids.clear();
		BufferOutStream rest;
		writeOrvEventToStream(*event, rest);
		canonical.assign(rest.buf.data(), rest.buf.data() + rest.buf.size());
		for(UserID id : ids)
			canonical.insert(canonical.end(), (const uint8_t*)&id, (const uint8_t*)&id + sizeof(id));
		return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
	}
	case 18:
		return readThenWrite<OrvEthTransaction>(
		    data, size, [](auto& in, OrvEthTransaction& r) { readOrvEthTransactionFromStream(in, r); },
		    [](const OrvEthTransaction& r, BufferOutStream& out) { writeOrvEthTransactionToStream(r, out); });
	default:
		return readThenWrite<Resource>(
		    data, size, [](auto& in, Resource& r) { (void)r.readFromStream(in); },
		    [](const Resource& r, BufferOutStream& out) { r.writeToStream(out); });
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 2) return 0;
	const uint8_t kind = data[0] % num_record_readers;
	const uint32_t protocol_version = data[1];
	size_t skip;
	Bytes first, first_canonical;
	try
	{
		first = readRecord(kind, protocol_version, data + 2, size - 2, skip, first_canonical);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	// The readers normalise some values (non-finite bounds, unknown flags): one more pass may
	// change the bytes once, but after that they must stay as they are.
	Bytes prev = first, prev_canonical = first_canonical;
	Bytes cur, cur_canonical;
	for(int pass = 2; pass <= 3; ++pass)
	{
		FUZZ_CHECK(prev.size() >= skip);
		try
		{
			cur = readRecord(kind, protocol_version, prev.data() + skip, prev.size() - skip, skip, cur_canonical);
		}
		catch(quelm::Exception& e)
		{
			std::fprintf(stderr, "reader %d refused its own writer's output: %s\n", (int)kind, e.what().c_str());
			std::abort();
		}
		if(pass == 3)
		{
			const bool same = prev_canonical.empty() ? cur == prev : cur_canonical == prev_canonical;
			if(!same)
			{
				std::fprintf(stderr, "reader %d: the writer's output does not read back to the same record\n",
				             (int)kind);
				std::abort();
			}
		}
		prev.swap(cur);
		prev_canonical.swap(cur_canonical);
	}
	return 0;
}
