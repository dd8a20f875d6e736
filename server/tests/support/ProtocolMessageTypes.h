// The body struct of every framed id and direction, for the tests, the fuzz target and the seed
// generator, which go over all bodies without a list of their own.
#pragma once

#include "server/ClientProtocol.h"
#include "server/ClientProtocolMessages.h"

#include <cstdint>

namespace ProtocolTypes
{

// Every framed id of the message table.
inline constexpr uint32_t framed_ids[] = {
    1000, 1001, 1002, 1003, 1004, 1005, 1010, 1011, 1100, 1101, 2000, 3000, 3001,  3002,  3003,  3004,
    3005, 3010, 3011, 3012, 3013, 3016, 3017, 3020, 3021, 3022, 3030, 3100, 3103,  3150,  3160,  3600,
    3601, 3700, 3701, 3800, 3801, 3900, 3901, 4000, 4100, 6000, 6001, 6500, 6501,  6510,  6511,  6512,
    6513, 7002, 7010, 8000, 8001, 8002, 8003, 8004, 8005, 8010, 8011, 9000, 10003, 10010, 10020, 10021};

// Calls f.template operator()<Msg>() with the body struct of id in the direction given (from the
// client or to it); false when the id has no body in that direction.
template <class F> bool visitBodyType(uint32_t id, bool from_client, F&& f)
{
	using namespace ProtocolMsg;
// For an id whose body struct is the same in both directions. Each of these macros makes a
// complete case that returns on every path, so no case runs into the next. The word template is
// needed because the type of f depends on F and the body type is passed as an explicit template
// argument, not as a value.
#define PROTOCOL_BOTH(Id, T)                                                                                           \
	case Protocol::Id:                                                                                                 \
		f.template operator()<T>();                                                                                    \
		return true;
// For an id that only a client sends. Asked for the other direction, it returns false and f is not
// called.
#define PROTOCOL_C(Id, T)                                                                                              \
	case Protocol::Id:                                                                                                 \
		if(!from_client) return false;                                                                                 \
		f.template operator()<T>();                                                                                    \
		return true;
// The mirror of PROTOCOL_C: only the server sends the id, so from_client gives false.
#define PROTOCOL_S(Id, T)                                                                                              \
	case Protocol::Id:                                                                                                 \
		if(from_client) return false;                                                                                  \
		f.template operator()<T>();                                                                                    \
		return true;
// For an id whose body differs by direction: TC is what the client sends and TS what it receives.
// ChatMessage with from_client true calls f with ChatMessageFromClient, and with false it calls f
// with ChatMessageToClient. Either way the result is true.
#define PROTOCOL_SPLIT(Id, TC, TS)                                                                                     \
	case Protocol::Id:                                                                                                 \
		if(from_client)                                                                                                \
			f.template operator()<TC>();                                                                               \
		else                                                                                                           \
			f.template operator()<TS>();                                                                               \
		return true;

	// Turns an id known only at run time into a type known at compile time. Every struct named
	// below is compiled into the call, whichever id arrives, so f must accept all of them. Two
	// entries with the same id value would not compile. A new id needs an entry here and also one
	// in framed_ids, because callers that walk that array reach only the ids it holds.
	switch(id)
	{
		// The first argument is looked up in Protocol as the id and the second in ProtocolMsg as
		// the struct, so the same name can stand for both. For this entry, from_client true
		// returns false and from_client false calls f with the AvatarCreated struct.
		PROTOCOL_S(AvatarCreated, AvatarCreated)
		PROTOCOL_BOTH(AvatarDestroyed, AvatarDestroyed)
		PROTOCOL_BOTH(AvatarTransformUpdate, AvatarTransformUpdate)
		PROTOCOL_BOTH(AvatarFullUpdate, AvatarFullUpdate)
		PROTOCOL_C(CreateAvatar, CreateAvatar)
		PROTOCOL_S(AvatarInitialSend, AvatarInitialSend)
		PROTOCOL_BOTH(AvatarTextRelay, AvatarTextRelay)
		PROTOCOL_BOTH(AvatarTextRelayEnd, AvatarTextRelayEnd)
		PROTOCOL_BOTH(AvatarEnteredVehicle, AvatarEnteredVehicle)
		PROTOCOL_BOTH(AvatarExitedVehicle, AvatarExitedVehicle)
		PROTOCOL_SPLIT(ChatMessage, ChatMessageFromClient, ChatMessageToClient)
		PROTOCOL_S(ObjectCreated, ObjectCreated)
		PROTOCOL_S(ObjectDestroyed, ObjectDestroyed)
		PROTOCOL_SPLIT(ObjectTransformUpdate, ObjectTransformUpdateFromClient, ObjectTransformUpdateToClient)
		PROTOCOL_BOTH(ObjectFullUpdate, ObjectFullUpdate)
		PROTOCOL_C(CreateObject, CreateObject)
		PROTOCOL_C(DestroyObject, DestroyObject)
		PROTOCOL_BOTH(ObjectLightmapURLChanged, ObjectLightmapURLChanged)
		PROTOCOL_BOTH(ObjectFlagsChanged, ObjectFlagsChanged)
		PROTOCOL_BOTH(ObjectModelURLChanged, ObjectModelURLChanged)
		PROTOCOL_BOTH(ObjectPhysicsOwnershipTaken, ObjectPhysicsOwnershipTaken)
		PROTOCOL_SPLIT(ObjectPhysicsTransformUpdate, ObjectPhysicsTransformUpdateFromClient,
		               ObjectPhysicsTransformUpdateToClient)
		PROTOCOL_S(ObjectContentChanged, ObjectContentChanged)
		PROTOCOL_C(QueryObjects, QueryObjects)
		PROTOCOL_S(ObjectInitialSend, ObjectInitialSend)
		PROTOCOL_C(QueryObjectsInAABB, QueryObjectsInAABB)
		PROTOCOL_SPLIT(SummonObject, SummonObjectFromClient, SummonObjectToClient)
		PROTOCOL_S(ParcelInitialSend, ParcelInitialSend)
		PROTOCOL_C(ParcelFullUpdate, ParcelFullUpdate)
		PROTOCOL_C(QueryParcels, QueryParcels)
		PROTOCOL_S(ParcelList, ParcelList)
		PROTOCOL_C(GetAllObjects, GetAllObjects)
		PROTOCOL_S(AllObjectsSent, AllObjectsSent)
		PROTOCOL_S(WorldSettingsInitialSend, WorldSettingsInitialSend)
		PROTOCOL_BOTH(WorldSettingsUpdate, WorldSettingsUpdate)
		PROTOCOL_C(QueryMapTiles, QueryMapTiles)
		PROTOCOL_S(MapTilesResult, MapTilesResult)
		PROTOCOL_C(QueryLODChunksMessage, QueryLODChunksMessage)
		PROTOCOL_S(LODChunkInitialSend, LODChunkInitialSend)
		PROTOCOL_S(GetFile, GetFile)
		PROTOCOL_S(NewResourceOnServer, NewResourceOnServer)
		PROTOCOL_SPLIT(AvatarObjectRelay, AvatarObjectRelayFromClient, AvatarObjectRelayToClient)
		PROTOCOL_SPLIT(AvatarObjectRelayEnd, AvatarObjectRelayEndFromClient, AvatarObjectRelayEndToClient)
		PROTOCOL_C(UserUsedObjectMessage, UserUsedObjectMessage)
		PROTOCOL_C(UserTouchedObjectMessage, UserTouchedObjectMessage)
		PROTOCOL_C(UserMovedNearToObjectMessage, UserMovedNearToObjectMessage)
		PROTOCOL_C(UserMovedAwayFromObjectMessage, UserMovedAwayFromObjectMessage)
		PROTOCOL_C(UserEnteredParcelMessage, UserEnteredParcelMessage)
		PROTOCOL_C(UserExitedParcelMessage, UserExitedParcelMessage)
		PROTOCOL_S(ErrorMessage, ErrorMessage)
		PROTOCOL_S(ServerAdminMessage, ServerAdminMessage)
		PROTOCOL_C(LogInMessage, LogInMessage)
		PROTOCOL_C(LogOutMessage, LogOutMessage)
		PROTOCOL_C(SignUpMessage, SignUpMessage)
		PROTOCOL_S(LoggedInMessage, LoggedInMessage)
		PROTOCOL_S(LoggedOutMessage, LoggedOutMessage)
		PROTOCOL_S(SignedUpMessage, SignedUpMessage)
		PROTOCOL_C(RequestPasswordReset, RequestPasswordReset)
		PROTOCOL_C(ChangePasswordWithResetToken, ChangePasswordWithResetToken)
		PROTOCOL_S(TimeSyncMessage, TimeSyncMessage)
		PROTOCOL_C(ClientUDPSocketOpen, ClientUDPSocketOpen)
		PROTOCOL_C(VindraloreGoodbye, VindraloreGoodbye)
		PROTOCOL_SPLIT(AudioStreamToServerStarted, AudioStreamToServerStartedFromClient,
		               AudioStreamToServerStartedToClient)
		PROTOCOL_SPLIT(AudioStreamToServerEnded, AudioStreamToServerEndedFromClient, AudioStreamToServerEndedToClient)
	default:
		// An unknown id gives the same answer as a known id in the wrong direction, so a caller
		// cannot tell the two apart from the result.
		return false;
	}
#undef PROTOCOL_BOTH
#undef PROTOCOL_C
#undef PROTOCOL_S
#undef PROTOCOL_SPLIT
}

// A body with small values in every field, records included, ready to encode.
template <class Msg> Msg sampleBody()
{
	// Each test below asks at compile time whether Msg has a field of that name, and the branch is
	// dropped when it has not, so one function serves structs with quite different fields. The
	// tests are independent: a body with several of the fields gets them all. A field whose name
	// is not tested keeps its default, so a new field name needs a test of its own here.
	Msg m;
	if constexpr(requires { m.avatar; })
	{
		// The record is created here, since the lines below write through the field.
		m.avatar = new Avatar();
		m.avatar->uid = 17;
		m.avatar->name = "avatar";
		m.avatar->pos = Vec3d(1, 2, 3);
		m.avatar->rotation = Vec3f(0, 0, 1);
	}
	if constexpr(requires { m.object; })
	{
		m.object = new WorldObject();
		m.object->uid = 18;
		m.object->model_url = "model.glb";
		m.object->pos = Vec3d(1, 2, 3);
		m.object->axis = Vec3f(0, 0, 1);
		m.object->scale = Vec3f(1, 1, 1);
		// One default material gives the list an entry, so the records inside an object are
		// covered as well.
		m.object->materials.push_back(new WorldMaterial());
		// Comes after the position, axis and scale, so that the call sees the values set above.
		setAABBOSAndDerivedValues(*m.object, Vec3f(-1, -1, -1), Vec3f(1, 1, 1));
	}
	if constexpr(requires { m.parcel; })
	{
		m.parcel = new Parcel();
		m.parcel->id = 5;
		m.parcel->owner_name = "owner";
		// A list with a single name, next to the plain string above.
		m.parcel->admin_names = {"admin"};
	}
	if constexpr(requires { m.parcels; })
	{
		// Two records make the list longer than one. Only the second gets an id here; the first
		// keeps every default.
		m.parcels = {new Parcel(), new Parcel()};
		m.parcels[1]->id = 6;
	}
	if constexpr(requires { m.chunk; })
	{
		m.chunk = new LODChunk();
		// A positive, a negative and a zero coordinate, so that a lost sign would show.
		m.chunk->coords = Vec3i(1, -1, 0);
		m.chunk->mesh_url = "chunk.bmesh";
		// Three plain filler bytes; nothing here builds them as real compressed data.
		m.chunk->compressed_mat_info = {1, 2, 3};
	}
	if constexpr(requires { m.settings; })
	{
		// Appends one section to the list, while the next line fills only the first entry of
		// url_set_a and leaves the others as they were.
		m.settings.section_specs.push_back(SectionSpec{1, 2, "a", "b", "c"});
		m.settings.url_set_a[0] = "url";
	}
	if constexpr(requires { m.avatar_settings; }) m.avatar_settings.model_url = "avatar.glb";
	// Two cells that differ in every coordinate, one of them with a negative and a zero.
	if constexpr(requires { m.cells; }) m.cells = {Vec3i(1, 2, 3), Vec3i(-1, 0, 2)};
	// Two tiles here and two URLs below, so a body that has both fields gets lists of equal
	// length.
	if constexpr(requires { m.tiles; }) m.tiles = {Vec3i(1, 2, 3), Vec3i(0, 0, 1)};
	// The second URL is empty, which covers a string of length zero inside a list.
	if constexpr(requires { m.urls; }) m.urls = {"tile.jpg", ""};
	if constexpr(requires { m.text; }) m.text = "text";
	if constexpr(requires { m.username; }) m.username = "user";
	if constexpr(requires { m.password; }) m.password = "password";
	// The test top-level domain is reserved, so this address can belong to nobody.
	if constexpr(requires { m.email; }) m.email = "user@example.test";
	if constexpr(requires { m.sender_name; }) m.sender_name = "sender";
	if constexpr(requires { m.content; }) m.content = "content";
	// The ids 19, 20 and 21 differ from each other and from the 17 and 18 inside the records, so a
	// mix-up of two id fields would change the values.
	if constexpr(requires { m.uid; }) m.uid = 19;
	if constexpr(requires { m.avatar_uid; }) m.avatar_uid = 20;
	if constexpr(requires { m.object_uid; }) m.object_uid = 21;
	// This is the position in the body itself, apart from the one in an avatar or object record.
	// It has a fraction and a negative part, which the whole positive numbers in the records do
	// not, and any field named pos must accept a Vec3d.
	if constexpr(requires { m.pos; }) m.pos = Vec3d(1.5, -2, 3);
	return m;
}

} // namespace ProtocolTypes
