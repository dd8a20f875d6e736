/*
 * Checks the body layout of the client protocol's messages against typed bytes, for both
 * directions and for the versions at which a layout changes. Most tests build fixtures: a message
 * is encoded and compared with its bytes, then the bytes are read as a frame, decoded and encoded
 * again. Bodies that carry whole records take the record's bytes from its own writer, so only what
 * surrounds them is typed out. Values sent without a frame get the same treatment straight on a
 * socket. Further tests cover floating-point bit patterns, limits on strings and counts, bodies
 * that end early, and which ids a client may send.
 */
#include "server/ClientProtocolMessages.h"
#include "server/ClientProtocolFraming.h"

#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/tests/MemorySocket.h"
#include "server/tests/support/ProtocolMessageTypes.h"
#include "server/tests/support/ProtocolTestBytes.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace ProtocolMsg;

namespace
{

// Field values whose bytes are easy to recognise, and those bytes as typed hex.
constexpr UID uid_u = 0x0102030405060708ull;
// Differs from uid_u in each byte, so a body with two UIDs shows it if they are swapped.
constexpr UID uid_v = 0x1112131415161718ull;
// Integers and floating-point values travel least significant byte first, so the UID's last hex
// pair, 08, comes first. The trailing space in these strings lets them be joined with + into one
// hex text.
const std::string U = "08 07 06 05 04 03 02 01 ";
const std::string V = "18 17 16 15 14 13 12 11 ";
const std::string D1 = "00 00 00 00 00 00 F0 3F ";   // 1.0
const std::string D2 = "00 00 00 00 00 00 00 40 ";   // 2.0
const std::string D3 = "00 00 00 00 00 00 08 40 ";   // 3.0
const std::string Dm05 = "00 00 00 00 00 00 E0 BF "; // -0.5
const std::string F1 = "00 00 80 3F ";               // 1.0f
const std::string F2 = "00 00 00 40 ";               // 2.0f
const std::string F3 = "00 00 40 40 ";               // 3.0f
const std::string F05 = "00 00 00 3F ";              // 0.5f
const std::string Fm1 = "00 00 80 BF ";              // -1.0f
const std::string S_hi = "02 00 00 00 68 69 ";       // "hi"
const std::string S_Al = "02 00 00 00 41 6C ";       // "Al"

// Three different components, one of them negative, so that a swapped axis or a lost sign changes
// the bytes.
const Vec3d pos_12m05(1, 2, -0.5);
const Vec3f rot_1205(1, 2, 0.5f);

std::vector<uint8_t> le32(uint32_t x)
{
	return TestBytes().u32(x).data;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> all;
	for(const auto& p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// A whole frame around a body: the id, the length (header included), the body.
std::vector<uint8_t> frame(uint32_t id, const std::vector<uint8_t>& body)
{
	// An avatar form of 100 bytes, for example, gives a length field of 108.
	return concat({le32(id), le32((uint32_t)(body.size() + 8)), body});
}

// What a record writer makes, for the bytes of a body that carries a record.
template <class F> std::vector<uint8_t> writerBytes(F write)
{
	// Must be in host byte order, as the messages are; Protocol::startMessage refuses a
	// network-order buffer, and record bytes made in another order would not match.
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	write(out);
	return out.buf;
}

// One message with its expected frame. The two functions hide the message's type, so fixtures of
// many types fit in one vector and run through the same check.
struct Fixture
{
	std::string name;
	uint32_t id;
	// Passed to both the encoder and the decoder, since some bodies change with the connection's
	// version.
	uint32_t version;
	std::vector<uint8_t> bytes; // the whole frame
	std::function<std::vector<uint8_t>()> encode;
	// Expects the read index to be past the header, as Protocol::readMessage leaves it.
	std::function<std::vector<uint8_t>(BufferInStream&)> decode_and_encode;
};

template <class Msg>
Fixture fixtureOf(const std::string& name, const Msg& msg, const std::vector<uint8_t>& bytes, uint32_t version = 40)
{
	Fixture f;
	f.name = name;
	// Taken from the message type, while the frame's bytes carry a typed id; checkFixtures
	// compares the two through readMessage.
	f.id = Msg::id;
	f.version = version;
	f.bytes = bytes;
	// Captures the message by value, so a caller may change or drop its own copy afterwards. The
	// QueryObjects fixtures rely on this: camera_pos is set after the version 35 fixture was made.
	f.encode = [msg, version]
	{
		SocketBufferOutStream out(true);
		Protocol::writeMessage(out, msg, version);
		return out.buf;
	};
	// Decodes into a new message, so a field the decoder skips keeps its default and the second
	// encoding differs from the fixture wherever that default is not the value sent.
	f.decode_and_encode = [version](BufferInStream& in)
	{
		Msg decoded;
		decoded.read(in, version);
		SocketBufferOutStream out(true);
		Protocol::writeMessage(out, decoded, version);
		return out.buf;
	};
	return f;
}

// Lets small bodies be typed as hex, header included, where the overload above takes bytes already
// built.
template <class Msg>
Fixture fixtureOf(const std::string& name, const Msg& msg, const std::string& hex, uint32_t version = 40)
{
	return fixtureOf(name, msg, hexBytes(hex), version);
}

// Encoding the values gives the fixture; reading the fixture as a frame gives its id, and decoding
// it gives values that encode to the fixture again (so, the encoder being checked, the values).
void checkFixtures(const std::vector<Fixture>& fixtures)
{
	for(const Fixture& f : fixtures)
	{
		SCOPED_TRACE(f.name + " at version " + std::to_string(f.version));
		EXPECT_EQ(toHex(f.encode()), toHex(f.bytes));

		MemorySocket socket(f.bytes);
		BufferInStream message;
		// Also checks the typed length: a wrong one would make the read stop early or run out of
		// input.
		EXPECT_EQ(Protocol::readMessage(socket, message), f.id);
		EXPECT_EQ(toHex(f.decode_and_encode(message)), toHex(f.bytes));
	}
}

// For the messages whose UID member is called uid; those using object_uid or avatar_uid are filled
// in by hand.
template <class Msg> Msg uidMsg(UID uid)
{
	Msg m;
	m.uid = uid;
	return m;
}

// Frames whose bodies are plain fields. C and S in a name tell the client's form from the server's
// where one id has both, and these often differ by an avatar's UID or id that only the server
// sends.
std::vector<Fixture> fixedLayoutFixtures()
{
	std::vector<Fixture> f;

	// The pattern of the fixtures: id 0x03E9 = 1001, then length 0x10 = 16, which is 8 bytes of
	// header and 8 of UID.
	f.push_back(fixtureOf("AvatarDestroyed", uidMsg<AvatarDestroyed>(uid_u), "E9 03 00 00 10 00 00 00 " + U));
	{
		AvatarTransformUpdate m;
		m.avatar_uid = uid_u;
		m.pos = pos_12m05;
		m.rotation = rot_1205;
		m.anim_state = 7;
		// Length 0x38 = 56: header 8, UID 8, three doubles 24, three floats 12 and the animation
		// state 4.
		f.push_back(fixtureOf("AvatarTransformUpdate", m,
		                      "EA 03 00 00 38 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + "07 00 00 00"));
	}
	{
		AvatarTextRelay m;
		m.uid = uid_u;
		m.text = "hi";
		// A string is a 4-byte length and its characters without a terminator, so "hi" takes 6
		// bytes and the frame 8 + 8 + 6 = 22.
		f.push_back(fixtureOf("AvatarTextRelay", m, "F2 03 00 00 16 00 00 00 " + U + S_hi));
	}
	f.push_back(fixtureOf("AvatarTextRelayEnd", uidMsg<AvatarTextRelayEnd>(uid_u), "F3 03 00 00 10 00 00 00 " + U));
	{
		AvatarEnteredVehicle m;
		m.avatar_uid = uid_u;
		m.vehicle_uid = uid_v;
		m.first_value = 5;
		m.second_value = 6;
		f.push_back(
		    fixtureOf("AvatarEnteredVehicle", m, "4C 04 00 00 20 00 00 00 " + U + V + "05 00 00 00 06 00 00 00"));
	}
	f.push_back(fixtureOf("AvatarExitedVehicle", uidMsg<AvatarExitedVehicle>(uid_u), "4D 04 00 00 10 00 00 00 " + U));
	{
		ChatMessageFromClient m;
		m.text = "hi";
		f.push_back(fixtureOf("ChatMessage C", m, "D0 07 00 00 0E 00 00 00 " + S_hi));
	}
	{
		ChatMessageToClient m;
		m.sender_name = "Al";
		m.text = "hi";
		f.push_back(fixtureOf("ChatMessage S", m, "D0 07 00 00 14 00 00 00 " + S_Al + S_hi));
	}
	f.push_back(fixtureOf("ObjectDestroyed", uidMsg<ObjectDestroyed>(uid_u), "B9 0B 00 00 10 00 00 00 " + U));
	{
		ObjectTransformUpdateFromClient m;
		m.object_uid = uid_u;
		m.pos = pos_12m05;
		m.axis = rot_1205;
		m.angle = -1;
		// The same numbers as elsewhere but in another order than the axis, so the two vectors
		// cannot be exchanged unnoticed.
		m.scale = Vec3f(3, 1, 2);
		f.push_back(fixtureOf("ObjectTransformUpdate C", m,
		                      "BA 0B 00 00 44 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1 + F3 + F1 + F2));
	}
	{
		ObjectTransformUpdateToClient m;
		m.object_uid = uid_u;
		m.pos = pos_12m05;
		m.axis = rot_1205;
		m.angle = -1;
		m.scale = Vec3f(3, 1, 2);
		// Follows the client's fields at the very end, raising the length from 0x44 to 0x48.
		m.last_transform_update_avatar_id = 9;
		f.push_back(fixtureOf("ObjectTransformUpdate S", m,
		                      "BA 0B 00 00 48 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1 + F3 + F1 + F2 +
		                          "09 00 00 00"));
	}
	f.push_back(fixtureOf("DestroyObject", uidMsg<DestroyObject>(uid_u), "BD 0B 00 00 10 00 00 00 " + U));
	{
		ObjectLightmapURLChanged m;
		m.uid = uid_u;
		m.text = "hi";
		f.push_back(fixtureOf("ObjectLightmapURLChanged", m, "C2 0B 00 00 16 00 00 00 " + U + S_hi));
	}
	{
		ObjectFlagsChanged m;
		m.object_uid = uid_u;
		m.flags = 15;
		f.push_back(fixtureOf("ObjectFlagsChanged", m, "C3 0B 00 00 14 00 00 00 " + U + "0F 00 00 00"));
	}
	{
		ObjectModelURLChanged m;
		m.uid = uid_u;
		m.text = "hi";
		f.push_back(fixtureOf("ObjectModelURLChanged", m, "C4 0B 00 00 16 00 00 00 " + U + S_hi));
	}
	{
		ObjectPhysicsOwnershipTaken m;
		m.object_uid = uid_u;
		m.physics_owner_id = 3;
		m.ownership_time = 2;
		m.further_value = 4;
		// The double starts 12 bytes into the body, so fields are packed without padding to an
		// 8-byte boundary.
		f.push_back(fixtureOf("ObjectPhysicsOwnershipTaken", m,
		                      "C5 0B 00 00 20 00 00 00 " + U + "03 00 00 00 " + D2 + "04 00 00 00"));
	}
	{
		ObjectPhysicsTransformUpdateFromClient m;
		m.object_uid = uid_u;
		m.pos = pos_12m05;
		const float q[4] = {1, 2, 0.5f, -1};
		// rot is a plain array of four floats and cannot be assigned as a whole.
		std::memcpy(m.rot, q, sizeof(q));
		m.linear_velocity = Vec3f(3, 1, 2);
		m.angular_velocity = Vec3f(1, 1, 1);
		m.client_time = 3;
		f.push_back(fixtureOf("ObjectPhysicsTransformUpdate C", m,
		                      "C8 0B 00 00 58 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1 + F3 + F1 + F2 +
		                          F1 + F1 + F1 + D3));
	}
	{
		ObjectPhysicsTransformUpdateToClient m;
		m.object_uid = uid_u;
		m.pos = pos_12m05;
		const float q[4] = {1, 2, 0.5f, -1};
		std::memcpy(m.rot, q, sizeof(q));
		m.linear_velocity = Vec3f(3, 1, 2);
		m.angular_velocity = Vec3f(1, 1, 1);
		// In this message the avatar id goes before client_time, unlike in ObjectTransformUpdate,
		// where it is the last field. Appending it would give the right length but the wrong
		// order.
		m.last_transform_update_avatar_id = 9;
		m.client_time = 3;
		f.push_back(fixtureOf("ObjectPhysicsTransformUpdate S", m,
		                      "C8 0B 00 00 5C 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1 + F3 + F1 + F2 +
		                          F1 + F1 + F1 + "09 00 00 00 " + D3));
	}
	{
		ObjectContentChanged m;
		m.object_uid = uid_u;
		m.content = "hi";
		f.push_back(fixtureOf("ObjectContentChanged", m, "C9 0B 00 00 16 00 00 00 " + U + S_hi));
	}
	{
		QueryObjects m;
		m.cells = {Vec3i(1, 2, 3), Vec3i(-1, 0, 7)};
		const std::string cells = "02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 FF FF FF FF 00 00 00 00 07 00 00 00";
		// Version 35 has no camera position: 8 + 4 for the count + 2 * 12 for the cells = 36 =
		// 0x24.
		f.push_back(fixtureOf("QueryObjects", m, "CC 0B 00 00 24 00 00 00 " + cells, 35));
		m.camera_pos = pos_12m05;
		// From version 36 the camera position comes first, ahead of the count, and adds 24 bytes:
		// 60 = 0x3C.
		f.push_back(fixtureOf("QueryObjects", m, "CC 0B 00 00 3C 00 00 00 " + D1 + D2 + Dm05 + cells, 36));
	}
	{
		QueryObjectsInAABB m;
		m.min = rot_1205;
		m.max = Vec3f(-1, 3, 1);
		const std::string box = F1 + F2 + F05 + Fm1 + F3 + F1;
		// The same boundary as for QueryObjects: the box alone at 35, with three doubles in front
		// of it at 36.
		f.push_back(fixtureOf("QueryObjectsInAABB", m, "CE 0B 00 00 20 00 00 00 " + box, 35));
		m.camera_pos = pos_12m05;
		f.push_back(fixtureOf("QueryObjectsInAABB", m, "CE 0B 00 00 38 00 00 00 " + D1 + D2 + Dm05 + box, 36));
	}
	{
		SummonObjectFromClient m;
		m.object_uid = uid_u;
		m.pos = pos_12m05;
		m.axis = rot_1205;
		m.angle = -1;
		f.push_back(
		    fixtureOf("SummonObject C", m, "D6 0B 00 00 38 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1));
	}
	{
		SummonObjectToClient m;
		m.object_uid = uid_u;
		m.pos = pos_12m05;
		m.axis = rot_1205;
		m.angle = -1;
		m.summoning_avatar_id = 10;
		f.push_back(fixtureOf("SummonObject S", m,
		                      "D6 0B 00 00 3C 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1 + "0A 00 00 00"));
	}
	// A message without fields is still a full frame of 8 bytes, its length counting just the
	// header.
	f.push_back(fixtureOf("QueryParcels", QueryParcels(), "4E 0C 00 00 08 00 00 00"));
	f.push_back(fixtureOf("GetAllObjects", GetAllObjects(), "10 0E 00 00 08 00 00 00"));
	f.push_back(fixtureOf("AllObjectsSent", AllObjectsSent(), "11 0E 00 00 08 00 00 00"));
	{
		QueryMapTiles m;
		m.tiles = {Vec3i(1, 2, 3), Vec3i(-1, 0, 7)};
		f.push_back(fixtureOf("QueryMapTiles", m,
		                      "D8 0E 00 00 24 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 "
		                      "FF FF FF FF 00 00 00 00 07 00 00 00"));
	}
	{
		MapTilesResult m;
		m.tiles = {Vec3i(1, 2, 3), Vec3i(-1, 0, 7)};
		// All the coordinates come first and then the strings, not tile by tile. The empty URL
		// still takes its 4 length bytes: 8 + 4 + 24 + 7 + 4 = 47 = 0x2F.
		m.urls = {"abc", ""};
		f.push_back(fixtureOf("MapTilesResult", m,
		                      "D9 0E 00 00 2F 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 "
		                      "FF FF FF FF 00 00 00 00 07 00 00 00 03 00 00 00 61 62 63 00 00 00 00"));
	}
	f.push_back(fixtureOf("QueryLODChunksMessage", QueryLODChunksMessage(), "3C 0F 00 00 08 00 00 00"));
	{
		GetFile m;
		m.text = "hi";
		f.push_back(fixtureOf("GetFile", m, "A0 0F 00 00 0E 00 00 00 " + S_hi));
	}
	{
		NewResourceOnServer m;
		m.text = "hi";
		f.push_back(fixtureOf("NewResourceOnServer", m, "04 10 00 00 0E 00 00 00 " + S_hi));
	}
	// The client names only the object; the server's form of the same id, below, puts the avatar's
	// UID in front of it.
	f.push_back(
	    fixtureOf("AvatarObjectRelay C", uidMsg<AvatarObjectRelayFromClient>(uid_v), "70 17 00 00 10 00 00 00 " + V));
	f.push_back(fixtureOf("AvatarObjectRelayEnd C", uidMsg<AvatarObjectRelayEndFromClient>(uid_v),
	                      "71 17 00 00 10 00 00 00 " + V));
	{
		AvatarObjectRelayToClient m;
		m.avatar_uid = uid_u;
		m.object_uid = uid_v;
		f.push_back(fixtureOf("AvatarObjectRelay S", m, "70 17 00 00 18 00 00 00 " + U + V));
		AvatarObjectRelayEndToClient e;
		e.avatar_uid = uid_u;
		e.object_uid = uid_v;
		f.push_back(fixtureOf("AvatarObjectRelayEnd S", e, "71 17 00 00 18 00 00 00 " + U + V));
	}
	f.push_back(
	    fixtureOf("UserUsedObjectMessage", uidMsg<UserUsedObjectMessage>(uid_u), "64 19 00 00 10 00 00 00 " + U));
	f.push_back(
	    fixtureOf("UserTouchedObjectMessage", uidMsg<UserTouchedObjectMessage>(uid_u), "65 19 00 00 10 00 00 00 " + U));
	f.push_back(fixtureOf("UserMovedNearToObjectMessage", uidMsg<UserMovedNearToObjectMessage>(uid_u),
	                      "6E 19 00 00 10 00 00 00 " + U));
	f.push_back(fixtureOf("UserMovedAwayFromObjectMessage", uidMsg<UserMovedAwayFromObjectMessage>(uid_u),
	                      "6F 19 00 00 10 00 00 00 " + U));
	{
		UserEnteredParcelMessage m;
		m.object_uid = uid_u;
		m.parcel_id = 5;
		f.push_back(fixtureOf("UserEnteredParcelMessage", m, "70 19 00 00 14 00 00 00 " + U + "05 00 00 00"));
		UserExitedParcelMessage e;
		e.object_uid = uid_u;
		e.parcel_id = 5;
		f.push_back(fixtureOf("UserExitedParcelMessage", e, "71 19 00 00 14 00 00 00 " + U + "05 00 00 00"));
	}
	{
		ErrorMessage m;
		m.text = "hi";
		f.push_back(fixtureOf("ErrorMessage", m, "5A 1B 00 00 0E 00 00 00 " + S_hi));
		ServerAdminMessage a;
		a.text = "hi";
		f.push_back(fixtureOf("ServerAdminMessage", a, "62 1B 00 00 0E 00 00 00 " + S_hi));
	}
	{
		LogInMessage m;
		m.username = "Al";
		m.password = "pw";
		f.push_back(fixtureOf("LogInMessage", m, "40 1F 00 00 14 00 00 00 " + S_Al + "02 00 00 00 70 77"));
	}
	f.push_back(fixtureOf("LogOutMessage", LogOutMessage(), "41 1F 00 00 08 00 00 00"));
	{
		SignUpMessage m;
		m.username = "Al";
		// Three strings of different content, with the e-mail between name and password, so an
		// exchange of any two shows in the bytes.
		m.email = "a@b";
		m.password = "pw";
		f.push_back(fixtureOf("SignUpMessage", m,
		                      "42 1F 00 00 1B 00 00 00 " + S_Al + "03 00 00 00 61 40 62 02 00 00 00 70 77"));
	}
	f.push_back(fixtureOf("LoggedOutMessage", LoggedOutMessage(), "44 1F 00 00 08 00 00 00"));
	{
		SignedUpMessage m;
		m.user_id = 7;
		m.username = "Al";
		f.push_back(fixtureOf("SignedUpMessage", m, "45 1F 00 00 12 00 00 00 07 00 00 00 " + S_Al));
	}
	{
		RequestPasswordReset m;
		m.text = "hi";
		f.push_back(fixtureOf("RequestPasswordReset", m, "4A 1F 00 00 0E 00 00 00 " + S_hi));
		// The three strings are told apart only by their position, hence one distinct letter for
		// each.
		ChangePasswordWithResetToken c;
		c.texts[0] = "a";
		c.texts[1] = "b";
		c.texts[2] = "c";
		f.push_back(fixtureOf("ChangePasswordWithResetToken", c,
		                      "4B 1F 00 00 17 00 00 00 01 00 00 00 61 01 00 00 00 62 01 00 00 00 63"));
	}
	{
		TimeSyncMessage m;
		m.global_time = 3;
		f.push_back(fixtureOf("TimeSyncMessage", m, "28 23 00 00 10 00 00 00 " + D3));
	}
	f.push_back(fixtureOf("ClientUDPSocketOpen", ClientUDPSocketOpen(), "13 27 00 00 08 00 00 00"));
	f.push_back(fixtureOf("VindraloreGoodbye", VindraloreGoodbye(), "1A 27 00 00 08 00 00 00"));
	{
		AudioStreamToServerStartedFromClient m;
		m.first_value = 1;
		m.flags = 1;
		m.third_value = 3;
		f.push_back(fixtureOf("AudioStreamToServerStarted C", m,
		                      "24 27 00 00 14 00 00 00 01 00 00 00 01 00 00 00 03 00 00 00"));
		// The server's form starts with the avatar's UID and then repeats the client's three
		// values, 20 + 8 = 28 = 0x1C bytes.
		AudioStreamToServerStartedToClient s;
		s.avatar_uid = uid_u;
		s.first_value = 1;
		s.flags = 1;
		s.third_value = 3;
		f.push_back(fixtureOf("AudioStreamToServerStarted S", s,
		                      "24 27 00 00 1C 00 00 00 " + U + "01 00 00 00 01 00 00 00 03 00 00 00"));
	}
	// The client's form has no body at all, while the server's adds the UID of the avatar
	// concerned.
	f.push_back(
	    fixtureOf("AudioStreamToServerEnded C", AudioStreamToServerEndedFromClient(), "25 27 00 00 08 00 00 00"));
	f.push_back(fixtureOf("AudioStreamToServerEnded S", uidMsg<AudioStreamToServerEndedToClient>(uid_u),
	                      "25 27 00 00 10 00 00 00 " + U));
	return f;
}

TEST(ClientProtocolMessagesTest, EveryFixedLayoutBodyEncodesToAndDecodesFromItsFixture)
{
	checkFixtures(fixedLayoutFixtures());
}

TEST(ClientProtocolMessagesTest, DecodedFieldsAreTheFixturesValues)
{
	// Two frames behind each other on one socket, the second a QueryObjects in its version 36 form
	// with a camera position.
	MemorySocket socket(hexBytes(
	    "EA 03 00 00 38 00 00 00 " + U + D1 + D2 + Dm05 + F1 + F2 + F05 + "07 00 00 00" + "CC 0B 00 00 3C 00 00 00 " +
	    D1 + D2 + Dm05 + "02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 FF FF FF FF 00 00 00 00 07 00 00 00"));
	BufferInStream message;
	ASSERT_EQ(Protocol::readMessage(socket, message), Protocol::AvatarTransformUpdate);
	AvatarTransformUpdate t;
	t.read(message, 40);
	EXPECT_EQ(t.avatar_uid, uid_u);
	EXPECT_EQ(t.pos.x, 1.0);
	EXPECT_EQ(t.pos.y, 2.0);
	EXPECT_EQ(t.pos.z, -0.5);
	EXPECT_EQ(t.rotation.x, 1.0f);
	EXPECT_EQ(t.rotation.y, 2.0f);
	EXPECT_EQ(t.rotation.z, 0.5f);
	EXPECT_EQ(t.anim_state, 7u);

	ASSERT_EQ(Protocol::readMessage(socket, message), Protocol::QueryObjects);
	QueryObjects q;
	// The version has to be the one the bytes were made for; at 35 the camera's first four bytes
	// would be taken as the cell count.
	q.read(message, 36);
	EXPECT_EQ(q.camera_pos.z, -0.5);
	ASSERT_EQ(q.cells.size(), 2u);
	EXPECT_EQ(q.cells[1], Vec3i(-1, 0, 7));
}

TEST(ClientProtocolMessagesTest, TrailingBytesAfterTheLastFieldAreIgnored)
{
	BufferInStream body;
	// Only the body is given, without a header. The last field is followed by three extra bytes,
	// which the decoder must neither reject nor mix into anim_state.
	fillStream(body, hexBytes(U + D1 + D2 + Dm05 + F1 + F2 + F05 + "07 00 00 00 AA BB CC"));
	AvatarTransformUpdate t;
	t.read(body, 40);
	EXPECT_EQ(t.avatar_uid, uid_u);
	EXPECT_EQ(t.anim_state, 7u);

	fillStream(body, hexBytes("01 02 03"));
	QueryLODChunksMessage any;
	any.read(body, 40); // any body, ignored
}

// ---------------------------------------------------------------------------------------------------
// Bodies that carry records: the bytes around the record typed out, the record's from its writer.

AvatarRef sampleAvatar()
{
	// Gives the four avatar messages one record whose UID, name and model URL the test checks
	// again after decoding.
	AvatarRef a = new Avatar();
	a->uid = uid_u;
	a->name = "Al";
	a->pos = Vec3d(1, 2, 3);
	a->rotation = Vec3f(0.5f, 1, 2);
	a->avatar_settings.model_url = "av.glb";
	return a;
}

RefCountedPtr<WorldObject> sampleObject()
{
	RefCountedPtr<WorldObject> ob = new WorldObject();
	ob->uid = uid_v;
	ob->model_url = "m.glb";
	ob->content = "c";
	ob->pos = Vec3d(1, 2, 3);
	ob->axis = Vec3f(0, 0, 1);
	ob->angle = 0.5f;
	ob->scale = Vec3f(1, 2, 3);
	ob->creator_name = "Al";
	// Finite bounds: the record's reader turns the empty default box into zeros.
	setAABBOSAndDerivedValues(*ob, Vec3f(-1, -1, -1), Vec3f(1, 1, 1));
	return ob;
}

// The id is a parameter so that a list can hold two parcels that differ. Flags and spawn point are
// set because they are the parts that depend on the version.
ParcelRef sampleParcel(ParcelID id)
{
	ParcelRef p = new Parcel();
	p->id = id;
	p->owner_id = 3;
	p->description = "d";
	p->admin_ids = {4};
	p->verts[0] = Vec2d(0, 0);
	p->verts[1] = Vec2d(10, 0);
	p->verts[2] = Vec2d(10, 10);
	p->verts[3] = Vec2d(0, 10);
	p->zbounds = Vec2d(-1, 20);
	p->flags = 5;
	p->spawn_point = Vec3d(1, 2, 3);
	p->owner_name = "o";
	p->admin_names = {"a"};
	return p;
}

TEST(ClientProtocolMessagesTest, RecordBodiesAreTheRecordsNetworkForms)
{
	const AvatarRef avatar = sampleAvatar();
	// The expected record bytes come from the writer itself. This test therefore covers how a
	// record is embedded in a message, not whether the record's own layout is right.
	const std::vector<uint8_t> avatar_form = writerBytes([&](auto& out) { writeAvatarToNetworkStream(*avatar, out); });
	const RefCountedPtr<WorldObject> object = sampleObject();
	const std::vector<uint8_t> object_form =
	    writerBytes([&](auto& out) { writeWorldObjectToNetworkStream(*object, out); });
	WorldSettings settings;
	settings.value_a = 2;
	settings.url_set_a[1] = "u";
	const std::vector<uint8_t> settings_form = writerBytes([&](auto& out) { settings.writeToStream(out); });
	LODChunkRef chunk = new LODChunk();
	chunk->coords = Vec3i(2, -3, 0);
	chunk->mesh_url = "mesh";
	chunk->compressed_mat_info = {1, 2, 3};
	const std::vector<uint8_t> chunk_form = writerBytes([&](auto& out) { writeLODChunkToStream(*chunk, out); });
	AvatarSettings av_settings;
	av_settings.model_url = "x";
	const std::vector<uint8_t> av_settings_form =
	    writerBytes([&](auto& out) { writeAvatarSettingsToStream(av_settings, out); });

	std::vector<Fixture> f;
	{
		// The four avatar messages carry the same bytes as their body; the id in the header is the
		// only difference.
		AvatarCreated m;
		m.avatar = avatar;
		f.push_back(fixtureOf("AvatarCreated", m, frame(1000, avatar_form)));
		AvatarFullUpdate u;
		u.avatar = avatar;
		f.push_back(fixtureOf("AvatarFullUpdate", u, frame(1003, avatar_form)));
		CreateAvatar c;
		c.avatar = avatar;
		f.push_back(fixtureOf("CreateAvatar", c, frame(1004, avatar_form)));
		AvatarInitialSend i;
		i.avatar = avatar;
		f.push_back(fixtureOf("AvatarInitialSend", i, frame(1005, avatar_form)));
	}
	{
		// As with the avatars, one object form serves four ids, so a decoder that reads an
		// additional field in one of them would fail.
		ObjectCreated m;
		m.object = object;
		f.push_back(fixtureOf("ObjectCreated", m, frame(3000, object_form)));
		ObjectFullUpdate u;
		u.object = object;
		f.push_back(fixtureOf("ObjectFullUpdate", u, frame(3003, object_form)));
		CreateObject c;
		c.object = object;
		f.push_back(fixtureOf("CreateObject", c, frame(3004, object_form)));
		ObjectInitialSend i;
		i.object = object;
		f.push_back(fixtureOf("ObjectInitialSend", i, frame(3021, object_form)));
	}
	{
		WorldSettingsInitialSend m;
		m.settings = settings;
		f.push_back(fixtureOf("WorldSettingsInitialSend", m, frame(3700, settings_form)));
		WorldSettingsUpdate u;
		u.settings = settings;
		f.push_back(fixtureOf("WorldSettingsUpdate", u, frame(3701, settings_form)));
	}
	{
		LODChunkInitialSend m;
		m.chunk = chunk;
		f.push_back(fixtureOf("LODChunkInitialSend", m, frame(3901, chunk_form)));
	}
	{
		LoggedInMessage m;
		m.user_id = 7;
		m.username = "Al";
		m.avatar_settings = av_settings;
		m.user_flags = 5;
		// The settings record sits between the name and the flags with no length of its own, so
		// the flags are found only if its reader stops at exactly the right byte.
		f.push_back(fixtureOf(
		    "LoggedInMessage", m,
		    frame(8003, concat({hexBytes("07 00 00 00 " + S_Al), av_settings_form, hexBytes("05 00 00 00")}))));
	}
	checkFixtures(f);

	// And the decoders filled the records.
	MemorySocket socket(frame(1000, avatar_form));
	BufferInStream message;
	Protocol::readMessage(socket, message);
	AvatarCreated decoded;
	decoded.read(message, 40);
	EXPECT_EQ(decoded.avatar->uid, uid_u);
	EXPECT_EQ(decoded.avatar->name, "Al");
	EXPECT_EQ(decoded.avatar->avatar_settings.model_url, "av.glb");

	// Filled with the object form alone, so the decoder starts at the first byte of the record
	// rather than after a header.
	BufferInStream body;
	fillStream(body, object_form);
	ObjectFullUpdate ob;
	ob.read(body, 40);
	EXPECT_EQ(ob.object->uid, uid_v);
	EXPECT_EQ(ob.object->model_url, "m.glb");
	EXPECT_EQ(ob.object->creator_name, "Al");
}

// The parcel form follows the connection's version: flags from 32, the spawn point from 33.
TEST(ClientProtocolMessagesTest, ParcelFormFollowsTheConnectionsVersionAcrossItsBoundaries)
{
	const ParcelRef parcel = sampleParcel(7);
	// Set in the first pass and used by the later ones, so 31 has to stay first in the list of
	// versions.
	size_t size_at_31 = 0;
	for(uint32_t version : {31u, 32u, 33u, 40u})
	{
		SCOPED_TRACE(version);
		const std::vector<uint8_t> form = writerBytes([&](auto& out) { parcel->writeToNetworkStream(out, version); });
		if(version == 31) size_at_31 = form.size();
		if(version == 32)
		{
			// The flags are one 32-bit value.
			EXPECT_EQ(form.size(), size_at_31 + 4);
		}
		if(version >= 33)
		{
			// The spawn point is three doubles, so the form is 4 + 24 = 28 bytes longer than at
			// version 31.
			EXPECT_EQ(form.size(), size_at_31 + 4 + 24);
		}

		ParcelInitialSend m;
		m.parcel = parcel;
		ParcelFullUpdate u;
		u.parcel = parcel;
		ParcelList list;
		// The second parcel has id 8, so a list that wrote one parcel twice would not match.
		list.parcels = {parcel, sampleParcel(8)};
		const std::vector<uint8_t> second =
		    writerBytes([&](auto& out) { list.parcels[1]->writeToNetworkStream(out, version); });
		// The list starts with a 64-bit count, and the forms follow one another with nothing in
		// between. Both ends must therefore agree on the version, or the second parcel would be
		// read from the wrong place.
		checkFixtures({fixtureOf("ParcelInitialSend", m, frame(3100, form), version),
		               fixtureOf("ParcelFullUpdate", u, frame(3103, form), version),
		               fixtureOf("ParcelList", list,
		                         frame(3160, concat({hexBytes("02 00 00 00 00 00 00 00"), form, second})), version)});

		BufferInStream body;
		fillStream(body, form);
		ParcelFullUpdate decoded;
		decoded.read(body, version);
		EXPECT_EQ(decoded.parcel->id, 7u);
		EXPECT_EQ(decoded.parcel->owner_name, "o");
		// Below version 32 the flags are not sent, and the decoded parcel keeps what a newly made
		// one has.
		EXPECT_EQ(decoded.parcel->flags, version >= 32 ? 5u : Parcel().flags);
		EXPECT_EQ(decoded.parcel->spawn_point.x, version >= 33 ? 1.0 : Parcel().spawn_point.x);
	}
}

// ---------------------------------------------------------------------------------------------------
// Unframed values: written straight to the connection, id first.

TEST(ClientProtocolMessagesTest, UnframedValuesMatchTheirFixtures)
{
	// One value sent without a length. The write function gets a socket instead of a buffer, and
	// the bytes include the id.
	struct Case
	{
		std::string name;
		std::function<void(SocketInterface&)> write;
		std::vector<uint8_t> bytes;
		// Reads after the id from the fixture and writes again.
		std::function<void(SocketInterface& in, SocketInterface& out)> read_and_write;
	};
	// The record inside SubmitEthTransaction; its bytes come from its writer, as with the records
	// above.
	OrvEthTransactionRef txn = new OrvEthTransaction();
	txn->id = 9;
	txn->parcel_id = 4;
	txn->user_eth_address = "0xab";
	const std::vector<uint8_t> txn_form = writerBytes([&](auto& out) { writeOrvEthTransactionToStream(*txn, out); });

	ScreenshotRequest shot;
	shot.camera_pos = pos_12m05;
	shot.camera_angles = Vec3d(3, 1, 2);
	shot.width = 640;
	// Signed: -1 travels as FF FF FF FF, next to a width of 640 = 0x280, written 80 02 00 00.
	shot.highlight_parcel_id = -1;
	TileScreenshotRequest tile;
	tile.tile_x = 1;
	tile.tile_y = -2;
	tile.tile_z = 3;
	// Its hash gets the bytes 0 to 31 in turn, so a reversed or shifted hash is noticed.
	EthTransactionSubmitted submitted;
	for(size_t i = 0; i < 32; ++i)
		submitted.transaction_hash.data[i] = (uint8_t)i;
	EthTransactionSubmissionFailed failed;
	failed.error_text = "hi";
	LogInFailed login_failed;
	login_failed.text = "Al";
	GetFiles get;
	get.urls = {"hi", "Al"};
	ScreenshotResult result;
	result.data = {0xFF, 0xD8, 0xFF};
	SubmitEthTransaction submit;
	submit.transaction = txn;

	// The same 32 bytes as hex, the form hexBytes takes.
	std::string hash_hex;
	for(int i = 0; i < 32; ++i)
	{
		static const char digits[] = "0123456789ABCDEF";
		// For i = 26 this appends "1A ". The first digit is made a string because adding two chars
		// would give a number.
		hash_hex += std::string(1, digits[i >> 4]) + digits[i & 15] + " ";
	}

	// The write functions refer to the local values above, so the cases are usable only within
	// this test.
	const std::vector<Case> cases = {
	    {"ScreenshotRequest", [&](SocketInterface& s) { shot.write(s); },
	     hexBytes("F9 2A 00 00 " + D1 + D2 + Dm05 + D3 + D1 + D2 + "80 02 00 00 FF FF FF FF"),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     // Reading begins after the id, which the loop below takes off the socket first, while
		     // write puts the id out again.
		     ScreenshotRequest r;
		     r.read(in);
		     r.write(out);
	     }},
	    {"TileScreenshotRequest", [&](SocketInterface& s) { tile.write(s); },
	     hexBytes("FB 2A 00 00 01 00 00 00 FE FF FF FF 03 00 00 00"),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     TileScreenshotRequest r;
		     r.read(in);
		     r.write(out);
	     }},
	    {"EthTransactionSubmitted", [&](SocketInterface& s) { submitted.write(s); },
	     hexBytes("E2 2E 00 00 " + hash_hex),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     EthTransactionSubmitted r;
		     r.read(in);
		     r.write(out);
	     }},
	    {"EthTransactionSubmissionFailed", [&](SocketInterface& s) { failed.write(s); },
	     hexBytes("E3 2E 00 00 " + S_hi),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     EthTransactionSubmissionFailed r;
		     r.read(in);
		     r.write(out);
	     }},
	    {"LogInFailed", [&](SocketInterface& s) { login_failed.write(s); }, hexBytes("ED 13 00 00 " + S_Al),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     LogInFailed r;
		     // The longest text to accept is chosen by the caller here, unlike in the other read
		     // calls of this list.
		     r.read(in, 10000);
		     r.write(out);
	     }},
	    {"GetFiles", [&](SocketInterface& s) { get.write(s); },
	     hexBytes("A1 0F 00 00 02 00 00 00 00 00 00 00 " + S_hi + S_Al),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     GetFiles r;
		     // Count and URLs are read in separate calls, so the reader can decide how many to
		     // take before any string is read. The bound of 10 keeps a wrongly read count from
		     // running on.
		     const uint64_t n = GetFiles::readCount(in);
		     for(uint64_t i = 0; i < n && i < 10; ++i)
			     r.urls.push_back(GetFiles::readURL(in));
		     r.write(out);
	     }},
	    {"ScreenshotResult", [&](SocketInterface& s) { result.write(s); },
	     hexBytes("FA 2A 00 00 03 00 00 00 00 00 00 00 FF D8 FF"),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     ScreenshotResult r;
		     // The message hands over just the length; the caller makes the room and reads the
		     // data itself.
		     r.data.resize(ScreenshotResult::readDataLength(in));
		     in.readData(r.data.data(), r.data.size());
		     r.write(out);
	     }},
	    {"SubmitEthTransaction", [&](SocketInterface& s) { submit.write(s); },
	     concat({hexBytes("E1 2E 00 00"), txn_form}),
	     [](SocketInterface& in, SocketInterface& out)
	     {
		     SubmitEthTransaction r;
		     r.read(in);
		     EXPECT_EQ(r.transaction->user_eth_address, "0xab");
		     r.write(out);
	     }},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		MemorySocket out;
		c.write(out);
		EXPECT_EQ(toHex(out.output), toHex(c.bytes));

		MemorySocket in(c.bytes);
		uint32_t id;
		// Takes the id from the fixture's own first bytes; read in host order, this matches the
		// wire on a little-endian machine.
		std::memcpy(&id, c.bytes.data(), 4);
		EXPECT_EQ(Protocol::readUInt32(in), id);
		MemorySocket again;
		c.read_and_write(in, again);
		EXPECT_EQ(toHex(again.output), toHex(c.bytes));
		// Without a length there is nothing to realign on, so a read that leaves a byte behind
		// would spoil whatever follows on the connection.
		EXPECT_EQ(in.read_pos, in.input.size());
	}
}

// ---------------------------------------------------------------------------------------------------
// Special floating-point values travel bit for bit.

double doubleFromBits(uint64_t bits)
{
	// Copying the bytes gives a double with exactly these bits, whereas a cast would convert the
	// number.
	double d;
	std::memcpy(&d, &bits, 8);
	return d;
}
float floatFromBits(uint32_t bits)
{
	float f;
	std::memcpy(&f, &bits, 4);
	return f;
}
// Needed for the comparisons below, because a NaN is unequal even to itself and -0.0 equals 0.0.
uint64_t doubleBits(double d)
{
	uint64_t b;
	std::memcpy(&b, &d, 8);
	return b;
}

// Writes the body alone, so the bytes compared below have no id or length in front.
template <class Msg> std::vector<uint8_t> encodeBody(const Msg& m, uint32_t version = 40)
{
	SocketBufferOutStream out(true);
	m.write(out, version);
	return out.buf;
}

// Starts from a fresh message at the body's first byte; the version must be the one it was encoded
// with.
template <class Msg> Msg decodeBody(const std::vector<uint8_t>& body, uint32_t version = 40)
{
	BufferInStream in;
	fillStream(in, body);
	Msg m;
	m.read(in, version);
	return m;
}

TEST(ClientProtocolMessagesTest, NaNPayloadsInfinitiesAndNegativeZeroRoundTripBitForBit)
{
	const double nan_payload = doubleFromBits(0x7FF4000000000001ull); // a signalling NaN with a payload
	const double quiet_nan_neg = doubleFromBits(0xFFF8000000000123ull);
	// The float counterpart: the exponent bits are all ones and the top mantissa bit is clear,
	// which makes it signalling. A conversion or arithmetic on the way would typically set that
	// bit and change the bytes.
	const float fnan_payload = floatFromBits(0x7FA00001u);
	const float inf = std::numeric_limits<float>::infinity();

	AvatarTransformUpdate t;
	t.avatar_uid = uid_u;
	t.pos = Vec3d(nan_payload, -0.0, -std::numeric_limits<double>::infinity());
	t.rotation = Vec3f(fnan_payload, -0.0f, inf);
	t.anim_state = 0xFFFFFFFFu;
	const std::vector<uint8_t> bytes = encodeBody(t);
	// Typed out once, so that the encoder is not merely checked against its own decoder: the first
	// double must appear as 01 00 00 00 00 00 F4 7F.
	EXPECT_EQ(toHex(bytes),
	          toHex(hexBytes(U + "01 00 00 00 00 00 F4 7F 00 00 00 00 00 00 00 80 "
	                             "00 00 00 00 00 00 F0 FF 01 00 A0 7F 00 00 00 80 00 00 80 7F FF FF FF FF")));
	const AvatarTransformUpdate back = decodeBody<AvatarTransformUpdate>(bytes);
	EXPECT_EQ(doubleBits(back.pos.x), 0x7FF4000000000001ull);
	EXPECT_EQ(doubleBits(back.pos.y), 0x8000000000000000ull);
	EXPECT_EQ(floatBits(back.rotation.x), 0x7FA00001u);
	EXPECT_EQ(toHex(encodeBody(back)), toHex(bytes));

	ObjectPhysicsTransformUpdateToClient p;
	// Combines a negative quiet NaN, a number near the top of the double range and a negative
	// zero.
	p.pos = Vec3d(quiet_nan_neg, 1e308, -0.0);
	p.rot[0] = fnan_payload;
	p.rot[3] = -0.0f;
	p.linear_velocity = Vec3f(inf, -inf, 3.4e38f);
	p.angular_velocity = Vec3f(fnan_payload, 0, 0);
	p.client_time = nan_payload;
	const std::vector<uint8_t> pbytes = encodeBody(p);
	EXPECT_EQ(toHex(encodeBody(decodeBody<ObjectPhysicsTransformUpdateToClient>(pbytes))), toHex(pbytes));
	// Filled by position, so the values must follow the order in which the struct declares its
	// members: UID, position, rotation, the two velocities, time.
	const ObjectPhysicsTransformUpdateFromClient from_client =
	    decodeBody<ObjectPhysicsTransformUpdateFromClient>(encodeBody(ObjectPhysicsTransformUpdateFromClient{
	        uid_u, p.pos, {fnan_payload, 0, 0, -0.0f}, p.linear_velocity, p.angular_velocity, nan_payload}));
	EXPECT_EQ(doubleBits(from_client.pos.x), 0xFFF8000000000123ull);
	EXPECT_EQ(floatBits(from_client.rot[0]), 0x7FA00001u);
	EXPECT_EQ(doubleBits(from_client.client_time), 0x7FF4000000000001ull);

	TimeSyncMessage time;
	time.global_time = nan_payload;
	EXPECT_EQ(doubleBits(decodeBody<TimeSyncMessage>(encodeBody(time)).global_time), 0x7FF4000000000001ull);

	ObjectTransformUpdateFromClient o;
	o.pos = Vec3d(-0.0, nan_payload, 0);
	o.axis = Vec3f(fnan_payload, 0, 0);
	o.angle = -inf;
	o.scale = Vec3f(-0.0f, inf, fnan_payload);
	const std::vector<uint8_t> obytes = encodeBody(o);
	EXPECT_EQ(toHex(encodeBody(decodeBody<ObjectTransformUpdateFromClient>(obytes))), toHex(obytes));

	QueryObjectsInAABB box;
	// Encoded at version 36 below, the first at which the camera position is sent; at 35 its NaN
	// would not be tested.
	box.camera_pos = Vec3d(nan_payload, -0.0, 1);
	box.min = Vec3f(-inf, fnan_payload, -0.0f);
	box.max = Vec3f(inf, 0, 0);
	const std::vector<uint8_t> bbytes = encodeBody(box, 36);
	EXPECT_EQ(toHex(encodeBody(decodeBody<QueryObjectsInAABB>(bbytes, 36), 36)), toHex(bbytes));

	ObjectPhysicsOwnershipTaken own;
	// The sign bit is all that tells this from zero, hence the comparison of bits with
	// 0x8000000000000000.
	own.ownership_time = -0.0;
	EXPECT_EQ(doubleBits(decodeBody<ObjectPhysicsOwnershipTaken>(encodeBody(own)).ownership_time),
	          0x8000000000000000ull);
}

// ---------------------------------------------------------------------------------------------------
// Limits: every string at its maximum and one more, the counts, and a field past the end.

struct LimitCase
{
	// A body and what decoding it should give: a particular message, or the text that
	// thrownMessage returns when nothing is thrown.
	std::string name;
	std::vector<uint8_t> body;
	std::function<void(BufferInStream&)> decode;
	std::string expected; // "<no exception>" when it decodes
};

// Turns a message type and a version into a plain function, so that bodies of many types can share
// one table.
template <class Msg> std::function<void(BufferInStream&)> decoderOf(uint32_t version = 40)
{
	return [version](BufferInStream& in)
	{
		Msg m;
		m.read(in, version);
	};
}

// The 4-byte length and then n characters, all really present, so that a refusal can only come
// from the length limit.
std::vector<uint8_t> stringOfLength(size_t n)
{
	return TestBytes().str(std::string(n, 'x')).data;
}

std::vector<uint8_t> uidBytes()
{
	return TestBytes().u64(uid_u).data;
}

TEST(ClientProtocolMessagesTest, LimitsAreCheckedBeforeAnythingIsAllocated)
{
	const std::string ok = "<no exception>";
	// Four zero bytes, the shortest valid string, used to fill the fields around the one under
	// test.
	const std::vector<uint8_t> empty_string = stringOfLength(0);
	std::vector<LimitCase> cases;

	// Strings with a maximum from the tables.
	struct StringField
	{
		std::string name;
		size_t max;
		std::vector<uint8_t> before; // the fields ahead of the string
		std::vector<uint8_t> after;  // strings after it, at their least
		std::function<void(BufferInStream&)> decode;
	};
	// Where a message has several strings, the tested one moves through the positions while the
	// others stay empty. This shows that the limit applies to each position tested and not just to
	// the first string read.
	const std::vector<StringField> fields = {
	    {"AvatarTextRelay", 10000, uidBytes(), {}, decoderOf<AvatarTextRelay>()},
	    {"ChatMessage C", 10000, {}, {}, decoderOf<ChatMessageFromClient>()},
	    {"ObjectLightmapURLChanged", 1000, uidBytes(), {}, decoderOf<ObjectLightmapURLChanged>()},
	    {"ObjectModelURLChanged", 1000, uidBytes(), {}, decoderOf<ObjectModelURLChanged>()},
	    {"LogInMessage user name", 10000, {}, empty_string, decoderOf<LogInMessage>()},
	    {"LogInMessage password", 10000, empty_string, {}, decoderOf<LogInMessage>()},
	    {"SignUpMessage user name", 10000, {}, concat({empty_string, empty_string}), decoderOf<SignUpMessage>()},
	    {"SignUpMessage e-mail", 10000, empty_string, empty_string, decoderOf<SignUpMessage>()},
	    {"SignUpMessage password", 10000, concat({empty_string, empty_string}), {}, decoderOf<SignUpMessage>()},
	    {"RequestPasswordReset", 10000, {}, {}, decoderOf<RequestPasswordReset>()},
	    {"ChangePasswordWithResetToken first",
	     10000,
	     {},
	     concat({empty_string, empty_string}),
	     decoderOf<ChangePasswordWithResetToken>()},
	    {"ChangePasswordWithResetToken third",
	     10000,
	     concat({empty_string, empty_string}),
	     {},
	     decoderOf<ChangePasswordWithResetToken>()},
	};
	for(const StringField& f : fields)
	{
		// For a maximum of 1000 this makes one body with 1000 characters that must decode and one
		// with 1001 that must fail with the length in its message.
		cases.push_back({f.name + " at its maximum", concat({f.before, stringOfLength(f.max), f.after}), f.decode, ok});
		cases.push_back({f.name + " one over", concat({f.before, stringOfLength(f.max + 1), f.after}), f.decode,
		                 "String length too long (length=" + std::to_string(f.max + 1) + ")"});
	}
	// A string claiming more than the body holds, with no maximum of its own.
	cases.push_back({"ErrorMessage filling the body", stringOfLength(20), decoderOf<ErrorMessage>(), ok});
	{
		// Claims 21 characters where 20 follow. The error is the one about the length, so the
		// remaining bytes act as the limit when a string has no maximum of its own.
		std::vector<uint8_t> body = TestBytes().u32(21).data;
		body.resize(4 + 20, 'x');
		cases.push_back(
		    {"ErrorMessage one over the body", body, decoderOf<ErrorMessage>(), "String length too long (length=21)"});
		// The body is nothing but the length, so a decoder that allocated before checking would
		// ask for 4 GB here.
		cases.push_back({"ErrorMessage of 4 GB", TestBytes().u32(0xFFFFFFFFu).data, decoderOf<ErrorMessage>(),
		                 "String length too long (length=4294967295)"});
	}

	// Counts.
	const auto cells = [](uint32_t n, size_t present)
	{
		// The layout of version 36: a camera position of zeros, the claimed count, then as many
		// cells as asked for, which may be fewer than the count.
		TestBytes b;
		b.f64(0).f64(0).f64(0).u32(n);
		for(size_t i = 0; i < present; ++i)
			b.i32((int32_t)i).i32(1).i32(2);
		return b.data;
	};
	cases.push_back({"QueryObjects 100000 cells", cells(100000, 100000), decoderOf<QueryObjects>(36), ok});
	// All 100001 cells are present, so the refusal comes from the maximum and not from the end of
	// the body.
	cases.push_back({"QueryObjects 100001 cells", cells(100001, 100001), decoderOf<QueryObjects>(36),
	                 "QueryObjects: too many cells: 100001"});
	// The count is allowed but only 10 cells follow, so passing the maximum does not spare the
	// decoder the check against the end.
	cases.push_back({"QueryObjects 100000 cells, body short", cells(100000, 10), decoderOf<QueryObjects>(36),
	                 "Read past end of buffer."});
	const auto tiles = [](uint32_t n)
	{
		TestBytes b;
		b.u32(n);
		for(uint32_t i = 0; i < n; ++i)
			b.i32((int32_t)i).i32(-1).i32(3);
		return b.data;
	};
	cases.push_back({"QueryMapTiles 1000 tiles", tiles(1000), decoderOf<QueryMapTiles>(), ok});
	cases.push_back(
	    {"QueryMapTiles 1001 tiles", tiles(1001), decoderOf<QueryMapTiles>(), "QueryMapTiles: too many tiles: 1001"});
	// Counts without a maximum, far beyond a short body: refused before a reservation (which the
	// sanitizer build would report as an allocation too big).
	cases.push_back({"ParcelList count 2^62", TestBytes().u64(1ull << 62).zeros(64).data, decoderOf<ParcelList>(),
	                 "Read past end of buffer."});
	// Arithmetic on such a count can wrap: 2^62 times 4 is 2^64, which is 0 in 64 bits. A check
	// that multiplies the count by an element size could then let it through.
	cases.push_back({"ParcelList count all ones", TestBytes().u64(~0ull).data, decoderOf<ParcelList>(),
	                 "Read past end of buffer."});
	cases.push_back({"MapTilesResult count all ones", TestBytes().u32(0xFFFFFFFFu).zeros(64).data,
	                 decoderOf<MapTilesResult>(), "Read past end of buffer."});
	// A tile needs at least 16 bytes, 12 for its coordinates and 4 for the length of its URL, so
	// five need 80 and 64 are there. The coordinates alone, 60 bytes, would still fit.
	cases.push_back({"MapTilesResult count 5 in room for 4", TestBytes().u32(5).zeros(4 * 16).data,
	                 decoderOf<MapTilesResult>(), "Read past end of buffer."});
	// 48 zero bytes are read as coordinates and the remaining 16 as four empty strings, which uses
	// up the body exactly.
	cases.push_back(
	    {"MapTilesResult count 4 exactly", TestBytes().u32(4).zeros(4 * 16).data, decoderOf<MapTilesResult>(), ok});

	// A field past the end.
	cases.push_back({"AvatarTransformUpdate one byte short", hexBytes(U + D1 + D2 + Dm05 + F1 + F2 + F05 + "07 00 00"),
	                 decoderOf<AvatarTransformUpdate>(), "Read past end of buffer."});
	// This is the complete body of the client's form, which must not pass for the server's.
	cases.push_back({"ObjectTransformUpdate S without the avatar id",
	                 hexBytes(U + D1 + D2 + Dm05 + F1 + F2 + F05 + Fm1 + F3 + F1 + F2),
	                 decoderOf<ObjectTransformUpdateToClient>(), "Read past end of buffer."});
	// The 24 bytes of the box are consumed as the camera position, leaving nothing for the box
	// itself.
	cases.push_back({"QueryObjectsInAABB of version 35 read at 36", hexBytes(F1 + F2 + F05 + Fm1 + F3 + F1),
	                 decoderOf<QueryObjectsInAABB>(36), "Read past end of buffer."});
	cases.push_back({"UserEnteredParcelMessage without the parcel", uidBytes(), decoderOf<UserEnteredParcelMessage>(),
	                 "Read past end of buffer."});
	cases.push_back({"AvatarDestroyed empty", {}, decoderOf<AvatarDestroyed>(), "Read past end of buffer."});
	// The user name is complete and the body then ends, so it is the password's length that cannot
	// be read.
	cases.push_back({"LogInMessage without the password", stringOfLength(3), decoderOf<LogInMessage>(),
	                 "Read past end of buffer."});
	cases.push_back(
	    {"AvatarCreated cut inside the record", uidBytes(), decoderOf<AvatarCreated>(), "Read past end of buffer."});

	for(const LimitCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		BufferInStream in;
		fillStream(in, c.body);
		// Compares the whole message, so a case that fails for another reason than the intended
		// one is not counted as a pass.
		EXPECT_EQ(thrownMessage([&] { c.decode(in); }), c.expected);
	}
}

TEST(ClientProtocolMessagesTest, AFailedDecodeLeavesTheRecordsItWouldMakeUnset)
{
	BufferInStream in;
	fillStream(in, uidBytes()); // the UID, then nothing of the avatar form
	AvatarFullUpdate m;
	EXPECT_EQ(thrownMessage([&] { m.read(in, 40); }), "Read past end of buffer.");
	// The avatar is handed to the message only after its form was read completely, so a caller
	// that catches the error finds no half-filled record.
	EXPECT_TRUE(m.avatar.isNull());

	fillStream(in, TestBytes().f64(1).f64(2).f64(3).u32(100001).data);
	QueryObjects q;
	// Holds one cell from before, to see whether a refused count touches the list.
	q.cells = {Vec3i(1, 1, 1)};
	EXPECT_EQ(thrownMessage([&] { q.read(in, 36); }), "QueryObjects: too many cells: 100001");
	// The count is checked before the list is cleared or resized; the old cell would be gone
	// otherwise.
	EXPECT_EQ(q.cells.size(), 1u);
}

// Every id in every direction it has: the sample body read back from its frame encodes the same.
TEST(ClientProtocolMessagesTest, EveryBodyRoundTrips)
{
	// Counts completed round trips, so a body type that is skipped, or whose check stops early,
	// makes the total wrong.
	size_t num_bodies = 0;
	for(uint32_t id : ProtocolTypes::framed_ids)
		for(bool from_client : {true, false})
			for(uint32_t version : {35u, 36u, 40u})
				ProtocolTypes::visitBodyType(id, from_client,
				                             [&]<class Msg>()
				                             {
					                             // The versions tried are the two sides of the camera
					                             // position change, 35 and 36, and the current 40.
					                             // The parcel form's earlier changes have a test of
					                             // their own.
					                             SCOPED_TRACE(std::to_string(id) + (from_client ? " C" : " S") +
					                                          " at version " + std::to_string(version));
					                             SocketBufferOutStream out(true);
					                             Protocol::writeMessage(out, ProtocolTypes::sampleBody<Msg>(), version);
					                             MemorySocket socket(out.buf);
					                             BufferInStream message;
					                             // A failure returns from this lambda only; the other
					                             // types are still visited, but this one is then
					                             // missing from num_bodies.
					                             ASSERT_EQ(Protocol::readMessage(socket, message), id);
					                             Msg decoded;
					                             decoded.read(message, version);
					                             SocketBufferOutStream again(true);
					                             Protocol::writeMessage(again, decoded, version);
					                             EXPECT_EQ(toHex(again.buf), toHex(out.buf));
					                             ++num_bodies;
				                             });
	// 64 ids, 21 of them with a body each way.
	EXPECT_EQ(num_bodies, 3u * (64 + 21));
}

TEST(ClientProtocolMessagesTest, ClientFramedIdsAreExactlyTheClientsDirectionOfTheTable)
{
	// Each id listed must be accepted as a framed message from a client; an id added to the
	// protocol in that direction belongs here too.
	const uint32_t client_ids[] = {1001, 1002, 1003, 1004, 1010, 1011, 1100, 1101,  2000,  3002,  3003,
	                               3004, 3005, 3010, 3011, 3012, 3013, 3016, 3020,  3022,  3030,  3103,
	                               3150, 3600, 3701, 3800, 3900, 6000, 6001, 6500,  6501,  6510,  6511,
	                               6512, 6513, 8000, 8001, 8002, 8010, 8011, 10003, 10010, 10020, 10021};
	for(uint32_t id : client_ids)
		EXPECT_TRUE(Protocol::isClientFramedMessageId(id)) << id;
	// These must be refused: among them ids that the server alone sends, such as 3601, values that
	// travel without a frame, such as 4001 and 5100, and numbers that are no message id here, such
	// as 0 and 503.
	const uint32_t others[] = {0,    1000, 1005, 3000, 3001, 3017, 3021, 3100, 3160, 3601,  3700,  3801,  3901, 4000,
	                           4001, 4100, 5100, 7002, 7010, 8003, 8004, 8005, 9000, 11001, 12002, 13000, 503};
	for(uint32_t id : others)
		EXPECT_FALSE(Protocol::isClientFramedMessageId(id)) << id;
}

} // namespace
