// The Server object's callbacks: the client UDP table, script output and logs, and the script
// HTTP request path.
#include "server/Server.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// A client worker stand-in: the table only uses the thread's address.
class IdleThread : public MessageableThread
{
public:
	// These threads are never launched. Tests hold them in a RefCountedPtr, so that each address
	// stays valid and distinct while the table uses it as a key.
	void threadMain() override {}
};

std::vector<ScriptLogMessage> drainLog(Server& server, UserID user)
{
	std::vector<ScriptLogMessage> out;
	// The store's lock covers the lookup and is taken before the log's own lock, which covers the
	// messages.
	WorldStateLock lock(server.world_state->mutex);
	auto it = server.world_state->user_script_logs.find(user);
	if(it == server.world_state->user_script_logs.end()) return out;
	Lock log_lock(it->second->mutex);
	while(!it->second->messages.empty())
		out.push_back(it->second->messages.popFront());
	return out;
}

// The object is not put into any world. A caller that passes its raw pointer on, as to LuaScript,
// has to keep this reference for as long as the script is in use.
WorldObjectRef objectWith(UID uid, UserID creator)
{
	WorldObjectRef ob = new WorldObject();
	ob->uid = uid;
	ob->creator_id = creator;
	return ob;
}

} // namespace

TEST(ServerTest, ScriptLogKeepsTheNewest1000EntriesInOrder)
{
	Server server;
	// One message more than the log holds. m0 is pushed out and m1 to m1000 stay, so the entry at
	// index i is "m" followed by i + 1. The last two arguments are the object's uid, 5, and the
	// user whose log it is, 9.
	for(int i = 0; i < 1001; ++i)
		server.logLuaMessage("m" + std::to_string(i), ScriptLogKind_Print, 5, 9);
	const std::vector<ScriptLogMessage> log = drainLog(server, 9);
	ASSERT_EQ(log.size(), 1000u);
	for(size_t i = 0; i < log.size(); ++i)
		ASSERT_EQ(log[i].msg, "m" + std::to_string(i + 1));
	EXPECT_EQ(log[0].script_ob_uid, 5u);
}

// A stopped thread may drop the last reference to the store only as its thread ends, after the
// server has gone: the objects' evaluators, which live in the server's VM, must not be left to it
// (the server process at shut-down freed the VM first and then crashed in the evaluator).
TEST(ServerTest, ObjectScriptsAreReleasedBeforeTheVMWhenTheStoreOutlivesTheServer)
{
	// Declared outside the inner block so that it outlives the Server, as a reference held by a
	// stopped thread would.
	WorldStateStoreRef store;
	{
		Server server;
		server.script_env = std::make_unique<ServerLuaEnvironment>();
		// The environment is given its server before an evaluator is made in it.
		server.script_env->server = &server;
		WorldObjectRef ob = objectWith(5, 1);
		{
			WorldStateLock lock(server.world_state->mutex);
			RefCountedPtr<PerWorldState> root = server.world_state->getRootWorldState();
			root->objects[5] = ob;
			// Building the evaluator also registers the script's handler, which is what fills
			// ob->event_handlers.
			ob->script_evaluator = new LuaScriptEvaluator(
			    server.script_env.get(), &server, "function onUserUsedObject(av, ob) end", ob.ptr(), root.ptr(), lock);
		}
		// Both have to be set now, or finding them empty after the server has gone would prove
		// nothing.
		ASSERT_TRUE(ob->script_evaluator);
		ASSERT_TRUE(ob->event_handlers);
		// This second reference keeps the store and its objects alive when the Server is destroyed
		// at the closing brace.
		store = server.world_state;
	}
	{
		// The block ends the lock and the object reference before the store is dropped. Otherwise
		// the lock would release a mutex that had been destroyed with its store.
		WorldStateLock lock(store->mutex);
		const WorldObjectRef ob = store->getRootWorldState()->objects[5];
		EXPECT_FALSE(ob->script_evaluator);
		EXPECT_FALSE(ob->event_handlers);
	}
	store = nullptr; // the objects go now; their scripts went with the server
}

TEST(ServerTest, ScriptPrintAndErrorGoToTheConsoleAndTheCreatorsLog)
{
	Server server;
	WorldObjectRef ob = objectWith(77, 3);
	LuaScript script(ob.ptr());

	testing::internal::CaptureStdout();
	const char text[] = "hello\nworld!"; // length excludes the "!"
	// The array has 13 bytes: 11 for the text wanted, one for "!" and one for the terminator.
	// Passing 11 shows that the handler goes by the length and does not read on to the terminator.
	server.handleScriptPrint(&script, text, sizeof(text) - 2);
	server.handleScriptError(&script, "bad thing");
	const std::string console = testing::internal::GetCapturedStdout();
	// The console gets the bare error text after its prefix, while the log entry checked below has
	// "Error: " before it and the notice about disabling after it.
	EXPECT_EQ(console, "LUA: hello\nworld\nLUA ERROR: bad thing\n");

	const std::vector<ScriptLogMessage> log = drainLog(server, 3);
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].kind, ScriptLogKind_Print);
	EXPECT_EQ(log[0].msg, "hello\nworld");
	EXPECT_EQ(log[0].script_ob_uid, 77u);
	EXPECT_EQ(log[1].kind, ScriptLogKind_Error);
	EXPECT_EQ(log[1].msg, "Error: bad thing\nScript will be disabled.");
	EXPECT_EQ(log[1].script_ob_uid, 77u);
	// Entries are filed under the creator's id alone, so user 0 has none.
	EXPECT_TRUE(drainLog(server, 0).empty());
}

TEST(ServerTest, ScriptOfAnObjectWithoutCreatorLogsUnderTheStoredId)
{
	Server server;
	WorldObjectRef ob = objectWith(8, INVALID_USER_ID);
	LuaScript script(ob.ptr());
	testing::internal::CaptureStdout();
	server.handleScriptPrint(&script, "x", 1);
	// Ends the capture, which is here only to keep the script's line out of the test output.
	testing::internal::GetCapturedStdout();
	// The creator's id serves as the key just as it is stored, even when it is the invalid one.
	const std::vector<ScriptLogMessage> log = drainLog(server, INVALID_USER_ID);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].script_ob_uid, 8u);
}

TEST(ServerTest, LuaHTTPRequestBeforeTheManagerExistsIsDropped)
{
	Server server;
	{
		WorldStateLock lock(server.world_state->mutex);
		server.world_state->feature_flag_info.feature_flags = 0; // a manager would print its refusal
	}
	testing::internal::CaptureStdout();
	server.enqueueLuaHTTPRequest(new LuaHTTPRequest());
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

	// The counterpart of the silent call above: with a manager in place the same request prints
	// the refusal, so the silence came from the missing manager.
	server.lua_http_request_manager = new LuaHTTPRequestManager(&server);
	testing::internal::CaptureStdout();
	server.enqueueLuaHTTPRequest(new LuaHTTPRequest());
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Lua HTTP requests feature-flag disabled, not doing request.\n");
}

TEST(ServerTest, UDPPortOpenTwiceKeepsTheFirstAddressAndUID)
{
	Server server;
	RefCountedPtr<IdleThread> worker = new IdleThread();
	testing::internal::CaptureStdout();
	server.clientUDPPortOpen(worker.ptr(), NetTest::parseIP("192.0.2.1"), 10);
	// The same worker again, with another address and another uid. Neither may replace what the
	// first call stored.
	server.clientUDPPortOpen(worker.ptr(), NetTest::parseIP("192.0.2.2"), 11);
	const std::string console = testing::internal::GetCapturedStdout();
	ASSERT_EQ(server.client_udp_info.size(), 1u);
	const ClientUDPInfo& info = server.client_udp_info.begin()->second;
	EXPECT_EQ(info.ip_addr, NetTest::parseIP("192.0.2.1"));
	EXPECT_EQ(info.client_avatar_uid, 10u);
	// The port is -1 until clientUDPPortBecameKnown supplies it.
	EXPECT_EQ(info.udp_port, -1);
	EXPECT_TRUE(server.client_udp_info_changed);
	EXPECT_NE(console.find("Server::clientUDPPortOpen(): worker_thread: 0x" +
	                       StringUtils::formatUInt64Hex((uint64_t)(uintptr_t)worker.ptr()) + ", ip_addr: 192.0.2.1\n"),
	          std::string::npos)
	    << console;
}

TEST(ServerTest, DisconnectOfAWorkerWithoutEntryStillRaisesTheChangedFlag)
{
	Server server;
	RefCountedPtr<IdleThread> worker = new IdleThread(), other = new IdleThread();
	testing::internal::CaptureStdout();
	server.clientUDPPortOpen(other.ptr(), NetTest::parseIP("192.0.2.1"), 10);
	// Opening the port raised the flag, so it is cleared to show that the disconnect raises it by
	// itself.
	server.client_udp_info_changed = false;
	// This worker never opened a port. The flag still goes up, and the entry of the other worker
	// has to stay.
	server.clientDisconnected(worker.ptr());
	EXPECT_TRUE(server.client_udp_info_changed);
	EXPECT_EQ(server.client_udp_info.size(), 1u);
	server.clientDisconnected(other.ptr());
	EXPECT_TRUE(server.client_udp_info.empty());
	testing::internal::GetCapturedStdout();
}

TEST(ServerTest, ReconnectedAvatarGetsTheNewPortOnBothConnections)
{
	Server server;
	RefCountedPtr<IdleThread> old_worker = new IdleThread(), new_worker = new IdleThread(), stranger = new IdleThread();
	testing::internal::CaptureStdout();
	// Two connections share avatar 42 and one address, as when a client is back before its old
	// connection has ended. The third has the same address but avatar 43, so a match by address
	// alone would wrongly give it the port.
	server.clientUDPPortOpen(old_worker.ptr(), NetTest::parseIP("198.51.100.7"), 42);
	server.clientUDPPortOpen(new_worker.ptr(), NetTest::parseIP("198.51.100.7"), 42);
	server.clientUDPPortOpen(stranger.ptr(), NetTest::parseIP("198.51.100.7"), 43);
	server.client_udp_info_changed = false;
	server.clientUDPPortBecameKnown(42, NetTest::parseIP("198.51.100.7"), 5000);
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_EQ(server.client_udp_info[old_worker.ptr()].udp_port, 5000);
	EXPECT_EQ(server.client_udp_info[new_worker.ptr()].udp_port, 5000);
	EXPECT_EQ(server.client_udp_info[stranger.ptr()].udp_port, -1);
	EXPECT_TRUE(server.client_udp_info_changed);
	EXPECT_NE(console.find("Server::clientUDPPortBecameKnown(): client with client_avatar_uid 42, ip_addr: "
	                       "198.51.100.7, has port: 5000\n"),
	          std::string::npos)
	    << console;

	// The same port again changes nothing and says nothing.
	server.client_udp_info_changed = false;
	testing::internal::CaptureStdout();
	server.clientUDPPortBecameKnown(42, NetTest::parseIP("198.51.100.7"), 5000);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	// The flag stands for a real change of the table, so a repeated port must leave it down.
	EXPECT_FALSE(server.client_udp_info_changed);
}

// Every client learns every avatar UID, so a datagram naming someone else's UID from another
// address must not move that client's port.
TEST(ServerTest, UDPPortMovesOnlyForTheConnectionsAddress)
{
	// connection is the address the client's worker was opened with, sender the address a datagram
	// came from, and moves whether the port may be taken from that datagram.
	struct Case
	{
		const char* connection;
		const char* sender;
		bool moves;
	};
	// An IPv4 address matches its IPv4-mapped IPv6 form in both directions, and two mapped forms
	// match only if the IPv4 addresses inside them do. Playing the same role is not enough: the
	// loopback addresses of the two families count as different.
	const Case cases[] = {
	    {"192.0.2.1", "192.0.2.1", true},
	    {"192.0.2.1", "192.0.2.2", false},
	    {"::ffff:192.0.2.1", "192.0.2.1", true}, // dual-stack listener, IPv4 relay socket
	    {"192.0.2.1", "::ffff:192.0.2.1", true},
	    {"::ffff:192.0.2.1", "::ffff:192.0.2.1", true},
	    {"::ffff:192.0.2.1", "::ffff:192.0.2.9", false},
	    {"2001:db8::1", "2001:db8::1", true},
	    {"2001:db8::1", "2001:db8::2", false},
	    {"::1", "127.0.0.1", false},
	    {"::192.0.2.1", "192.0.2.1", false}, // IPv4-compatible, not IPv4-mapped
	};
	for(const Case& c : cases)
	{
		// The comparison alone and the server call below are held to the same expected value, so
		// the server cannot use a looser rule than the function.
		EXPECT_EQ(isSameClientAddress(NetTest::parseIP(c.connection), NetTest::parseIP(c.sender)), c.moves)
		    << c.connection << " / " << c.sender;

		// A new Server for each case, so that no entry or port is carried over from the one
		// before.
		Server server;
		RefCountedPtr<IdleThread> worker = new IdleThread();
		testing::internal::CaptureStdout();
		server.clientUDPPortOpen(worker.ptr(), NetTest::parseIP(c.connection), 42);
		server.client_udp_info_changed = false;
		server.clientUDPPortBecameKnown(42, NetTest::parseIP(c.sender), 6000);
		testing::internal::GetCapturedStdout();
		// A refused datagram leaves the port unknown at -1, and by the next check it leaves the
		// changed flag down as well.
		EXPECT_EQ(server.client_udp_info[worker.ptr()].udp_port, c.moves ? 6000 : -1)
		    << c.connection << " / " << c.sender;
		EXPECT_EQ(server.client_udp_info_changed.load(), c.moves);
	}
}

// launchClientConnection: server/tests/WorkerThreadTest.cpp, over real connections.
