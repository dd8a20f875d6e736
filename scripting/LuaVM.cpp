/*
 * Sets up a Lua state with print and Vec3d as globals, and bounds the memory and running time of
 * its scripts. luaAlloc keeps the byte count and refuses growth past the cap during a call, while
 * interruptCallback counts interrupts against the LuaScript held as thread data. The Vec3d
 * operators read their operands and push results through LuaUtils. finishInitialisation sandboxes
 * the state, so shared globals have to be set before it.
 */
#include "scripting/LuaVM.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaUtils.h"

#include <cstdlib>

namespace
{

int vec3dConstructor(luau::State* L)
{
	const double x = LuaUtils::getNumberArg(L, 1);
	const double y = LuaUtils::getNumberArg(L, 2);
	const double z = LuaUtils::getNumberArg(L, 3);
	LuaUtils::pushVec3d(L, x, y, z);
	return 1;
}

int vec3dAdd(luau::State* L)
{
	// Lua calls this when either operand has the metatable, so v + 1 arrives here and throws
	// because 1 is not a table.
	const LuaUtils::Vec3dValue a = LuaUtils::getVec3d(L, 1), b = LuaUtils::getVec3d(L, 2);
	LuaUtils::pushVec3d(L, a.x + b.x, a.y + b.y, a.z + b.z);
	return 1;
}

int vec3dSub(luau::State* L)
{
	const LuaUtils::Vec3dValue a = LuaUtils::getVec3d(L, 1), b = LuaUtils::getVec3d(L, 2);
	LuaUtils::pushVec3d(L, a.x - b.x, a.y - b.y, a.z - b.z);
	return 1;
}

int vec3dUnaryMinus(luau::State* L)
{
	const LuaUtils::Vec3dValue a = LuaUtils::getVec3d(L, 1);
	LuaUtils::pushVec3d(L, -a.x, -a.y, -a.z);
	return 1;
}

int vec3dEqualityOperator(luau::State* L)
{
	const LuaUtils::Vec3dValue a = LuaUtils::getVec3d(L, 1), b = LuaUtils::getVec3d(L, 2);
	// The comparison is exact: an x of 0.1 + 0.2 does not equal an x of 0.3.
	luau::pushboolean(L, a.x == b.x && a.y == b.y && a.z == b.z);
	return 1;
}

} // namespace

int quelmLuaPrint(luau::State* L)
{
	LuaScript* script = static_cast<LuaScript*>(luau::getthreaddata(L));
	if(script == nullptr || script->script_output_handler == nullptr) return 0;
	const int n = luau::gettop(L);
	for(int i = 1; i <= n; ++i)
	{
		size_t len = 0;
		// The converted text is pushed, so it is popped only after the handler has used it. For
		// print(1, 2) the handler gets "1", "\t" and "2" in separate calls.
		const char* text = luau::tolstringconv(L, i, &len);
		if(i > 1) script->script_output_handler->handleScriptPrint(script, "\t", 1);
		script->script_output_handler->handleScriptPrint(script, text, len);
		luau::pop(L, 1);
	}
	return 0;
}

LuaVM::LuaVM()
{
	lua_state = luau::newstate(luaAlloc, this);
	if(lua_state == nullptr) throw quelm::Exception("lua_newstate failed.");
	try
	{
		// Shares its message with interruptCallback, so both limits read the same in an error.
		luau::settimelimit(lua_state, LUA_CALL_TIME_LIMIT_S, LUA_MAX_NUM_INTERRUPTS_MESSAGE);

		luau::pushcclosurek(lua_state, quelmLuaPrint, "quelmLuaPrint", 0);
		luau::setfield(lua_state, luau::GLOBALSINDEX, "print");
		luau::pushcclosurek(lua_state, vec3dConstructor, "Vec3d", 0);
		luau::setfield(lua_state, luau::GLOBALSINDEX, "Vec3d");

		luau::createtable(lua_state, 0, 4);
		// LuaSerialisation writes this uid with each table that has this metatable, so changing it
		// breaks the match with values already stored.
		luau::pushnumber(lua_state, 1);
		luau::rawsetfield(lua_state, -2, "uid");
		setCFunctionField(vec3dAdd, "Vec3dAdd", "__add");
		setCFunctionField(vec3dSub, "Vec3dSub", "__sub");
		setCFunctionField(vec3dUnaryMinus, "Vec3dUnaryMinus", "__unm");
		setCFunctionField(vec3dEqualityOperator, "Vec3dEqualityOperator", "__eq");
		// Has to follow the last field, since a read-only table refuses further writes.
		luau::setreadonly(lua_state, -1, true);
		vec3d_metatable_ref = luau::ref(lua_state, -1);
		luau::pop(lua_state, 1);

		luau::Callbacks* cb = luau::callbacks(lua_state);
		cb->userdata = this;
		cb->interrupt = interruptCallback;
	}
	catch(const quelm::Exception&)
	{
		// The destructor does not run when a constructor throws, so the state is closed here.
		luau::close(lua_state);
		throw;
	}
	catch(const std::exception& e)
	{
		luau::close(lua_state);
		throw quelm::Exception(e.what());
	}
}

LuaVM::~LuaVM()
{
	luau::close(lua_state);
}

void LuaVM::finishInitialisation()
{
	luau::sandbox(lua_state);
	initialised = true;
}

void LuaVM::setCFunctionField(luau::CFunction fn, const char* debug_name, const char* field_name)
{
	luau::pushcclosurek(lua_state, fn, debug_name, 0);
	luau::rawsetfield(lua_state, -2, field_name);
}

void* LuaVM::luaAlloc(void* ud, void* block, size_t old_size, size_t new_size)
{
	LuaVM* vm = static_cast<LuaVM*>(ud);
	// LuaJIT passes a type tag as old size when block is null.
	const int64_t old_B = block ? int64_t(old_size) : 0;
	if(new_size == 0)
	{
		vm->total_allocated_B -= old_B;
		std::free(block);
		return nullptr;
	}
	// With a total of 1000, growing a block from 100 to 150 gives 1050. Shrinking passes even
	// above the cap.
	const int64_t new_total = vm->total_allocated_B - old_B + int64_t(new_size);
	// Host work outside a call (creating a script's thread, loading it) is counted, not capped.
	if(new_total > vm->max_total_allocated_B && int64_t(new_size) > old_B && vm->lua_state &&
	   luau::incall(vm->lua_state))
	{
		luau::markfatal(vm->lua_state, "Tried to allocate more Lua memory than max total allowed amount of " +
		                                   std::to_string(vm->max_total_allocated_B) + " B");
		return nullptr;
	}
	void* result = std::realloc(block, new_size);
	if(result == nullptr)
	{
		if(!block || int64_t(new_size) > old_B) return nullptr;
		result = block; // a failed shrink keeps the larger block, which is still valid
	}
	// Reached only with a valid block, so a failed growth leaves the total alone. After a failed
	// shrink the requested size is counted, matching the old size Lua passes next time.
	vm->total_allocated_B = new_total;
	if(new_total > vm->peak_allocated_B) vm->peak_allocated_B = new_total;
	return result;
}

void LuaVM::interruptCallback(luau::State* L, int /*gc*/)
{
	LuaScript* script = static_cast<LuaScript*>(luau::getthreaddata(L));
	if(script == nullptr) return;
	script->num_interrupts++;
	// With a maximum of 3, the third interrupt throws.
	if(script->num_interrupts >= script->max_num_interrupts) throw quelm::Exception(LUA_MAX_NUM_INTERRUPTS_MESSAGE);
}
