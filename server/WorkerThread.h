// One client connection's worker: the handshake, then either the upload, download or
// bot handler, or, for a world-updates connection, joining one world, the world's contents sent at
// set-up, and the loop that sends what other threads queued and dispatches each message.
#pragma once

#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/web/ParsedRequest.h"
#include "server/ClientConnectionThread.h"
#include "world/AvatarSettings.h"
#include "world/PerWorldState.h"
#include "world/UID.h"
#include "world/User.h"

#include <cstdint>
#include <string>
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

	// Copied from the WebSocket upgrade request before launch; only its cookies are read (its
	// header views point into a buffer that is gone after the hand-over).
	web::ParsedRequest upgrade_request;

private:
	void serveWorldUpdates(uint32_t client_protocol_version);
	void setUp(ClientConnectionState& state);
	void messageLoop(ClientConnectionState& state);
	void cleanUp(ClientConnectionState& state);
	void writeAndFlush(const std::vector<uint8_t>& bytes, bool flush);

	// Entries of messages whose issue has not landed: read nothing, reply nothing, log nothing.
	void ignoreMessage(ClientConnectionState& state, BufferInStream& message);

	Server* server;
	std::vector<uint8_t> send_buffer;
	SocketBufferOutStream packet{/*use_host_byte_order=*/true};
	BufferInStream message_buffer;
};

// ErrorMessage 7002 with the text, written straight to the socket and flushed.
void sendErrorMessageToClient(SocketInterface& socket, const std::string& text);
