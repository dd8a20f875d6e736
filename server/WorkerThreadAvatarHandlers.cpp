// The world-updates handlers for the connection's avatar, vehicle entry and exit, the relays of
// short-lived events to every client, UDP registration and the graceful goodbye, and the check
// that asks a client for resource files the server lacks.
//
// A connection speaks only for its own avatar: an avatar message naming another avatar is read
// whole and then ignored. Avatar changes are only flagged here; the main loop broadcasts them.
#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "scripting/ObjectEventHandlerCalls.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/WorkerThread.h"
#include "world/WorldStateStore.h"

namespace
{

void logLine(const std::string& text)
{
	conPrint("WorkerThread: " + text);
}

// No client can wear another user's name: the server's copy of the user name, or "Anonymous".
std::string avatarNameFor(const ClientConnectionState& state)
{
	return state.logged_in_user_id != INVALID_USER_ID ? state.user_name : std::string("Anonymous");
}

} // namespace

void WorkerThread::addAvatarMessageHandlers(DispatchTable& table)
{
	// at(): every id here is one the table was built with.
	table.at(Protocol::AvatarDestroyed) = &WorkerThread::handleAvatarDestroyed;
	table.at(Protocol::AvatarTransformUpdate) = &WorkerThread::handleAvatarTransformUpdate;
	table.at(Protocol::AvatarFullUpdate) = &WorkerThread::handleAvatarFullUpdate;
	table.at(Protocol::CreateAvatar) = &WorkerThread::handleCreateAvatar;
	table.at(Protocol::AvatarTextRelay) = &WorkerThread::handleAvatarTextRelay;
	table.at(Protocol::AvatarTextRelayEnd) = &WorkerThread::handleAvatarTextRelayEnd;
	table.at(Protocol::AvatarEnteredVehicle) = &WorkerThread::handleAvatarEnteredVehicle;
	table.at(Protocol::AvatarExitedVehicle) = &WorkerThread::handleAvatarExitedVehicle;
	table.at(Protocol::ChatMessage) = &WorkerThread::handleChatMessage;
	table.at(Protocol::AvatarObjectRelay) = &WorkerThread::handleAvatarObjectRelay;
	table.at(Protocol::AvatarObjectRelayEnd) = &WorkerThread::handleAvatarObjectRelayEnd;
	table.at(Protocol::ClientUDPSocketOpen) = &WorkerThread::handleClientUDPSocketOpen;
	table.at(Protocol::VindraloreGoodbye) = &WorkerThread::handleVindraloreGoodbye;
	table.at(Protocol::AudioStreamToServerStarted) = &WorkerThread::handleAudioStreamToServerStarted;
	table.at(Protocol::AudioStreamToServerEnded) = &WorkerThread::handleAudioStreamToServerEnded;
}

template <class Msg> void WorkerThread::relayToAllClients(const ClientConnectionState& state, const Msg& msg)
{
	buildPacket(state, msg);
	enqueuePacketToAllClients(packet, *server);
}

void WorkerThread::handleResourceURL(const std::string& url)
{
	if(StringUtils::beginsWith(url, "http://") || StringUtils::beginsWith(url, "https://")) return;

	const ResourceManagerRef& manager = server->world_state->resource_manager;
	const ResourceRef resource = manager.nonNull() ? manager->findResourceForURL(url) : ResourceRef();
	if(resource.nonNull() && resource->isPresent())
	{
		logLine("resource file with URL '" + url + "' already present on disk.");
		return;
	}
	logLine("resource file with URL '" + url + "' not present on disk, sending get file message to client.");
	ProtocolMsg::GetFile get_file;
	get_file.text = url;
	packet.buf.clear();
	Protocol::writeMessage(packet, get_file, Protocol::ServerProtocolVersion);
	enqueueDataToSend(packet);
}

void WorkerThread::handleAvatarSettingsResourceURLs(const AvatarSettings& settings)
{
	if(!settings.model_url.empty()) handleResourceURL(settings.model_url);
	for(const std::string& url : settings.collectDependencyURLs())
		handleResourceURL(url);
}

void WorkerThread::handleAvatarDestroyed(ClientConnectionState& state, BufferInStream& message)
{
	logLine("AvatarDestroyed");
	ProtocolMsg::AvatarDestroyed m;
	m.read(message, state.client_protocol_version);
	if(m.uid != state.avatar_uid) return;

	WorldStateLock lock(server->world_state->mutex);
	const auto it = state.world->avatars.find(m.uid);
	if(it != state.world->avatars.end())
	{
		it->second->state = Avatar::State_Dead;
		it->second->other_dirty = true;
	}
}

void WorkerThread::handleAvatarTransformUpdate(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::AvatarTransformUpdate m;
	m.read(message, state.client_protocol_version);
	if(m.avatar_uid != state.avatar_uid) return;

	WorldStateLock lock(server->world_state->mutex);
	const auto it = state.world->avatars.find(m.avatar_uid);
	if(it != state.world->avatars.end())
	{
		Avatar& avatar = *it->second;
		avatar.pos = m.pos;
		avatar.rotation = m.rotation;
		avatar.anim_state = m.anim_state;
		avatar.transform_dirty = true;
	}
}

void WorkerThread::handleAvatarFullUpdate(ClientConnectionState& state, BufferInStream& message)
{
	logLine("Protocol::AvatarFullUpdate");
	ProtocolMsg::AvatarFullUpdate m;
	m.read(message, state.client_protocol_version);
	Avatar& received = *m.avatar;
	if(received.uid != state.avatar_uid) return;
	received.name = avatarNameFor(state);

	WorldStateStore& store = *server->world_state;
	{
		WorldStateLock lock(store.mutex);
		const auto it = state.world->avatars.find(received.uid);
		if(it != state.world->avatars.end())
		{
			it->second->copyReplicatedFieldsFrom(received);
			it->second->other_dirty = true;
		}

		// The look chosen in a world is the look stored for the account.
		if(state.logged_in_user_id != INVALID_USER_ID && received.avatar_settings != state.avatar_settings &&
		   !store.read_only_mode)
		{
			state.avatar_settings = received.avatar_settings;
			const auto user = store.user_id_to_users.find(state.logged_in_user_id);
			if(user != store.user_id_to_users.end())
			{
				user->second->avatar_settings = received.avatar_settings;
				store.addUserAsDBDirty(user->second);
				logLine("Updated user avatar settings.  model_url: " + received.avatar_settings.model_url);
			}
		}
	}

	handleAvatarSettingsResourceURLs(received.avatar_settings);
}

void WorkerThread::handleCreateAvatar(ClientConnectionState& state, BufferInStream& message)
{
	logLine("received Protocol::CreateAvatar");
	ProtocolMsg::CreateAvatar m;
	m.read(message, state.client_protocol_version);
	Avatar& received = *m.avatar;
	received.uid = state.avatar_uid;
	received.name = avatarNameFor(state);

	{
		WorldStateLock lock(server->world_state->mutex);
		if(state.world->avatars.count(received.uid) == 0)
		{
			AvatarRef avatar = new Avatar();
			avatar->uid = received.uid;
			avatar->copyReplicatedFieldsFrom(received);
			avatar->state = Avatar::State_JustCreated;
			avatar->other_dirty = true;
			state.world->avatars[avatar->uid] = avatar;
			logLine("created new avatar");
		}
	}

	handleAvatarSettingsResourceURLs(received.avatar_settings);
	logLine("New Avatar creation: username: '" + received.name + "', model_url: '" +
	        received.avatar_settings.model_url + "'");
}

void WorkerThread::handleAvatarTextRelay(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::AvatarTextRelay m;
	m.read(message, state.client_protocol_version);
	if(m.uid != state.avatar_uid) return;
	relayToAllClients(state, m);
}

void WorkerThread::handleAvatarTextRelayEnd(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::AvatarTextRelayEnd m;
	m.read(message, state.client_protocol_version);
	if(m.uid != state.avatar_uid) return;
	relayToAllClients(state, m);
}

void WorkerThread::handleAvatarEnteredVehicle(ClientConnectionState& state, BufferInStream& message)
{
	logLine("AvatarEnteredVehicle");
	ProtocolMsg::AvatarEnteredVehicle m;
	m.read(message, state.client_protocol_version);
	if(m.avatar_uid != state.avatar_uid) return;

	{
		WorldStateLock lock(server->world_state->mutex);
		const auto it = state.world->avatars.find(m.avatar_uid);
		if(it != state.world->avatars.end() && it->second->vehicle_inside == INVALID_UID)
		{
			it->second->vehicle_inside = m.vehicle_uid;
			const auto vehicle = state.world->objects.find(m.vehicle_uid);
			if(vehicle != state.world->objects.end() && vehicle->second->event_handlers.nonNull())
			{
				// Held here: a handler may remove the object's handlers.
				const RefCountedPtr<ObjectEventHandlers> handlers = vehicle->second->event_handlers;
				executeOnUserEnteredVehicleHandlers(*handlers, m.avatar_uid, m.vehicle_uid, lock);
			}
		}
	}

	relayToAllClients(state, m);
}

void WorkerThread::handleAvatarExitedVehicle(ClientConnectionState& state, BufferInStream& message)
{
	logLine("AvatarExitedVehicle");
	ProtocolMsg::AvatarExitedVehicle m;
	m.read(message, state.client_protocol_version);
	if(m.uid != state.avatar_uid) return;

	{
		WorldStateLock lock(server->world_state->mutex);
		const auto it = state.world->avatars.find(m.uid);
		if(it != state.world->avatars.end() && it->second->vehicle_inside != INVALID_UID)
		{
			const AvatarRef avatar = it->second; // a handler may change the avatars map
			const UID vehicle_uid = avatar->vehicle_inside;
			const auto vehicle = state.world->objects.find(vehicle_uid);
			if(vehicle != state.world->objects.end() && vehicle->second->event_handlers.nonNull())
			{
				const RefCountedPtr<ObjectEventHandlers> handlers = vehicle->second->event_handlers;
				executeOnUserExitedVehicleHandlers(*handlers, m.uid, vehicle_uid, lock);
			}
			avatar->vehicle_inside = INVALID_UID;
		}
	}

	relayToAllClients(state, m);
}

void WorkerThread::handleChatMessage(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ChatMessageFromClient m;
	m.read(message, state.client_protocol_version);
	logLine("Received chat message: '" + m.text + "'");
	if(state.logged_in_user_id == INVALID_USER_ID)
	{
		sendErrorMessageToClient(*socket, "You must be logged in to chat.");
		return;
	}
	ProtocolMsg::ChatMessageToClient relay;
	relay.sender_name = state.user_name;
	relay.text = std::move(m.text);
	relayToAllClients(state, relay);
}

void WorkerThread::handleAvatarObjectRelay(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::AvatarObjectRelayFromClient m;
	m.read(message, state.client_protocol_version);
	ProtocolMsg::AvatarObjectRelayToClient relay;
	relay.avatar_uid = state.avatar_uid;
	relay.object_uid = m.uid;
	relayToAllClients(state, relay);
}

void WorkerThread::handleAvatarObjectRelayEnd(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::AvatarObjectRelayEndFromClient m;
	m.read(message, state.client_protocol_version);
	ProtocolMsg::AvatarObjectRelayEndToClient relay;
	relay.avatar_uid = state.avatar_uid;
	relay.object_uid = m.uid;
	relayToAllClients(state, relay);
}

void WorkerThread::handleClientUDPSocketOpen(ClientConnectionState& state, BufferInStream& /*message*/)
{
	logLine("received Protocol::ClientUDPSocketOpen");
	// The peer address is what the UDP handler checks a registration's sender against.
	server->clientUDPPortOpen(this, socket->getPeerAddress(), state.avatar_uid);
}

void WorkerThread::handleVindraloreGoodbye(ClientConnectionState& /*state*/, BufferInStream& /*message*/)
{
	logLine("received VindraloreGoodbye, starting graceful shutdown..");
	socket->shutdownWriting();
	socket->waitForPeerClose();
	logLine("waitForGracefulDisconnect done.");
	quit_flag = 1;
}

void WorkerThread::handleAudioStreamToServerStarted(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::AudioStreamToServerStartedFromClient m;
	m.read(message, state.client_protocol_version);
	if((m.flags & 1) == 0) logLine("received Protocol::AudioStreamToServerStarted without renew flag");
	ProtocolMsg::AudioStreamToServerStartedToClient relay;
	relay.avatar_uid = state.avatar_uid;
	relay.first_value = m.first_value;
	relay.flags = m.flags;
	relay.third_value = m.third_value;
	relayToAllClients(state, relay);
}

void WorkerThread::handleAudioStreamToServerEnded(ClientConnectionState& state, BufferInStream& /*message*/)
{
	logLine("received Protocol::AudioStreamToServerEnded");
	ProtocolMsg::AudioStreamToServerEndedToClient relay;
	relay.uid = state.avatar_uid;
	relayToAllClients(state, relay);
}
