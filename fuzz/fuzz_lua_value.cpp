// Stored script values: whatever the reader accepts is written again, and reads back equal.
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "scripting/LuaSerialisation.h"
#include "scripting/LuaVM.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace
{

// Each input is decoded to one value at stack index 1, encoded into a buffer and decoded again to
// index 2, where equal compares the two. A quelm::Exception from the first decode ends the run
// normally, while one from the encode or the second decode is not caught here. The Lua state and
// its metatables are built once and shared by every input, so each run starts by emptying the
// stack.
[[noreturn]] void fail(const char* what)
{
	std::fprintf(stderr, "check failed: %s\n", what);
	std::abort();
}

// Two decodes build distinct tables, and rawget finds a table key by identity, so such a key from
// one side cannot be looked up in the other.
bool isReference(luau::State* L, int idx)
{
	const int t = luau::type(L, idx);
	return t == luau::TTABLE || t == luau::TVECTOR;
}

// The values at a and b (absolute indices) are equal: tables by metatable, pair count and the
// values of their plain keys, recursively; keys that are tables or vectors only by their number.
bool equal(luau::State* L, int a, int b, int depth)
{
	if(depth > 40) fail("deeper than the reader allows");
	const int t = luau::type(L, a);
	if(t != luau::type(L, b)) return false;
	switch(t)
	{
	case luau::TNIL:
		return true;
	case luau::TBOOLEAN:
		return luau::toboolean(L, a) == luau::toboolean(L, b);
	case luau::TNUMBER:
	{
		const double x = luau::tonumber(L, a), y = luau::tonumber(L, b);
		// NaN differs from itself, so a pair of NaNs needs its own test; 0 and -0 count as equal.
		return x == y || (std::isnan(x) && std::isnan(y));
	}
	case luau::TSTRING:
	{
		size_t la = 0, lb = 0;
		const char* sa = luau::tolstring(L, a, &la);
		const char* sb = luau::tolstring(L, b, &lb);
		return la == lb && std::memcmp(sa, sb, la) == 0;
	}
	case luau::TVECTOR:
	{
		const float* va = luau::tovector(L, a);
		const float* vb = luau::tovector(L, b);
		for(int i = 0; i < 3; ++i)
			if(!(va[i] == vb[i] || (std::isnan(va[i]) && std::isnan(vb[i])))) return false;
		return true;
	}
	case luau::TTABLE:
	{
		const int top = luau::gettop(L);
		const bool ma = luau::getmetatable(L, a) != 0;
		const bool mb = luau::getmetatable(L, b) != 0;
		// Both decodes take metatables from the same map, so identity is the right test. The two
		// top slots are compared only when both tables pushed one.
		const bool same_metatable = ma == mb && (!ma || luau::topointer(L, -1) == luau::topointer(L, -2));
		luau::settop(L, top);
		if(!same_metatable) return false;
		size_t na = 0, nb = 0, refs_a = 0, refs_b = 0;
		luau::pushnil(L);
		while(luau::next(L, b) != 0)
		{
			++nb;
			if(isReference(L, -2)) ++refs_b;
			luau::pop(L, 1);
		}
		bool same = true;
		luau::pushnil(L);
		while(same && luau::next(L, a) != 0)
		{
			++na;
			const int value = luau::gettop(L);
			if(isReference(L, value - 1))
				++refs_a;
			else
			{
				// rawget replaces this copy of the key with b's value, at value + 1. A key missing
				// from b gives nil, which no stored value equals.
				luau::pushvalue(L, value - 1);
				luau::rawget(L, b);
				same = equal(L, value, value + 1, depth + 1);
			}
			// Keeps the key, which next needs to continue.
			luau::settop(L, value - 1);
		}
		luau::settop(L, top);
		// The counts catch keys found only in b: {1=x} against {1=x, 2=y} passes the loop but
		// gives 1 and 2.
		return same && na == nb && refs_a == refs_b;
	}
	default:
		fail("a type the reader never makes");
	}
}

struct State
{
	State()
	{
		luau::State* L = vm.lua_state;
		for(uint32_t uid : {1u, 100u, 101u, 102u, 103u})
		{
			luau::createtable(L, 0, 1);
			luau::pushnumber(L, uid);
			luau::rawsetfield(L, -2, "uid");
			metatables[uid] = luau::ref(L, -1);
			luau::pop(L, 1);
		}
	}
	LuaVM vm;
	std::map<uint32_t, int32_t> metatables;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static State* state = new State();
	luau::State* L = state->vm.lua_state;
	luau::settop(L, 0);
	try
	{
		BufferViewInStream in(data, size);
		LuaSerialisation::deserialiseLuaValue(L, state->metatables, in);
	}
	catch(const quelm::Exception&)
	{
		if(luau::gettop(L) != 0) fail("a failed read left values on the stack");
		return 0;
	}
	if(luau::gettop(L) != 1) fail("a read pushed other than one value");

	LuaSerialisationOptions options;
	options.max_depth = LUA_DESERIALISE_MAX_DEPTH;
	options.max_serialised_size_B = uint64_t(1) << 40;
	BufferOutStream out;
	LuaSerialisation::serialiseLuaValue(L, 1, options, out); // all that was read can be written
	BufferViewInStream again(out.buf.data(), out.buf.size());
	LuaSerialisation::deserialiseLuaValue(L, state->metatables, again);
	if(again.getReadIndex() != again.size()) fail("the written bytes were not read to their end");
	if(!equal(L, 1, 2, 0)) fail("the value read back differs");
	luau::settop(L, 0);
	luau::collectgarbage(L);
	return 0;
}
