// Ids and constants of the protocol spoken with graphical clients, the browser client and bots.
// Byte layout, framing and handshake: doc/client-protocol.md. The bodies are in
// ClientProtocolMessages.h, the frame and the handshake in ClientProtocolFraming.h.
#pragma once

#include <cstdint>

namespace Protocol
{

// Deployment setting: the public web site named in the text sent to clients that are too old.
inline constexpr const char* PublicWebSiteAddress = "https://localhost/";

// Handshake.
inline constexpr uint32_t HelloMagic = 0x50F04948;
// A version that meets this minimum also meets QueryCameraPositionMinVersion, as 38 is above 36.
inline constexpr uint32_t MinClientProtocolVersion = 38;
inline constexpr uint32_t ServerProtocolVersion = 40;
// These two answers lie close to framed ids such as ClientUDPSocketOpen (10003), so a new value in
// this range must be checked against both groups.
inline constexpr uint32_t ClientVersionAccepted = 10000;
inline constexpr uint32_t ClientVersionTooOld = 10001;

// The connection types are not contiguous: 503 has no constant here, so a range test from 500 to
// 505 would let an undefined type through.
inline constexpr uint32_t ConnectionTypeWorldUpdates = 500;
inline constexpr uint32_t ConnectionTypeResourceUpload = 501;
inline constexpr uint32_t ConnectionTypeResourceDownload = 502;
inline constexpr uint32_t ConnectionTypeScreenshotBot = 504;
inline constexpr uint32_t ConnectionTypeEthBot = 505;

// Client protocol versions that change forms.
inline constexpr uint32_t QueryCameraPositionMinVersion = 36; // 3020 and 3022 begin with a camera position
// The comparison is strict: a client at version 40 gets the chunks during set-up, while one at 38
// or 39 does not.
inline constexpr uint32_t LODChunksSentAboveVersion = 39;     // chunks sent at set-up when the version is above

// Frame: uint32 type, uint32 length (header included), body.
inline constexpr uint32_t MessageHeaderLength = 8;
// The length field counts the header, so an empty body gives 8, the smallest length a frame can
// have. A length equal to this maximum leaves 999,992 bytes for the body.
inline constexpr uint32_t MaxMessageLength = 1000000;

// Limits of received fields.
inline constexpr uint32_t MaxTextLength = 10000; // chat, relays, names, passwords, URLs of GetFiles
// A tenth of MaxTextLength, so a URL of 5000 characters is within the limit for GetFiles but too
// long for an object.
inline constexpr uint32_t MaxObjectURLLength = 1000;
// This limit and the next one count the items of a query, not its bytes.
inline constexpr uint32_t MaxQueryObjectsCells = 100000;
inline constexpr uint32_t MaxQueryMapTiles = 1000;

// Framed messages.
inline constexpr uint32_t AvatarCreated = 1000;
// Despite its name, this is accepted from clients as well, as are the transform and full updates
// below; AvatarCreated and AvatarInitialSend are not.
inline constexpr uint32_t AvatarDestroyed = 1001;
inline constexpr uint32_t AvatarTransformUpdate = 1002;
inline constexpr uint32_t AvatarFullUpdate = 1003;
// Easily confused with AvatarCreated: a client may send CreateAvatar, whereas AvatarCreated coming
// from it ends the connection.
inline constexpr uint32_t CreateAvatar = 1004;
inline constexpr uint32_t AvatarInitialSend = 1005;
inline constexpr uint32_t AvatarTextRelay = 1010;
inline constexpr uint32_t AvatarTextRelayEnd = 1011;
inline constexpr uint32_t AvatarEnteredVehicle = 1100;
inline constexpr uint32_t AvatarExitedVehicle = 1101;
inline constexpr uint32_t ChatMessage = 2000;
inline constexpr uint32_t ObjectCreated = 3000;
// Unlike AvatarDestroyed, this is not accepted from a client, which has DestroyObject for the
// purpose.
inline constexpr uint32_t ObjectDestroyed = 3001;
inline constexpr uint32_t ObjectTransformUpdate = 3002;
inline constexpr uint32_t ObjectFullUpdate = 3003;
inline constexpr uint32_t CreateObject = 3004;
inline constexpr uint32_t DestroyObject = 3005;
inline constexpr uint32_t ObjectLightmapURLChanged = 3010;
inline constexpr uint32_t ObjectFlagsChanged = 3011;
inline constexpr uint32_t ObjectModelURLChanged = 3012;
inline constexpr uint32_t ObjectPhysicsOwnershipTaken = 3013;
inline constexpr uint32_t ObjectPhysicsTransformUpdate = 3016;
// Not accepted from clients, although the lightmap URL, flags and model URL changes above are.
inline constexpr uint32_t ObjectContentChanged = 3017;
inline constexpr uint32_t QueryObjects = 3020;
inline constexpr uint32_t ObjectInitialSend = 3021;
inline constexpr uint32_t QueryObjectsInAABB = 3022;
inline constexpr uint32_t SummonObject = 3030;
inline constexpr uint32_t ParcelInitialSend = 3100;
// The one parcel message carrying an update that a client may send; ParcelInitialSend and
// ParcelList are refused from it.
inline constexpr uint32_t ParcelFullUpdate = 3103;
inline constexpr uint32_t QueryParcels = 3150;
inline constexpr uint32_t ParcelList = 3160;
inline constexpr uint32_t GetAllObjects = 3600;
inline constexpr uint32_t AllObjectsSent = 3601;
inline constexpr uint32_t WorldSettingsInitialSend = 3700;
// Accepted from clients, while WorldSettingsInitialSend is not.
inline constexpr uint32_t WorldSettingsUpdate = 3701;
inline constexpr uint32_t QueryMapTiles = 3800;
inline constexpr uint32_t MapTilesResult = 3801;
inline constexpr uint32_t QueryLODChunksMessage = 3900;
inline constexpr uint32_t LODChunkInitialSend = 3901;
// Framed, but not among the ids accepted from clients. It differs by one from GetFiles (4001),
// which is an unframed value of the other connection types.
inline constexpr uint32_t GetFile = 4000;
inline constexpr uint32_t NewResourceOnServer = 4100;
inline constexpr uint32_t AvatarObjectRelay = 6000;
inline constexpr uint32_t AvatarObjectRelayEnd = 6001;
inline constexpr uint32_t UserUsedObjectMessage = 6500;
inline constexpr uint32_t UserTouchedObjectMessage = 6501;
inline constexpr uint32_t UserMovedNearToObjectMessage = 6510;
inline constexpr uint32_t UserMovedAwayFromObjectMessage = 6511;
inline constexpr uint32_t UserEnteredParcelMessage = 6512;
inline constexpr uint32_t UserExitedParcelMessage = 6513;
inline constexpr uint32_t ErrorMessage = 7002;
inline constexpr uint32_t ServerAdminMessage = 7010;
inline constexpr uint32_t LogInMessage = 8000;
inline constexpr uint32_t LogOutMessage = 8001;
inline constexpr uint32_t SignUpMessage = 8002;
// 8000 to 8002 are accepted from clients, while 8003 to 8005, which report the results, are not.
inline constexpr uint32_t LoggedInMessage = 8003;
inline constexpr uint32_t LoggedOutMessage = 8004;
inline constexpr uint32_t SignedUpMessage = 8005;
inline constexpr uint32_t RequestPasswordReset = 8010;
inline constexpr uint32_t ChangePasswordWithResetToken = 8011;
// Not accepted from clients on a world-updates connection.
inline constexpr uint32_t TimeSyncMessage = 9000;
inline constexpr uint32_t ClientUDPSocketOpen = 10003;
inline constexpr uint32_t VindraloreGoodbye = 10010; // also unframed, ending a download connection
inline constexpr uint32_t AudioStreamToServerStarted = 10020;
inline constexpr uint32_t AudioStreamToServerEnded = 10021;

// Unframed values of the upload, download and bot connections.
inline constexpr uint32_t GetFiles = 4001;
// The values from here to 5105 have no length field beside them, so a reader has to know from the
// value itself what follows.
inline constexpr uint32_t UploadAllowed = 5100;
inline constexpr uint32_t LogInFailed = 5101;
inline constexpr uint32_t InvalidFileSize = 5102;
inline constexpr uint32_t NoWritePermissions = 5103;
inline constexpr uint32_t ServerIsInReadOnlyMode = 5104;
inline constexpr uint32_t InvalidFileType = 5105;
// These bot values, like the other constants in this unframed group, do not appear in
// isClientFramedMessageId, so as a frame type they would end a world-updates connection.
inline constexpr uint32_t ScreenshotRequest = 11001;
inline constexpr uint32_t ScreenshotResult = 11002;
inline constexpr uint32_t TileScreenshotRequest = 11003;
inline constexpr uint32_t SubmitEthTransaction = 12001;
inline constexpr uint32_t EthTransactionSubmitted = 12002;
inline constexpr uint32_t EthTransactionSubmissionFailed = 12003;
inline constexpr uint32_t KeepAlive = 13000;

// True for the ids a client may send on a world-updates connection; any other id ends it.
constexpr bool isClientFramedMessageId(uint32_t id)
{
	// Looks at the id alone, not at the body or at whether the sender is logged in. Case labels
	// must differ, so giving two of the listed constants the same number fails to compile.
	switch(id)
	{
	// A new client message needs both a constant above and a case here; without the case, the
	// first client to send it loses its connection.
	case AvatarDestroyed:
	case AvatarTransformUpdate:
	case AvatarFullUpdate:
	case CreateAvatar:
	case AvatarTextRelay:
	case AvatarTextRelayEnd:
	case AvatarEnteredVehicle:
	case AvatarExitedVehicle:
	case ChatMessage:
	case ObjectTransformUpdate:
	case ObjectFullUpdate:
	case CreateObject:
	case DestroyObject:
	case ObjectLightmapURLChanged:
	case ObjectFlagsChanged:
	case ObjectModelURLChanged:
	case ObjectPhysicsOwnershipTaken:
	case ObjectPhysicsTransformUpdate:
	case QueryObjects:
	case QueryObjectsInAABB:
	case SummonObject:
	case ParcelFullUpdate:
	case QueryParcels:
	case GetAllObjects:
	case WorldSettingsUpdate:
	case QueryMapTiles:
	case QueryLODChunksMessage:
	case AvatarObjectRelay:
	case AvatarObjectRelayEnd:
	case UserUsedObjectMessage:
	case UserTouchedObjectMessage:
	case UserMovedNearToObjectMessage:
	case UserMovedAwayFromObjectMessage:
	case UserEnteredParcelMessage:
	case UserExitedParcelMessage:
	case LogInMessage:
	case LogOutMessage:
	case SignUpMessage:
	case RequestPasswordReset:
	case ChangePasswordWithResetToken:
	case ClientUDPSocketOpen:
	case VindraloreGoodbye:
	case AudioStreamToServerStarted:
	case AudioStreamToServerEnded:
		return true;
	// Catches the ids that are listed above but not meant to come from clients, such as
	// ObjectCreated (3000), the unframed values such as GetFiles (4001), and numbers that have no
	// constant at all.
	default:
		return false;
	}
}

} // namespace Protocol
