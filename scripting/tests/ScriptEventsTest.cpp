/*
 * Runs Lua scripts that listen for object events and checks which handlers are called, with what
 * arguments, and when their entries leave an object's list. A test builds a ServerScriptFixture,
 * creates evaluators for scripts on its objects, then fires an event by passing the listened-to
 * object's event_handlers to an execute function. The fixture's makeEvaluator and callGlobal lock
 * the store's mutex themselves, so a test takes its own WorldStateLock only after its last such
 * call. Results are read from the fixture's output, which joins the text of successive prints with
 * nothing between them.
 */
#include "scripting/ObjectEventHandlerCalls.h"
#include "scripting/tests/ServerScriptTestSupport.h"
#include "world/ObjectEventHandlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

// The fixture adds no avatar with this uid and no parcel with the one below; the handlers are
// still expected to receive tables that carry these numbers.
constexpr UID AVATAR = 77;
constexpr ParcelID PARCEL = 9;

// A row ties the name a script registers under to the C++ call that fires the event and the text
// the handler must print. The spaces in printed stand for the tabs that Lua's print puts between
// arguments; the test converts them before comparing.
struct Dispatch
{
	const char* event;
	std::function<void(ObjectEventHandlers&, WorldStateLock&)> run;
	const char* printed; // by a handler printing its arguments' uids
};

// The numbers in printed are, in order, the avatar's uid, the uid of its metatable (103), the
// object's uid, the uid of its metatable (100) and the parcel's uid. Only the two parcel events
// pass PARCEL, so their rows end in 9 and the others in nil.
const Dispatch dispatches[] = {
    {"onUserUsedObject",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserUsedObjectHandlers(h, AVATAR, 11, l); },
     "onUserUsedObject 77 103 11 100 nil"},
    {"onUserTouchedObject",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserTouchedObjectHandlers(h, AVATAR, 11, l); },
     "onUserTouchedObject 77 103 11 100 nil"},
    {"onUserMovedNearToObject",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserMovedNearToObjectHandlers(h, AVATAR, 11, l); },
     "onUserMovedNearToObject 77 103 11 100 nil"},
    {"onUserMovedAwayFromObject",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserMovedAwayFromObjectHandlers(h, AVATAR, 11, l); },
     "onUserMovedAwayFromObject 77 103 11 100 nil"},
    {"onUserEnteredParcel",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserEnteredParcelHandlers(h, AVATAR, 11, PARCEL, l); },
     "onUserEnteredParcel 77 103 11 100 9"},
    {"onUserExitedParcel",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserExitedParcelHandlers(h, AVATAR, 11, PARCEL, l); },
     "onUserExitedParcel 77 103 11 100 9"},
    {"onUserEnteredVehicle",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserEnteredVehicleHandlers(h, AVATAR, 11, l); },
     "onUserEnteredVehicle 77 103 11 100 nil"},
    {"onUserExitedVehicle",
     [](ObjectEventHandlers& h, WorldStateLock& l) { executeOnUserExitedVehicleHandlers(h, AVATAR, 11, l); },
     "onUserExitedVehicle 77 103 11 100 nil"},
};

// Alice's script listens on Bob's object 11 (same world) for the event.
std::string listenerScript(const std::string& event)
{
	// rawget reads the uid stored in the table itself and bypasses the metatable, while
	// getmetatable(av).uid reads the class's number, so the two cannot be confused. The `parcel
	// and parcel.uid` form yields nil instead of raising an error when no parcel is passed.
	return "--lua\n"
	       "local function f(av, ob, parcel)\n"
	       "  print('" +
	       event +
	       "', rawget(av, 'uid'), getmetatable(av).uid, rawget(ob, 'uid'), getmetatable(ob).uid,\n"
	       "        parcel and parcel.uid)\n"
	       "end\n"
	       "addEventListener('" +
	       event +
	       "', 11, f)\n"
	       "addEventListener('" +
	       event + "', 11, f)\n"; // a duplicate counts once
}

// The script belongs to Alice and the object to Bob, so listening across owners is covered too. A
// new fixture for each row keeps one event's listeners and output out of the next.
TEST(ScriptEventsTest, EachDispatchGivesItsHandlerTheAvatarObjectAndParcel)
{
	for(const Dispatch& d : dispatches)
	{
		ServerScriptFixture f;
		RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(*f.alice_ob, listenerScript(d.event));
		ASSERT_TRUE(ev) << d.event << ": " << f.creation_error;
		EXPECT_EQ(ev->num_event_listeners, 1) << d.event;
		// The script sits on Alice's object, but its entry is kept with the object it listens to.
		ASSERT_TRUE(f.bob_ob->event_handlers);
		WorldStateLock lock(f.host.store->mutex);
		d.run(*f.bob_ob->event_handlers, lock);
		std::string expected = d.printed;
		for(char& c : expected)
			if(c == ' ') c = '\t';
		EXPECT_EQ(f.output.printed, expected) << d.event;
		// The text after << is evaluated only when the expectation fails, so errors[0] is read
		// only when there is an error.
		EXPECT_TRUE(f.output.errors.empty()) << f.output.errors[0];
	}
}

// The main chunk adds the first hundred and a later call of more() adds the next one, so the
// failure reaches the output handler instead of becoming a creation error.
TEST(ScriptEventsTest, TheHundredthListenerWorksAndTheHundredAndFirstFails)
{
	ServerScriptFixture f;
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(
	    *f.alice_ob, "--lua\nfor i = 1, 100 do addEventListener('onUserUsedObject', 10, function() end) end\n"
	                 "function more() addEventListener('onUserUsedObject', 10, function() end) end");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_EQ(ev->num_event_listeners, 100);
	EXPECT_EQ(f.alice_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject).size(), 100u);
	f.callGlobal(*ev, "more");
	ASSERT_EQ(f.output.errors.size(), 1u);
	// rfind with position 0 can match only at the start, so a result of 0 means the message begins
	// with this text. The frames listed after the heading are not compared.
	EXPECT_EQ(f.output.errors[0].rfind("Script added too many event listeners, max is 100\n----------- Call stack", 0),
	          0u)
	    << f.output.errors[0];
	EXPECT_TRUE(ev->hit_error);
}

TEST(ScriptEventsTest, AddEventListenerErrors)
{
	// Each row pairs a failing call with the expected start of its creation error. 'pos' is a
	// known atom name but not an event, and 41 is the atom number of onUserUsedObject, yet a
	// number is not taken for a name. Object 20 exists, but in the world "other", while the script
	// runs in the root world.
	const std::pair<std::string, std::string> cases[] = {
	    {"addEventListener('onUserFlew', 10, function() end)", "Unknown event 'onUserFlew'\n"},
	    {"addEventListener('pos', 10, function() end)", "Unknown event 'pos'\n"},
	    {"addEventListener(41, 10, function() end)", "Value was not a string"},
	    {"addEventListener('onUserUsedObject', 10, 5)", ""},
	    {"addEventListener('onUserUsedObject', 20, function() end)", "getObjectForUID(): No object with UID 20"},
	};
	for(const auto& [call, start] : cases)
	{
		ServerScriptFixture f;
		EXPECT_FALSE(f.makeEvaluator(*f.alice_ob, "--lua\n" + call)) << call;
		EXPECT_EQ(f.creation_error.rfind(start, 0), 0u) << call << ": " << f.creation_error;
		// Passes both when the object never got an event_handlers and when it has one whose list
		// is empty; the first operand keeps a null from being dereferenced.
		EXPECT_FALSE(f.alice_ob->event_handlers &&
		             !f.alice_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject).empty());
	}
}

// Dead entries are removed during a dispatch by filling the gap with the last entry, so the
// calling order can differ from the order of registration.
TEST(ScriptEventsTest, ADeadEvaluatorsEntryIsSwappedOut)
{
	ServerScriptFixture f;
	std::vector<RefCountedPtr<LuaScriptEvaluator>> evs;
	// Four scripts on their own objects, each listening on object 11 and printing its name.
	for(int i = 0; i < 4; ++i)
	{
		WorldObjectRef ob = f.addObject(*f.root, 30 + i, ALICE);
		// Objects 30 to 33 carry the scripts that print a to d, in that order.
		evs.push_back(f.makeEvaluator(*ob, "--lua\naddEventListener('onUserUsedObject', 11, function() print('" +
		                                       std::string(1, char('a' + i)) + "') end)"));
		ASSERT_TRUE(evs.back()) << f.creation_error;
	}
	WorldStateLock lock(f.host.store->mutex);
	evs[1] = nullptr; // b dies: d takes its place
	// The list starts as a, b, c, d. At index 1 the dead b is found, d takes its place and the
	// list shrinks to a, d, c. Index 1 must then be looked at again, or d would miss this event.
	executeOnUserUsedObjectHandlers(*f.bob_ob->event_handlers, AVATAR, 11, lock);
	EXPECT_EQ(f.output.printed, "adc"); // d moved into b's place and is called next
	// A reference, so the size check after the second dispatch sees the list as it is then.
	const std::vector<ScriptEventHandler>& list = f.bob_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject);
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[1].evaluator, evs[3].ptr());
	evs[2] = nullptr; // c, now last, dies: simply removed
	f.output.printed.clear();
	executeOnUserUsedObjectHandlers(*f.bob_ob->event_handlers, AVATAR, 11, lock);
	EXPECT_EQ(f.output.printed, "ad");
	EXPECT_EQ(list.size(), 2u);
}

// The failing script defines a global function named after the event instead of calling
// addEventListener; that alone registers it on its own object.
TEST(ScriptEventsTest, AFailingHandlerDisablesOnlyItsScript)
{
	ServerScriptFixture f;
	// Level 0 makes error leave out the script position, so the recorded message is exactly "no".
	RefCountedPtr<LuaScriptEvaluator> bad =
	    f.makeEvaluator(*f.alice_ob, "--lua\nfunction onUserUsedObject() error('no', 0) end");
	ASSERT_TRUE(bad) << f.creation_error;
	// Registered after the failing handler, so it prints only if the dispatch carries on past the
	// error.
	RefCountedPtr<LuaScriptEvaluator> good =
	    f.makeEvaluator(*f.bob_ob, "--lua\naddEventListener('onUserUsedObject', 10, function() print('good') end)");
	ASSERT_TRUE(good) << f.creation_error;
	WorldStateLock lock(f.host.store->mutex);
	// Two rounds are needed: a single recorded error shows that the failed script is skipped the
	// second time, while "goodgood" shows that the other one ran in both.
	for(int i = 0; i < 2; ++i)
		executeOnUserUsedObjectHandlers(*f.alice_ob->event_handlers, AVATAR, 10, lock);
	EXPECT_EQ(f.output.errors, std::vector<std::string>{"no"});
	EXPECT_EQ(f.output.printed, "goodgood");
	// The disabled script's entry stays until its evaluator dies.
	EXPECT_EQ(f.alice_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject).size(), 2u);
}

} // namespace

namespace
{

// What the main chunk registered before it failed must not run: its evaluator never lived.
TEST(ScriptEventsTest, AFailingMainChunksListenerIsNeverCalled)
{
	ServerScriptFixture f;
	// The listener is added before error ends the chunk, so its entry is left in Bob's list
	// although no evaluator is returned.
	EXPECT_FALSE(f.makeEvaluator(*f.alice_ob, "--lua\naddEventListener('onUserUsedObject', 11, function() print('ran') "
	                                          "end)\nerror('late', 0)"));
	EXPECT_EQ(f.creation_error, "late");
	ASSERT_TRUE(f.bob_ob->event_handlers);
	ASSERT_EQ(f.bob_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject).size(), 1u);
	// The evaluator is gone by now, so the entry's alive_flag is what tells a dispatch not to call
	// it.
	EXPECT_FALSE(f.bob_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject)[0].alive_flag->alive);
	WorldStateLock lock(f.host.store->mutex);
	executeOnUserUsedObjectHandlers(*f.bob_ob->event_handlers, AVATAR, 11, lock);
	EXPECT_EQ(f.output.printed, "");
	EXPECT_TRUE(f.bob_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject).empty());
}

} // namespace
