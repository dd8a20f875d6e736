// Stored script values through objectstorage in running evaluators, and the byte form itself.
#include "scripting/ObjectStorage.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/tests/TempDir.h"
#include "scripting/LuaSerialisation.h"
#include "scripting/tests/ServerScriptTestSupport.h"
#include "world/ResourceManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Runs scripts that use objectstorage against a host's store and checks the results, the stored
// bytes, the limits and the handling of damaged data. run creates an evaluator for an object,
// which executes the script at once, and stored reads the bytes straight from the store. Items
// live in the store and not in the evaluator, so they outlast a replaced script. The
// LuaSerialisationTest cases call the writer and reader on a bare VM instead, and compare the
// bytes with literal ones or with referenceBytes, a simple second writer. The last test saves the
// store and loads it into a second fixture.
struct StorageScripts : ServerScriptFixture
{
	// Runs the script as the object's script; "" when it ran, else its error.
	std::string run(const std::string& script, WorldObject* ob = nullptr)
	{
		// Leaves just this script's output for the caller to compare.
		output.printed.clear();
		// Without an object the script belongs to alice_ob, whose uid is 10; that is why the tests
		// look for items under 10. Assigning the new evaluator releases this fixture's hold on the
		// one before.
		evaluator = makeEvaluator(ob ? *ob : *alice_ob, "--lua\n" + script);
		return creation_error;
	}

	// An absent item and an item without bytes both give an empty vector, so a test that must tell
	// them apart has to look at the map.
	std::vector<uint8_t> stored(UID uid, const std::string& key)
	{
		const auto it = host.store->object_storage_items.find(ObjectStorageKey{uid, key});
		return it == host.store->object_storage_items.end() ? std::vector<uint8_t>{} : it->second->data;
	}

	// Keeps the last script's evaluator until the next run or until a test resets it.
	RefCountedPtr<LuaScriptEvaluator> evaluator;
};

// StorageScripts stays free of the gtest base so that a test can also create one as a local
// variable, as the restart test does.
struct ObjectStorageTest : ::testing::Test, StorageScripts
{
};

bool startsWith(const std::string& s, const std::string& prefix)
{
	// If s is shorter than the prefix, compare sees fewer characters and does not give 0, so the
	// answer is false.
	return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ObjectStorageTest, NumberIsStoredAsVersionTagAndDouble)
{
	ASSERT_EQ(run("objectstorage.setItem('k', 1.5) print(objectstorage.getItem('k'))"), "");
	EXPECT_EQ(output.printed, "1.5");
	// Four bytes of version, the tag 2, then the double low byte first: 1.5 is 0x3FF8000000000000,
	// so F8 3F come last.
	const std::vector<uint8_t> expected = {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
	EXPECT_EQ(stored(10, "k"), expected);
	// setItem must also queue the item for saving and mark the store as changed, or the value
	// would exist in memory alone.
	EXPECT_EQ(host.store->db_dirty_object_storage_items.size(), 1u);
	EXPECT_NE(host.store->changed.load(), 0u);
}

TEST_F(ObjectStorageTest, ValuesComeBackAsTheyWere)
{
	struct Case
	{
		const char* value; // a Luau expression
		const char* check; // true of v, what getItem gave back
	};
	// The value is written and read back within one script, and the check then sees the result as
	// v. Objects and Vec3d values must regain their metatable, so those checks compare it or use
	// its arithmetic. Strings with zero bytes test that lengths are stored rather than found by a
	// terminator.
	const Case cases[] = {
	    {"'a\\0b\\0'", "v == 'a\\0b\\0' and #v == 4"},
	    {"''", "v == ''"},
	    {"true", "v == true"},
	    {"false", "v == false"},
	    {"nil", "v == nil"},
	    {"-0.25", "v == -0.25"},
	    {"1/0", "v == math.huge"},
	    {"Vec3f(1, -2, 3.5)", "type(v) == 'vector' and v == Vec3f(1, -2, 3.5)"},
	    {"Vec3d(1, 2, 3)", "getmetatable(v) == getmetatable(Vec3d(0, 0, 0)) and (v + Vec3d(1, 1, 1)).z == 4"},
	    {"this_object", "getmetatable(v) == getmetatable(this_object) and rawget(v, 'uid') == 10"},
	    {"getObjectForUID(11)", "rawget(v, 'uid') == 11"},
	    {"{1, 2, {x = 'y', [true] = {}}, n = 3.5}",
	     "v[1] == 1 and v[2] == 2 and v[3].x == 'y' and next(v[3][true]) == nil and v.n == 3.5 and #v == 3"},
	    {"{[Vec3f(1,2,3)] = 'vk', [1.5] = false}", "v[1.5] == false and next(v) ~= nil"},
	};
	for(const Case& c : cases)
	{
		const std::string script = std::string("objectstorage.setItem('k', ") + c.value +
		                           ") local v = objectstorage.getItem('k') print(tostring(" + c.check + "))";
		EXPECT_EQ(run(script), "") << c.value;
		EXPECT_EQ(output.printed, "true") << c.value;
	}
}

TEST_F(ObjectStorageTest, AbsentKeyGivesNil)
{
	ASSERT_EQ(run("print(objectstorage.getItem('nothing') == nil)"), "");
	EXPECT_EQ(output.printed, "true");
	// Reading must not create an item, since items count towards the limit for the object.
	EXPECT_TRUE(host.store->object_storage_items.empty());
}

// "{}" nested n levels below the top table.
std::string nested(int levels, const std::string& innermost)
{
	// nested(2, "1") gives "{{1}}", and with 0 levels the innermost text comes back as it is.
	std::string s = innermost;
	for(int i = 0; i < levels; ++i)
		s = "{" + s + "}";
	return s;
}

TEST_F(ObjectStorageTest, NestingLimit)
{
	// The top table is level 0: 16 more levels of tables reach level 16.
	EXPECT_EQ(run("objectstorage.setItem('k', " + nested(17, "") + ")"), "");
	// Scalars count as a level as well: the number inside the table at level 16 is at level 17 and
	// is refused, though the empty table there was accepted.
	EXPECT_EQ(run("objectstorage.setItem('k', " + nested(17, "1") + ")"),
	          "Error serialising Lua object: Call depth exceeded while serialising Lua value.");
	EXPECT_EQ(run("objectstorage.setItem('k', " + nested(18, "") + ")"),
	          "Error serialising Lua object: Call depth exceeded while serialising Lua value.");
	// A table that holds itself ends at the limit too.
	EXPECT_EQ(run("local t = {} t.t = t objectstorage.setItem('k', t)"),
	          "Error serialising Lua object: Call depth exceeded while serialising Lua value.");
}

TEST_F(ObjectStorageTest, SizeLimitCountsEveryByte)
{
	// Version, tag and length take 4 + 1 + 4 = 9 bytes, so 65527 characters make exactly 65536,
	// the largest size accepted.
	EXPECT_EQ(run("objectstorage.setItem('k', string.rep('s', 65527)) print(#objectstorage.getItem('k'))"), "");
	EXPECT_EQ(output.printed, "65527");
	EXPECT_EQ(stored(10, "k").size(), 65536u);
	EXPECT_EQ(run("objectstorage.setItem('k', string.rep('s', 65528))"),
	          "Error serialising Lua object: Serialised data exceeded max_serialised_size_B");
	// The refused value was one byte too long, and the item from the first script is still there
	// in full.
	EXPECT_EQ(stored(10, "k").size(), 65536u);
}

TEST_F(ObjectStorageTest, UnstorableValuesFailAndLeaveTheOldValue)
{
	ASSERT_EQ(run("objectstorage.setItem('k', 'old')"), "");
	// Kept as the reference: after each failed setItem the item must still hold exactly these
	// bytes.
	const std::vector<uint8_t> old = stored(10, "k");
	struct Case
	{
		const char* value;
		const char* message;
	};
	// Some of these fail inside a table, possibly after other pairs have been written, so a
	// partial result must not reach the item. A table with a metatable can be stored only if the
	// metatable has a number as its uid, because that uid is what goes into the bytes.
	const Case cases[] = {
	    {"function() end", "Error serialising Lua object: Can't serialise function"},
	    {"{a = 1, b = print}", "Error serialising Lua object: Can't serialise function"},
	    {"setmetatable({}, {})", "Error serialising Lua object: metatable uid was not a number"},
	    {"setmetatable({}, {uid = 'one'})", "Error serialising Lua object: metatable uid was not a number"},
	    {"coroutine.create(print)", "Error serialising Lua object: Can't serialise type thread'"},
	    {"{1, 2, string.rep('x', 70000)}",
	     "Error serialising Lua object: Serialised data exceeded max_serialised_size_B"},
	};
	for(const Case& c : cases)
	{
		EXPECT_EQ(run(std::string("objectstorage.setItem('k', ") + c.value + ")"), c.message) << c.value;
		EXPECT_EQ(stored(10, "k"), old) << c.value;
	}
	// The failed calls must not have added items either.
	EXPECT_EQ(host.store->object_storage_items.size(), 1u);
}

TEST_F(ObjectStorageTest, KeyLengthAndCountLimits)
{
	// A key of 256 characters is the longest allowed. This one stays in the store and is the first
	// of the 1000 items counted below.
	EXPECT_EQ(run("objectstorage.setItem(string.rep('k', 256), 1)"), "");
	EXPECT_EQ(run("objectstorage.setItem(string.rep('k', 257), 1)"), "Key is too long");
	EXPECT_EQ(host.store->object_storage_items.size(), 1u);

	// Adds 999 keys, 2 to 1000, which together with the long key fill the allowance exactly.
	EXPECT_EQ(run("for i = 2, 1000 do objectstorage.setItem('key' .. i, i) end"), "");
	EXPECT_EQ(host.store->object_storage_items.size(), 1000u);
	EXPECT_EQ(run("objectstorage.setItem('key1001', 1)"),
	          "Error serialising Lua object: Too many object storage items for object");
	// An existing key can still be replaced, and other objects have their own allowance.
	EXPECT_EQ(run("objectstorage.setItem('key2', 'again') print(objectstorage.getItem('key2'))"), "");
	EXPECT_EQ(output.printed, "again");
	EXPECT_EQ(run("objectstorage.setItem('key1001', 1)", bob_ob.ptr()), "");
}

// Items are looked up by uid and key together, so the same key under another object is a different
// item.
TEST_F(ObjectStorageTest, ItemsBelongToTheirObject)
{
	ASSERT_EQ(run("objectstorage.setItem('k', 'alice')"), "");
	ASSERT_EQ(run("print(objectstorage.getItem('k'))", bob_ob.ptr()), "");
	EXPECT_EQ(output.printed, "nil");
	// A replaced script of the same object sees the items.
	ASSERT_EQ(run("print(objectstorage.getItem('k'))"), "");
	EXPECT_EQ(output.printed, "alice");
}

TEST_F(ObjectStorageTest, CorruptStoredDataFailsToRead)
{
	struct Case
	{
		const char* name;
		std::vector<uint8_t> data;
	};
	// After the version 1 comes a tag: 0 string, 1 boolean, 2 number, 3 table, 5 nil. A table goes
	// on with a metatable uid, where FFFFFFFF means none, and a pair count. "pair count past the
	// end" announces 0x7FFFFFFF pairs with no bytes behind them. The last two rows are well formed
	// but use nil and NaN as keys, which a Lua table cannot hold.
	const Case cases[] = {
	    {"tag 9", {1, 0, 0, 0, 9}},
	    {"empty", {}},
	    {"short number", {1, 0, 0, 0, 2, 0, 0}},
	    {"string past the end", {1, 0, 0, 0, 0, 5, 0, 0, 0, 'a'}},
	    {"pair count past the end", {1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
	    {"unknown metatable", {1, 0, 0, 0, 3, 7, 0, 0, 0, 0, 0, 0, 0}},
	    {"nil key", {1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 5, 1, 1}},
	    {"NaN key", {1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F, 1, 1}},
	};
	for(const Case& c : cases)
	{
		// Puts the bytes straight into the item, since setItem would not produce such data.
		host.store->getOrCreateObjectStorageItem(10, "k")->data = c.data;
		EXPECT_EQ(run("objectstorage.getItem('k')"), "Error while deserialising Lua object.") << c.name;
		// A failed read must leave the item alone, neither dropping nor rewriting it.
		EXPECT_EQ(stored(10, "k"), c.data) << c.name;
	}
}

TEST_F(ObjectStorageTest, ReaderRefusesNestingBeyondTheWriters)
{
	// Builds n tables, one inside the other, each with a single pair whose key is true. A table's
	// bytes stop after the key, so whatever is appended next becomes its value.
	auto tables = [](int n)
	{
		std::vector<uint8_t> d = {1, 0, 0, 0};
		for(int i = 0; i < n; ++i)
		{
			const uint8_t table[] = {3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 1}; // {[true] = ...}
			d.insert(d.end(), table, table + sizeof(table));
		}
		// These two bytes are the boolean true, the value of the innermost pair, at level n.
		d.push_back(1);
		d.push_back(1);
		return d;
	};
	host.store->getOrCreateObjectStorageItem(10, "k")->data = tables(16); // the last value at level 16
	EXPECT_EQ(run("local v = objectstorage.getItem('k') print(type(v))"), "");
	// One table more puts that boolean at level 17, past the limit that also holds for the writer.
	host.store->getOrCreateObjectStorageItem(10, "k")->data = tables(17);
	EXPECT_EQ(run("objectstorage.getItem('k')"), "Error while deserialising Lua object.");
}

TEST_F(ObjectStorageTest, ArgumentErrors)
{
	// Only the start of the message is compared; for the two getItem calls any error will do.
	EXPECT_TRUE(startsWith(run("objectstorage.setItem('k')"), "Expected")) << creation_error;
	EXPECT_FALSE(run("objectstorage.getItem()").empty());
	EXPECT_FALSE(run("objectstorage.getItem({})").empty());
}

TEST(LuaSerialisationTest, LightUserdataIsRefused)
{
	LuaVM vm;
	luau::State* L = vm.lua_state;
	luau::createtable(L, 0, 1);
	luau::pushlightuserdata(L, &vm);
	// Sets the field on the table at -2 and pops the userdata, which leaves the table on top for
	// the writer.
	luau::rawsetfield(L, -2, "material");
	BufferOutStream out;
	try
	{
		LuaSerialisation::serialiseLuaValue(L, -1, OBJECT_STORAGE_SERIALISATION_OPTIONS, out);
		ADD_FAILURE() << "no exception";
	}
	catch(const quelm::Exception& e)
	{
		// The prefix "Error serialising Lua object: " is absent because the writer is called
		// directly and not through setItem.
		EXPECT_EQ(std::string(e.what()), "Can't serialise type userdata'");
	}
	// The exception is thrown while the writer is inside the table, yet it must leave no key or
	// value behind on the stack.
	EXPECT_EQ(luau::gettop(L), 1);
}

TEST(LuaSerialisationTest, TableBytesAreMetatableUidCountAndPairs)
{
	LuaVM vm;
	luau::State* L = vm.lua_state;
	luau::createtable(L, 0, 1);
	luau::pushboolean(L, true);
	luau::rawsetfield(L, -2, "a");
	BufferOutStream out;
	LuaSerialisation::serialiseLuaValue(L, -1, OBJECT_STORAGE_SERIALISATION_OPTIONS, out);
	// Version 1, tag 3, uid FFFFFFFF for no metatable, a count of 1, the key as tag 0, length 1
	// and 'a', then the value as tag 1 and 1.
	const std::vector<uint8_t> expected = {1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 1};
	EXPECT_EQ(std::vector<uint8_t>(out.buf.begin(), out.buf.end()), expected);

	BufferViewInStream in(out.buf.data(), out.buf.size());
	LuaSerialisation::deserialiseLuaValue(L, {}, in);
	// The reader leaves exactly one new value on the stack, above the table that was written.
	EXPECT_EQ(luau::gettop(L), 2);
	EXPECT_EQ(luau::rawgetfield(L, -1, "a"), luau::TBOOLEAN);
}

// The byte form written the plain way, one next() and one stack value at a time: the order of
// pairs and every byte the writer gives must match it.
void appendUInt32(std::vector<uint8_t>& out, uint32_t x)
{
	// Low byte first: 0x0102 becomes 02 01 00 00.
	for(int i = 0; i < 4; ++i)
		out.push_back(uint8_t(x >> (8 * i)));
}

// Appends one value without the version, which the caller puts in front once. Tables call it again
// for their keys and values, and the stack is the same afterwards as before.
void referenceBytes(luau::State* L, int idx, std::vector<uint8_t>& out)
{
	// A negative index would point at something else as soon as the table branch pushes, so it is
	// made absolute first: -1 with 5 values on the stack becomes 5.
	if(idx < 0) idx = luau::gettop(L) + idx + 1;
	switch(luau::type(L, idx))
	{
	case luau::TSTRING:
	{
		size_t len = 0;
		const char* s = luau::tolstring(L, idx, &len);
		out.push_back(0);
		appendUInt32(out, uint32_t(len));
		out.insert(out.end(), s, s + len);
		break;
	}
	case luau::TBOOLEAN:
		out.push_back(1);
		out.push_back(luau::toboolean(L, idx) ? 1 : 0);
		break;
	case luau::TNUMBER:
	{
		const double d = luau::tonumber(L, idx);
		uint8_t b[8];
		// Copies the double as it lies in memory, so matching the stored form relies on a
		// little-endian machine.
		std::memcpy(b, &d, 8);
		out.push_back(2);
		out.insert(out.end(), b, b + 8);
		break;
	}
	case luau::TTABLE:
	{
		out.push_back(3);
		uint32_t uid = 0xFFFFFFFF;
		// Pushes a metatable only if there is one, so the pop of two, metatable and uid, belongs
		// inside the branch.
		if(luau::getmetatable(L, idx))
		{
			luau::rawgetfield(L, -1, "uid");
			uid = uint32_t(luau::tonumber(L, -1));
			luau::pop(L, 2);
		}
		appendUInt32(out, uid);
		// The number of pairs is known only after the walk, so four zero bytes hold its place. The
		// place is kept as an index because the vector may move its storage as it grows.
		const size_t count_at = out.size();
		appendUInt32(out, 0);
		uint32_t count = 0;
		luau::pushnil(L);
		// next takes the key from the top and pushes the following key and its value, or pushes
		// nothing at the end, so the stack is level again after the loop.
		while(luau::next(L, idx) != 0)
		{
			referenceBytes(L, -2, out);
			referenceBytes(L, -1, out);
			// Removes the value but leaves the key, which next needs in order to go on.
			luau::pop(L, 1);
			++count;
		}
		for(int i = 0; i < 4; ++i)
			out[count_at + i] = uint8_t(count >> (8 * i));
		break;
	}
	default:
		ADD_FAILURE() << "unexpected type in the fixture";
	}
}

TEST(LuaSerialisationTest, BytesAndPairOrderMatchAPlainWalk)
{
	LuaVM vm;
	luau::State* L = vm.lua_state;
	luau::pushnumber(L, 42); // below the value: must stay where it is
	// Two metatables in turn, tables as keys, an array part, runs of more than a few dozen scalar
	// pairs, and strings of every length from 0 to 40 (the short copies change width at 4, 8, 16).
	luau::createtable(L, 0, 1);
	luau::pushnumber(L, 7);
	luau::rawsetfield(L, -2, "uid");
	luau::createtable(L, 0, 1);
	luau::pushnumber(L, 9);
	luau::rawsetfield(L, -2, "uid");
	// Absolute positions, valid for the rest of the test because both metatables stay on the stack
	// below the table.
	const int mt7 = luau::gettop(L) - 1, mt9 = luau::gettop(L);
	luau::createtable(L, 0, 0);
	const int top_table = luau::gettop(L);
	for(int i = 1; i <= 40; ++i)
	{
		luau::pushnumber(L, i * 0.25);
		luau::rawseti(L, top_table, i);
	}
	for(int i = 0; i < 120; ++i)
	{
		const std::string key = "k" + std::to_string(i);
		// Mixes four kinds of value: strings of changing length, booleans, small tables with a
		// metatable, and numbers.
		switch(i % 4)
		{
		case 0:
			luau::pushlstring(L, std::string(size_t(i % 41), char('a' + i % 26)).data(), size_t(i % 41));
			break;
		case 1:
			luau::pushboolean(L, i % 8 == 1);
			break;
		case 2:
		{
			luau::createtable(L, 0, 2);
			luau::pushlstring(L, key.data(), key.size());
			luau::rawsetfield(L, -2, "name");
			luau::pushnumber(L, -i);
			luau::rawsetfield(L, -2, "x");
			// i % 8 is 2 or 6 here, so the small tables take uid 7 and uid 9 in turn.
			luau::pushvalue(L, i % 8 == 2 ? mt7 : mt9);
			luau::setmetatable(L, -2);
			break;
		}
		default:
			luau::pushnumber(L, i * 1.5);
		}
		luau::rawsetfield(L, top_table, key.c_str());
	}
	for(int i = 0; i < 3; ++i) // tables as keys, one of them with a metatable, their values tables
	{
		luau::createtable(L, 0, 1);
		luau::pushboolean(L, true);
		luau::rawsetfield(L, -2, "key");
		if(i == 1)
		{
			luau::pushvalue(L, mt9);
			luau::setmetatable(L, -2);
		}
		luau::createtable(L, 0, 1);
		luau::pushnumber(L, i);
		luau::rawsetfield(L, -2, "value");
		luau::pushvalue(L, i == 2 ? mt7 : mt9);
		luau::setmetatable(L, -2);
		// Takes the value from the top and the table below it as the key, and pops both.
		luau::rawset(L, top_table);
	}
	// The lengths lie on both sides of 4, 8 and 16, and each string is used as key and as value,
	// so both paths through the writer copy it.
	for(const int len : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 33})
	{
		const std::string s(size_t(len), 'q');
		luau::pushlstring(L, s.data(), s.size());
		luau::pushlstring(L, s.data(), s.size());
		luau::rawset(L, top_table);
	}

	// The top table gets a metatable too, so its bytes must begin with uid 7 rather than the mark
	// for none.
	luau::pushvalue(L, mt7);
	luau::setmetatable(L, top_table);

	// referenceBytes writes no version, so its four bytes are put in first.
	std::vector<uint8_t> expected = {1, 0, 0, 0};
	referenceBytes(L, top_table, expected);
	const int top = luau::gettop(L);

	LuaSerialisationOptions options;
	// 1 MiB leaves ample room for this table, so the size limit plays no part here.
	options.max_serialised_size_B = 1 << 20;
	BufferOutStream out;
	LuaSerialisation::serialiseLuaValue(L, -1, options, out);
	EXPECT_EQ(std::vector<uint8_t>(out.buf.begin(), out.buf.end()), expected);
	// The writer must leave the stack at the height it found it, with the number at the bottom
	// untouched.
	EXPECT_EQ(luau::gettop(L), top);
	EXPECT_EQ(luau::tonumber(L, 1), 42);
}

TEST_F(ObjectStorageTest, ValuesSurviveASaveAndARestart)
{
	// Declared before the second fixture and so destroyed after it; the directory is still there
	// while that store is in use.
	foundation_test::TempDir dir;
	const std::string db = dir.path + "/state.bin";
	host.store->resource_manager = new ResourceManager(dir.path + "/res");
	host.store->createNewDatabase(db);
	ASSERT_EQ(run("objectstorage.setItem('v', Vec3d(1, 2, 3)) objectstorage.setItem('s', {n = 'x\\0y'})"), "");
	// Writes the items set above to the database file; the second fixture has nothing else to read
	// them from.
	host.store->serialiseToDisk();
	evaluator = nullptr;
	host.store->database = std::make_unique<Database>(); // closes the file, so another store may open it

	// Has a host and store of its own, so what it finds can only have come from the disk.
	StorageScripts restarted;
	restarted.host.store->resource_manager = new ResourceManager(dir.path + "/res");
	restarted.host.store->readFromDisk(db);
	// Runs for the object with the same uid, under which the items were saved. The sum gives y = 2
	// + 1 = 3, which also shows that the Vec3d has its metatable again, and the string keeps its
	// zero byte.
	ASSERT_EQ(restarted.run("local v = objectstorage.getItem('v') print((v + Vec3d(1, 1, 1)).y, "
	                        "objectstorage.getItem('s').n == 'x\\0y')"),
	          "");
	EXPECT_EQ(restarted.output.printed, "3\ttrue");
}

} // namespace
