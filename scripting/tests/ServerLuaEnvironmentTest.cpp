/*
 * Checks what a ServerLuaEnvironment prepares for scripts: the numbers given to known names, the
 * metatables of its classes and the debug names of its global functions, along with the conversion
 * of script numbers to uids. Tests of the environment alone construct one directly. Those that
 * need a running script go through ServerScriptFixture, whose host supplies the time and whose
 * output holds what was printed.
 */
#include "scripting/ServerLuaEnvironment.h"
#include "scripting/ScriptGlobalFunctions.h"
#include "scripting/tests/ServerScriptTestSupport.h"
#include "world/ObjectEventHandlers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

namespace
{

// Both directions are checked: useratom, the hook through which Luau asks for a string's atom,
// turns text into a number, and scriptAtomName turns the number back into text.
TEST(ServerLuaEnvironmentTest, EveryAtomNameGivesItsNumberAndNothingElseMatches)
{
	ServerLuaEnvironment env;
	const luau::Callbacks* cb = luau::callbacks(env.lua_vm->lua_state);
	ASSERT_NE(cb->useratom, nullptr);
	// A name's position is the number expected for it: "uid" is 0, "script" is 23 and
	// "onUserExitedVehicle" is 48. Inserting or moving a name shifts the numbers after it, so this
	// order must match the environment's.
	const char* names[] = {"uid",
	                       "idx",
	                       "model_url",
	                       "pos",
	                       "axis",
	                       "angle",
	                       "scale",
	                       "collidable",
	                       "dynamic",
	                       "sensor",
	                       "content",
	                       "target_url",
	                       "video_autoplay",
	                       "video_loop",
	                       "video_muted",
	                       "mass",
	                       "friction",
	                       "restitution",
	                       "centre_of_mass_offset_os",
	                       "audio_source_url",
	                       "audio_volume",
	                       "getNumMaterials",
	                       "getMaterial",
	                       "script",
	                       "materials",
	                       "colour",
	                       "colour_texture_url",
	                       "emission_rgb",
	                       "emission_texture_url",
	                       "normal_map_url",
	                       "roughness_val",
	                       "roughness_texture_url",
	                       "metallic_fraction_val",
	                       "opacity_val",
	                       "tex_matrix",
	                       "emission_lum_flux_or_lum",
	                       "hologram",
	                       "double_sided",
	                       "name",
	                       "linear_velocity",
	                       "vehicle_inside",
	                       "onUserUsedObject",
	                       "onUserTouchedObject",
	                       "onUserMovedNearToObject",
	                       "onUserMovedAwayFromObject",
	                       "onUserEnteredParcel",
	                       "onUserExitedParcel",
	                       "onUserEnteredVehicle",
	                       "onUserExitedVehicle"};
	// Ties the list to the loop's bound: a name added without raising the bound stops the build
	// instead of going untested.
	static_assert(std::size(names) == 49);
	for(int i = 0; i < 49; ++i)
	{
		EXPECT_EQ(cb->useratom(names[i], std::strlen(names[i])), i) << names[i];
		EXPECT_STREQ(scriptAtomName(i), names[i]);
	}
	const std::string long_name(1000, 'a');
	// Near misses must give -1: a prefix of "script", "uid" with a trailing space, and "Uid" with
	// the wrong case. The explicit length 4 keeps the zero byte in "uid\0"; a comparison that
	// stopped at the terminator would take it for "uid".
	for(const std::string& s : {std::string("scrip"), std::string("uid "), long_name, std::string(""),
	                            std::string("uid\0", 4), std::string("Uid")})
		EXPECT_EQ(cb->useratom(s.data(), s.size()), -1) << s.size();
}

TEST(ServerLuaEnvironmentTest, TheMetatableMapHoldsTheVectorAndTheFourClasses)
{
	ServerLuaEnvironment env;
	// Collecting keys and references in sets makes the checks independent of the map's order and
	// lets the size of refs reveal a reference used twice.
	std::set<uint32_t> uids;
	std::set<int32_t> refs;
	for(const auto& [uid, ref] : env.metatable_uid_to_ref_map)
	{
		uids.insert(uid);
		refs.insert(ref);
		EXPECT_NE(ref, luau::NOREF);
	}
	// 1 belongs to the vector's metatable, 100 to world objects and 103 to avatars, as the lookups
	// below confirm; 101 and 102 are checked only for being present with a reference of their own.
	EXPECT_EQ(uids, (std::set<uint32_t>{1, 100, 101, 102, 103}));
	EXPECT_EQ(refs.size(), 5u);
	EXPECT_EQ(env.metatable_uid_to_ref_map[1], env.lua_vm->vec3d_metatable_ref);
	EXPECT_EQ(env.metatable_uid_to_ref_map[100], env.world_object_class_metatable_ref);
	EXPECT_EQ(env.metatable_uid_to_ref_map[103], env.avatar_class_metatable_ref);
	EXPECT_TRUE(env.lua_vm->initialised);
}

TEST(ServerLuaEnvironmentTest, ClassTablesCarryTheirUidAndAReadOnlyMetatable)
{
	ServerScriptFixture f;
	// The write to the metatable runs inside pcall, so its error becomes a printed value and the
	// evaluator is still created.
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\n"
	                                 "local mt = getmetatable(this_object)\n"
	                                 "print(rawget(this_object, 'uid'), mt.uid, IS_SERVER, IS_CLIENT)\n"
	                                 "print(pcall(function() mt.uid = 3 end))\n");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_EQ(f.output.printed, "10\t100\ttrue\tfalse"
	                            "false\tscript:4: attempt to modify a readonly table");
}

// Each global is named in call stacks by its own name.
TEST(ServerLuaEnvironmentTest, EveryGlobalHasItsDebugName)
{
	// Each of these calls fails while the global's own frame is on the call stack, so the creation
	// error contains a line with its debug name.
	const std::pair<const char*, const char*> calls[] = {
	    {"getObjectForUID", "getObjectForUID()"},
	    {"showMessageToUser", "showMessageToUser('a')"},
	    {"getSecret", "getSecret()"},
	    {"parseJSON", "parseJSON()"},
	    {"createTimer", "createTimer()"},
	    {"destroyTimer", "destroyTimer()"},
	    {"addEventListener", "addEventListener()"},
	};
	for(const auto& [name, call] : calls)
	{
		ServerScriptFixture f;
		const RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(*f.alice_ob, std::string("--lua\n") + call);
		EXPECT_FALSE(ev);
		EXPECT_NE(f.creation_error.find(std::string("C, func: ") + name + ", line: [unknown]"), std::string::npos)
		    << name << ": " << f.creation_error;
	}
	// getCurrentTime takes no argument that could fail: the host reads the stack while it runs.
	ServerScriptFixture f;
	// The main chunk only defines f. The hook below reads ev->lua_script, which can be reached
	// only once makeEvaluator has returned, so the time must not be asked for earlier.
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\nfunction f() print(getCurrentTime()) end");
	ASSERT_TRUE(ev) << f.creation_error;
	std::string stack;
	f.host.on_get_time = [&] { stack = LuaUtils::getCallStackAsString(ev->lua_script->thread); };
	f.callGlobal(*ev, "f");
	EXPECT_NE(stack.find("C, func: getCurrentTime, line: [unknown]"), std::string::npos) << stack;
	// 12.5 is the initial value of now in TestScriptHost.
	EXPECT_EQ(f.output.printed, "12.5");
}

TEST(ServerLuaEnvironmentTest, UIDNumbersOutsideTheRangeNameNothing)
{
	// The fraction is dropped towards zero, so 10.9 names 10 and -0.5 names 0, while -1.0 below is
	// already out of range.
	EXPECT_EQ(uidFromScriptNumber(10.9), 10u);
	EXPECT_EQ(uidFromScriptNumber(-0.5), 0u);
	// This is 2^53, up to which a double holds every whole number exactly.
	EXPECT_EQ(uidFromScriptNumber(9007199254740992.0), 9007199254740992u);
	// 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit value. In C++,
	// casting NaN, an infinity or an out-of-range double to an integer is undefined, so such
	// values have to be caught before the cast.
	for(double d : {std::nan(""), -1.0, 18446744073709551616.0, std::numeric_limits<double>::infinity(),
	                -std::numeric_limits<double>::infinity()})
		EXPECT_EQ(uidFromScriptNumber(d), INVALID_UID) << d;
}

} // namespace
