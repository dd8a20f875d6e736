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

struct StorageScripts : ServerScriptFixture
{
	// Runs the script as the object's script; "" when it ran, else its error.
	std::string run(const std::string& script, WorldObject* ob = nullptr)
	{
		output.printed.clear();
		evaluator = makeEvaluator(ob ? *ob : *alice_ob, "--lua\n" + script);
		return creation_error;
	}

	std::vector<uint8_t> stored(UID uid, const std::string& key)
	{
		const auto it = host.store->object_storage_items.find(ObjectStorageKey{uid, key});
		return it == host.store->object_storage_items.end() ? std::vector<uint8_t>{} : it->second->data;
	}

	RefCountedPtr<LuaScriptEvaluator> evaluator;
};

struct ObjectStorageTest : ::testing::Test, StorageScripts
{
};

bool startsWith(const std::string& s, const std::string& prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ObjectStorageTest, NumberIsStoredAsVersionTagAndDouble)
{
	ASSERT_EQ(run("objectstorage.setItem('k', 1.5) print(objectstorage.getItem('k'))"), "");
	EXPECT_EQ(output.printed, "1.5");
	const std::vector<uint8_t> expected = {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
	EXPECT_EQ(stored(10, "k"), expected);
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
	EXPECT_TRUE(host.store->object_storage_items.empty());
}

// "{}" nested n levels below the top table.
std::string nested(int levels, const std::string& innermost)
{
	std::string s = innermost;
	for(int i = 0; i < levels; ++i)
		s = "{" + s + "}";
	return s;
}

TEST_F(ObjectStorageTest, NestingLimit)
{
	// The top table is level 0: 16 more levels of tables reach level 16.
	EXPECT_EQ(run("objectstorage.setItem('k', " + nested(17, "") + ")"), "");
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
	EXPECT_EQ(run("objectstorage.setItem('k', string.rep('s', 65527)) print(#objectstorage.getItem('k'))"), "");
	EXPECT_EQ(output.printed, "65527");
	EXPECT_EQ(stored(10, "k").size(), 65536u);
	EXPECT_EQ(run("objectstorage.setItem('k', string.rep('s', 65528))"),
	          "Error serialising Lua object: Serialised data exceeded max_serialised_size_B");
	EXPECT_EQ(stored(10, "k").size(), 65536u);
}

TEST_F(ObjectStorageTest, UnstorableValuesFailAndLeaveTheOldValue)
{
	ASSERT_EQ(run("objectstorage.setItem('k', 'old')"), "");
	const std::vector<uint8_t> old = stored(10, "k");
	struct Case
	{
		const char* value;
		const char* message;
	};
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
	EXPECT_EQ(host.store->object_storage_items.size(), 1u);
}

TEST_F(ObjectStorageTest, KeyLengthAndCountLimits)
{
	EXPECT_EQ(run("objectstorage.setItem(string.rep('k', 256), 1)"), "");
	EXPECT_EQ(run("objectstorage.setItem(string.rep('k', 257), 1)"), "Key is too long");
	EXPECT_EQ(host.store->object_storage_items.size(), 1u);

	EXPECT_EQ(run("for i = 2, 1000 do objectstorage.setItem('key' .. i, i) end"), "");
	EXPECT_EQ(host.store->object_storage_items.size(), 1000u);
	EXPECT_EQ(run("objectstorage.setItem('key1001', 1)"),
	          "Error serialising Lua object: Too many object storage items for object");
	// An existing key can still be replaced, and other objects have their own allowance.
	EXPECT_EQ(run("objectstorage.setItem('key2', 'again') print(objectstorage.getItem('key2'))"), "");
	EXPECT_EQ(output.printed, "again");
	EXPECT_EQ(run("objectstorage.setItem('key1001', 1)", bob_ob.ptr()), "");
}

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
		host.store->getOrCreateObjectStorageItem(10, "k")->data = c.data;
		EXPECT_EQ(run("objectstorage.getItem('k')"), "Error while deserialising Lua object.") << c.name;
		EXPECT_EQ(stored(10, "k"), c.data) << c.name;
	}
}

TEST_F(ObjectStorageTest, ReaderRefusesNestingBeyondTheWriters)
{
	auto tables = [](int n)
	{
		std::vector<uint8_t> d = {1, 0, 0, 0};
		for(int i = 0; i < n; ++i)
		{
			const uint8_t table[] = {3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 1}; // {[true] = ...}
			d.insert(d.end(), table, table + sizeof(table));
		}
		d.push_back(1);
		d.push_back(1);
		return d;
	};
	host.store->getOrCreateObjectStorageItem(10, "k")->data = tables(16); // the last value at level 16
	EXPECT_EQ(run("local v = objectstorage.getItem('k') print(type(v))"), "");
	host.store->getOrCreateObjectStorageItem(10, "k")->data = tables(17);
	EXPECT_EQ(run("objectstorage.getItem('k')"), "Error while deserialising Lua object.");
}

TEST_F(ObjectStorageTest, ArgumentErrors)
{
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
	luau::rawsetfield(L, -2, "material");
	BufferOutStream out;
	try
	{
		LuaSerialisation::serialiseLuaValue(L, -1, OBJECT_STORAGE_SERIALISATION_OPTIONS, out);
		ADD_FAILURE() << "no exception";
	}
	catch(const quelm::Exception& e)
	{
		EXPECT_EQ(std::string(e.what()), "Can't serialise type userdata'");
	}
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
	const std::vector<uint8_t> expected = {1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 1};
	EXPECT_EQ(std::vector<uint8_t>(out.buf.begin(), out.buf.end()), expected);

	BufferViewInStream in(out.buf.data(), out.buf.size());
	LuaSerialisation::deserialiseLuaValue(L, {}, in);
	EXPECT_EQ(luau::gettop(L), 2);
	EXPECT_EQ(luau::rawgetfield(L, -1, "a"), luau::TBOOLEAN);
}

TEST_F(ObjectStorageTest, ValuesSurviveASaveAndARestart)
{
	foundation_test::TempDir dir;
	const std::string db = dir.path + "/state.bin";
	host.store->resource_manager = new ResourceManager(dir.path + "/res");
	host.store->createNewDatabase(db);
	ASSERT_EQ(run("objectstorage.setItem('v', Vec3d(1, 2, 3)) objectstorage.setItem('s', {n = 'x\\0y'})"), "");
	host.store->serialiseToDisk();
	evaluator = nullptr;
	host.store->database = std::make_unique<Database>(); // closes the file, so another store may open it

	StorageScripts restarted;
	restarted.host.store->resource_manager = new ResourceManager(dir.path + "/res");
	restarted.host.store->readFromDisk(db);
	ASSERT_EQ(restarted.run("local v = objectstorage.getItem('v') print((v + Vec3d(1, 1, 1)).y, "
	                        "objectstorage.getItem('s').n == 'x\\0y')"),
	          "");
	EXPECT_EQ(restarted.output.printed, "3\ttrue");
}

} // namespace
