// A Server with its main loop running on a thread of its own, a database file and a resource
// directory in a temporary folder, taking world-updates clients over TLS on loopback: the setting
// of the tests of the client worker's message handlers. Saves happen only when a test allows one.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolMessages.h"
#include "server/MainLoop.h"
#include "server/Server.h"
#include "server/tests/support/ConsoleCapture.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "world/UID.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class WorkerThread;

inline constexpr double WORLD_UPDATES_TEST_TIMEOUT_S = 60.0;

// A client that has joined a world: its set-up is read, up to the answer of a log-out sent after
// it, so that every later frame comes from the test's own actions.
struct JoinedClient
{
	std::unique_ptr<ProtocolTestClient> client;
	UID avatar_uid = INVALID_UID;
	RefCountedPtr<WorkerThread> worker;

	template <class Msg> void send(const Msg& msg) { client->send(msg); }
	template <class Msg> Msg waitFor(double timeout_s = WORLD_UPDATES_TEST_TIMEOUT_S)
	{
		return client->waitFor<Msg>(timeout_s);
	}

	// Sends LogIn and waits for LoggedIn.
	void logIn(const std::string& name, const std::string& password);

	// Sends AvatarObjectRelay 6000 for the object `marker`; every client gets it after whatever
	// this connection's earlier messages relayed or queued.
	void sendMarker(UID marker);
	// Waits for the relay of that marker; returns the ids of the frames received before it since
	// the last wait (their order kept).
	std::vector<uint32_t> framesBeforeMarker(UID marker, double timeout_s = WORLD_UPDATES_TEST_TIMEOUT_S);
};

class WorldUpdatesTestServer
{
public:
	// The password-hash pepper set, an empty store over a new database file, the loop started.
	WorldUpdatesTestServer();
	// Stops the loop, then the workers; clears the pepper.
	~WorldUpdatesTestServer();

	// A world-updates connection that has joined world ("" the root world).
	JoinedClient join(const std::string& world);
	// A connection of another type after its handshake (an upload connection, say), and its worker.
	std::unique_ptr<ProtocolTestClient> connect(uint32_t connection_type, RefCountedPtr<WorkerThread>& worker_out);

	// A user with that id, name and password in both user maps (not dirty).
	UserRef addUser(UserID id, const std::string& name, const std::string& password);

	// Lets the loop save at its next pass and waits until a save has finished.
	bool saveAndWait(double timeout_s = WORLD_UPDATES_TEST_TIMEOUT_S);
	// A copy of the database file, as a newly loaded store (call after saveAndWait).
	WorldStateStoreRef loadSavedCopy();

	WorldStateStore& store() { return *server.world_state; }
	size_t workerCount() { return server.client_worker_threads.threadCount(); }

	static constexpr const char* Pepper = "pepper of the world-updates tests";

	ConsoleCapture console;
	std::string dir;
	Server server;

private:
	// The server side launched as a worker; the client side over TLS, handshake not yet done.
	RefCountedPtr<SocketInterface> launch(RefCountedPtr<WorkerThread>& worker_out);

	NetTest::TLSServerContext tls_server;
	std::atomic<int> stop{0};
	std::atomic<double> save_time{0};
	std::atomic<int> saves{0};
	MainLoop loop;
	std::thread loop_thread;
};

// Polls cond until it holds or the deadline passes.
bool waitForCondition(const std::function<bool()>& cond, double timeout_s = WORLD_UPDATES_TEST_TIMEOUT_S);
