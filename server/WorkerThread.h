// One client connection's worker: the handshake, then either the upload, download or
// bot handler, or, for a world-updates connection, joining one world, the world's contents sent at
// set-up, and the loop that sends what other threads queued and dispatches each message.
#pragma once

#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/web/ParsedRequest.h"
#include "server/ClientConnectionThread.h"
#include "server/ClientProtocolFraming.h"
#include "world/AvatarSettings.h"
#include "world/PerWorldState.h"
#include "world/UID.h"
#include "world/User.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class Server;

// What threadMain keeps for a world-updates connection and hands to every message handler.
struct ClientConnectionState
{
	uint32_t client_protocol_version = 0;
	UID avatar_uid = INVALID_UID;
	UserID logged_in_user_id = INVALID_USER_ID;
	std::string user_name;
	AvatarSettings avatar_settings;
	uint32_t user_flags = 0;
	bool is_lightmapper_bot = false;
	RefCountedPtr<PerWorldState> world;
};

class WorkerThread : public ClientConnectionThread
{
public:
	WorkerThread(const RefCountedPtr<SocketInterface>& socket, Server* server);
	~WorkerThread() override;

	void threadMain() override;

	// Handler of one framed client message; message's read index is after the header.
	using MessageHandler = void (WorkerThread::*)(ClientConnectionState& state, BufferInStream& message);
	// The handler of a client id, or null when no handler takes it.
	static MessageHandler handlerFor(uint32_t message_id);

	// Entries of the dispatch table, each added by the file that defines those handlers.
	using DispatchTable = std::unordered_map<uint32_t, MessageHandler>;
	static void addAvatarMessageHandlers(DispatchTable& table);    // WorkerThreadAvatarHandlers.cpp
	static void addLogInMessageHandlers(DispatchTable& table);     // WorkerThreadLogInHandlers.cpp
	static void addObjectMessageHandlers(DispatchTable& table);    // WorkerThreadObjectHandlers.cpp
	static void addQueryAndSettingsHandlers(DispatchTable& table); // WorkerThreadQueryHandlers.cpp

	// On the worker's thread (it uses the scratch packet), with or without the store mutex: asks
	// this client alone for the file of url (GetFile) unless url is a web address, which the client
	// fetches itself, or its resource is present here.
	void handleResourceURL(const std::string& url);

	// Copied from the WebSocket upgrade request before launch; only its cookies are read (its
	// header views point into a buffer that is gone after the hand-over).
	web::ParsedRequest upgrade_request;

private:
	void serveWorldUpdates(uint32_t client_protocol_version);
	void setUp(ClientConnectionState& state);
	void messageLoop(ClientConnectionState& state);
	void cleanUp(ClientConnectionState& state);
	void writeAndFlush(const std::vector<uint8_t>& bytes, bool flush);
	// The peer's address and port for log lines; "[unknown peer]" when the socket cannot say.
	std::string peerDescription();

	// The unframed exchanges of the other connection types; each catches what it throws and
	// returns when the connection is to end (WorkerThreadResourceHandlers.cpp,
	// WorkerThreadBotHandlers.cpp).
	void handleResourceUploadConnection();
	void handleResourceDownloadConnection();
	void handleScreenshotBotConnection();
	void handleEthBotConnection();
	// After a KeepAlive: returns after 10 s, or at once when killed; throws when the bot closes or
	// sends anything.
	void waitBetweenKeepAlives();

	// Entries of messages whose issue has not landed: read nothing, reply nothing, log nothing.
	void ignoreMessage(ClientConnectionState& state, BufferInStream& message);

	// Avatar, chat, relay and connection messages (WorkerThreadAvatarHandlers.cpp).
	void handleAvatarDestroyed(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarTransformUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarFullUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleCreateAvatar(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarTextRelay(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarTextRelayEnd(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarEnteredVehicle(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarExitedVehicle(ClientConnectionState& state, BufferInStream& message);
	void handleChatMessage(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarObjectRelay(ClientConnectionState& state, BufferInStream& message);
	void handleAvatarObjectRelayEnd(ClientConnectionState& state, BufferInStream& message);
	void handleClientUDPSocketOpen(ClientConnectionState& state, BufferInStream& message);
	void handleVindraloreGoodbye(ClientConnectionState& state, BufferInStream& message);
	void handleAudioStreamToServerStarted(ClientConnectionState& state, BufferInStream& message);
	void handleAudioStreamToServerEnded(ClientConnectionState& state, BufferInStream& message);
	// The resource checks of an avatar's new look, after the store mutex is released.
	void handleAvatarSettingsResourceURLs(const AvatarSettings& settings);
	// Frames msg into the scratch packet and queues it to every joined client, this one included.
	template <class Msg> void relayToAllClients(const ClientConnectionState& state, const Msg& msg);

	// Log-in, log-out and sign-up (WorkerThreadLogInHandlers.cpp).
	void handleLogInMessage(ClientConnectionState& state, BufferInStream& message);
	void handleLogOutMessage(ClientConnectionState& state, BufferInStream& message);
	void handleSignUpMessage(ClientConnectionState& state, BufferInStream& message);
	void handleRequestPasswordReset(ClientConnectionState& state, BufferInStream& message);
	void handleChangePasswordWithResetToken(ClientConnectionState& state, BufferInStream& message);

	// Frames msg into the scratch packet (emptied first).
	template <class Msg> void buildPacket(const ClientConnectionState& state, const Msg& msg)
	{
		packet.buf.clear();
		Protocol::writeMessage(packet, msg, state.client_protocol_version);
	}

	// Object messages (WorkerThreadObjectHandlers.cpp).
	void handleObjectTransformUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleObjectFullUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleCreateObject(ClientConnectionState& state, BufferInStream& message);
	void handleDestroyObject(ClientConnectionState& state, BufferInStream& message);
	void handleObjectLightmapURLChanged(ClientConnectionState& state, BufferInStream& message);
	void handleObjectFlagsChanged(ClientConnectionState& state, BufferInStream& message);
	void handleObjectModelURLChanged(ClientConnectionState& state, BufferInStream& message);
	void handleObjectPhysicsOwnershipTaken(ClientConnectionState& state, BufferInStream& message);
	void handleObjectPhysicsTransformUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleSummonObject(ClientConnectionState& state, BufferInStream& message);
	// 6500 to 6513: one thread message each for the main loop.
	template <class Msg, class ThreadMsg> void handleScriptEvent(ClientConnectionState& state, BufferInStream& message);

	// Queries, parcel and world-settings messages (WorkerThreadQueryHandlers.cpp).
	void handleQueryObjects(ClientConnectionState& state, BufferInStream& message);
	void handleQueryObjectsInAABB(ClientConnectionState& state, BufferInStream& message);
	void handleParcelFullUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleQueryParcels(ClientConnectionState& state, BufferInStream& message);
	void handleGetAllObjects(ClientConnectionState& state, BufferInStream& message);
	void handleWorldSettingsUpdate(ClientConnectionState& state, BufferInStream& message);
	void handleQueryMapTiles(ClientConnectionState& state, BufferInStream& message);
	void handleQueryLODChunks(ClientConnectionState& state, BufferInStream& message);

	// The world joined ("" for the root world); taken before the world-state mutex.
	std::string joinedWorldName();

	Server* server;
	std::vector<uint8_t> send_buffer;
	SocketBufferOutStream packet{/*use_host_byte_order=*/true};
	BufferInStream message_buffer;
};

// ErrorMessage 7002 with the text, written straight to the socket and flushed.
void sendErrorMessageToClient(SocketInterface& socket, const std::string& text);
