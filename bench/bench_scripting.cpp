// The script engine (LuaJIT under the Luau front end, limits and sandbox on) beside a stock LuaJIT
// state (luaL_openlibs, no hook): event-handler calls per second, the memory one small script
// holds, object field reads and writes through the class metatables beside a plain table's, a
// dispatch to 10 handlers, and storing a 1,000-entry table beside LuaJIT's string.buffer.
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaSerialisation.h"
#include "scripting/LuaTimerQueue.h"
#include "scripting/LuaUtils.h"
#include "scripting/LuaVM.h"
#include "scripting/ObjectEventHandlerCalls.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/PerWorldState.h"
#include "world/ServerConfig.h"
#include "world/WorldStateStore.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Ten lines, as an object script might be: two handlers and the state they share.
const char* const SCRIPT = "local count = 0\n"
                           "local last = nil\n"
                           "function onUserUsedObject(av, ob)\n"
                           "  count = count + 1\n"
                           "  last = ob.pos\n"
                           "end\n"
                           "function onUserTouchedObject(av, ob)\n"
                           "  count = count - 1\n"
                           "end\n"
                           "getCount = function() return count end\n";

// Large enough that one-off growth, such as a registry array doubling, is spread thin: both memory
// benchmarks divide the total growth by this number.
constexpr int SCRIPTS_FOR_MEMORY = 1000;

// An object class's field read: the key's length as its value.
int engineIndex(luau::State* L)
{
	size_t len = 0;
	// An __index function is called with the object at stack index 1 and the key at index 2, so
	// reading ob.pos yields 3, the length of "pos".
	luau::tolstring(L, 2, &len);
	luau::pushnumber(L, double(len));
	return 1;
}

// Does the same work as engineIndex through the stock API, so the two event-handler benchmarks
// differ in the engine and not in the field read.
int stockIndex(lua_State* L)
{
	size_t len = 0;
	lua_tolstring(L, 2, &len);
	lua_pushnumber(L, double(len));
	return 1;
}

// A VM with script options, made afresh by each benchmark that uses it. Scripts hold a pointer to
// vm, so they must be declared after the Engine and so be destroyed before it.
struct Engine
{
	Engine()
	{
		// 16 MiB, set before the VM finishes its set-up. BM_MemoryPerScript_Engine keeps 1,000
		// scripts in one such VM, which leaves each about 16 KB.
		vm.max_total_allocated_B = 16777216;
		vm.finishInitialisation();
	}
	LuaVM vm;
	LuaScriptOptions options;
};

// Runs the script once to define its handlers, then times calls of onUserUsedObject through a
// registry ref. Each call bumps count and reads ob.pos from the second object, which goes through
// engineIndex once.
void BM_EventHandlerCalls_Engine(benchmark::State& state)
{
	Engine e;
	LuaScript script(&e.vm, e.options, SCRIPT);
	script.num_interrupts = 0;
	script.exec();
	luau::State* L = script.thread;
	const int handler = LuaUtils::getGlobalFunctionRef(L, "onUserUsedObject").first;
	// This metatable stays on the stack while both objects are built, so that each can take a copy
	// of the reference; it is popped after the loop.
	luau::createtable(L, 0, 1);
	luau::pushcclosurek(L, engineIndex, "objectIndex", 0);
	luau::rawsetfield(L, -2, "__index");
	int objects[2];
	for(int& ref : objects)
	{
		luau::createtable(L, 0, 0);
		luau::pushvalue(L, -2);
		luau::setmetatable(L, -2);
		// Unlike luaL_ref in the stock version, this ref leaves the value on the stack, hence the
		// pop that follows. Without it the next object would take the previous one as its
		// metatable.
		ref = luau::ref(L, -1);
		luau::pop(L, 1);
	}
	luau::pop(L, 1);
	for(auto _ : state)
	{
		// Zeroed before every call so that the count covers one handler call and does not build up
		// over the iterations.
		script.num_interrupts = 0;
		luau::getref(L, handler);
		luau::getref(L, objects[0]);
		luau::getref(L, objects[1]);
		// The call consumes the function and its two arguments and asks for no results, so the
		// stack is back at the same height for the next iteration.
		luau::call(L, 2, 0);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventHandlerCalls_Engine);

// Owns a plain LuaJIT state with the standard libraries and closes it on leaving scope, also on
// the early returns after an error.
struct Stock
{
	Stock()
	{
		L = luaL_newstate();
		luaL_openlibs(L);
	}
	~Stock() { lua_close(L); }
	lua_State* L;
};

// The stock counterpart of BM_EventHandlerCalls_Engine: same script, same two objects with an
// __index function, same arguments.
void BM_EventHandlerCalls_StockLuaJIT(benchmark::State& state)
{
	Stock s;
	lua_State* L = s.L;
	// Loading compiles the chunk and the pcall runs it, which defines the global handlers.
	// Whichever step fails leaves its message on top of the stack.
	if(luaL_loadbuffer(L, SCRIPT, std::strlen(SCRIPT), "=script") != 0 || lua_pcall(L, 0, 0, 0) != 0)
	{
		state.SkipWithError(lua_tostring(L, -1));
		return;
	}
	lua_getfield(L, LUA_GLOBALSINDEX, "onUserUsedObject");
	const int handler = luaL_ref(L, LUA_REGISTRYINDEX);
	lua_createtable(L, 0, 1);
	lua_pushcfunction(L, stockIndex);
	lua_setfield(L, -2, "__index");
	int objects[2];
	for(int& ref : objects)
	{
		lua_createtable(L, 0, 0);
		lua_pushvalue(L, -2);
		lua_setmetatable(L, -2);
		// luaL_ref pops the object it stores, so the shared metatable is on top again for the next
		// round.
		ref = luaL_ref(L, LUA_REGISTRYINDEX);
	}
	lua_pop(L, 1);
	for(auto _ : state)
	{
		lua_rawgeti(L, LUA_REGISTRYINDEX, handler);
		lua_rawgeti(L, LUA_REGISTRYINDEX, objects[0]);
		lua_rawgeti(L, LUA_REGISTRYINDEX, objects[1]);
		if(lua_pcall(L, 2, 0, 0) != 0)
		{
			state.SkipWithError(lua_tostring(L, -1));
			return;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventHandlerCalls_StockLuaJIT);

// Returns the live bytes of the state. The collector reports whole kilobytes and the remainder
// separately: 3 and 100 give 3 * 1024 + 100 = 3172. It collects twice because an object with a
// finaliser survives the cycle that finds it dead and is freed in the next.
int64_t stockBytes(lua_State* L)
{
	lua_gc(L, LUA_GCCOLLECT, 0);
	lua_gc(L, LUA_GCCOLLECT, 0);
	return int64_t(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}

// Collects twice as stockBytes does, then reads the VM's own running total of allocated bytes, so
// the two figures are taken in the same way.
int64_t engineBytes(LuaVM& vm)
{
	luau::collectgarbage(vm.lua_state);
	luau::collectgarbage(vm.lua_state);
	return vm.total_allocated_B;
}

// Each script: its thread (with its own globals), its loaded chunk, run once.
void BM_MemoryPerScript_Engine(benchmark::State& state)
{
	double per_script_B = 0;
	for(auto _ : state)
	{
		Engine e;
		{
			// It is destroyed at the end of this block, and the collections in engineBytes clear
			// up after it, so the baseline holds the set-up but not the script.
			LuaScript warm(&e.vm, e.options, SCRIPT); // the first script finishes the VM's set-up
		}
		const int64_t before = engineBytes(e.vm);
		// Keeps all the scripts alive until the second measurement. Being declared after e, the
		// vector is destroyed first, while the VM still exists.
		std::vector<std::unique_ptr<LuaScript>> scripts;
		for(int i = 0; i < SCRIPTS_FOR_MEMORY; ++i)
		{
			scripts.push_back(std::make_unique<LuaScript>(&e.vm, e.options, SCRIPT));
			scripts.back()->num_interrupts = 0;
			scripts.back()->exec();
		}
		// Growth over the baseline shared among the scripts: 5,000,000 bytes more would give 5,000
		// each. Each iteration overwrites the value, so the counter shows the last one.
		per_script_B = double(engineBytes(e.vm) - before) / SCRIPTS_FOR_MEMORY;
	}
	state.counters["bytes_per_script"] = per_script_B;
}
BENCHMARK(BM_MemoryPerScript_Engine)->Unit(benchmark::kMillisecond);

// The same in a stock state: a thread with a globals table of its own reading the shared ones.
void BM_MemoryPerScript_StockLuaJIT(benchmark::State& state)
{
	double per_script_B = 0;
	for(auto _ : state)
	{
		Stock s;
		lua_State* L = s.L;
		const int64_t before = stockBytes(L);
		for(int i = 0; i < SCRIPTS_FOR_MEMORY; ++i)
		{
			lua_State* thread = lua_newthread(L);
			// The registry ref keeps the thread from being collected before the final measurement,
			// and it also pops the thread from the main stack.
			luaL_ref(L, LUA_REGISTRYINDEX);
			lua_newtable(thread);
			lua_createtable(thread, 0, 1);
			// A new thread starts with the globals table of its parent, so at this point the index
			// still means the shared table. It becomes the __index of the thread's own table and
			// must be read before lua_replace swaps the globals.
			lua_pushvalue(thread, LUA_GLOBALSINDEX);
			lua_setfield(thread, -2, "__index");
			lua_setmetatable(thread, -2);
			lua_replace(thread, LUA_GLOBALSINDEX);
			// Loaded after the swap because a chunk takes the thread's current globals as its
			// environment: the handlers land in the thread's own table, while library names are
			// found through __index.
			if(luaL_loadbuffer(thread, SCRIPT, std::strlen(SCRIPT), "=script") != 0 || lua_pcall(thread, 0, 0, 0) != 0)
			{
				state.SkipWithError(lua_tostring(thread, -1));
				return;
			}
		}
		per_script_B = double(stockBytes(L) - before) / SCRIPTS_FOR_MEMORY;
	}
	state.counters["bytes_per_script"] = per_script_B;
}
BENCHMARK(BM_MemoryPerScript_StockLuaJIT)->Unit(benchmark::kMillisecond);

// Field access runs this many times per call into the script, so that the call's own cost is small
// beside it.
constexpr int FIELD_ACCESSES_PER_CALL = 100;

// Both loops must run FIELD_ACCESSES_PER_CALL times, as the item count is multiplied by that
// constant. The functions are global so that globalRef can find them by name.
const char* const FIELD_SCRIPT = "--lua\n"
                                 "function readPos(ob) for i = 1, 100 do local p = ob.pos end end\n"
                                 "function writeContent(ob) for i = 1, 100 do ob.content = 'x' end end\n";

// The least a script environment needs to run: a store, a timer queue and a configuration, with a
// fixed time of 0 and with prints and HTTP requests dropped. Only the latest script error is kept,
// for the benchmarks to report.
struct BenchScriptHost : ScriptHost, LuaScriptOutputHandler
{
	double getCurrentGlobalTime() override { return 0; }
	WorldStateStore& getWorldStateStore() override { return *store; }
	LuaTimerQueue& getScriptTimerQueue() override { return timer_queue; }
	void enqueueLuaHTTPRequest(const LuaHTTPRequestRef&) override {}
	const ServerConfig& getServerConfig() override { return config; }
	void handleScriptPrint(LuaScript*, const char*, size_t) override {}
	void handleScriptError(LuaScript*, const std::string& message) override { error = message; }

	WorldStateStoreRef store = new WorldStateStore();
	LuaTimerQueue timer_queue;
	ServerConfig config;
	std::string error;
};

// One object of the root world with its evaluator in the server's script environment.
struct ScriptedObject
{
	explicit ScriptedObject(const std::string& script)
	{
		env.server = &host;
		ob = new WorldObject();
		ob->uid = 10;
		ob->creator_id = 5;
		// The object is in the root world before its script runs, since a script may name it by
		// uid, as the addEventListener calls in BM_Dispatch10Handlers_Engine do with 10.
		host.store->getRootWorldState()->objects[ob->uid] = ob;
		WorldStateLock lock(host.store->mutex);
		evaluator = new LuaScriptEvaluator(&env, &host, script, ob.ptr(), host.store->getRootWorldState().ptr(), lock);
	}
	// Releases the handlers and then the evaluator by hand, while the store mutex is held; left to
	// member destruction they would go after the lock was released.
	~ScriptedObject()
	{
		WorldStateLock lock(host.store->mutex);
		ob->event_handlers = nullptr;
		evaluator = nullptr;
	}

	// Finds a global function in the script's own thread, so the script must have run already, and
	// records the ref with the evaluator.
	int32_t globalRef(const char* name)
	{
		const int32_t ref = LuaUtils::getGlobalFunctionRef(evaluator->lua_script->thread, name).first;
		evaluator->addRegistryRef(ref);
		return ref;
	}

	// Declared first and so destroyed last: env and evaluator hold pointers to it.
	BenchScriptHost host;
	ServerLuaEnvironment env;
	WorldObjectRef ob;
	RefCountedPtr<LuaScriptEvaluator> evaluator;
};

// Calls the script's global name with its object, as a timer would.
void runObjectFieldCalls(benchmark::State& state, const char* name)
{
	ScriptedObject s(FIELD_SCRIPT);
	const int32_t ref = s.globalRef(name);
	// Taken once around the whole loop, so that locking is not part of the time per call.
	WorldStateLock lock(s.host.store->mutex);
	for(auto _ : state)
		s.evaluator->callTimerFunction(ref, lock);
	// Checked once after the loop, so a script that failed is reported as an error and not as a
	// timing.
	if(s.evaluator->hit_error) state.SkipWithError(s.host.error.c_str());
	// Items are field accesses and not calls: 1,000 iterations count as 100,000 items.
	state.SetItemsProcessed(state.iterations() * FIELD_ACCESSES_PER_CALL);
}

void BM_ObjectFieldRead_Pos_Engine(benchmark::State& state)
{
	runObjectFieldCalls(state, "readPos");
}
BENCHMARK(BM_ObjectFieldRead_Pos_Engine);

void BM_ObjectFieldWrite_Content_Engine(benchmark::State& state)
{
	runObjectFieldCalls(state, "writeContent");
}
BENCHMARK(BM_ObjectFieldWrite_Content_Engine);

// The same loops over a plain table in the stock state; interpreter_only switches its JIT compiler
// off as the engine's is (with it on, the unused reads compile away).
void runPlainTableCalls(benchmark::State& state, const char* name, bool interpreter_only)
{
	Stock s;
	lua_State* L = s.L;
	// Switched off for the whole state before any script is loaded, so no loop can have been
	// compiled by then.
	if(interpreter_only) luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
	const char* const script = "function readPos(t) for i = 1, 100 do local p = t.pos end end\n"
	                           "function writeContent(t) for i = 1, 100 do t.content = 'x' end end\n";
	if(luaL_loadbuffer(L, script, std::strlen(script), "=script") != 0 || lua_pcall(L, 0, 0, 0) != 0)
	{
		state.SkipWithError(lua_tostring(L, -1));
		return;
	}
	lua_getfield(L, LUA_GLOBALSINDEX, name);
	const int fn = luaL_ref(L, LUA_REGISTRYINDEX);
	// Both fields exist before timing starts, so writeContent replaces a value in a slot already
	// there and never has to grow the table.
	lua_createtable(L, 0, 2);
	lua_createtable(L, 0, 3);
	lua_setfield(L, -2, "pos");
	lua_pushstring(L, "");
	lua_setfield(L, -2, "content");
	const int table = luaL_ref(L, LUA_REGISTRYINDEX);
	for(auto _ : state)
	{
		lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
		lua_rawgeti(L, LUA_REGISTRYINDEX, table);
		if(lua_pcall(L, 1, 0, 0) != 0)
		{
			state.SkipWithError(lua_tostring(L, -1));
			return;
		}
	}
	state.SetItemsProcessed(state.iterations() * FIELD_ACCESSES_PER_CALL);
}

void BM_PlainTableRead_StockLuaJIT(benchmark::State& state)
{
	runPlainTableCalls(state, "readPos", false);
}
BENCHMARK(BM_PlainTableRead_StockLuaJIT);

void BM_PlainTableWrite_StockLuaJIT(benchmark::State& state)
{
	runPlainTableCalls(state, "writeContent", false);
}
BENCHMARK(BM_PlainTableWrite_StockLuaJIT);

void BM_PlainTableRead_StockLuaJITInterpreter(benchmark::State& state)
{
	runPlainTableCalls(state, "readPos", true);
}
BENCHMARK(BM_PlainTableRead_StockLuaJITInterpreter);

void BM_PlainTableWrite_StockLuaJITInterpreter(benchmark::State& state)
{
	runPlainTableCalls(state, "writeContent", true);
}
BENCHMARK(BM_PlainTableWrite_StockLuaJITInterpreter);

// One used-object event reaching 10 listeners of the object (items: handler calls).
void BM_Dispatch10Handlers_Engine(benchmark::State& state)
{
	ScriptedObject s("--lua\n"
	                 "n = 0\n"
	                 "for i = 1, 10 do addEventListener('onUserUsedObject', 10, function(av, ob) n = n + 1 end) end\n");
	// The null test comes first, as the object may have no handler list. The count has to be
	// exactly 10, because the items figure below assumes 10 handler calls per event.
	if(!s.ob->event_handlers || s.ob->event_handlers->handlers(ScriptEvent_onUserUsedObject).size() != 10)
	{
		state.SkipWithError("the script did not add 10 listeners");
		return;
	}
	// Holds a reference of its own, so the list stays alive through the loop whatever happens to
	// the object's pointer.
	const RefCountedPtr<ObjectEventHandlers> handlers = s.ob->event_handlers;
	WorldStateLock lock(s.host.store->mutex);
	for(auto _ : state)
		executeOnUserUsedObjectHandlers(*handlers, 77, 10, lock);
	if(s.evaluator->hit_error) state.SkipWithError(s.host.error.c_str());
	state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_Dispatch10Handlers_Engine);
// Storing a script value: a 1,000-entry table of numbers, strings and Vec3d values, written with
// object storage's byte form and read back, beside LuaJIT's own string.buffer encode and decode of
// the same table in a stock state.
const char* const STORED_TABLE_SOURCE = "local t = {}\n"
                                        "for i = 1, 1000 do\n"
                                        "  local k = 'key' .. i\n"
                                        "  if i % 3 == 0 then t[k] = i * 0.5\n"
                                        "  elseif i % 3 == 1 then t[k] = 'value number ' .. i\n"
                                        "  else t[k] = Vec3d(i, -i, i * 2) end\n"
                                        "end\n"
                                        "return t\n";

// Builds the table in a fresh VM and leaves it at stack index 1, where both engine benchmarks
// expect it. Anything they push must be popped again.
struct StoredTable
{
	StoredTable()
	{
		vm.max_total_allocated_B = SERVER_LUA_MAX_TOTAL_ALLOCATED_B;
		vm.finishInitialisation();
		luau::State* L = vm.lua_state;
		const std::string code = luau::compile(STORED_TABLE_SOURCE);
		if(luau::load(L, "=stored", code) != 0) throw std::runtime_error("load failed");
		// Asks for one result, the table. Its entries cycle through three kinds: i = 1 gives a
		// string, i = 2 gives Vec3d(2, -2, 4) and i = 3 gives the number 1.5.
		luau::call(L, 0, 1);
		// Maps the metatable's uid to its ref in this VM, which is what reading back needs to turn
		// stored vectors into Vec3d values again.
		metatables[VEC3D_METATABLE_UID] = vm.vec3d_metatable_ref;
		// 1 MiB for the whole table, or about 1,048 bytes for each of the 1,000 entries.
		options.max_serialised_size_B = 1 << 20;
	}
	LuaVM vm;
	std::map<uint32_t, int32_t> metatables;
	LuaSerialisationOptions options;
};

void BM_SerialiseTable_Engine(benchmark::State& state)
{
	StoredTable t;
	BufferOutStream out;
	for(auto _ : state)
	{
		LuaSerialisation::serialiseLuaValue(t.vm.lua_state, 1, t.options, out);
		benchmark::DoNotOptimize(out.buf.data());
	}
	state.counters["bytes"] = double(out.buf.size());
}
BENCHMARK(BM_SerialiseTable_Engine);

void BM_DeserialiseTable_Engine(benchmark::State& state)
{
	StoredTable t;
	BufferOutStream out;
	// Written once before the loop, so that only the reading is timed.
	LuaSerialisation::serialiseLuaValue(t.vm.lua_state, 1, t.options, out);
	for(auto _ : state)
	{
		// A new view per iteration starts again at the first byte.
		BufferViewInStream in(out.buf.data(), out.buf.size());
		LuaSerialisation::deserialiseLuaValue(t.vm.lua_state, t.metatables, in);
		// Drops the table just read, which keeps the stack level and leaves the old copies to the
		// collector.
		luau::pop(t.vm.lua_state, 1);
	}
	luau::collectgarbage(t.vm.lua_state);
}
BENCHMARK(BM_DeserialiseTable_Engine);

// The same table in a stock state (Vec3d as a plain table with a metatable); string.buffer drops
// the metatables.
struct StockStoredTable
{
	StockStoredTable()
	{
		L = luaL_newstate();
		luaL_openlibs(L);
		// Encodes the table once into s, so the global decode times decoding alone, while encode
		// works on the same live table on each call.
		const char* setup = "local buffer = require('string.buffer')\n"
		                    "local mt = {uid = 1}\n"
		                    "local function Vec3d(x, y, z) return setmetatable({x = x, y = y, z = z}, mt) end\n"
		                    "local t = {}\n"
		                    "for i = 1, 1000 do\n"
		                    "  local k = 'key' .. i\n"
		                    "  if i % 3 == 0 then t[k] = i * 0.5\n"
		                    "  elseif i % 3 == 1 then t[k] = 'value number ' .. i\n"
		                    "  else t[k] = Vec3d(i, -i, i * 2) end\n"
		                    "end\n"
		                    "local s = buffer.encode(t)\n"
		                    "encode = function() return buffer.encode(t) end\n"
		                    "decode = function() return buffer.decode(s) end\n";
		if(luaL_dostring(L, setup) != 0) throw std::runtime_error(lua_tostring(L, -1));
	}
	~StockStoredTable() { lua_close(L); }
	// Calls the global encode or decode and discards its result. The lookup by name is inside the
	// timed loop, a small cost beside a 1,000-entry table.
	void run(const char* name)
	{
		lua_getglobal(L, name);
		lua_call(L, 0, 1);
		lua_pop(L, 1);
	}
	lua_State* L;
};

void BM_SerialiseTable_StockLuaJITStringBuffer(benchmark::State& state)
{
	StockStoredTable t;
	for(auto _ : state)
		t.run("encode");
}
BENCHMARK(BM_SerialiseTable_StockLuaJITStringBuffer);

void BM_DeserialiseTable_StockLuaJITStringBuffer(benchmark::State& state)
{
	StockStoredTable t;
	for(auto _ : state)
		t.run("decode");
}
BENCHMARK(BM_DeserialiseTable_StockLuaJITStringBuffer);

} // namespace

// Defines main, which has to stand outside the unnamed namespace. The BENCHMARK lines register
// their functions during static initialisation, before main runs them.
BENCHMARK_MAIN();
