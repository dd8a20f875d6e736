// The client worker's object messages (create, change, move, summon, destroy, physics) under the
// permission rules, and the script-event reports that become thread messages for the main loop.
#include "server/WorkerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "server/ClientProtocol.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/ObjectPermissions.h"
#include "server/ObjectScripts.h"
#include "server/Server.h"
#include "server/ThreadMessages.h"
#include "world/LODChunkCoords.h"
#include "world/WorldStateStore.h"

#include <cmath>
#include <optional>

namespace
{

void logLine(const std::string& text)
{
	conPrint("WorkerThread: " + text);
}

bool isLoggedIn(const ClientConnectionState& state)
{
	return state.logged_in_user_id != INVALID_USER_ID;
}

uint32_t lowAvatarBits(const ClientConnectionState& state)
{
	return (uint32_t)state.avatar_uid;
}

// The object of the connection's world, or null (unknown UIDs are ignored silently).
WorldObject* findObject(const ClientConnectionState& state, UID uid)
{
	const auto it = state.world->objects.find(uid);
	return it == state.world->objects.end() ? nullptr : it->second.ptr();
}

// REQUIRES: the world-state mutex. Saved by the next save, broadcast by the main loop's next pass.
void recordChange(WorldStateStore& store, PerWorldState& world, WorldObject* ob)
{
	const WorldObjectRef ref(ob);
	world.addWorldObjectAsDBDirty(ref);
	world.changed_objects.insert(ref);
	store.setChanged();
}

// REQUIRES: the world-state mutex. centre_ws follows the new transform, and the chunk the object
// left is flagged as well as the one it is in now (both meshes change).
void transformChanged(PerWorldState& world, WorldObject& ob, bool flag_chunks)
{
	const Vec4f old_centre = ob.centre_ws;
	setAABBOSAndDerivedValues(ob, Vec3f(ob.aabb_os.min_.x, ob.aabb_os.min_.y, ob.aabb_os.min_.z),
	                          Vec3f(ob.aabb_os.max_.x, ob.aabb_os.max_.y, ob.aabb_os.max_.z));
	if(!flag_chunks) return;
	const std::optional<Vec3i> old_chunk = lodChunkCoordsForPoint(old_centre.x, old_centre.y);
	const std::optional<Vec3i> new_chunk = lodChunkCoordsForPoint(ob.centre_ws.x, ob.centre_ws.y);
	if(old_chunk && old_chunk != new_chunk)
	{
		WorldObject old_place;
		old_place.centre_ws = old_centre;
		world.setLODChunkNeedsRebuildForObject(old_place);
	}
	world.setLODChunkNeedsRebuildForObject(ob);
}

} // namespace

std::string WorkerThread::joinedWorldName()
{
	std::string name;
	getWorldName(name);
	return name;
}

void WorkerThread::handleObjectTransformUpdate(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectTransformUpdateFromClient m;
	m.read(message, state.client_protocol_version);

	WorldStateStore& store = *server->world_state;
	if(!isLoggedIn(state)) return sendErrorMessageToClient(*socket, "You must be logged in to modify an object.");
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't modify an object right now.");

	const std::string world_name = joinedWorldName();
	std::string error;
	{
		WorldStateLock lock(store.mutex);
		WorldObject* ob = findObject(state, m.object_uid);
		if(!ob) return;
		if(!userHasObjectWritePermission(*ob, state.logged_in_user_id, state.user_name, world_name, *state.world,
		                                 server->config.allow_light_mapper_bot_full_perms))
			error = "You must be the owner of this object to change it.";
		else
		{
			ob->pos = m.pos;
			ob->axis = m.axis;
			ob->angle = m.angle;
			ob->scale = m.scale;
			ob->last_transform_update_avatar_uid = lowAvatarBits(state);
			ob->last_modified_time = TimeStamp::now();
			ob->transform_dirty = true;
			recordChange(store, *state.world, ob);
			transformChanged(*state.world, *ob, /*flag_chunks=*/true);
		}
	}
	if(!error.empty()) sendErrorMessageToClient(*socket, error);
}

void WorkerThread::handleObjectFullUpdate(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectFullUpdate m;
	m.read(message, state.client_protocol_version);

	WorldStateStore& store = *server->world_state;
	if(!isLoggedIn(state)) return sendErrorMessageToClient(*socket, "You must be logged in to modify an object.");
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't modify an object right now.");

	const std::string world_name = joinedWorldName();
	const UserID user_id = state.logged_in_user_id;
	std::string error;
	{
		WorldStateLock lock(store.mutex);
		WorldObject* ob = findObject(state, m.object->uid);
		if(!ob) return;
		if(!userHasObjectWritePermission(*ob, user_id, state.user_name, world_name, *state.world,
		                                 server->config.allow_light_mapper_bot_full_perms))
			error = "You must be the owner of this object to change it.";
		else
		{
			const bool is_admin = user_id == 0;
			// The script runs in its creator's name with the creator's secrets: only the creator (or the
			// administrator) may replace it. Write permission is no right to hand on ownership either.
			const bool may_change_script = is_admin || user_id == ob->creator_id;
			const UserID creator_id = ob->creator_id;
			const std::string creator_name = ob->creator_name;
			const TimeStamp created_time = ob->created_time;
			const std::string script = ob->script;

			ob->copyReplicatedFieldsFrom(*m.object);
			if(is_admin)
			{
				const auto user = store.user_id_to_users.find(ob->creator_id);
				ob->creator_name = user == store.user_id_to_users.end() ? std::string() : user->second->name;
			}
			else
			{
				ob->creator_id = creator_id;
				ob->creator_name = creator_name;
				ob->created_time = created_time;
			}
			if(!may_change_script) ob->script = script;

			ob->audio_volume =
			    clampAudioVolume(ob->audio_volume, maxAudioVolumeForUser(user_id, state.user_name, world_name));
			ob->last_modified_time = TimeStamp::now();
			ob->other_dirty = true;
			recordChange(store, *state.world, ob);
			transformChanged(*state.world, *ob, /*flag_chunks=*/true);
			for(const std::string& url : ob->collectDependencyURLs(/*include_lightmap=*/true))
				handleResourceURL(url);

			if(may_change_script && ob->script.starts_with("--lua") &&
			   isFeatureFlagSet(store, SERVER_SCRIPT_EXEC_FEATURE_FLAG))
				createObjectScriptEvaluator(*server, *ob, *state.world, lock);
		}
	}
	if(!error.empty()) sendErrorMessageToClient(*socket, error);
}

void WorkerThread::handleCreateObject(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::CreateObject m;
	m.read(message, state.client_protocol_version);
	const WorldObjectRef ob = m.object;
	logLine("CreateObject");
	logLine("model_url: '" + ob->model_url + "', pos: " + ob->pos.toString());

	WorldStateStore& store = *server->world_state;
	if(!isLoggedIn(state))
	{
		logLine("Creation denied, user was not logged in.");
		return sendErrorMessageToClient(*socket, "You must be logged in to create an object.");
	}
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't create an object right now.");

	const std::string world_name = joinedWorldName();
	bool allowed;
	{
		WorldStateLock lock(store.mutex);
		allowed =
		    userHasObjectCreatePermission(*ob, state.logged_in_user_id, state.user_name, world_name, *state.world);
	}
	if(!allowed)
		return sendErrorMessageToClient(*socket,
		                                "You do not have the permissions to create the object with this position.");

	ob->creator_id = state.logged_in_user_id;
	ob->created_time = TimeStamp::now();
	ob->last_modified_time = ob->created_time;
	ob->creator_name = state.user_name;
	// Clamped as on a full update: otherwise creating would bypass the limit.
	ob->audio_volume =
	    clampAudioVolume(ob->audio_volume, maxAudioVolumeForUser(state.logged_in_user_id, state.user_name, world_name));
	for(const std::string& url : ob->collectDependencyURLs(/*include_lightmap=*/true))
		handleResourceURL(url);

	{
		WorldStateLock lock(store.mutex);
		ob->uid = store.getNextObjectUID();
		ob->state = WorldObject::State_JustCreated;
		ob->other_dirty = true;
		state.world->addWorldObjectAsDBDirty(ob);
		state.world->changed_objects.insert(ob);
		state.world->objects[ob->uid] = ob;
		state.world->setLODChunkNeedsRebuildForObject(*ob);
		store.setChanged();
	}
}

void WorkerThread::handleDestroyObject(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::DestroyObject m;
	m.read(message, state.client_protocol_version);
	logLine("DestroyObject");

	WorldStateStore& store = *server->world_state;
	if(!isLoggedIn(state)) return sendErrorMessageToClient(*socket, "You must be logged in to destroy an object.");
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't destroy an object right now.");

	const std::string world_name = joinedWorldName();
	std::string error;
	{
		WorldStateLock lock(store.mutex);
		WorldObject* ob = findObject(state, m.uid);
		if(!ob) return;
		if(!userHasObjectWritePermission(*ob, state.logged_in_user_id, state.user_name, world_name, *state.world,
		                                 server->config.allow_light_mapper_bot_full_perms))
			error = "You must be the owner of this object to destroy it.";
		else
		{
			ob->state = WorldObject::State_Dead;
			ob->other_dirty = true;
			recordChange(store, *state.world, ob);
			state.world->setLODChunkNeedsRebuildForObject(*ob);
		}
	}
	if(!error.empty()) sendErrorMessageToClient(*socket, error);
}

// 3010 to 3012 need a logged-in user with write permission (3010 also the light-mapper bot, whose
// job it is); a refusal sends nothing, like the read-only refusal. apply sets the field and its
// dirty flag; a change of what the object looks like also flags its chunk for rebuilding.
namespace
{
template <class Apply>
void writeObjectField(WorldStateStore& store, ClientConnectionState& state, const std::string& world_name, UID uid,
                      bool light_mapper_bot_full_perms, bool rebuilds_chunk, Apply apply)
{
	if(store.isInReadOnlyMode() || !isLoggedIn(state)) return;
	WorldStateLock lock(store.mutex);
	WorldObject* ob = findObject(state, uid);
	if(!ob || !userHasObjectWritePermission(*ob, state.logged_in_user_id, state.user_name, world_name, *state.world,
	                                        light_mapper_bot_full_perms))
		return;
	apply(*ob);
	ob->last_modified_time = TimeStamp::now();
	recordChange(store, *state.world, ob);
	if(rebuilds_chunk) state.world->setLODChunkNeedsRebuildForObject(*ob);
}
} // namespace

void WorkerThread::handleObjectLightmapURLChanged(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectLightmapURLChanged m;
	m.read(message, state.client_protocol_version);
	const bool is_bot = state.user_name == LightMapperBotUserName;
	writeObjectField(*server->world_state, state, joinedWorldName(), m.uid,
	                 server->config.allow_light_mapper_bot_full_perms || is_bot, /*rebuilds_chunk=*/false,
	                 [&](WorldObject& ob)
	                 {
		                 ob.lightmap_url = m.text;
		                 ob.lightmap_url_dirty = true;
	                 });
}

void WorkerThread::handleObjectFlagsChanged(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectFlagsChanged m;
	m.read(message, state.client_protocol_version);
	writeObjectField(*server->world_state, state, joinedWorldName(), m.object_uid,
	                 server->config.allow_light_mapper_bot_full_perms, /*rebuilds_chunk=*/true,
	                 [&](WorldObject& ob)
	                 {
		                 ob.flags = m.flags;
		                 ob.flags_dirty = true;
	                 });
}

void WorkerThread::handleObjectModelURLChanged(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectModelURLChanged m;
	m.read(message, state.client_protocol_version);
	writeObjectField(*server->world_state, state, joinedWorldName(), m.uid,
	                 server->config.allow_light_mapper_bot_full_perms, /*rebuilds_chunk=*/true,
	                 [&](WorldObject& ob)
	                 {
		                 ob.model_url = m.text;
		                 ob.model_url_dirty = true;
	                 });
}

// Shared physics: any client of the world may take ownership and move dynamic objects.
void WorkerThread::handleObjectPhysicsOwnershipTaken(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectPhysicsOwnershipTaken m;
	m.read(message, state.client_protocol_version);
	WorldStateStore& store = *server->world_state;
	if(store.isInReadOnlyMode()) return;
	{
		WorldStateLock lock(store.mutex);
		if(WorldObject* ob = findObject(state, m.object_uid))
		{
			ob->physics_owner_id = m.physics_owner_id;
			ob->last_physics_ownership_change_time = m.ownership_time;
		}
	}
	buildPacket(state, m);
	enqueuePacketToAllClients(packet, *server);
}

void WorkerThread::handleObjectPhysicsTransformUpdate(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::ObjectPhysicsTransformUpdateFromClient m;
	m.read(message, state.client_protocol_version);
	WorldStateStore& store = *server->world_state;
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't modify an object right now.");

	WorldStateLock lock(store.mutex);
	WorldObject* ob = findObject(state, m.object_uid);
	if(!ob || (ob->flags & WorldObject::DYNAMIC_FLAG) == 0) return;
	ob->pos = m.pos;
	ob->angle = 2 * std::acos(m.rot[3]);
	const Vec3f v(m.rot[0], m.rot[1], m.rot[2]);
	const float len = v.length();
	ob->axis = len == 0 ? Vec3f(1, 0, 0) : v / len;
	ob->linear_velocity = Vec4f(m.linear_velocity.x, m.linear_velocity.y, m.linear_velocity.z, 0);
	ob->angular_velocity = Vec4f(m.angular_velocity.x, m.angular_velocity.y, m.angular_velocity.z, 0);
	ob->last_transform_update_avatar_uid = lowAvatarBits(state);
	ob->last_transform_client_time = m.client_time;
	ob->last_modified_time = TimeStamp::now();
	ob->physics_transform_dirty = true;
	recordChange(store, *state.world, ob);
	transformChanged(*state.world, *ob, /*flag_chunks=*/false);
}

void WorkerThread::handleSummonObject(ClientConnectionState& state, BufferInStream& message)
{
	ProtocolMsg::SummonObjectFromClient m;
	m.read(message, state.client_protocol_version);
	logLine("received SummonObject");

	WorldStateStore& store = *server->world_state;
	if(!isLoggedIn(state)) return sendErrorMessageToClient(*socket, "You must be logged in to summon an object.");
	if(store.isInReadOnlyMode())
		return sendErrorMessageToClient(*socket, "Server is in read-only mode, you can't modify an object right now.");

	std::string error;
	{
		WorldStateLock lock(store.mutex);
		WorldObject* ob = findObject(state, m.object_uid);
		if(!ob) return;
		if(ob->creator_id != state.logged_in_user_id)
			error = "You must be the owner of this object to summon it.";
		else if((ob->flags & WorldObject::SUMMONED_FLAG) == 0)
			error = "Object must have summoned flag set to summon it.";
		else
		{
			ob->pos = m.pos;
			ob->axis = m.axis;
			ob->angle = m.angle;
			ob->last_transform_update_avatar_uid = lowAvatarBits(state);
			ob->last_modified_time = TimeStamp::now();
			// Saved, but not broadcast from the flags: clients learn of the move from the relay.
			state.world->addWorldObjectAsDBDirty(WorldObjectRef(ob));
			store.setChanged();
			transformChanged(*state.world, *ob, /*flag_chunks=*/false);
		}
	}
	if(!error.empty()) return sendErrorMessageToClient(*socket, error);

	logLine("Broadcasting SummonObject message");
	ProtocolMsg::SummonObjectToClient relay;
	relay.object_uid = m.object_uid;
	relay.pos = m.pos;
	relay.axis = m.axis;
	relay.angle = m.angle;
	relay.summoning_avatar_id = lowAvatarBits(state);
	buildPacket(state, relay);
	enqueuePacketToAllClients(packet, *server);
}

namespace
{

const char* eventLogName(uint32_t id)
{
	switch(id)
	{
	case Protocol::UserUsedObjectMessage:
		return "UserUsedObjectMessage";
	case Protocol::UserTouchedObjectMessage:
		return "UserTouchedObjectMessage";
	case Protocol::UserMovedNearToObjectMessage:
		return "UserMovedNearToObjectMessage";
	case Protocol::UserMovedAwayFromObjectMessage:
		return "UserMovedAwayFromObjectMessage";
	case Protocol::UserEnteredParcelMessage:
		return "UserEnteredParcelMessage";
	default:
		return "UserExitedParcelMessage";
	}
}

template <class Msg> UID objectOf(const Msg& m)
{
	if constexpr(requires { m.object_uid; })
		return m.object_uid;
	else
		return m.uid;
}

} // namespace

// No log-in and no existence check: the main loop ignores events for objects that are not there.
template <class Msg, class ThreadMsg>
void WorkerThread::handleScriptEvent(ClientConnectionState& state, BufferInStream& message)
{
	logLine(std::string("Received ") + eventLogName(Msg::id) + " msg.");
	Msg m;
	m.read(message, state.client_protocol_version);
	if constexpr(Msg::id == Protocol::UserUsedObjectMessage) logLine("object_uid: " + uint64ToString(m.uid));

	RefCountedPtr<ThreadMsg> event = new ThreadMsg();
	event->avatar_uid = state.avatar_uid;
	event->world = state.world;
	event->object_uid = objectOf(m);
	if constexpr(requires { m.parcel_id; }) event->parcel_id = m.parcel_id;
	if constexpr(std::is_same_v<ThreadMsg, UserEnteredParcelThreadMessage>) event->user_id = state.logged_in_user_id;
	server->enqueueMessage(event);
}

void WorkerThread::addObjectMessageHandlers(DispatchTable& t)
{
	t[Protocol::ObjectTransformUpdate] = &WorkerThread::handleObjectTransformUpdate;
	t[Protocol::ObjectFullUpdate] = &WorkerThread::handleObjectFullUpdate;
	t[Protocol::CreateObject] = &WorkerThread::handleCreateObject;
	t[Protocol::DestroyObject] = &WorkerThread::handleDestroyObject;
	t[Protocol::ObjectLightmapURLChanged] = &WorkerThread::handleObjectLightmapURLChanged;
	t[Protocol::ObjectFlagsChanged] = &WorkerThread::handleObjectFlagsChanged;
	t[Protocol::ObjectModelURLChanged] = &WorkerThread::handleObjectModelURLChanged;
	t[Protocol::ObjectPhysicsOwnershipTaken] = &WorkerThread::handleObjectPhysicsOwnershipTaken;
	t[Protocol::ObjectPhysicsTransformUpdate] = &WorkerThread::handleObjectPhysicsTransformUpdate;
	t[Protocol::SummonObject] = &WorkerThread::handleSummonObject;

	using namespace ProtocolMsg;
	t[Protocol::UserUsedObjectMessage] =
	    &WorkerThread::handleScriptEvent<UserUsedObjectMessage, UserUsedObjectThreadMessage>;
	t[Protocol::UserTouchedObjectMessage] =
	    &WorkerThread::handleScriptEvent<UserTouchedObjectMessage, UserTouchedObjectThreadMessage>;
	t[Protocol::UserMovedNearToObjectMessage] =
	    &WorkerThread::handleScriptEvent<UserMovedNearToObjectMessage, UserMovedNearToObjectThreadMessage>;
	t[Protocol::UserMovedAwayFromObjectMessage] =
	    &WorkerThread::handleScriptEvent<UserMovedAwayFromObjectMessage, UserMovedAwayFromObjectThreadMessage>;
	t[Protocol::UserEnteredParcelMessage] =
	    &WorkerThread::handleScriptEvent<UserEnteredParcelMessage, UserEnteredParcelThreadMessage>;
	t[Protocol::UserExitedParcelMessage] =
	    &WorkerThread::handleScriptEvent<UserExitedParcelMessage, UserExitedParcelThreadMessage>;
}
