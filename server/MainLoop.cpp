/*
 * Runs the server's periodic pass as a fixed chain: due script timers, queued worker events,
 * protocol bytes built from change flags, sending, periodic jobs, then a save if one is due.
 * Scripts run before the building stage, so what they flag can go out in the same pass. Bytes are
 * built under the world-state mutex and kept per world, then handed to the workers under the mutex
 * of the worker list. One message buffer is reused throughout, so its bytes must be copied or sent
 * before the next message is built.
 */
#include "server/MainLoop.h"

#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "foundation/TimeStamp.h"
#include "sales/ParcelSales.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/ObjectEventHandlerCalls.h"
#include "server/ClientConnectionThread.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/ThreadMessages.h"
#include "world/OldVehicleRemoval.h"
#include "world/WorldStateStore.h"

#include <cmath>
#include <ctime>

namespace
{
// Periods count passes, not time. With the 100 ms sleep, 40 passes take at least 4 s, 512 about 51
// s and 1024 about 102 s, plus the time the passes themselves need.
constexpr uint64_t TimeSyncPeriodPasses = 40;
constexpr uint64_t ParcelSalesPeriodPasses = 512;
constexpr uint64_t MaintenancePeriodPasses = 1024;
// Puts maintenance on passes 64, 1088, 2112 and so on, while parcel sales fall on multiples of
// 512, so the two jobs never share a pass.
constexpr uint64_t MaintenancePassOffset = 64;

bool hasLaterRuleFlag(const WorldObject& ob)
{
	// other_dirty is not tested because buildObjectMessage has cleared it, or found it clear, by
	// the time it asks.
	return ob.transform_dirty || ob.physics_transform_dirty || ob.lightmap_url_dirty || ob.model_url_dirty ||
	       ob.content_dirty || ob.flags_dirty;
}

// The object's event handlers when it is in the message's world and has any.
ObjectEventHandlers* handlersOf(const PerWorldStateRef& world, UID object_uid)
{
	if(world.isNull()) return nullptr;
	auto it = world->objects.find(object_uid);
	if(it == world->objects.end()) return nullptr;
	return it->second->event_handlers.ptr();
}
} // namespace

// The cast fixes the one-parameter signature, which settles the choice if updateParcelSales is
// overloaded.
MainLoop::MainLoop(Server& server_, const std::atomic<int>& stop_flag_)
    : save_clock(&Clock::currentTimeSeconds), script_clock([&s = server_] { return s.getCurrentGlobalTime(); }),
      parcel_sales_job(static_cast<void (*)(WorldStateStore&)>(&updateParcelSales)),
      maintenance_job(&WorldMaintenance::removeOldVehicles), server(server_), stop_flag(stop_flag_),
      message(/*use_host_byte_order=*/true)
{
}

void MainLoop::run()
{
	const timespec period = {0, 100 * 1000 * 1000};
	// The flag is tested only here, so a stop that arrives during the sleep still lets one full
	// pass run.
	while(stop_flag.load() == 0)
	{
		nanosleep(&period, nullptr); // a stop signal ends the sleep early
		runPass();
	}
}

void MainLoop::runPass()
{
	// The baseline is read in the first pass and not in the constructor, so a save_clock replaced
	// in between is the one that counts.
	if(!started)
	{
		started = true;
		last_save_time = save_clock();
	}
	WorldStateStore& world_state = *server.world_state;

	if(isFeatureFlagSet(world_state, SERVER_SCRIPT_EXEC_FEATURE_FLAG))
	{
		fireScriptTimers();
		// Script HTTP results are processed only while script execution is enabled too, since this
		// test is nested in that one.
		if(isFeatureFlagSet(world_state, LUA_HTTP_REQUESTS_FEATURE_FLAG) && server.lua_http_request_manager.nonNull())
			server.lua_http_request_manager->processResults();
	}

	handleEventMessages();
	buildWorldPackets();
	sendWorldPackets();

	// pass_count starts at 0, so the very first pass already sends a time sync.
	if(pass_count % TimeSyncPeriodPasses == 0)
	{
		ProtocolMsg::TimeSyncMessage sync;
		sync.global_time = server.getCurrentGlobalTime();
		buildMessage(sync);
		sendToAllClients(message);
	}

	if(server.config.update_parcel_sales && pass_count % ParcelSalesPeriodPasses == 0) parcel_sales_job(world_state);

	if(pass_count % MaintenancePeriodPasses == MaintenancePassOffset &&
	   isFeatureFlagSet(world_state, DO_WORLD_MAINTENANCE_FEATURE_FLAG))
		maintenance_job(world_state);

	saveIfDue();
	pass_count++;
}

void MainLoop::fireScriptTimers()
{
	WorldStateStore& world_state = *server.world_state;
	WorldStateLock lock(world_state.mutex);
	const double now = script_clock();
	// One reading of the clock serves the whole batch, so a timer that falls due while the
	// functions below run waits for the next pass.
	server.script_timer_queue.popExpiredTimers(now, server.expired_timers);
	for(LuaTimer& timer : server.expired_timers)
	{
		LuaScriptEvaluator* evaluator = timer.getEvaluator();
		if(!evaluator || timer.timer_index < 0 || timer.timer_index >= LUA_SCRIPT_MAX_NUM_TIMERS ||
		   evaluator->timers[timer.timer_index].id != timer.timer_id)
			continue; // its script is gone, or the slot was reused: dropped
		evaluator->callTimerFunction(timer.func_ref, lock);
		// The function may have ended its own script.
		evaluator = timer.getEvaluator();
		if(!evaluator) continue;
		if(timer.repeating)
		{
			// The next firing is counted from this batch's time, not from the missed due time, so
			// delays are not caught up: a 1 s timer due at 10.00 and fired at 10.07 is next due at
			// 11.07. A period shorter than a pass gives one firing per pass.
			timer.trigger_time = now + timer.period;
			server.script_timer_queue.push(timer);
		}
		else
			evaluator->removeTimer(timer.timer_index);
	}
	server.expired_timers.clear();
}

void MainLoop::handleEventMessages()
{
	// Lock order: the queue's mutex before the world-state mutex.
	Lock queue_lock(server.message_queue.getMutex());
	// The queue's mutex stays held until the queue is empty, handlers included. A thread that
	// holds the world-state mutex must therefore not wait for the queue's mutex, or the two
	// threads would block each other.
	while(!server.message_queue.unlockedEmpty())
	{
		RefCountedPtr<ThreadMessage> m = server.message_queue.unlockedDequeue();
		handleEventMessage(*m);
	}
}

void MainLoop::handleEventMessage(ThreadMessage& message_)
{
	WorldStateStore& world_state = *server.world_state;
	// Taken anew for each message, which gives other threads a chance at the world state between
	// two messages.
	WorldStateLock lock(world_state.mutex);

	if(auto* m = dynamic_cast<UserObjectThreadMessage*>(&message_))
	{
		ObjectEventHandlers* handlers = handlersOf(m->world, m->object_uid);
		if(!handlers) return;
		if(dynamic_cast<UserUsedObjectThreadMessage*>(m))
			executeOnUserUsedObjectHandlers(*handlers, m->avatar_uid, m->object_uid, lock);
		else if(dynamic_cast<UserTouchedObjectThreadMessage*>(m))
			executeOnUserTouchedObjectHandlers(*handlers, m->avatar_uid, m->object_uid, lock);
		else if(dynamic_cast<UserMovedNearToObjectThreadMessage*>(m))
			executeOnUserMovedNearToObjectHandlers(*handlers, m->avatar_uid, m->object_uid, lock);
		else if(dynamic_cast<UserMovedAwayFromObjectThreadMessage*>(m))
			executeOnUserMovedAwayFromObjectHandlers(*handlers, m->avatar_uid, m->object_uid, lock);
	}
	else if(auto* entered = dynamic_cast<UserEnteredParcelThreadMessage*>(&message_))
	{
		// This message has two uses: with an object it runs that object's script handlers, without
		// one it records event attendance for a logged-in user.
		if(entered->object_uid != INVALID_UID)
		{
			if(ObjectEventHandlers* handlers = handlersOf(entered->world, entered->object_uid))
				executeOnUserEnteredParcelHandlers(*handlers, entered->avatar_uid, entered->object_uid,
				                                   entered->parcel_id, lock);
		}
		else if(entered->user_id != INVALID_USER_ID)
		{
			// The user attends every event on that parcel that is running now.
			const TimeStamp now = TimeStamp::now();
			for(auto& entry : world_state.events)
			{
				const OrvEventRef& event = entry.second;
				// The insert comes last in the chain, so it happens only for a running event on
				// this parcel, both end times included. Its result is true only for a new
				// attendee, so entering again does not mark the event for saving twice.
				if(event->parcel_id == entered->parcel_id && event->start_time <= now && now <= event->end_time &&
				   event->attendee_ids.insert(entered->user_id).second)
					world_state.addEventAsDBDirty(event);
			}
		}
	}
	else if(auto* exited = dynamic_cast<UserExitedParcelThreadMessage*>(&message_))
	{
		// Leaving only runs handlers; attendance recorded on entry is kept.
		if(ObjectEventHandlers* handlers = handlersOf(exited->world, exited->object_uid))
			executeOnUserExitedParcelHandlers(*handlers, exited->avatar_uid, exited->object_uid, exited->parcel_id,
			                                  lock);
	}
	// Any other message is dropped.
}

template <class Msg> void MainLoop::buildMessage(const Msg& msg)
{
	// The buffer is shared, so this discards the previous message. The bytes are framed for the
	// server's own protocol version, because the same bytes go to many clients.
	message.buf.clear();
	Protocol::writeMessage(message, msg, Protocol::ServerProtocolVersion);
}

template <class Msg> void MainLoop::appendMessage(std::string& packets, const Msg& msg)
{
	buildMessage(msg);
	packets.append(reinterpret_cast<const char*>(message.buf.data()), message.buf.size());
}

void MainLoop::buildWorldPackets()
{
	WorldStateStore& world_state = *server.world_state;
	// Held for the whole build, so that reading a record and clearing its flag are one step: a
	// change made later under the mutex sets the flag again and goes out in the next pass.
	WorldStateLock lock(world_state.mutex);

	for(auto& world_entry : world_state.world_states) // in name order
	{
		PerWorldState* world = world_entry.second.ptr();
		if(!world) continue;
		std::string& packets = world_packets[world_entry.first];

		for(auto it = world->avatars.begin(); it != world->avatars.end();) // in UID order
		{
			const AvatarRef avatar = it->second;
			// Creation and removal are noticed only through other_dirty; code that changes an
			// avatar's state must set it as well, or a dead avatar stays in the map.
			if(avatar->other_dirty)
			{
				if(avatar->state == Avatar::State_JustCreated)
				{
					ProtocolMsg::AvatarCreated m;
					m.avatar = avatar;
					appendMessage(packets, m);
					avatar->state = Avatar::State_Alive;
					// The created message carries the whole avatar, so a pending transform update
					// would be redundant and is cleared too.
					avatar->other_dirty = avatar->transform_dirty = false;
				}
				else if(avatar->state == Avatar::State_Alive)
				{
					ProtocolMsg::AvatarFullUpdate m;
					m.avatar = avatar;
					appendMessage(packets, m);
					avatar->other_dirty = avatar->transform_dirty = false;
				}
				else if(avatar->state == Avatar::State_Dead)
				{
					ProtocolMsg::AvatarDestroyed m;
					m.uid = avatar->uid;
					appendMessage(packets, m);
					// erase returns the next avatar, and the continue skips the increment below,
					// which would otherwise pass over one.
					it = world->avatars.erase(it);
					conPrint("Removed avatar from world_state->avatars");
					continue;
				}
			}
			else if(avatar->transform_dirty && avatar->state == Avatar::State_Alive)
			{
				ProtocolMsg::AvatarTransformUpdate m;
				m.avatar_uid = avatar->uid;
				m.pos = avatar->pos;
				m.rotation = avatar->rotation;
				m.anim_state = avatar->anim_state;
				appendMessage(packets, m);
				avatar->transform_dirty = false;
			}
			++it;
		}

		for(auto it = world->changed_objects.begin(); it != world->changed_objects.end();)
		{
			const WorldObjectRef ob = *it; // keeps a destroyed object alive while it is handled
			bool removed = false;
			const bool keep = buildObjectMessage(*ob, packets, removed);
			if(removed)
			{
				// Taken out of the set of records to write before its key is queued for deletion,
				// so the object is not in both.
				world->db_dirty_world_objects.erase(ob);
				world_state.db_records_to_delete.insert(ob->database_key);
				world->objects.erase(ob->uid);
				conPrint("Removed object from world_state->objects");
			}
			it = keep ? std::next(it) : world->changed_objects.erase(it);
		}
	}

	// Sent straight to the clients of all worlds, and so queued ahead of this pass's world
	// packets, which go out afterwards.
	if(world_state.server_admin_message_changed)
	{
		conPrint("Sending ServerAdminMessages to clients...");
		ProtocolMsg::ServerAdminMessage m;
		m.text = world_state.server_admin_message;
		buildMessage(m);
		sendToAllClients(message);
		world_state.server_admin_message_changed = false;
	}
}

bool MainLoop::buildObjectMessage(WorldObject& ob, std::string& packets, bool& removed_out)
{
	WorldStateStore& world_state = *server.world_state;
	const bool alive = ob.state == WorldObject::State_Alive;
	// The order of the branches is the priority. An object with both transform_dirty and
	// content_dirty sends its transform now and its content in the next pass. A full update clears
	// only other_dirty and transform_dirty, so the URL, content and flags messages still follow it
	// one by one.
	if(ob.other_dirty)
	{
		if(alive)
		{
			ProtocolMsg::ObjectFullUpdate m;
			m.object = &ob;
			appendMessage(packets, m);
			ob.other_dirty = ob.transform_dirty = false;
		}
		else if(ob.state == WorldObject::State_JustCreated)
		{
			ProtocolMsg::ObjectCreated m;
			m.object = &ob;
			appendMessage(packets, m);
			// Set before the return at the end, which keeps only living objects on the list. A
			// transform_dirty left over from creation then sends a transform update in the next
			// pass.
			ob.state = WorldObject::State_Alive;
			ob.other_dirty = false;
		}
		else if(ob.state == WorldObject::State_Dead)
		{
			ProtocolMsg::ObjectDestroyed m;
			m.uid = ob.uid;
			appendMessage(packets, m);
			removed_out = true;
			return false;
		}
		else
		{
			conPrint("ERROR: invalid object state (ob->state=" + uint32ToString(ob.state) + ")");
			// Returning false takes the object off the changed list, so the error is not printed
			// again each pass.
			return false;
		}
	}
	else if(ob.transform_dirty)
	{
		if(!alive) return false;
		ProtocolMsg::ObjectTransformUpdateToClient m;
		m.object_uid = ob.uid;
		m.pos = ob.pos;
		m.axis = ob.axis;
		m.angle = ob.angle;
		m.scale = ob.scale;
		m.last_transform_update_avatar_id = ob.last_transform_update_avatar_uid;
		appendMessage(packets, m);
		ob.transform_dirty = false;
	}
	else if(ob.physics_transform_dirty)
	{
		if(!alive) return false;
		ProtocolMsg::ObjectPhysicsTransformUpdateToClient m;
		m.object_uid = ob.uid;
		m.pos = ob.pos;
		// The axis as stored, not normalised.
		const float half = ob.angle / 2;
		// Axis and angle become a quaternion, x, y, z, w: axis (0, 0, 1) with a quarter turn gives
		// about (0, 0, 0.707, 0.707). The result has unit length only if the axis has.
		const float s = std::sin(half);
		m.rot[0] = ob.axis.x * s;
		m.rot[1] = ob.axis.y * s;
		m.rot[2] = ob.axis.z * s;
		m.rot[3] = std::cos(half);
		m.linear_velocity = Vec3f(ob.linear_velocity.x, ob.linear_velocity.y, ob.linear_velocity.z);
		m.angular_velocity = Vec3f(ob.angular_velocity.x, ob.angular_velocity.y, ob.angular_velocity.z);
		m.last_transform_update_avatar_id = ob.last_transform_update_avatar_uid;
		m.client_time = ob.last_transform_client_time;
		appendMessage(packets, m);
		ob.physics_transform_dirty = false;
	}
	else if(ob.lightmap_url_dirty)
	{
		ProtocolMsg::ObjectLightmapURLChanged m;
		m.uid = ob.uid;
		m.text = ob.lightmap_url;
		appendMessage(packets, m);
		ob.lightmap_url_dirty = false;
	}
	else if(ob.model_url_dirty)
	{
		ProtocolMsg::ObjectModelURLChanged m;
		m.uid = ob.uid;
		m.text = ob.model_url;
		appendMessage(packets, m);
		ob.model_url_dirty = false;
	}
	else if(ob.content_dirty)
	{
		ProtocolMsg::ObjectContentChanged m;
		m.object_uid = ob.uid;
		m.content = ob.content;
		appendMessage(packets, m);
		ob.content_dirty = false;
	}
	else if(ob.flags_dirty)
	{
		ProtocolMsg::ObjectFlagsChanged m;
		m.object_uid = ob.uid;
		m.flags = ob.flags;
		appendMessage(packets, m);
		ob.flags_dirty = false;
	}
	else
		return false;

	// Marks the store as changed, which saveIfDue looks for. The avatar messages do not do this,
	// so avatar movement alone causes no save.
	world_state.setChanged();
	// One message per object and pass; a change that lost to an earlier rule goes out next pass.
	return ob.state == WorldObject::State_Alive && hasLaterRuleFlag(ob);
}

void MainLoop::sendWorldPackets()
{
	{
		Lock lock(server.client_worker_threads.mutex);
		std::string world_name;
		for(const RefCountedPtr<MessageableThread>& thread : server.client_worker_threads.threads)
		{
			auto* client = dynamic_cast<ClientConnectionThread*>(thread.ptr());
			// Threads of another type, and workers that report no world name, get nothing from
			// this pass.
			if(!client || !client->getWorldName(world_name)) continue;
			auto it = world_packets.find(world_name);
			if(it != world_packets.end()) client->enqueueDataToSend(it->second);
		}
	}
	for(auto& entry : world_packets)
		entry.second.clear();
}

void MainLoop::sendToAllClients(const SocketBufferOutStream& packet)
{
	enqueuePacketToAllClients(packet, server);
}

void MainLoop::saveIfDue()
{
	WorldStateStore& world_state = *server.world_state;
	// The counter is atomic, so this test needs no mutex. With a last save at 100.0, a pass at
	// 110.0 does not save and one at 110.1 does.
	if(world_state.changed.load(std::memory_order_acquire) == 0 ||
	   !(save_clock() - last_save_time > SaveIntervalSeconds))
		return;
	try
	{
		WorldStateLock lock(world_state.mutex);
		world_state.serialiseToDisk();
		// Reset under the lock that covered the writing, so a change made under the mutex
		// afterwards counts for the next save. If writing throws, this is skipped and the state
		// still counts as changed.
		world_state.changed.store(0);
	}
	catch(quelm::Exception& e)
	{
		conPrint("Warning: saving world state to disk failed: " + e.what());
	}
	// Also reached after a failure, so a failed save is tried again after a full interval and not
	// in every pass.
	last_save_time = save_clock();
}
