/*
 * Runs a whole server inside a test and lets the test decide when it saves. The main loop runs on
 * loop_thread and reads its save clock from save_time, which only saveAndWait moves on; a hook in
 * the store counts saves in saves. Clients come in through launch, which pairs each connection
 * with its worker, and join then takes a client through the set-up. Markers relayed by the server
 * let a test tell which frames came before a known point.
 */
#include "server/tests/support/WorldUpdatesTestServer.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "scripting/ServerLuaEnvironment.h"
#include "server/WorkerThread.h"
#include "world/ResourceManager.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

bool waitForCondition(const std::function<bool()>& cond, double timeout_s)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	// The condition is tested before the deadline, so it runs at least once even with a timeout of
	// 0. It may have side effects, as saveAndWait's has.
	while(!cond())
	{
		if(std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

void JoinedClient::logIn(const std::string& name, const std::string& password)
{
	ProtocolMsg::LogInMessage m;
	m.username = name;
	m.password = password;
	send(m);
	waitFor<ProtocolMsg::LoggedInMessage>();
}

// The marker should be a UID that no other relay in the test uses, or framesBeforeMarker stops too
// early.
void JoinedClient::sendMarker(UID marker)
{
	ProtocolMsg::AvatarObjectRelayFromClient m;
	m.uid = marker;
	client->send(m);
}

std::vector<uint32_t> JoinedClient::framesBeforeMarker(UID marker, double timeout_s)
{
	client->skipped_ids.clear();
	for(;;) // ends with the marker or with the wait's exception at the deadline
	{
		// The timeout starts anew after each relay of another object.
		const auto relay = client->waitFor<ProtocolMsg::AvatarObjectRelayToClient>(timeout_s);
		if(relay.object_uid == marker) break;
		// waitFor consumes a relay without listing it, so it is added by hand at its place. Frames
		// A, relay of another object, B, marker give the ids A, AvatarObjectRelay, B.
		client->skipped_ids.push_back(Protocol::AvatarObjectRelay);
	}
	std::vector<uint32_t> ids;
	ids.swap(client->skipped_ids);
	return ids;
}

WorldUpdatesTestServer::WorldUpdatesTestServer()
    : dir(NetTest::makeTempDir()),
      tls_server(NetTest::getTestCertificates().server_cert, NetTest::getTestCertificates().server_key),
      loop(server, stop)
{
	NetTest::initNetworking();
	setPasswordHashPepper(Pepper);
	// As start-up makes it, so that a "--lua" full update gets an evaluator here too.
	server.script_env = std::make_unique<ServerLuaEnvironment>();
	server.script_env->server = &server;
	store().resource_manager = new ResourceManager(dir + "/res");
	store().createNewDatabase(dir + "/server_state.bin");
	// Set before the loop starts, as are the clock and the resource manager, because the loop
	// thread uses the store from then on.
	store().fault_hook_for_testing = [this](WorldStateStore::FaultPoint p)
	{
		if(p == WorldStateStore::FaultPoint::BeforeSaveFlush) saves++;
	};
	// This clock stands still between calls of saveAndWait, so the save interval does not run out
	// by itself.
	loop.save_clock = [this] { return save_time.load(); };
	loop_thread = std::thread([this] { loop.run(); });
}

WorldUpdatesTestServer::~WorldUpdatesTestServer()
{
	stop = 1;
	// The loop has ended before the server's threads are stopped, and a std::thread still joinable
	// at its destruction would end the program.
	loop_thread.join();
	server.stopServerThreads();
	clearPasswordHashPepperForTesting();
}

RefCountedPtr<SocketInterface> WorldUpdatesTestServer::launch(RefCountedPtr<WorkerThread>& worker_out)
{
	// The launch does not hand back its worker, so it is found as the one thread absent from this
	// earlier snapshot. Two launches at once could mix up their workers.
	std::set<MessageableThread*> before;
	{
		Lock lock(server.client_worker_threads.mutex);
		for(const auto& t : server.client_worker_threads.threads)
			before.insert(t.ptr());
	}
	NetTest::SocketPair pair = NetTest::makeLoopbackPair();
	server.launchClientConnection(tls_server.accept(pair.server), nullptr);
	worker_out = nullptr;
	{
		Lock lock(server.client_worker_threads.mutex);
		for(const auto& t : server.client_worker_threads.threads)
			if(before.count(t.ptr()) == 0) worker_out = dynamic_cast<WorkerThread*>(t.ptr());
	}
	if(worker_out.isNull()) throw quelm::Exception("launch: the new worker is not in the thread set");
	return NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost");
}

JoinedClient WorldUpdatesTestServer::join(const std::string& world)
{
	JoinedClient joined;
	RefCountedPtr<SocketInterface> socket = launch(joined.worker);
	joined.client = std::make_unique<ProtocolTestClient>(socket, Protocol::ServerProtocolVersion,
	                                                     Protocol::ConnectionTypeWorldUpdates);
	SocketInterface& s = joined.client->getSocket();
	Protocol::writeString(s, world);
	s.flush();
	// Read straight from the socket, which works only before the first wait: afterwards bytes may
	// already sit in the client's pending buffer.
	joined.avatar_uid = Protocol::readUInt64(s);
	// The set-up ends before the answer to a message sent after it.
	joined.client->send(ProtocolMsg::LogOutMessage());
	joined.client->waitForMessage(Protocol::LoggedOutMessage, WORLD_UPDATES_TEST_TIMEOUT_S);
	joined.client->skipped_ids.clear();
	return joined;
}

// Nothing is sent or read after the handshake, so the test itself carries on the exchange that its
// connection type calls for.
std::unique_ptr<ProtocolTestClient> WorldUpdatesTestServer::connect(uint32_t connection_type,
                                                                    RefCountedPtr<WorkerThread>& worker_out)
{
	RefCountedPtr<SocketInterface> socket = launch(worker_out);
	return std::make_unique<ProtocolTestClient>(socket, Protocol::ServerProtocolVersion, connection_type);
}

UserRef WorldUpdatesTestServer::addUser(UserID id, const std::string& name, const std::string& password)
{
	UserRef user = new User();
	user->id = id;
	user->name = name;
	user->email_address = name + "@example.test";
	// Done before the lock is taken, so the user is complete when other threads can first find it
	// in the maps.
	user->setNewPasswordAndSalt(password);
	WorldStateLock lock(store().mutex);
	store().user_id_to_users[id] = user;
	store().name_to_users[name] = user;
	return user;
}

bool WorldUpdatesTestServer::saveAndWait(double timeout_s)
{
	// Taken before the clock moves, so that only a save counted after this call ends the wait.
	const int before = saves.load();
	// Moved on at every poll: the loop's first pass starts its save timer from this clock.
	auto saved = [&]
	{
		if(saves.load() > before) return true;
		// Each step exceeds the interval. If the loop starts its timer at the value set by one
		// poll, the next poll already puts it SaveIntervalSeconds + 1 later.
		save_time.store(save_time.load() + MainLoop::SaveIntervalSeconds + 1);
		return false;
	};
	if(!waitForCondition(saved, timeout_s))
	{
		ADD_FAILURE() << "no save after pass " << loop.passCount() << ", changed " << store().changed.load();
		return false;
	}
	// The hook runs inside the save, under the store mutex: once it is free the save is complete.
	WorldStateLock lock(store().mutex);
	return true;
}

WorldStateStoreRef WorldUpdatesTestServer::loadSavedCopy()
{
	// Calls without a save between them get the same name, which is why the copy may overwrite an
	// existing file.
	const std::string copy = dir + "/copy_" + std::to_string(saves.load()) + ".bin";
	{
		WorldStateLock lock(store().mutex); // no save writes the file meanwhile
		std::filesystem::copy_file(dir + "/server_state.bin", copy, std::filesystem::copy_options::overwrite_existing);
	}
	WorldStateStoreRef loaded = new WorldStateStore();
	loaded->resource_manager = new ResourceManager(dir + "/res");
	loaded->readFromDisk(copy);
	return loaded;
}
