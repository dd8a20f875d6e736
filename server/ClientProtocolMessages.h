// One plain struct per message body of the client protocol, with its decoder and its encoder.
// Layouts: doc/client-protocol.md and the ids of ClientProtocol.h.
//
// read(stream, version) decodes one body from the stream's read index to its end (the stream holds
// one message: ClientProtocolFraming's readMessage leaves the index after the header). It only
// decodes: values reach the caller as received, NaN and infinities included (the record readers
// apply their own rules). A failed read throws quelm::Exception and leaves a struct that the caller
// discards, so nothing is applied from a partly read body. Bytes after the last field are ignored.
//
// write(out, version) appends the body only; ClientProtocolFraming's writeMessage adds the header.
// Every value is written little-endian, whatever the stream's byte-order flag.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/Vec3.h"
#include "server/ClientProtocol.h"
#include "world/Avatar.h"
#include "world/AvatarSettings.h"
#include "world/EthHash.h"
#include "world/LODChunk.h"
#include "world/OrvEthTransaction.h"
#include "world/Parcel.h"
#include "world/UID.h"
#include "world/WorldObject.h"
#include "world/WorldSettings.h"

#include <cstdint>
#include <string>
#include <vector>

class RandomAccessInStream;
class SocketBufferOutStream;
class SocketInterface;

namespace ProtocolMsg
{

// The declarations every framed body shares.
#define PROTOCOL_BODY_CODEC                                                                                            \
	void read(RandomAccessInStream& stream, uint32_t protocol_version);                                                \
	void write(SocketBufferOutStream& out, uint32_t protocol_version) const

// ---------------------------------------------------------------------------------------------------
// Bodies of one shape, shared by several ids.

// Empty bodies. For 3900 and 10003 a body of any content is accepted and ignored.
template <uint32_t Id> struct Empty
{
	static constexpr uint32_t id = Id;
	PROTOCOL_BODY_CODEC;
};
using AllObjectsSent = Empty<Protocol::AllObjectsSent>;
using QueryParcels = Empty<Protocol::QueryParcels>;
using GetAllObjects = Empty<Protocol::GetAllObjects>;
using QueryLODChunksMessage = Empty<Protocol::QueryLODChunksMessage>;
using LogOutMessage = Empty<Protocol::LogOutMessage>;
using LoggedOutMessage = Empty<Protocol::LoggedOutMessage>;
using ClientUDPSocketOpen = Empty<Protocol::ClientUDPSocketOpen>;
using VindraloreGoodbye = Empty<Protocol::VindraloreGoodbye>;
using AudioStreamToServerEndedFromClient = Empty<Protocol::AudioStreamToServerEnded>;

// A UID only.
template <uint32_t Id> struct UIDOnly
{
	static constexpr uint32_t id = Id;
	UID uid = INVALID_UID;
	PROTOCOL_BODY_CODEC;
};
using AvatarDestroyed = UIDOnly<Protocol::AvatarDestroyed>;
using AvatarTextRelayEnd = UIDOnly<Protocol::AvatarTextRelayEnd>;
using AvatarExitedVehicle = UIDOnly<Protocol::AvatarExitedVehicle>;
using ObjectDestroyed = UIDOnly<Protocol::ObjectDestroyed>;
using DestroyObject = UIDOnly<Protocol::DestroyObject>;
using AvatarObjectRelayFromClient = UIDOnly<Protocol::AvatarObjectRelay>;       // the object
using AvatarObjectRelayEndFromClient = UIDOnly<Protocol::AvatarObjectRelayEnd>; // the object
using UserUsedObjectMessage = UIDOnly<Protocol::UserUsedObjectMessage>;
using UserTouchedObjectMessage = UIDOnly<Protocol::UserTouchedObjectMessage>;
using UserMovedNearToObjectMessage = UIDOnly<Protocol::UserMovedNearToObjectMessage>;
using UserMovedAwayFromObjectMessage = UIDOnly<Protocol::UserMovedAwayFromObjectMessage>;
using AudioStreamToServerEndedToClient = UIDOnly<Protocol::AudioStreamToServerEnded>; // the sender's avatar

// The sender's avatar, then the object.
template <uint32_t Id> struct AvatarAndObject
{
	static constexpr uint32_t id = Id;
	UID avatar_uid = INVALID_UID;
	UID object_uid = INVALID_UID;
	PROTOCOL_BODY_CODEC;
};
using AvatarObjectRelayToClient = AvatarAndObject<Protocol::AvatarObjectRelay>;
using AvatarObjectRelayEndToClient = AvatarAndObject<Protocol::AvatarObjectRelayEnd>;

// An object and a parcel.
template <uint32_t Id> struct ObjectAndParcel
{
	static constexpr uint32_t id = Id;
	UID object_uid = INVALID_UID;
	ParcelID parcel_id = INVALID_PARCEL_ID;
	PROTOCOL_BODY_CODEC;
};
using UserEnteredParcelMessage = ObjectAndParcel<Protocol::UserEnteredParcelMessage>;
using UserExitedParcelMessage = ObjectAndParcel<Protocol::UserExitedParcelMessage>;

// A UID then a string of at most MaxLength bytes.
template <uint32_t Id, uint32_t MaxLength> struct UIDAndString
{
	static constexpr uint32_t id = Id;
	static constexpr uint32_t max_length = MaxLength;
	UID uid = INVALID_UID;
	std::string text;
	PROTOCOL_BODY_CODEC;
};
using AvatarTextRelay = UIDAndString<Protocol::AvatarTextRelay, Protocol::MaxTextLength>;
using ObjectLightmapURLChanged = UIDAndString<Protocol::ObjectLightmapURLChanged, Protocol::MaxObjectURLLength>;
using ObjectModelURLChanged = UIDAndString<Protocol::ObjectModelURLChanged, Protocol::MaxObjectURLLength>;

// One string sent by the server: no maximum but the bytes left in the body.
template <uint32_t Id> struct ServerString
{
	static constexpr uint32_t id = Id;
	std::string text;
	PROTOCOL_BODY_CODEC;
};
using GetFile = ServerString<Protocol::GetFile>;                         // resource URL
using NewResourceOnServer = ServerString<Protocol::NewResourceOnServer>; // resource URL
using ErrorMessage = ServerString<Protocol::ErrorMessage>;
using ServerAdminMessage = ServerString<Protocol::ServerAdminMessage>;

// The avatar network form, which begins with the avatar's UID.
template <uint32_t Id> struct AvatarForm
{
	static constexpr uint32_t id = Id;
	AvatarRef avatar; // the decoder makes a new one; the encoder needs one
	PROTOCOL_BODY_CODEC;
};
using AvatarCreated = AvatarForm<Protocol::AvatarCreated>;
using AvatarFullUpdate = AvatarForm<Protocol::AvatarFullUpdate>;
using CreateAvatar = AvatarForm<Protocol::CreateAvatar>;
using AvatarInitialSend = AvatarForm<Protocol::AvatarInitialSend>;

// The world object network form, which begins with the object's UID.
template <uint32_t Id> struct ObjectForm
{
	static constexpr uint32_t id = Id;
	RefCountedPtr<WorldObject> object; // the decoder makes a new one; the encoder needs one
	PROTOCOL_BODY_CODEC;
};
using ObjectCreated = ObjectForm<Protocol::ObjectCreated>;
using ObjectFullUpdate = ObjectForm<Protocol::ObjectFullUpdate>;
using CreateObject = ObjectForm<Protocol::CreateObject>;
using ObjectInitialSend = ObjectForm<Protocol::ObjectInitialSend>;

// The parcel network form of the connection's version, which begins with the ParcelID.
template <uint32_t Id> struct ParcelForm
{
	static constexpr uint32_t id = Id;
	ParcelRef parcel; // the decoder makes a new one; the encoder needs one
	PROTOCOL_BODY_CODEC;
};
using ParcelInitialSend = ParcelForm<Protocol::ParcelInitialSend>;
using ParcelFullUpdate = ParcelForm<Protocol::ParcelFullUpdate>;

// The world settings form.
template <uint32_t Id> struct WorldSettingsForm
{
	static constexpr uint32_t id = Id;
	WorldSettings settings;
	PROTOCOL_BODY_CODEC;
};
using WorldSettingsInitialSend = WorldSettingsForm<Protocol::WorldSettingsInitialSend>;
using WorldSettingsUpdate = WorldSettingsForm<Protocol::WorldSettingsUpdate>;

// ---------------------------------------------------------------------------------------------------
// Bodies of their own shape.

struct AvatarTransformUpdate // both directions
{
	static constexpr uint32_t id = Protocol::AvatarTransformUpdate;
	UID avatar_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	Vec3f rotation{0, 0, 0};
	uint32_t anim_state = 0;
	PROTOCOL_BODY_CODEC;
};

struct AvatarEnteredVehicle // both directions
{
	static constexpr uint32_t id = Protocol::AvatarEnteredVehicle;
	UID avatar_uid = INVALID_UID;
	UID vehicle_uid = INVALID_UID;
	uint32_t first_value = 0;
	uint32_t second_value = 0;
	PROTOCOL_BODY_CODEC;
};

struct ChatMessageFromClient
{
	static constexpr uint32_t id = Protocol::ChatMessage;
	std::string text; // at most 10000 bytes
	PROTOCOL_BODY_CODEC;
};

struct ChatMessageToClient
{
	static constexpr uint32_t id = Protocol::ChatMessage;
	std::string sender_name;
	std::string text;
	PROTOCOL_BODY_CODEC;
};

struct ObjectTransformUpdateFromClient
{
	static constexpr uint32_t id = Protocol::ObjectTransformUpdate;
	UID object_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	Vec3f axis{0, 0, 0};
	float angle = 0;
	Vec3f scale{0, 0, 0};
	PROTOCOL_BODY_CODEC;
};

struct ObjectTransformUpdateToClient
{
	static constexpr uint32_t id = Protocol::ObjectTransformUpdate;
	UID object_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	Vec3f axis{0, 0, 0};
	float angle = 0;
	Vec3f scale{0, 0, 0};
	uint32_t last_transform_update_avatar_id = 0; // low 32 bits of the sender's avatar UID
	PROTOCOL_BODY_CODEC;
};

struct ObjectFlagsChanged // both directions
{
	static constexpr uint32_t id = Protocol::ObjectFlagsChanged;
	UID object_uid = INVALID_UID;
	uint32_t flags = 0;
	PROTOCOL_BODY_CODEC;
};

struct ObjectPhysicsOwnershipTaken // both directions
{
	static constexpr uint32_t id = Protocol::ObjectPhysicsOwnershipTaken;
	UID object_uid = INVALID_UID;
	uint32_t physics_owner_id = 0;
	double ownership_time = 0;
	uint32_t further_value = 0; // relayed unchanged
	PROTOCOL_BODY_CODEC;
};

struct ObjectPhysicsTransformUpdateFromClient
{
	static constexpr uint32_t id = Protocol::ObjectPhysicsTransformUpdate;
	UID object_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	float rot[4] = {0, 0, 0, 1}; // quaternion x, y, z, w
	Vec3f linear_velocity{0, 0, 0};
	Vec3f angular_velocity{0, 0, 0};
	double client_time = 0;
	PROTOCOL_BODY_CODEC;
};

struct ObjectPhysicsTransformUpdateToClient
{
	static constexpr uint32_t id = Protocol::ObjectPhysicsTransformUpdate;
	UID object_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	float rot[4] = {0, 0, 0, 1}; // quaternion x, y, z, w
	Vec3f linear_velocity{0, 0, 0};
	Vec3f angular_velocity{0, 0, 0};
	uint32_t last_transform_update_avatar_id = 0;
	double client_time = 0;
	PROTOCOL_BODY_CODEC;
};

struct ObjectContentChanged
{
	static constexpr uint32_t id = Protocol::ObjectContentChanged;
	UID object_uid = INVALID_UID;
	std::string content;
	PROTOCOL_BODY_CODEC;
};

// From version 36 the body begins with the camera position; below it camera_pos stays as it was.
struct QueryObjects
{
	static constexpr uint32_t id = Protocol::QueryObjects;
	Vec3d camera_pos{0, 0, 0};
	std::vector<Vec3i> cells; // at most 100000
	PROTOCOL_BODY_CODEC;
};

struct QueryObjectsInAABB
{
	static constexpr uint32_t id = Protocol::QueryObjectsInAABB;
	Vec3d camera_pos{0, 0, 0}; // from version 36
	Vec3f min{0, 0, 0};
	Vec3f max{0, 0, 0};
	PROTOCOL_BODY_CODEC;
};

struct SummonObjectFromClient
{
	static constexpr uint32_t id = Protocol::SummonObject;
	UID object_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	Vec3f axis{0, 0, 0};
	float angle = 0;
	PROTOCOL_BODY_CODEC;
};

struct SummonObjectToClient
{
	static constexpr uint32_t id = Protocol::SummonObject;
	UID object_uid = INVALID_UID;
	Vec3d pos{0, 0, 0};
	Vec3f axis{0, 0, 0};
	float angle = 0;
	uint32_t summoning_avatar_id = 0; // low 32 bits of its UID
	PROTOCOL_BODY_CODEC;
};

// A uint64 count, then the parcels' network forms.
struct ParcelList
{
	static constexpr uint32_t id = Protocol::ParcelList;
	std::vector<ParcelRef> parcels;
	PROTOCOL_BODY_CODEC;
};

struct QueryMapTiles
{
	static constexpr uint32_t id = Protocol::QueryMapTiles;
	std::vector<Vec3i> tiles; // at most 1000
	PROTOCOL_BODY_CODEC;
};

// The coordinates as received, then one URL per tile ("" when none).
struct MapTilesResult
{
	static constexpr uint32_t id = Protocol::MapTilesResult;
	std::vector<Vec3i> tiles;
	std::vector<std::string> urls; // the encoder needs one per tile
	PROTOCOL_BODY_CODEC;
};

struct LODChunkInitialSend
{
	static constexpr uint32_t id = Protocol::LODChunkInitialSend;
	LODChunkRef chunk; // the decoder makes a new one; the encoder needs one
	PROTOCOL_BODY_CODEC;
};

struct LogInMessage
{
	static constexpr uint32_t id = Protocol::LogInMessage;
	std::string username;
	std::string password;
	PROTOCOL_BODY_CODEC;
};

struct SignUpMessage
{
	static constexpr uint32_t id = Protocol::SignUpMessage;
	std::string username;
	std::string email;
	std::string password;
	PROTOCOL_BODY_CODEC;
};

struct LoggedInMessage
{
	static constexpr uint32_t id = Protocol::LoggedInMessage;
	UserID user_id = INVALID_USER_ID;
	std::string username;
	AvatarSettings avatar_settings;
	uint32_t user_flags = 0;
	PROTOCOL_BODY_CODEC;
};

struct SignedUpMessage
{
	static constexpr uint32_t id = Protocol::SignedUpMessage;
	UserID user_id = INVALID_USER_ID;
	std::string username;
	PROTOCOL_BODY_CODEC;
};

struct RequestPasswordReset
{
	static constexpr uint32_t id = Protocol::RequestPasswordReset;
	std::string text;
	PROTOCOL_BODY_CODEC;
};

struct ChangePasswordWithResetToken
{
	static constexpr uint32_t id = Protocol::ChangePasswordWithResetToken;
	std::string texts[3];
	PROTOCOL_BODY_CODEC;
};

struct TimeSyncMessage
{
	static constexpr uint32_t id = Protocol::TimeSyncMessage;
	double global_time = 0; // seconds
	PROTOCOL_BODY_CODEC;
};

struct AudioStreamToServerStartedFromClient
{
	static constexpr uint32_t id = Protocol::AudioStreamToServerStarted;
	uint32_t first_value = 0;
	uint32_t flags = 0; // bit 0: renew
	uint32_t third_value = 0;
	PROTOCOL_BODY_CODEC;
};

struct AudioStreamToServerStartedToClient
{
	static constexpr uint32_t id = Protocol::AudioStreamToServerStarted;
	UID avatar_uid = INVALID_UID;
	uint32_t first_value = 0;
	uint32_t flags = 0;
	uint32_t third_value = 0;
	PROTOCOL_BODY_CODEC;
};

#undef PROTOCOL_BODY_CODEC

// ---------------------------------------------------------------------------------------------------
// Unframed values of the upload, download and bot connections. The caller reads the uint32 id to
// choose the value; read(socket) reads what follows it. write(socket) sends the id and the fields
// in one write. All little-endian through readData/writeData (ClientProtocolFraming).

// 4001: a uint64 count, then that many URLs. The server reads the URLs one at a time, so the
// count is never reserved for.
struct GetFiles
{
	static constexpr uint32_t id = Protocol::GetFiles;
	static uint64_t readCount(SocketInterface& socket);
	static std::string readURL(SocketInterface& socket); // at most 10000 bytes
	std::vector<std::string> urls;
	void write(SocketInterface& socket) const;
};

// 5101 to 5105: the id, then a text.
template <uint32_t Id> struct UnframedText
{
	static constexpr uint32_t id = Id;
	std::string text;
	void read(SocketInterface& socket, size_t max_length);
	void write(SocketInterface& socket) const;
};
using LogInFailed = UnframedText<Protocol::LogInFailed>;
using InvalidFileSize = UnframedText<Protocol::InvalidFileSize>;
using NoWritePermissions = UnframedText<Protocol::NoWritePermissions>;
using ServerIsInReadOnlyMode = UnframedText<Protocol::ServerIsInReadOnlyMode>;
using InvalidFileType = UnframedText<Protocol::InvalidFileType>;

struct ScreenshotRequest
{
	static constexpr uint32_t id = Protocol::ScreenshotRequest;
	Vec3d camera_pos{0, 0, 0};
	Vec3d camera_angles{0, 0, 0};
	int32_t width = 0;
	int32_t highlight_parcel_id = 0;
	void read(SocketInterface& socket);
	void write(SocketInterface& socket) const;
};

// 11002: a uint64 length, then that many bytes of JPEG data, which the server reads itself.
struct ScreenshotResult
{
	static constexpr uint32_t id = Protocol::ScreenshotResult;
	static uint64_t readDataLength(SocketInterface& socket);
	std::vector<uint8_t> data;
	void write(SocketInterface& socket) const;
};

struct TileScreenshotRequest
{
	static constexpr uint32_t id = Protocol::TileScreenshotRequest;
	int32_t tile_x = 0;
	int32_t tile_y = 0;
	int32_t tile_z = 0;
	void read(SocketInterface& socket);
	void write(SocketInterface& socket) const;
};

// 12001: the transaction record in its stored form.
struct SubmitEthTransaction
{
	static constexpr uint32_t id = Protocol::SubmitEthTransaction;
	OrvEthTransactionRef transaction; // the reader makes a new one; the writer needs one
	void read(SocketInterface& socket);
	void write(SocketInterface& socket) const;
};

struct EthTransactionSubmitted
{
	static constexpr uint32_t id = Protocol::EthTransactionSubmitted;
	EthHash transaction_hash;
	void read(SocketInterface& socket);
	void write(SocketInterface& socket) const;
};

struct EthTransactionSubmissionFailed
{
	static constexpr uint32_t id = Protocol::EthTransactionSubmissionFailed;
	std::string error_text; // at most 10000 bytes
	void read(SocketInterface& socket);
	void write(SocketInterface& socket) const;
};

// 5100, 10010 and 13000 carry nothing after the id: ClientProtocolFraming's writeUInt32.

} // namespace ProtocolMsg
