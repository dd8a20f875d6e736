#include "server/WorkerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "server/ClientProtocol.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "website/LoginHandlers.h"
#include "world/WorldStateStore.h"

#include <new>
#include <unordered_map>

namespace
{

const char* const LogPrefix = "WorkerThread: ";

void logLine(const std::string& text)
{
	conPrint(LogPrefix + text);
}

// The dispatch table: every framed message id a client may send. The message handlers replace
// these placeholder entries as they are written; the loop does not change.
const std::unordered_map<uint32_t, WorkerThread::MessageHandler>& dispatchTable()
{
	static const std::unordered_map<uint32_t, WorkerThread::MessageHandler> table = []
	{
		std::unordered_map<uint32_t, WorkerThread::MessageHandler> t;
		for(uint32_t id = 0; id < 20000; ++id)
			if(Protocol::isClientFramedMessageId(id)) t[id] = nullptr; // filled below
		WorkerThread::addAvatarMessageHandlers(t);
		WorkerThread::addLogInMessageHandlers(t);
		WorkerThread::addObjectMessageHandlers(t);
		WorkerThread::addQueryAndSettingsHandlers(t);
		return t;
	}();
	return table;
}

} // namespace

WorkerThread::WorkerThread(const RefCountedPtr<SocketInterface>& socket_, Server* server_)
    : ClientConnectionThread(socket_), server(server_)
{
}

WorkerThread::~WorkerThread() = default;

WorkerThread::MessageHandler WorkerThread::handlerFor(uint32_t message_id)
{
	const auto& table = dispatchTable();
	const auto it = table.find(message_id);
	if(it == table.end()) return nullptr;
	return it->second ? it->second : &WorkerThread::ignoreMessage;
}

void WorkerThread::ignoreMessage(ClientConnectionState& /*state*/, BufferInStream& /*message*/) {}

void WorkerThread::writeAndFlush(const std::vector<uint8_t>& bytes, bool flush)
{
	if(!bytes.empty()) socket->writeData(bytes.data(), bytes.size());
	if(flush) socket->flush();
}

std::string WorkerThread::peerDescription()
{
	try
	{
		return socket->getPeerAddress().toStringWithPort(socket->getPeerPort());
	}
	catch(quelm::Exception&)
	{
		return "[unknown peer]";
	}
}

void WorkerThread::threadMain()
{
	ClientConnectionState state;
	std::string peer = "[unknown peer]";
	try
	{
		peer = peerDescription();

		const Protocol::ServerHandshakeResult handshake = Protocol::doServerHandshake(*socket);
		state.client_protocol_version = handshake.client_protocol_version;
		switch(handshake.connection_type)
		{
		case Protocol::ConnectionTypeWorldUpdates:
			setUp(state);
			messageLoop(state);
			break;
		case Protocol::ConnectionTypeResourceUpload:
			handleResourceUploadConnection();
			break;
		case Protocol::ConnectionTypeResourceDownload:
			handleResourceDownloadConnection();
			break;
		case Protocol::ConnectionTypeScreenshotBot:
			handleScreenshotBotConnection();
			break;
		case Protocol::ConnectionTypeEthBot:
			handleEthBotConnection();
			break;
		default: // doServerHandshake refuses any other type
			throw quelm::Exception("Unknown connection type: " + uint32ToString(handshake.connection_type));
		}
	}
	catch(MySocketExcep& e)
	{
		if(e.getKind() == MySocketExcep::ConnectionClosed)
			logLine("Updates client from " + peer + " closed connection gracefully.");
		else
			logLine("Socket error: " + std::string(e.what()));
	}
	catch(quelm::Exception& e)
	{
		logLine("quelm::Exception: " + std::string(e.what()));
	}
	catch(std::bad_alloc&)
	{
		logLine("Caught std::bad_alloc.");
	}
	catch(std::exception& e)
	{
		logLine("Caught std::exception: " + std::string(e.what()));
	}

	cleanUp(state);
}

void WorkerThread::setUp(ClientConnectionState& state)
{
	WorldStateStore& store = *server->world_state;

	// 1. The world name.
	const std::string name = Protocol::readString(*socket, 1000);
	logLine("Client connecting to world '" + name + "'...");

	// 2. The world, created on first use for an existing user's name.
	{
		WorldStateLock lock(store.mutex);
		if(!name.empty() && store.name_to_users.count(name) == 0)
			throw quelm::Exception("Invalid world name '" + name + "'.");
		RefCountedPtr<PerWorldState>& slot = store.world_states[name];
		if(slot.isNull()) slot = new PerWorldState();
		state.world = slot;
	}

	// 3. Join (decision 2: from here on the main loop's packets for this world are queued, so
	// nothing is missed and nothing of another world arrives), then the avatar UID, 8 raw bytes.
	setWorldName(name);
	state.avatar_uid = store.getNextAvatarUID();
	{
		const uint64_t uid_value = state.avatar_uid;
		uint8_t raw[8];
		for(int i = 0; i < 8; ++i)
			raw[i] = (uint8_t)(uid_value >> (8 * i));
		socket->writeData(raw, 8);
	}

	// 4. A logged-in web user, from the upgrade request's cookies.
	ProtocolMsg::LoggedInMessage logged_in;
	bool is_logged_in = false;
	{
		WorldStateLock lock(store.mutex);
		if(User* user = LoginHandlers::findLoggedInUser(store, upgrade_request))
		{
			state.logged_in_user_id = user->id;
			state.user_name = user->name;
			state.avatar_settings = user->avatar_settings;
			state.user_flags = user->flags;
			is_logged_in = true;
		}
	}

	// 5.
	if(is_logged_in)
	{
		logged_in.user_id = state.logged_in_user_id;
		logged_in.username = state.user_name;
		logged_in.avatar_settings = state.avatar_settings;
		logged_in.user_flags = state.user_flags;
		packet.buf.clear();
		Protocol::writeMessage(packet, logged_in, state.client_protocol_version);
		writeAndFlush(packet.buf, true);
	}
	else
		socket->flush();

	// 6.
	{
		ProtocolMsg::TimeSyncMessage time_sync;
		time_sync.global_time = server->getCurrentGlobalTime();
		packet.buf.clear();
		Protocol::writeMessage(packet, time_sync, state.client_protocol_version);
		writeAndFlush(packet.buf, false);
	}

	// 7.
	{
		ProtocolMsg::ServerAdminMessage admin;
		{
			WorldStateLock lock(store.mutex);
			admin.text = store.server_admin_message;
		}
		packet.buf.clear();
		if(!admin.text.empty()) Protocol::writeMessage(packet, admin, state.client_protocol_version);
		writeAndFlush(packet.buf, true);
	}

	// 8.
	{
		ProtocolMsg::WorldSettingsInitialSend settings;
		{
			WorldStateLock lock(store.mutex);
			settings.settings = state.world->world_settings;
		}
		packet.buf.clear();
		Protocol::writeMessage(packet, settings, state.client_protocol_version);
		writeAndFlush(packet.buf, false);
	}

	// 9. Avatars, built under the mutex, written after.
	{
		SocketBufferOutStream buffer(/*use_host_byte_order=*/true);
		{
			WorldStateLock lock(store.mutex);
			ProtocolMsg::AvatarInitialSend m;
			for(const auto& entry : state.world->avatars)
			{
				m.avatar = entry.second;
				Protocol::writeMessage(buffer, m, state.client_protocol_version);
			}
		}
		writeAndFlush(buffer.buf, false);
	}

	// 10. Parcels in the version's form.
	{
		SocketBufferOutStream buffer(/*use_host_byte_order=*/true);
		{
			WorldStateLock lock(store.mutex);
			ProtocolMsg::ParcelInitialSend m;
			for(const auto& entry : state.world->parcels)
			{
				m.parcel = entry.second;
				Protocol::writeMessage(buffer, m, state.client_protocol_version);
			}
		}
		writeAndFlush(buffer.buf, true);
	}

	// 11. Level-of-detail chunks, for version 40 and above.
	if(state.client_protocol_version > Protocol::LODChunksSentAboveVersion)
	{
		SocketBufferOutStream buffer(/*use_host_byte_order=*/true);
		{
			WorldStateLock lock(store.mutex);
			ProtocolMsg::LODChunkInitialSend m;
			for(const auto& entry : state.world->lod_chunks)
			{
				m.chunk = entry.second;
				Protocol::writeMessage(buffer, m, state.client_protocol_version);
			}
		}
		logLine("Sending total of " + uint64ToString(buffer.buf.size()) + " B in LODChunkInitialSend messages");
		writeAndFlush(buffer.buf, true);
	}

	// 12.
	socket->setTCPNoDelay(true);
}

void WorkerThread::messageLoop(ClientConnectionState& state)
{
	WorldStateStore& store = *server->world_state;
	while(quit_flag == 0)
	{
		// 1-2. What other threads queued, in one write, flushed before the next wait (decision 4).
		takeQueuedBytes(send_buffer);
		if(!send_buffer.empty())
		{
			writeAndFlush(send_buffer, true);
			send_buffer.clear();
		}

		// 3.
		if(state.is_lightmapper_bot)
		{
			WorldStateLock lock(store.mutex);
			store.last_lightmapper_bot_contact_time = TimeStamp::now();
		}

		// 4.
		if(!socket->isReadable(0.05)) continue;

		// 5. One message, header included; the length is checked before the buffer is touched.
		const uint32_t message_type = Protocol::readMessage(*socket, message_buffer);

		// 6.
		const MessageHandler handler = handlerFor(message_type);
		if(!handler) throw quelm::Exception("Unknown message id: " + uint32ToString(message_type));
		(this->*handler)(state, message_buffer);
	}
}

void WorkerThread::cleanUp(ClientConnectionState& state)
{
	// Every path: the UDP endpoint forgotten, the avatar marked dead, the world released. The
	// socket reference is the base's, released with the object (kill may still reach it).
	try
	{
		server->clientDisconnected(this);
		if(state.world.nonNull() && state.avatar_uid != INVALID_UID)
		{
			WorldStateLock lock(server->world_state->mutex);
			const auto it = state.world->avatars.find(state.avatar_uid);
			if(it != state.world->avatars.end())
			{
				it->second->state = Avatar::State_Dead;
				it->second->other_dirty = true;
			}
		}
	}
	catch(std::exception& e)
	{
		logLine("Caught std::exception in clean-up: " + std::string(e.what()));
	}
	// The base keeps the socket reference for the object's life (kill reaches it without a lock);
	// closing it here ends the connection even while other holders keep the worker.
	socket->shutdownAndClose();
	state.world = RefCountedPtr<PerWorldState>();
	std::vector<uint8_t>().swap(send_buffer);
}

void sendErrorMessageToClient(SocketInterface& socket, const std::string& text)
{
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	ProtocolMsg::ErrorMessage m;
	m.text = text;
	Protocol::writeMessage(out, m, Protocol::ServerProtocolVersion);
	socket.writeData(out.buf.data(), out.buf.size());
	socket.flush();
}
