// The client worker's queries (objects by cell, by box and all of them, parcels, map tiles) and its
// parcel and world-settings changes.
#include "server/WorkerThread.h"

#include "foundation/AABBox.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "server/ClientProtocol.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/ObjectPermissions.h"
#include "server/ObjectQueries.h"
#include "server/Server.h"
#include "world/WorldStateStore.h"

#include <set>

namespace
{

void logLine(const std::string& text)
{
	conPrint("WorkerThread: " + text);
}

// The packet to the joined world-updates connections of one world only.
void enqueuePacketToWorldClients(const SocketBufferOutStream& packet, Server& server, const std::string& world_name)
{
	// Held for the whole walk, so the thread list cannot change while it is iterated.
	Lock lock(server.client_worker_threads.mutex);
	// Filled by getWorldName() and compared only when that returns true, so a name left over from
	// the previous connection is never matched.
	std::string name;
	for(const RefCountedPtr<MessageableThread>& thread : server.client_worker_threads.threads)
		if(auto* client = dynamic_cast<ClientConnectionThread*>(thread.ptr()))
			if(client->getWorldName(name) && name == world_name) client->enqueueDataToSend(packet);
}

} // namespace

void WorkerThread::handleQueryObjects(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::QueryObjects m;
	m.read(message, state.client_protocol_version); // more than 100000 cells ends the connection

	// The reply is gathered here under the world lock and written after its release, so a slow
	// client does not hold up other threads that need the world state.
	SocketBufferOutStream buffer(/*use_host_byte_order=*/true);
	size_t num_objects = 0;
	{
		WorldStateLock lock(server->world_state->mutex);
		// These are raw pointers into the world's objects, so the vector lives and dies inside the
		// locked block; only the count is carried out for the log.
		const std::vector<WorldObject*> obs = findObjectsInCells(*state.world, m.cells);
		num_objects = obs.size();
		appendObjectInitialSends(obs, state.client_protocol_version, buffer);
	}
	// When nothing was found the client gets no reply at all, not an empty one.
	if(buffer.buf.empty()) return;
	logLine("QueryObjects: Sending back info on " + uint64ToString(num_objects) + " object(s) (" +
	        StringUtils::formatByteSize(buffer.buf.size()) + ") ...");
	writeAndFlush(buffer.buf, true);
}

void WorkerThread::handleQueryObjectsInAABB(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::QueryObjectsInAABB m;
	m.read(message, state.client_protocol_version);
	// A NaN coordinate makes every distance comparison false, which leaves no usable order by
	// distance. Throwing here ends the request before the lock is taken.
	if(!m.camera_pos.isFinite()) throw quelm::Exception("Invalid cam_position");
	// Used for the log line only; the search below takes m.min and m.max directly.
	const AABBox box(Vec4f(m.min.x, m.min.y, m.min.z, 1), Vec4f(m.max.x, m.max.y, m.max.z, 1));
	logLine("QueryObjectsInAABB, aabb: " + box.toString(4) + ", cam_position: " + m.camera_pos.toString());

	SocketBufferOutStream buffer(/*use_host_byte_order=*/true);
	// Describes the buffer as the append call below leaves it, so nothing may be inserted or
	// removed between that call and writeInSegments().
	std::vector<size_t> starts;
	size_t num_objects = 0;
	{
		WorldStateLock lock(server->world_state->mutex);
		const std::vector<WorldObject*> obs = findObjectsInAABBByDistance(*state.world, m.min, m.max, m.camera_pos);
		num_objects = obs.size();
		starts = appendObjectInitialSends(obs, state.client_protocol_version, buffer);
	}
	if(buffer.buf.empty()) return;
	logLine("QueryObjectsInAABB: Sending back info on " + uint64ToString(num_objects) + " object(s) (" +
	        StringUtils::formatByteSize(buffer.buf.size()) + ")...");
	StopWatch watch;
	writeInSegments(*socket, buffer.buf, starts);
	logLine("QueryObjectsInAABB: Sending back info on objects took " + watch.elapsedStringSigFigs(4));
}

void WorkerThread::handleParcelFullUpdate(ClientConnectionState& state, BufferInStream& message)
{
	logLine("ParcelFullUpdate");
	ProtocolMsg::ParcelFullUpdate m;
	m.read(message, state.client_protocol_version);

	WorldStateStore& store = *server->world_state;
	if(state.logged_in_user_id == INVALID_USER_ID)
		return sendErrorMessageToClient(*socket, "You must be logged in to modify a parcel.");
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't modify a parcel right now.");

	// Set under the lock but sent after it, so that no socket write happens with the store mutex
	// held.
	std::string error;
	{
		WorldStateLock lock(store.mutex);
		const auto it = state.world->parcels.find(m.parcel->id);
		// An unknown parcel id is dropped silently: no parcel is created and no error is sent.
		if(it == state.world->parcels.end()) return;
		// Judged on the stored parcel, not on m.parcel, whose fields are only what the client
		// claims.
		if(userHasParcelWritePermission(*it->second, state.logged_in_user_id))
		{
			// Copies into the existing parcel instead of replacing the map's entry, so other
			// holders of that parcel see the change.
			it->second->copyReplicatedFieldsFrom(*m.parcel, /*restricted=*/true);
			// Marked under the same lock as the edit, so no other holder of the mutex finds a
			// changed parcel that is not yet marked.
			state.world->addParcelAsDBDirty(it->second);
			store.setChanged();
		}
		else
			error = "You must be the owner of this parcel (or have write permissions) to modify it";
	}
	if(!error.empty()) sendErrorMessageToClient(*socket, error);
}

void WorkerThread::handleQueryParcels(ClientConnectionState& state, BufferInStream& /*message*/)
{
	logLine("QueryParcels");
	{
		// Covers buildPacket() too: the list refers to the live parcels, which must not change
		// while they are serialised. Only the socket write is left outside.
		WorldStateLock lock(server->world_state->mutex);
		ProtocolMsg::ParcelList list;
		list.parcels.reserve(state.world->parcels.size());
		for(const auto& entry : state.world->parcels)
			list.parcels.push_back(entry.second);
		buildPacket(state, list);
	}
	writeAndFlush(packet.buf, true);
}

void WorkerThread::handleGetAllObjects(ClientConnectionState& state, BufferInStream& /*message*/)
{
	logLine("GetAllObjects");
	SocketBufferOutStream buffer(/*use_host_byte_order=*/true);
	{
		WorldStateLock lock(server->world_state->mutex);
		// One message is reused for the whole loop; only its object changes from pass to pass.
		ProtocolMsg::ObjectInitialSend m;
		for(const auto& entry : state.world->objects)
		{
			m.object = entry.second;
			Protocol::writeMessage(buffer, m, state.client_protocol_version);
		}
	}
	// Goes into the same buffer, so it follows the last object. In an empty world it is the whole
	// reply, so the client still learns that the list is complete.
	Protocol::writeMessage(buffer, ProtocolMsg::AllObjectsSent{}, state.client_protocol_version);
	writeAndFlush(buffer.buf, true);
}

void WorkerThread::handleWorldSettingsUpdate(ClientConnectionState& state, BufferInStream& message)
{
	logLine("WorldSettingsUpdate");
	ProtocolMsg::WorldSettingsUpdate m;
	m.read(message, state.client_protocol_version);

	// Serves both the permission check and the choice of receivers, so a change is announced in
	// the world it was checked against.
	const std::string world_name = joinedWorldName();
	WorldStateStore& store = *server->world_state;
	if(!userMaySetWorldSettings(state.logged_in_user_id, state.user_name, world_name))
	{
		logLine("Client does not have pemissions to set world settings.");
		return sendErrorMessageToClient(*socket, "You do not have permissions to set the world settings");
	}
	{
		WorldStateLock lock(store.mutex);
		state.world->world_settings = m.settings;
		// Must follow the assignment above, which overwrites the whole struct and with it this
		// flag.
		state.world->world_settings.db_dirty = true;
		store.setChanged();
	}
	// A set, so a URL used by several settings is handled once. The URLs come from the local
	// message, which needs no lock.
	std::set<std::string> urls;
	m.settings.appendDependencyURLs(urls);
	for(const std::string& url : urls)
		handleResourceURL(url);
	logLine("Updated world settings.");

	// The body names no world: only this world's clients may apply it.
	buildPacket(state, m);
	// The sender is not skipped: it gets the packet as well if its own connection has joined this
	// world.
	enqueuePacketToWorldClients(packet, *server, world_name);
}

void WorkerThread::handleQueryMapTiles(ClientConnectionState& state, BufferInStream& message)
{
	logLine("QueryMapTiles");
	ProtocolMsg::QueryMapTiles m;
	m.read(message, state.client_protocol_version); // more than 1000 tiles ends the connection

	ProtocolMsg::MapTilesResult result;
	result.tiles = m.tiles;
	// Parallel to tiles: urls[i] answers tiles[i]. With three tiles asked for and the second
	// unknown, urls still has three entries and the middle one stays empty.
	result.urls.resize(m.tiles.size());
	{
		WorldStateStore& store = *server->world_state;
		WorldStateLock lock(store.mutex);
		for(size_t i = 0; i < m.tiles.size(); ++i)
		{
			const auto it = store.map_tile_info.info.find(m.tiles[i]);
			if(it == store.map_tile_info.info.end()) continue;
			// The current screenshot wins and the previous one is the fallback; with neither, the
			// entry stays empty.
			if(it->second.cur_tile_screenshot.nonNull())
				result.urls[i] = it->second.cur_tile_screenshot->url;
			else if(it->second.prev_tile_screenshot.nonNull())
				result.urls[i] = it->second.prev_tile_screenshot->url;
		}
	}
	buildPacket(state, result);
	writeAndFlush(packet.buf, true);
}

void WorkerThread::handleQueryLODChunks(ClientConnectionState& /*state*/, BufferInStream& /*message*/)
{
	logLine("QueryLODChunksMessage");
}

// The table holds member pointers of one signature, which is why handlers that need no message
// body still take the parameter, unnamed.
void WorkerThread::addQueryAndSettingsHandlers(DispatchTable& t)
{
	t[Protocol::QueryObjects] = &WorkerThread::handleQueryObjects;
	t[Protocol::QueryObjectsInAABB] = &WorkerThread::handleQueryObjectsInAABB;
	t[Protocol::ParcelFullUpdate] = &WorkerThread::handleParcelFullUpdate;
	t[Protocol::QueryParcels] = &WorkerThread::handleQueryParcels;
	t[Protocol::GetAllObjects] = &WorkerThread::handleGetAllObjects;
	t[Protocol::WorldSettingsUpdate] = &WorkerThread::handleWorldSettingsUpdate;
	t[Protocol::QueryMapTiles] = &WorkerThread::handleQueryMapTiles;
	t[Protocol::QueryLODChunksMessage] = &WorkerThread::handleQueryLODChunks;
}
