// A server with users, parcels, worlds and objects saved in a real database, main-loop passes run by
// the test, and clients that join a world over TLS on loopback, logged in through a web-session
// cookie or anonymous. Shared by the tests of the object, query and script-event handlers.
#pragma once

#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolMessages.h"
#include "server/MainLoop.h"
#include "server/Server.h"
#include "server/tests/support/ConsoleCapture.h"
#include "server/tests/support/ProtocolTestClient.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ObjectTest
{

constexpr double TIMEOUT_S = 60.0;

// Users: the administrator, the objects' creator, parcel 1's owner and writer, two users with
// their own worlds, the light-mapper bot and a user with no rights at all.
constexpr UserID Admin = 0, Carol = 5, Owen = 7, Wendy = 8, Dave = 9, Erin = 10, Bot = 12, Eve = 13;
const std::string Anonymous; // the user name of no log-in

// Root-world objects, all Carol's: inside parcel 1 (0..100 x 0..100 x 0..50), outside it,
// dynamic, summonable; and one in Dave's world.
constexpr UID ObInside = 100, ObOutside = 101, ObDynamic = 102, ObSummoned = 103, ObInDavesWorld = 200;

struct Fixture
{
	Fixture();
	~Fixture();

	// Joins world as the user (Anonymous: not logged in) and returns after the set-up sends.
	std::unique_ptr<ProtocolTestClient> join(const std::string& world, const std::string& user_name);

	// QueryParcels there and back; returns the ids of the frames that came before the answer.
	std::vector<uint32_t> roundTrip(ProtocolTestClient& client);
	// Two round trips: bytes queued for the client before the call (by the main loop or another
	// worker) are among the frames returned. One is not enough: a worker waiting for input answers
	// the query before it writes what was queued meanwhile.
	std::vector<uint32_t> framesQueuedSoFar(ProtocolTestClient& client);

	void runMainLoopPass() { loop.runPass(); }

	// Saves and reads the database back into a new store.
	RefCountedPtr<WorldStateStore> saveAndReload();

	WorldStateStore& store() { return *server.world_state; }
	WorldObject* object(UID uid, const std::string& world = "");

	std::string dir;
	ConsoleCapture console;
	Server server;
	std::atomic<int> never_stop{0};
	MainLoop loop{server, never_stop};
	NetTest::TLSServerContext tls_server{NetTest::getTestCertificates().server_cert,
	                                     NetTest::getTestCertificates().server_key};
	std::map<std::string, std::string> session_keys; // user name -> cookie value
	UID last_avatar_uid = INVALID_UID;               // of the last join
};

// Object message ids (3000 to 3030, what the main loop and the relays send) and ErrorMessage.
bool isChangeOrError(uint32_t id);
bool containsChangeOrError(const std::vector<uint32_t>& ids);

} // namespace ObjectTest
