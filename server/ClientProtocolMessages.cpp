/*
 * Turns the protocol's message structs into bytes and back. Framed bodies are appended to a
 * caller's output buffer and read from a stream through a BodyReader, which tracks its own
 * position and hands it back to the stream at the end; the unframed structs work straight on a
 * socket and send their own id. Within a struct, read and write must treat the same fields in the
 * same order, since nothing in the bytes names a field. Nested records such as avatars, objects
 * and parcels are left to their own functions.
 */
#include "server/ClientProtocolMessages.h"

#include "foundation/BufferViewInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/SocketInterface.h"
#include "server/ClientProtocolBytes.h"
#include "server/ClientProtocolFraming.h"

using ProtocolBytes::BodyReader;
using ProtocolBytes::BodyWriter;
using ProtocolBytes::FixedBytes;

namespace ProtocolMsg
{

namespace
{

// Asked by both read and write of the two object queries, so the two directions agree on the
// layout for a given version.
bool hasCameraPosition(uint32_t protocol_version)
{
	return protocol_version >= Protocol::QueryCameraPositionMinVersion;
}

// Checks a count whose table gives no limit against the bytes left, at its element's least size,
// before anything is reserved.
void checkCountFitsBody(const BodyReader& r, uint64_t count, uint64_t least_element_size)
{
	// Divides instead of multiplying, so a huge 64-bit count can't overflow. With 100 bytes left
	// and elements of at least 16, a count of 6 passes and 7 throws. The element size must not be
	// 0.
	if(count > r.bytesLeft() / least_element_size) throw quelm::Exception("Read past end of buffer.");
}

// The size of a parcel network form with empty strings and lists: the least one can be.
uint64_t leastParcelFormSize(uint32_t protocol_version)
{
	// Measured by writing a default parcel and not kept as a constant, so the bound follows the
	// form when its fields or the version change.
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	Parcel().writeToNetworkStream(out, protocol_version);
	return out.buf.size();
}

// Flushes because a WebSocket sends nothing until then, and the peer would be left waiting for the
// message.
void sendBytes(SocketInterface& socket, const std::vector<uint8_t>& buf)
{
	socket.writeData(buf.data(), buf.size());
	socket.flush();
}

// An InStream over a socket whose integers are little-endian whatever the socket's byte-order
// flag, for the record that SubmitEthTransaction carries.
class LittleEndianSocketInStream : public InStream
{
public:
	// Keeps only a reference, so the socket must outlive this object.
	explicit LittleEndianSocketInStream(SocketInterface& socket_) : socket(socket_) {}
	// Goes through the unsigned read and converts, which keeps the bit pattern, so negative values
	// come out right.
	int32_t readInt32() override { return (int32_t)Protocol::readUInt32(socket); }
	uint32_t readUInt32() override { return Protocol::readUInt32(socket); }
	void readData(void* dst, size_t num_bytes) override { socket.readData(dst, num_bytes); }
	// There is no known end on a socket, so a record read through this class has to find its end
	// from its own fields.
	bool endOfStream() override { return false; }

private:
	SocketInterface& socket;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Bodies of shared shapes

template <uint32_t Id> void Empty<Id>::read(RandomAccessInStream&, uint32_t) {}
// Nothing is appended, so the framed message is its header alone, with a length of 8.
template <uint32_t Id> void Empty<Id>::write(SocketBufferOutStream&, uint32_t) const {}

template <uint32_t Id> void UIDOnly<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	// The reader copies the stream's position when it is made and then moves only its own, so
	// without the closing finish() the stream would still point at the uid. Bytes after the last
	// field raise no error here.
	BodyReader r(stream);
	uid = r.u64();
	r.finish();
}
template <uint32_t Id> void UIDOnly<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	// The template argument must be at least the sum of the field sizes, as put() copies without
	// checking it. A field added to one of these writers needs a larger number.
	FixedBytes<8> b(out.buf);
	b.put(uid);
	b.finish();
}

template <uint32_t Id> void AvatarAndObject<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	avatar_uid = r.u64();
	object_uid = r.u64();
	r.finish();
}
template <uint32_t Id> void AvatarAndObject<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<16> b(out.buf);
	b.put(avatar_uid);
	b.put(object_uid);
	b.finish();
}

template <uint32_t Id> void ObjectAndParcel<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	object_uid = r.u64();
	parcel_id = r.u32();
	r.finish();
}
template <uint32_t Id> void ObjectAndParcel<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	// 8 bytes for the object and 4 for the parcel. Fields are put one by one and not as a struct,
	// so no padding gets between or after them.
	FixedBytes<12> b(out.buf);
	b.put(object_uid);
	b.put(parcel_id);
	b.finish();
}

template <uint32_t Id, uint32_t MaxLength>
void UIDAndString<Id, MaxLength>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	uid = r.u64();
	// The limit comes from the instantiation, so each message applies its own through the same
	// code. If the text is refused, uid has already been replaced.
	text = r.string(MaxLength);
	r.finish();
}
template <uint32_t Id, uint32_t MaxLength>
void UIDAndString<Id, MaxLength>::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.raw(uid);
	// The length limit isn't applied when writing: a text longer than MaxLength is appended, and
	// the read at the other end throws.
	w.string(text);
}

template <uint32_t Id> void ServerString<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// Bounded only by the body itself, whose size readMessage has already capped for a message
	// from a socket.
	text = r.stringInBody();
	r.finish();
}
template <uint32_t Id> void ServerString<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter(out.buf).string(text);
}

template <uint32_t Id> void AvatarForm<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// Filled through a separate object that reaches the member last, so an exception midway leaves
	// the earlier avatar in place.
	AvatarRef a = new Avatar();
	// Read here because the record reader starts after the uid. The writing side has a single
	// call, so that function has to put the uid first.
	a->uid = r.u64();
	r.record([&](RandomAccessInStream& s) { readAvatarFromNetworkStream(s, *a); });
	r.finish();
	avatar = a;
}
template <uint32_t Id> void AvatarForm<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	// The avatar must be set before writing, as it is dereferenced without a test. The object,
	// parcel and chunk forms have the same precondition.
	writeAvatarToNetworkStream(*avatar, out);
}

template <uint32_t Id> void ObjectForm<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// As with avatars, the uid is taken here, the record reader fills in the rest, and the member
	// changes only once both have succeeded.
	RefCountedPtr<WorldObject> ob = new WorldObject();
	ob->uid = r.u64();
	r.record([&](RandomAccessInStream& s) { readWorldObjectFromNetworkStream(s, *ob); });
	r.finish();
	object = ob;
}
template <uint32_t Id> void ObjectForm<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	writeWorldObjectToNetworkStream(*object, out);
}

namespace
{

// Shared by the single-parcel message and the parcel list, so a parcel is decoded the same way in
// both. It leaves r after the parcel without calling finish(), which lets the list go on to the
// next one; the caller finishes.
ParcelRef readParcelForm(BodyReader& r, uint32_t protocol_version)
{
	ParcelRef parcel = new Parcel();
	parcel->id = r.u32();
	// The version is passed on to the parcel's own reader, so it must be the one the sender wrote
	// with.
	r.record([&](RandomAccessInStream& s) { parcel->readFromNetworkStream(s, protocol_version); });
	return parcel;
}

} // namespace

template <uint32_t Id> void ParcelForm<Id>::read(RandomAccessInStream& stream, uint32_t protocol_version)
{
	BodyReader r(stream);
	ParcelRef p = readParcelForm(r, protocol_version);
	r.finish();
	parcel = p;
}
template <uint32_t Id> void ParcelForm<Id>::write(SocketBufferOutStream& out, uint32_t protocol_version) const
{
	parcel->writeToNetworkStream(out, protocol_version);
}

template <uint32_t Id> void WorldSettingsForm<Id>::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// Read into a local first, so a record that throws leaves the current settings as they were.
	WorldSettings s;
	r.record([&](RandomAccessInStream& in) { s.readFromStream(in); });
	r.finish();
	settings = s;
}
template <uint32_t Id> void WorldSettingsForm<Id>::write(SocketBufferOutStream& out, uint32_t) const
{
	settings.writeToStream(out);
}

// The member functions are defined in this source file, so other files can use only the
// combinations instantiated here. A new id of one of these shapes needs its own line, or its use
// fails to link.
template struct Empty<Protocol::AllObjectsSent>;
template struct Empty<Protocol::QueryParcels>;
template struct Empty<Protocol::GetAllObjects>;
template struct Empty<Protocol::QueryLODChunksMessage>;
template struct Empty<Protocol::LogOutMessage>;
template struct Empty<Protocol::LoggedOutMessage>;
template struct Empty<Protocol::ClientUDPSocketOpen>;
template struct Empty<Protocol::VindraloreGoodbye>;
template struct Empty<Protocol::AudioStreamToServerEnded>;

template struct UIDOnly<Protocol::AvatarDestroyed>;
template struct UIDOnly<Protocol::AvatarTextRelayEnd>;
template struct UIDOnly<Protocol::AvatarExitedVehicle>;
template struct UIDOnly<Protocol::ObjectDestroyed>;
template struct UIDOnly<Protocol::DestroyObject>;
template struct UIDOnly<Protocol::AvatarObjectRelay>;
template struct UIDOnly<Protocol::AvatarObjectRelayEnd>;
template struct UIDOnly<Protocol::UserUsedObjectMessage>;
template struct UIDOnly<Protocol::UserTouchedObjectMessage>;
template struct UIDOnly<Protocol::UserMovedNearToObjectMessage>;
template struct UIDOnly<Protocol::UserMovedAwayFromObjectMessage>;
// This id is instantiated as Empty as well, so the id alone doesn't tell a reader which body to
// expect.
template struct UIDOnly<Protocol::AudioStreamToServerEnded>;

// Both ids also exist as UIDOnly above. Reading the 16-byte body as the 8-byte one would raise no
// error and would leave the object uid unread, so the caller must choose the right type.
template struct AvatarAndObject<Protocol::AvatarObjectRelay>;
template struct AvatarAndObject<Protocol::AvatarObjectRelayEnd>;

template struct ObjectAndParcel<Protocol::UserEnteredParcelMessage>;
template struct ObjectAndParcel<Protocol::UserExitedParcelMessage>;

// The second argument is the longest text that read accepts, not a size on the wire.
template struct UIDAndString<Protocol::AvatarTextRelay, Protocol::MaxTextLength>;
template struct UIDAndString<Protocol::ObjectLightmapURLChanged, Protocol::MaxObjectURLLength>;
template struct UIDAndString<Protocol::ObjectModelURLChanged, Protocol::MaxObjectURLLength>;

template struct ServerString<Protocol::GetFile>;
template struct ServerString<Protocol::NewResourceOnServer>;
template struct ServerString<Protocol::ErrorMessage>;
template struct ServerString<Protocol::ServerAdminMessage>;

template struct AvatarForm<Protocol::AvatarCreated>;
template struct AvatarForm<Protocol::AvatarFullUpdate>;
template struct AvatarForm<Protocol::CreateAvatar>;
template struct AvatarForm<Protocol::AvatarInitialSend>;

template struct ObjectForm<Protocol::ObjectCreated>;
template struct ObjectForm<Protocol::ObjectFullUpdate>;
template struct ObjectForm<Protocol::CreateObject>;
template struct ObjectForm<Protocol::ObjectInitialSend>;

template struct ParcelForm<Protocol::ParcelInitialSend>;
template struct ParcelForm<Protocol::ParcelFullUpdate>;

template struct WorldSettingsForm<Protocol::WorldSettingsInitialSend>;
template struct WorldSettingsForm<Protocol::WorldSettingsUpdate>;

// ---------------------------------------------------------------------------------------------------
// Bodies of their own shape

void AvatarTransformUpdate::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// The whole body is 8 for the uid, 24 for three doubles, 12 for three floats and 4 for
	// anim_state. Testing the sum first makes a short body throw before any member has changed.
	r.need(48);
	avatar_uid = r.u64();
	pos = r.vec3d();
	rotation = r.vec3f();
	anim_state = r.u32();
	r.finish();
}
void AvatarTransformUpdate::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<48> b(out.buf);
	b.put(avatar_uid);
	b.putVec3(pos);
	b.putVec3(rotation);
	b.put(anim_state);
	b.finish();
}

void AvatarEnteredVehicle::read(RandomAccessInStream& stream, uint32_t)
{
	// There is no test of the whole size here, so a body that ends early throws at the field it
	// can't supply, after the earlier ones have been stored.
	BodyReader r(stream);
	avatar_uid = r.u64();
	vehicle_uid = r.u64();
	first_value = r.u32();
	second_value = r.u32();
	r.finish();
}
void AvatarEnteredVehicle::write(SocketBufferOutStream& out, uint32_t) const
{
	// Two 8-byte uids and two 4-byte values: 8 + 8 + 4 + 4.
	FixedBytes<24> b(out.buf);
	b.put(avatar_uid);
	b.put(vehicle_uid);
	b.put(first_value);
	b.put(second_value);
	b.finish();
}

void ChatMessageFromClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// Held to a fixed maximum, unlike the strings of ChatMessageToClient, which may fill the body.
	text = r.string(Protocol::MaxTextLength);
	r.finish();
}
void ChatMessageFromClient::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter(out.buf).string(text);
}

void ChatMessageToClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// Each count is held against what is left after it: with 10 bytes remaining, a count of 11
	// throws. The text then gets whatever the name has left over.
	sender_name = r.stringInBody();
	text = r.stringInBody();
	r.finish();
}
void ChatMessageToClient::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.string(sender_name);
	w.string(text);
}

void ObjectTransformUpdateFromClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// 8 for the uid, 24 for pos, 12 for axis, 4 for angle and 12 for scale.
	r.need(60);
	object_uid = r.u64();
	pos = r.vec3d();
	axis = r.vec3f();
	angle = r.f32();
	scale = r.vec3f();
	r.finish();
}
void ObjectTransformUpdateFromClient::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<60> b(out.buf);
	b.put(object_uid);
	b.putVec3(pos);
	b.putVec3(axis);
	b.put(angle);
	b.putVec3(scale);
	b.finish();
}

void ObjectTransformUpdateToClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// The 60 bytes of the client's form plus a 4-byte avatar id at the end. The shared fields keep
	// their offsets, so a change to one form usually belongs in the other too.
	r.need(64);
	object_uid = r.u64();
	pos = r.vec3d();
	axis = r.vec3f();
	angle = r.f32();
	scale = r.vec3f();
	last_transform_update_avatar_id = r.u32();
	r.finish();
}
void ObjectTransformUpdateToClient::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<64> b(out.buf);
	b.put(object_uid);
	b.putVec3(pos);
	b.putVec3(axis);
	b.put(angle);
	b.putVec3(scale);
	b.put(last_transform_update_avatar_id);
	b.finish();
}

void ObjectFlagsChanged::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	object_uid = r.u64();
	flags = r.u32();
	r.finish();
}
void ObjectFlagsChanged::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<12> b(out.buf);
	b.put(object_uid);
	b.put(flags);
	b.finish();
}

void ObjectPhysicsOwnershipTaken::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	object_uid = r.u64();
	physics_owner_id = r.u32();
	// This double starts at offset 12 of the body, not a multiple of 8. The reader copies it with
	// memcpy, so alignment doesn't matter.
	ownership_time = r.f64();
	further_value = r.u32();
	r.finish();
}
void ObjectPhysicsOwnershipTaken::write(SocketBufferOutStream& out, uint32_t) const
{
	// 8 + 4 + 8 + 4. A struct with these members would typically be padded to 32, which is why the
	// fields are put singly.
	FixedBytes<24> b(out.buf);
	b.put(object_uid);
	b.put(physics_owner_id);
	b.put(ownership_time);
	b.put(further_value);
	b.finish();
}

void ObjectPhysicsTransformUpdateFromClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// 8 for the uid, 24 for pos, 16 for the four floats of rot, 12 for each velocity and 8 for
	// client_time.
	r.need(80);
	object_uid = r.u64();
	pos = r.vec3d();
	// Fills the member in place by reference, which can't stop halfway because the full size was
	// tested above.
	for(float& q : rot)
		q = r.f32();
	linear_velocity = r.vec3f();
	angular_velocity = r.vec3f();
	client_time = r.f64();
	r.finish();
}
void ObjectPhysicsTransformUpdateFromClient::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<80> b(out.buf);
	b.put(object_uid);
	b.putVec3(pos);
	for(float q : rot)
		b.put(q);
	b.putVec3(linear_velocity);
	b.putVec3(angular_velocity);
	b.put(client_time);
	b.finish();
}

void ObjectPhysicsTransformUpdateToClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// 4 more than the client's form, but not simply appended: the avatar id goes in before
	// client_time. The two layouts agree for the first 72 bytes, then the id is at 72 and the time
	// at 76.
	r.need(84);
	object_uid = r.u64();
	pos = r.vec3d();
	for(float& q : rot)
		q = r.f32();
	linear_velocity = r.vec3f();
	angular_velocity = r.vec3f();
	last_transform_update_avatar_id = r.u32();
	client_time = r.f64();
	r.finish();
}
void ObjectPhysicsTransformUpdateToClient::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<84> b(out.buf);
	b.put(object_uid);
	b.putVec3(pos);
	for(float q : rot)
		b.put(q);
	b.putVec3(linear_velocity);
	b.putVec3(angular_velocity);
	// Has to come before client_time, to match the order in which read takes them.
	b.put(last_transform_update_avatar_id);
	b.put(client_time);
	b.finish();
}

void ObjectContentChanged::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	object_uid = r.u64();
	// The content has no maximum of its own, so its count is tested against the bytes left before
	// the string is made.
	content = r.stringInBody();
	r.finish();
}
void ObjectContentChanged::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.raw(object_uid);
	w.string(content);
}

void QueryObjects::read(RandomAccessInStream& stream, uint32_t protocol_version)
{
	BodyReader r(stream);
	// For an older version the position isn't in the body, and camera_pos keeps the value it had.
	// Reading it anyway would take the cell count and the first cells for coordinates.
	if(hasCameraPosition(protocol_version)) camera_pos = r.vec3d();
	const uint32_t n = r.u32();
	if(n > Protocol::MaxQueryObjectsCells) throw quelm::Exception("QueryObjects: too many cells: " + uint32ToString(n));
	// Tested before the vector is allocated. The count is widened to 64 bits before multiplying by
	// the three 4-byte integers of a cell, so 5 cells need 60 bytes.
	r.need((uint64_t)n * 12);
	std::vector<Vec3i> c(n);
	for(Vec3i& v : c)
		v = r.vec3i();
	r.finish();
	// The cells are replaced only after the whole list has been read, though camera_pos may have
	// changed before a failure.
	cells = std::move(c);
}
void QueryObjects::write(SocketBufferOutStream& out, uint32_t protocol_version) const
{
	BodyWriter w(out.buf);
	// Written as three separate doubles, the same 24 bytes that vec3d() reads back.
	if(hasCameraPosition(protocol_version))
	{
		w.raw(camera_pos.x);
		w.raw(camera_pos.y);
		w.raw(camera_pos.z);
	}
	w.raw((uint32_t)cells.size());
	for(const Vec3i& v : cells)
		w.vec3i(v);
}

void QueryObjectsInAABB::read(RandomAccessInStream& stream, uint32_t protocol_version)
{
	BodyReader r(stream);
	// The condition must match the one in write, or the box would be read from the wrong offset.
	if(hasCameraPosition(protocol_version)) camera_pos = r.vec3d();
	min = r.vec3f();
	max = r.vec3f();
	r.finish();
}
void QueryObjectsInAABB::write(SocketBufferOutStream& out, uint32_t protocol_version) const
{
	// 48 is the largest size: 24 for the camera position and 12 for each corner. Without the
	// position only 24 bytes are put, and finish() cuts the unused 24 off the buffer.
	FixedBytes<48> b(out.buf);
	if(hasCameraPosition(protocol_version)) b.putVec3(camera_pos);
	b.putVec3(min);
	b.putVec3(max);
	b.finish();
}

void SummonObjectFromClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	object_uid = r.u64();
	pos = r.vec3d();
	axis = r.vec3f();
	angle = r.f32();
	r.finish();
}
void SummonObjectFromClient::write(SocketBufferOutStream& out, uint32_t) const
{
	// 8 for the uid, 24 for pos, 12 for axis and 4 for angle.
	FixedBytes<48> b(out.buf);
	b.put(object_uid);
	b.putVec3(pos);
	b.putVec3(axis);
	b.put(angle);
	b.finish();
}

void SummonObjectToClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	object_uid = r.u64();
	pos = r.vec3d();
	axis = r.vec3f();
	angle = r.f32();
	// The one field that the client's form lacks; it comes last and brings the body from 48 to 52
	// bytes.
	summoning_avatar_id = r.u32();
	r.finish();
}
void SummonObjectToClient::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<52> b(out.buf);
	b.put(object_uid);
	b.putVec3(pos);
	b.putVec3(axis);
	b.put(angle);
	b.put(summoning_avatar_id);
	b.finish();
}

void ParcelList::read(RandomAccessInStream& stream, uint32_t protocol_version)
{
	BodyReader r(stream);
	const uint64_t n = r.u64();
	// The count is 64-bit and has no fixed maximum, so this test has to come before reserve(),
	// which would otherwise try to allocate whatever the body asks for. A count of 0 passes and
	// gives an empty list.
	checkCountFitsBody(r, n, leastParcelFormSize(protocol_version));
	std::vector<ParcelRef> list;
	list.reserve(n);
	for(uint64_t i = 0; i < n; ++i)
		list.push_back(readParcelForm(r, protocol_version));
	r.finish();
	// Replaces the old list only when each parcel has been read, so a bad one in the middle
	// changes nothing.
	parcels = std::move(list);
}
void ParcelList::write(SocketBufferOutStream& out, uint32_t protocol_version) const
{
	// The count is 64 bits wide here, unlike the 32-bit counts of the cell and tile lists, and
	// must stay so to match read. The parcels are then appended to the same buffer after it.
	BodyWriter(out.buf).raw((uint64_t)parcels.size());
	for(const ParcelRef& p : parcels)
		p->writeToNetworkStream(out, protocol_version);
}

void QueryMapTiles::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	const uint32_t n = r.u32();
	// Limits the number of tiles whatever the body's size; the test after it makes sure that the
	// 12 bytes for each are really there.
	if(n > Protocol::MaxQueryMapTiles) throw quelm::Exception("QueryMapTiles: too many tiles: " + uint32ToString(n));
	r.need((uint64_t)n * 12);
	std::vector<Vec3i> t(n);
	for(Vec3i& v : t)
		v = r.vec3i();
	r.finish();
	tiles = std::move(t);
}
void QueryMapTiles::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.raw((uint32_t)tiles.size());
	for(const Vec3i& v : tiles)
		w.vec3i(v);
}

void MapTilesResult::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	const uint32_t n = r.u32();
	checkCountFitsBody(r, n, 12 + 4); // a triple and an empty string each
	std::vector<Vec3i> t(n);
	for(Vec3i& v : t)
		v = r.vec3i();
	// All triples come first and then all strings, so urls[i] belongs to tiles[i]. The earlier
	// count test covers only empty strings, so each string still tests its own length.
	std::vector<std::string> u(n);
	for(std::string& s : u)
		s = r.stringInBody();
	r.finish();
	// Both members change together after the last read, which keeps the two lists equally long.
	tiles = std::move(t);
	urls = std::move(u);
}
void MapTilesResult::write(SocketBufferOutStream& out, uint32_t) const
{
	// One count is sent for both lists, so lists of different lengths couldn't be read back.
	runtimeCheck(urls.size() == tiles.size());
	BodyWriter w(out.buf);
	w.raw((uint32_t)tiles.size());
	for(const Vec3i& v : tiles)
		w.vec3i(v);
	for(const std::string& s : urls)
		w.string(s);
}

void LODChunkInitialSend::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// The chunk has no leading id read here; the record reader starts at the first byte of the
	// body.
	LODChunkRef c = new LODChunk();
	r.record([&](RandomAccessInStream& s) { readLODChunkFromStream(s, *c); });
	r.finish();
	chunk = c;
}
void LODChunkInitialSend::write(SocketBufferOutStream& out, uint32_t) const
{
	writeLODChunkToStream(*chunk, out);
}

void LogInMessage::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// The limit applies to each string separately, not to the two together.
	username = r.string(Protocol::MaxTextLength);
	password = r.string(Protocol::MaxTextLength);
	r.finish();
}
void LogInMessage::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.string(username);
	w.string(password);
}

void SignUpMessage::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// The email lies between the name and the password. As all three are plain strings, a swapped
	// order would raise no error and only mix up the values.
	username = r.string(Protocol::MaxTextLength);
	email = r.string(Protocol::MaxTextLength);
	password = r.string(Protocol::MaxTextLength);
	r.finish();
}
void SignUpMessage::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.string(username);
	w.string(email);
	w.string(password);
}

void LoggedInMessage::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	user_id = r.u32();
	username = r.stringInBody();
	AvatarSettings settings;
	r.record([&](RandomAccessInStream& s) { readAvatarSettingsFromStream(s, settings); });
	// Comes after the settings record, so it is right only if the record reader stops exactly
	// where the record ends.
	user_flags = r.u32();
	r.finish();
	// Only the settings are held back until the end; user_id and username have been stored by the
	// time a later field can fail.
	avatar_settings = settings;
}
void LoggedInMessage::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.raw(user_id);
	w.string(username);
	// Writes to the buffer directly between two fields of w. That works because a BodyWriter
	// appends at the buffer's current end; a FixedBytes keeps a pointer into the buffer, which
	// growth could invalidate.
	writeAvatarSettingsToStream(avatar_settings, out);
	w.raw(user_flags);
}

void SignedUpMessage::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	user_id = r.u32();
	username = r.stringInBody();
	r.finish();
}
void SignedUpMessage::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	w.raw(user_id);
	w.string(username);
}

void RequestPasswordReset::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	text = r.string(Protocol::MaxTextLength);
	r.finish();
}
void RequestPasswordReset::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter(out.buf).string(text);
}

void ChangePasswordWithResetToken::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	// All three strings are read into locals first, so if the third is too long, texts is left
	// untouched.
	std::string t[3];
	for(std::string& s : t)
		s = r.string(Protocol::MaxTextLength);
	r.finish();
	for(int i = 0; i < 3; ++i)
		texts[i] = std::move(t[i]);
}
void ChangePasswordWithResetToken::write(SocketBufferOutStream& out, uint32_t) const
{
	BodyWriter w(out.buf);
	for(const std::string& s : texts)
		w.string(s);
}

void TimeSyncMessage::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	global_time = r.f64();
	r.finish();
}
void TimeSyncMessage::write(SocketBufferOutStream& out, uint32_t) const
{
	// Exactly one double, so finish() has nothing to trim.
	FixedBytes<8> b(out.buf);
	b.put(global_time);
	b.finish();
}

void AudioStreamToServerStartedFromClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	first_value = r.u32();
	flags = r.u32();
	third_value = r.u32();
	r.finish();
}
void AudioStreamToServerStartedFromClient::write(SocketBufferOutStream& out, uint32_t) const
{
	FixedBytes<12> b(out.buf);
	b.put(first_value);
	b.put(flags);
	b.put(third_value);
	b.finish();
}

void AudioStreamToServerStartedToClient::read(RandomAccessInStream& stream, uint32_t)
{
	BodyReader r(stream);
	avatar_uid = r.u64();
	first_value = r.u32();
	flags = r.u32();
	third_value = r.u32();
	r.finish();
}
void AudioStreamToServerStartedToClient::write(SocketBufferOutStream& out, uint32_t) const
{
	// The client's 12 bytes with the 8-byte avatar uid put in front, so the other fields start at
	// offset 8 here and not at 0.
	FixedBytes<20> b(out.buf);
	b.put(avatar_uid);
	b.put(first_value);
	b.put(flags);
	b.put(third_value);
	b.finish();
}

// ---------------------------------------------------------------------------------------------------
// Unframed values

uint64_t GetFiles::readCount(SocketInterface& socket)
{
	// Returned as sent, with no upper limit applied. The caller then calls readURL that many
	// times, in order, before reading anything else from the socket.
	return Protocol::readUInt64(socket);
}
std::string GetFiles::readURL(SocketInterface& socket)
{
	return Protocol::readString(socket, Protocol::MaxTextLength);
}
void GetFiles::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	BodyWriter w(buf);
	// Unframed messages carry an id but no total length, so the receiver must know the layout from
	// the id alone. The read functions start after it: the caller has already taken it off the
	// socket.
	w.raw(id);
	w.raw((uint64_t)urls.size());
	for(const std::string& url : urls)
		w.string(url);
	sendBytes(socket, buf);
}

template <uint32_t Id> void UnframedText<Id>::read(SocketInterface& socket, size_t max_length)
{
	// The caller chooses the limit, and a longer count throws before the text is allocated.
	text = Protocol::readString(socket, max_length);
}
template <uint32_t Id> void UnframedText<Id>::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	BodyWriter w(buf);
	w.raw(id);
	w.string(text);
	sendBytes(socket, buf);
}
template struct UnframedText<Protocol::LogInFailed>;
template struct UnframedText<Protocol::InvalidFileSize>;
template struct UnframedText<Protocol::NoWritePermissions>;
template struct UnframedText<Protocol::ServerIsInReadOnlyMode>;
template struct UnframedText<Protocol::InvalidFileType>;

void ScreenshotRequest::read(SocketInterface& socket)
{
	// Everything after the id: two triples of doubles at 24 bytes each and two 4-byte integers.
	// The size is fixed, so one socket read fetches it all.
	uint8_t b[56];
	socket.readData(b, sizeof(b));
	// Lets BodyReader decode from the local array. The view ends with this function, so its read
	// index needn't be set with finish().
	BufferViewInStream view(b, sizeof(b));
	BodyReader r(view);
	camera_pos = r.vec3d();
	camera_angles = r.vec3d();
	width = r.i32();
	highlight_parcel_id = r.i32();
}
void ScreenshotRequest::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	// The 56 bytes that read expects plus the 4-byte id in front.
	FixedBytes<60> b(buf);
	b.put(id);
	b.putVec3(camera_pos);
	b.putVec3(camera_angles);
	b.put(width);
	b.put(highlight_parcel_id);
	b.finish();
	sendBytes(socket, buf);
}

uint64_t ScreenshotResult::readDataLength(SocketInterface& socket)
{
	// Takes only the length. The data itself stays on the socket, and the caller has to read that
	// many bytes next.
	return Protocol::readUInt64(socket);
}
void ScreenshotResult::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	BodyWriter w(buf);
	w.raw(id);
	// The only count sent: the bytes after it are appended raw, so the length isn't repeated.
	w.raw((uint64_t)data.size());
	w.bytes(data.data(), data.size());
	sendBytes(socket, buf);
}

void TileScreenshotRequest::read(SocketInterface& socket)
{
	// Each value is a separate socket read, so a failure partway leaves the earlier coordinates
	// changed.
	tile_x = Protocol::readInt32(socket);
	tile_y = Protocol::readInt32(socket);
	tile_z = Protocol::readInt32(socket);
}
void TileScreenshotRequest::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	FixedBytes<16> b(buf);
	b.put(id);
	b.put(tile_x);
	b.put(tile_y);
	b.put(tile_z);
	b.finish();
	sendBytes(socket, buf);
}

void SubmitEthTransaction::read(SocketInterface& socket)
{
	OrvEthTransactionRef txn = new OrvEthTransaction();
	// The record reader takes its integers from an InStream. This wrapper keeps them little-endian
	// even if the socket's own byte-order flag is set.
	LittleEndianSocketInStream in(socket);
	readOrvEthTransactionFromStream(in, *txn);
	// Assigned only after the whole record has been read, so a socket failure keeps the earlier
	// transaction.
	transaction = txn;
}
void SubmitEthTransaction::write(SocketInterface& socket) const
{
	// Host byte order has to be chosen here, since the id and the record go through the stream's
	// own integer writes, which would otherwise swap them.
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	out.writeUInt32(id);
	writeOrvEthTransactionToStream(*transaction, out);
	sendBytes(socket, out.buf);
}

void EthTransactionSubmitted::read(SocketInterface& socket)
{
	// No count precedes the hash: its size is that of the member's array, and both ends must agree
	// on it.
	socket.readData(transaction_hash.data.data(), transaction_hash.data.size());
}
void EthTransactionSubmitted::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	BodyWriter w(buf);
	w.raw(id);
	w.bytes(transaction_hash.data.data(), transaction_hash.data.size());
	sendBytes(socket, buf);
}

void EthTransactionSubmissionFailed::read(SocketInterface& socket)
{
	// Held to the same maximum as other texts, so a longer error text makes this throw and not cut
	// it short.
	error_text = Protocol::readString(socket, Protocol::MaxTextLength);
}
void EthTransactionSubmissionFailed::write(SocketInterface& socket) const
{
	std::vector<uint8_t> buf;
	BodyWriter w(buf);
	w.raw(id);
	w.string(error_text);
	sendBytes(socket, buf);
}

} // namespace ProtocolMsg
