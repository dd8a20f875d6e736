// Object scripts in a running server: test clients over TLS reach them through used-object and
// vehicle messages, their field writes reach the other clients and the database, full updates
// replace them or leave them, and scripts that run away are disabled while the rest go on.
#include "server/ObjectScripts.h"
#include "server/WorkerThread.h"
#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/UserScriptLog.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Three different ids keep the scripts' logs apart: placeScriptedObject stores one as the object's
// creator_id, and drainScriptLog looks a log up by the same id. Tests that log in also pass the id
// to addUser, so that the login counts as the creator of the object.
constexpr UserID Alice = 5, Bob = 6, Carol = 9;

// An alive object of creator in world with script, its evaluator made as start-up makes it.
void placeScriptedObject(WorldUpdatesTestServer& s, const std::string& world_name, UID uid, UserID creator,
                         const std::string& script)
{
	// One lock covers both the insertion and the evaluator, so a server thread that takes this
	// mutex cannot find the object in the world before its script is ready.
	WorldStateLock lock(s.store().mutex);
	const RefCountedPtr<PerWorldState> world = s.store().getOrCreateWorldState(world_name);
	WorldObjectRef ob = new WorldObject();
	ob->uid = uid;
	ob->creator_id = creator;
	ob->script = script;
	ob->state = WorldObject::State_Alive;
	world->objects[uid] = ob;
	// Marks the record for the database, and setChanged tells the store that there is something to
	// save. The restart test needs both, as it saves the object once before any client touches it.
	world->addWorldObjectAsDBDirty(ob);
	s.store().setChanged();
	createObjectScriptEvaluator(s.server, *ob, *world, lock);
}

// Returns once the message is sent, not when the handler has run. Callers wait for the effect,
// mostly with nextContentOf.
void useObject(JoinedClient& c, UID uid)
{
	ProtocolMsg::UserUsedObjectMessage m;
	m.uid = uid;
	c.send(m);
}

// The next content change of object uid that c receives.
std::string nextContentOf(JoinedClient& c, UID uid)
{
	// Content messages for other objects are read and thrown away, so a later call cannot find
	// them. After 100 of them the result is "(none)", which fails the caller's comparison instead
	// of looping on.
	for(int i = 0; i < 100; ++i)
	{
		const auto m = c.waitFor<ProtocolMsg::ObjectContentChanged>();
		if(m.object_uid == uid) return m.content;
	}
	return "(none)";
}

// Fields other than these three keep the defaults of a new WorldObject, so the message does not
// say who created the object. Between Alice's update and Bob's, what differs for the server's
// decision is the login of the connection.
void sendFullUpdate(JoinedClient& c, UID uid, const std::string& script, const std::string& content)
{
	ProtocolMsg::ObjectFullUpdate m;
	m.object = new WorldObject();
	m.object->uid = uid;
	m.object->script = script;
	m.object->content = content;
	c.send(m);
}

// Takes the entries out of the user's script log, oldest first.
std::vector<std::string> drainScriptLog(WorldUpdatesTestServer& s, UserID user)
{
	std::vector<std::string> out;
	WorldStateLock lock(s.store().mutex);
	const auto it = s.store().user_script_logs.find(user);
	// A user without a log gives an empty result, the same as a user whose log has been drained.
	if(it == s.store().user_script_logs.end()) return out;
	// The store's mutex, already held, covers finding the log; the log's own mutex covers its
	// messages. Keep this order, store first, wherever both are taken.
	Lock log_lock(it->second->mutex);
	while(!it->second->messages.empty())
		out.push_back(it->second->messages.popFront().msg);
	return out;
}

// Counts lines equal to the whole of line, from index first on. Callers take first from the size
// of an earlier lines() and so count only what was printed since.
size_t countLinesFrom(WorldUpdatesTestServer& s, size_t first, const std::string& line)
{
	const std::vector<std::string> lines = s.console.lines();
	// Without the test, begin() + first could pass the end. With first 12, a console of 12 lines
	// gives 0, and one of 15 lines has its last three searched.
	return first >= lines.size() ? 0 : (size_t)std::count(lines.begin() + first, lines.end(), line);
}

TEST(ServerScriptsTest, AUsedObjectHandlersContentWriteReachesAnotherClientAndSurvivesARestart)
{
	WorldUpdatesTestServer s;
	// rawget skips metamethods, so av has to be a table that itself holds uid. For an avatar uid
	// of 12 the content becomes "used by 12", which ties the text to the client that used the
	// object.
	placeScriptedObject(s, "", 300, Alice,
	                    "--lua\n"
	                    "function onUserUsedObject(av, ob)\n"
	                    "  ob.content = 'used by ' .. rawget(av, 'uid')\n"
	                    "end\n");
	// With the object already on disk, the later save picks up the new content only if the
	// script's own write marks the object as changed.
	ASSERT_TRUE(s.saveAndWait()); // saved before the script changes it
	JoinedClient a = s.join("");
	JoinedClient b = s.join("");
	useObject(a, 300);
	const std::string expected = "used by " + std::to_string(a.avatar_uid);
	// The wait also orders the test: once b has the message the handler has written the content,
	// so the save that follows can include it.
	EXPECT_EQ(nextContentOf(b, 300), expected);

	ASSERT_TRUE(s.saveAndWait());
	const WorldStateStoreRef reloaded = s.loadSavedCopy();
	const auto& objects = reloaded->getRootWorldState()->objects;
	ASSERT_EQ(objects.count(300), 1u);
	EXPECT_EQ(objects.at(300)->content, expected);
}

TEST(ServerScriptsTest, EnteringAVehicleRunsAListenerAddedByAddEventListener)
{
	WorldUpdatesTestServer s;
	// The listener is an anonymous function registered for uid 301, so it can only be reached
	// through the registration and not by a global function's name.
	placeScriptedObject(s, "", 301, Alice,
	                    "--lua\n"
	                    "addEventListener('onUserEnteredVehicle', 301, function(av, vehicle)\n"
	                    "  vehicle.content = 'driven by ' .. av.name\n"
	                    "end)\n");
	JoinedClient a = s.join("");
	JoinedClient b = s.join("");
	ProtocolMsg::CreateAvatar create;
	create.avatar = new Avatar();
	create.avatar->uid = a.avatar_uid;
	create.avatar->name = "driver";
	a.send(create);
	// The listener reads av.name, so the avatar has to be in the world state before the vehicle
	// message is sent.
	ASSERT_TRUE(waitForCondition(
	    [&]
	    {
		    // Taken anew on each poll and released in between, or the server could not get the
		    // lock to add the avatar.
		    WorldStateLock lock(s.store().mutex);
		    return s.store().getRootWorldState()->avatars.count(a.avatar_uid) == 1;
	    }));

	ProtocolMsg::AvatarEnteredVehicle enter;
	enter.avatar_uid = a.avatar_uid;
	enter.vehicle_uid = 301;
	a.send(enter);
	// The client sent the name "driver", but the script sees the name the server gives to a
	// connection without a login.
	EXPECT_EQ(nextContentOf(b, 301), "driven by Anonymous"); // not logged in
	EXPECT_TRUE(drainScriptLog(s, Alice).empty());
}

// Bob writes in his own world, where Alice's object stands; only Alice replaces its script.
TEST(ServerScriptsTest, TheCreatorsFullUpdateReplacesTheScriptAndAnotherWritersLeavesIt)
{
	WorldUpdatesTestServer s;
	s.addUser(Alice, "alice", "alice password");
	s.addUser(Bob, "bob", "bob password");
	const std::string v1 = "--lua\n"
	                       "createTimer(function() print('v1 tick') end, 0.1, true)\n"
	                       "function onUserUsedObject(av, ob) ob.content = 'v1 used' end\n";
	placeScriptedObject(s, "bob", 302, Alice, v1);
	JoinedClient alice = s.join("bob");
	alice.logIn("alice", "alice password");
	JoinedClient bob = s.join("bob");
	bob.logIn("bob", "bob password");
	// Shows that the v1 timer really runs before it is replaced. Otherwise the later count of zero
	// v1 ticks would prove nothing.
	ASSERT_TRUE(s.console.waitForLine("LUA: v1 tick", WORLD_UPDATES_TEST_TIMEOUT_S));

	sendFullUpdate(bob, 302, "--lua\nfunction onUserUsedObject(av, ob) ob.content = 'bob script' end\n", "bob's");
	// Sent on the same connection after the update, so the handler that answers is the one left in
	// place once the update was dealt with.
	useObject(bob, 302);
	EXPECT_EQ(nextContentOf(alice, 302), "v1 used");
	// The client that triggered the handler gets the change too. Reading it here also takes it out
	// of the way, so that Bob's next content change is "v2 used".
	EXPECT_EQ(nextContentOf(bob, 302), "v1 used");
	{
		WorldStateLock lock(s.store().mutex);
		// The answers above come from the running evaluator; this checks the stored text, which
		// could have changed while the old evaluator went on.
		EXPECT_EQ(s.store().world_states["bob"]->objects[302]->script, v1);
	}

	sendFullUpdate(alice, 302,
	               "--lua\n"
	               "createTimer(function() print('v2 tick') end, 0.1, true)\n"
	               "function onUserUsedObject(av, ob) ob.content = 'v2 used' end\n",
	               "alice's");
	useObject(alice, 302);
	EXPECT_EQ(nextContentOf(bob, 302), "v2 used");
	// From here on only the new script runs: its timer ticks twice while the old one, due within
	// the same 0.1 s, is dropped.
	const size_t from = s.console.lines().size();
	ASSERT_TRUE(waitForCondition([&] { return countLinesFrom(s, from, "LUA: v2 tick") >= 2; }));
	EXPECT_EQ(countLinesFrom(s, from, "LUA: v1 tick"), 0u);
	const std::vector<std::string> log = drainScriptLog(s, Alice);
	EXPECT_GE(log.size(), 2u);
	// How many ticks there are depends on timing, so the text is checked instead. An error from
	// either script would add an entry that is neither tick.
	for(const std::string& entry : log)
		EXPECT_TRUE(entry == "v1 tick" || entry == "v2 tick") << entry;
}

TEST(ServerScriptsTest, RunawayTimersAreDisabledWhileTheServerAndOtherScriptsGoOn)
{
	WorldUpdatesTestServer s;
	placeScriptedObject(s, "", 303, Alice, "--lua\ncreateTimer(function() while true do end end, 0.1, false)\n");
	// The string doubles on each pass and would reach 16777216 characters after 24 passes, so this
	// script runs into the memory limit while the endless loop above runs into the interrupt
	// limit.
	placeScriptedObject(s, "", 304, Bob,
	                    "--lua\ncreateTimer(function() local t = 'x' while true do t = t .. t end end, 0.1, false)\n");
	placeScriptedObject(s, "", 305, Carol, "--lua\ncreateTimer(function() print('still ticking') end, 0.1, true)\n");

	ASSERT_TRUE(
	    s.console.waitForLine("LUA ERROR: Max num interrupts reached, aborting script", WORLD_UPDATES_TEST_TIMEOUT_S));
	ASSERT_TRUE(s.console.waitForLineStart(
	    "LUA ERROR: Tried to allocate more Lua memory than max total allowed amount of 16777216 B",
	    WORLD_UPDATES_TEST_TIMEOUT_S));
	// Taken after both errors have appeared, so the two ticks counted from here come from a script
	// that outlived both failures.
	const size_t from = s.console.lines().size();
	EXPECT_TRUE(waitForCondition([&] { return countLinesFrom(s, from, "LUA: still ticking") >= 2; }));

	EXPECT_EQ(drainScriptLog(s, Alice),
	          std::vector<std::string>{"Error: Max num interrupts reached, aborting script\nScript will be disabled."});
	const std::vector<std::string> bobs = drainScriptLog(s, Bob);
	ASSERT_EQ(bobs.size(), 1u);
	// Only the start and the end of the message are compared, which leaves the text between them
	// free.
	EXPECT_TRUE(bobs[0].starts_with("Error: Tried to allocate more Lua memory than max total allowed amount of "
	                                "16777216 B"))
	    << bobs[0];
	EXPECT_TRUE(bobs[0].ends_with("\nScript will be disabled.")) << bobs[0];

	// The server still answers.
	JoinedClient c = s.join("");
	c.sendMarker(7);
	c.framesBeforeMarker(7);
}

TEST(ServerScriptsTest, AScriptsTransformWriteReachesTheClientsNamingNoAvatar)
{
	WorldUpdatesTestServer s;
	placeScriptedObject(s, "", 306, Alice,
	                    "--lua\n"
	                    "function onUserTouchedObject(av, ob) ob.pos = Vec3d(1.5, 2, -3) end\n");
	{
		// Gives the field a value other than the expected 0xFFFFFFFF, so that the last check can
		// pass only if the script's write resets it.
		WorldStateLock lock(s.store().mutex);
		s.store().getRootWorldState()->objects[306]->last_transform_update_avatar_uid = 12345; // a client moved it
	}
	JoinedClient a = s.join("");
	JoinedClient b = s.join("");
	ProtocolMsg::UserTouchedObjectMessage touched;
	touched.uid = 306;
	a.send(touched);
	ProtocolMsg::ObjectTransformUpdateToClient update;
	for(int i = 0; i < 100 && update.object_uid != 306; ++i)
		update = b.waitFor<ProtocolMsg::ObjectTransformUpdateToClient>();
	EXPECT_EQ(update.object_uid, 306u);
	EXPECT_EQ(update.pos, Vec3d(1.5, 2, -3));
	EXPECT_EQ(update.last_transform_update_avatar_id, 0xFFFFFFFFu);
}

TEST(ServerScriptsTest, AFailingScriptOfAFullUpdateIsReportedToItsCreator)
{
	WorldUpdatesTestServer s;
	s.addUser(Alice, "alice", "alice password");
	placeScriptedObject(s, "", 307, Alice, "--lua\n");
	JoinedClient alice = s.join("");
	alice.logIn("alice", "alice password");
	sendFullUpdate(alice, 307, "--lua\nlocal x = = 1", "");
	const std::string located = "Line 2, col 11: Expected identifier when parsing expression, got '='";
	EXPECT_TRUE(s.console.waitForLine("Error creating LuaScriptEvaluator for ob 307: " + located,
	                                  WORLD_UPDATES_TEST_TIMEOUT_S));
	const std::vector<std::string> log = drainScriptLog(s, Alice);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_TRUE(log[0].starts_with("Error: " + located)) << log[0];
	EXPECT_TRUE(log[0].ends_with("\nScript will be disabled.")) << log[0];
	// Taken only now because drainScriptLog locks the same mutex itself.
	WorldStateLock lock(s.store().mutex);
	EXPECT_TRUE(s.store().getRootWorldState()->objects[307]->script_evaluator.isNull());
}

} // namespace
