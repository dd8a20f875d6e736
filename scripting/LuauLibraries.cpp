/*
 * Installs Luau's buffer, bit32 and utf8 libraries, and further string, table, math and coroutine
 * functions, as globals of a LuaJIT state. openExtraLibraries is the entry point and needs the
 * standard libraries open already, because it wraps the existing coroutine.resume and
 * coroutine.status and copies the global unpack. Functions take arguments from the Lua stack,
 * raise Lua errors on bad ones and return the number of results they pushed. State kept between
 * calls lives in the registry, under the addresses of static variables: the buffer metatable and
 * two weak tables about coroutines. Work that grows with script input calls chargeinterrupt at
 * intervals, so that long native loops are counted too.
 */
#include "scripting/LuauLibraries.h"

#include "scripting/LuauAPI.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace luau
{

namespace
{

// The registry key of the buffer metatable.
char buffer_metatable_key;

constexpr size_t BYTES_PER_INTERRUPT = 16 * 1024;
// Passed to luaL_error as the format string, so it must hold no percent sign.
constexpr const char* OUT_OF_BOUNDS = "buffer access out of bounds";

// Looks the metatable up by the address of the key, which no script value can equal by accident.
// It pushes nil until openBuffers has stored the table.
void pushBufferMetatable(lua_State* L)
{
	lua_pushlightuserdata(L, &buffer_metatable_key);
	lua_rawget(L, LUA_REGISTRYINDEX);
}

// Buffers are full userdata whose first 8 bytes hold the size, then the bytes.
struct BufferHeader
{
	uint64_t size;
};

// Returns the first data byte and sets len to the size. Buffers never change size and Lua does not
// move userdata, so the pointer holds as long as the buffer stays on the stack.
uint8_t* checkBuffer(lua_State* L, int arg, size_t* len)
{
	void* p = bufferBytes(L, arg, len);
	if(p == nullptr) luaL_typerror(L, arg, "buffer");
	return static_cast<uint8_t*>(p);
}

// A whole-number offset or count; the fraction is dropped, as Luau's integer arguments do.
double checkWhole(lua_State* L, int arg)
{
	return std::trunc(luaL_checknumber(L, arg));
}

// The offset of an access of n bytes, checked against the buffer's size.
size_t checkAccess(lua_State* L, int arg, size_t len, size_t n)
{
	const double offset = checkWhole(L, arg);
	// The negated test also catches NaN, which fails every comparison. The sum is taken in double,
	// so a huge offset cannot wrap round: with len 8 and n 4, offset 4 passes and 5 fails.
	// luaL_error does not return, so the conversion below sees only offsets in range.
	if(!(offset >= 0) || offset + double(n) > double(len)) luaL_error(L, OUT_OF_BOUNDS);
	return size_t(offset);
}

// Charges for whole blocks only: 40000 bytes give 2 interrupts, and anything below 16384 gives
// none.
void chargeBytes(lua_State* L, size_t n)
{
	for(size_t i = 0; i < n / BYTES_PER_INTERRUPT; ++i)
		chargeinterrupt(L);
}

// Luau converts to integers modulo 2^32; NaN and infinities give 0.
uint32_t toUInt32(double d)
{
	if(!std::isfinite(d)) return 0;
	// Truncation must come before the wrap: -0.5 becomes zero and stays 0, whereas wrapping it
	// first would end at 4294967295. fmod keeps the sign of its input, so -1 stays -1 here and the
	// next line turns it into 4294967295.
	double m = std::fmod(std::trunc(d), 4294967296.0);
	if(m < 0) m += 4294967296.0;
	return uint32_t(m);
}

int bufferCreate(lua_State* L)
{
	const double size = checkWhole(L, 1);
	if(!(size >= 0)) luaL_argerror(L, 1, "size");
	// Compared while still a double, since converting a value too large for size_t is undefined.
	if(size > double(MAX_BUFFER_SIZE)) luaL_error(L, "buffer size too large");
	pushNewBuffer(L, size_t(size));
	return 1;
}

int bufferFromString(lua_State* L)
{
	size_t len = 0;
	const char* s = luaL_checklstring(L, 1, &len);
	// The source string stays at stack index 1, so s remains valid while the new buffer is
	// allocated.
	void* p = pushNewBuffer(L, len);
	chargeBytes(L, len);
	std::memcpy(p, s, len);
	return 1;
}

int bufferToString(lua_State* L)
{
	size_t len = 0;
	const uint8_t* p = checkBuffer(L, 1, &len);
	chargeBytes(L, len);
	lua_pushlstring(L, reinterpret_cast<const char*>(p), len);
	return 1;
}

int bufferLen(lua_State* L)
{
	size_t len = 0;
	checkBuffer(L, 1, &len);
	lua_pushnumber(L, double(len));
	return 1;
}

// Reads a T in the machine's own byte order. Integers of up to 32 bits and both float types
// convert to a Lua number without loss.
template <class T> int bufferRead(lua_State* L)
{
	size_t len = 0;
	const uint8_t* p = checkBuffer(L, 1, &len);
	const size_t offset = checkAccess(L, 2, len, sizeof(T));
	T v;
	// The offset may be any byte, so the value is copied out rather than read through a T pointer,
	// which could be misaligned.
	std::memcpy(&v, p + offset, sizeof(T));
	lua_pushnumber(L, double(v));
	return 1;
}

// Values outside T's range wrap instead of failing: the number is reduced modulo 2^32, then cut to
// T's low bits. For uint8_t, 300 is stored as 44 and -1 as 255.
template <class T> int bufferWriteInteger(lua_State* L)
{
	size_t len = 0;
	uint8_t* p = checkBuffer(L, 1, &len);
	const size_t offset = checkAccess(L, 2, len, sizeof(T));
	const T v = T(toUInt32(luaL_checknumber(L, 3)));
	std::memcpy(p + offset, &v, sizeof(T));
	return 0;
}

template <class T> int bufferWriteFloat(lua_State* L)
{
	size_t len = 0;
	uint8_t* p = checkBuffer(L, 1, &len);
	const size_t offset = checkAccess(L, 2, len, sizeof(T));
	const T v = T(luaL_checknumber(L, 3));
	std::memcpy(p + offset, &v, sizeof(T));
	return 0;
}

// A count argument: absent gives the default; negative fails.
size_t checkCount(lua_State* L, int arg, size_t default_count)
{
	if(lua_isnoneornil(L, arg)) return default_count;
	const double count = checkWhole(L, arg);
	if(!(count >= 0)) luaL_argerror(L, arg, "count");
	// No buffer can be larger than this, so such a count can never fit. Stopping here also keeps
	// the conversion to size_t in range.
	if(count > double(MAX_BUFFER_SIZE)) luaL_error(L, OUT_OF_BOUNDS);
	return size_t(count);
}

int bufferReadString(lua_State* L)
{
	size_t len = 0;
	const uint8_t* p = checkBuffer(L, 1, &len);
	// The count is settled before the offset because checkAccess needs it to test the whole range.
	// An absent count reads an empty string.
	const size_t count = checkCount(L, 3, 0);
	const size_t offset = checkAccess(L, 2, len, count);
	chargeBytes(L, count);
	lua_pushlstring(L, reinterpret_cast<const char*>(p + offset), count);
	return 1;
}

int bufferWriteString(lua_State* L)
{
	size_t len = 0;
	uint8_t* p = checkBuffer(L, 1, &len);
	size_t slen = 0;
	const char* s = luaL_checklstring(L, 3, &slen);
	const size_t count = checkCount(L, 4, slen);
	// Keeps memcpy from reading past the end of the string; the checkAccess below guards only the
	// buffer side.
	if(count > slen) luaL_error(L, "string length overflow");
	const size_t offset = checkAccess(L, 2, len, count);
	chargeBytes(L, count);
	std::memcpy(p + offset, s, count);
	return 0;
}

int bufferCopy(lua_State* L)
{
	size_t target_len = 0, source_len = 0;
	uint8_t* target = checkBuffer(L, 1, &target_len);
	const uint8_t* source = checkBuffer(L, 3, &source_len);
	const double source_offset = lua_isnoneornil(L, 4) ? 0 : checkWhole(L, 4);
	// Must come before the default count is worked out, or the unsigned subtraction below could
	// wrap. With a source of 10 bytes and offset 4, the default count is 6. An offset equal to the
	// length is allowed and leaves 0 bytes.
	if(!(source_offset >= 0) || source_offset > double(source_len)) luaL_error(L, OUT_OF_BOUNDS);
	const size_t count = checkCount(L, 5, source_len - size_t(source_offset));
	if(double(count) + source_offset > double(source_len)) luaL_error(L, OUT_OF_BOUNDS);
	const size_t target_offset = checkAccess(L, 2, target_len, count);
	chargeBytes(L, count);
	// Source and target may be the same buffer with overlapping ranges, which memmove handles and
	// memcpy does not.
	std::memmove(target + target_offset, source + size_t(source_offset), count);
	return 0;
}

int bufferFill(lua_State* L)
{
	size_t len = 0;
	uint8_t* p = checkBuffer(L, 1, &len);
	const double offset = checkWhole(L, 2);
	// As in bufferCopy, the offset is checked first so that the default count, the rest of the
	// buffer, cannot wrap below zero.
	if(!(offset >= 0) || offset > double(len)) luaL_error(L, OUT_OF_BOUNDS);
	const uint8_t value = uint8_t(toUInt32(luaL_checknumber(L, 3)));
	const size_t count = checkCount(L, 4, len - size_t(offset));
	if(double(count) + offset > double(len)) luaL_error(L, OUT_OF_BOUNDS);
	chargeBytes(L, count);
	std::memset(p + size_t(offset), value, count);
	return 0;
}

int bufferToStringMeta(lua_State* L)
{
	lua_pushfstring(L, "buffer: %p", lua_topointer(L, 1));
	return 1;
}

// Serves as both __index and __newindex, so reading or writing a field on a buffer raises an
// error; its bytes are reached only through the library functions.
int bufferIndex(lua_State* L)
{
	return luaL_error(L, "attempt to index a buffer value");
}

// Stores the shared metatable in the registry, then builds the global buffer table. It must run
// before a buffer is made, as pushNewBuffer fetches the metatable from there.
void openBuffers(lua_State* L)
{
	lua_pushlightuserdata(L, &buffer_metatable_key);
	lua_createtable(L, 0, 4);
	lua_pushcfunction(L, bufferToStringMeta);
	lua_setfield(L, -2, "__tostring");
	lua_pushcfunction(L, bufferIndex);
	lua_setfield(L, -2, "__index");
	lua_pushcfunction(L, bufferIndex);
	lua_setfield(L, -2, "__newindex");
	// getmetatable returns this false instead of the real table, so scripts cannot get at the
	// metamethods that way.
	lua_pushboolean(L, 0);
	lua_setfield(L, -2, "__metatable");
	lua_rawset(L, LUA_REGISTRYINDEX);

	const luaL_Reg functions[] = {
	    {"create", bufferCreate},
	    {"fromstring", bufferFromString},
	    {"tostring", bufferToString},
	    {"len", bufferLen},
	    {"readi8", bufferRead<int8_t>},
	    {"readu8", bufferRead<uint8_t>},
	    {"readi16", bufferRead<int16_t>},
	    {"readu16", bufferRead<uint16_t>},
	    {"readi32", bufferRead<int32_t>},
	    {"readu32", bufferRead<uint32_t>},
	    {"readf32", bufferRead<float>},
	    {"readf64", bufferRead<double>},
	    {"writei8", bufferWriteInteger<int8_t>},
	    {"writeu8", bufferWriteInteger<uint8_t>},
	    {"writei16", bufferWriteInteger<int16_t>},
	    {"writeu16", bufferWriteInteger<uint16_t>},
	    {"writei32", bufferWriteInteger<int32_t>},
	    {"writeu32", bufferWriteInteger<uint32_t>},
	    {"writef32", bufferWriteFloat<float>},
	    {"writef64", bufferWriteFloat<double>},
	    {"readstring", bufferReadString},
	    {"writestring", bufferWriteString},
	    {"copy", bufferCopy},
	    {"fill", bufferFill},
	    {nullptr, nullptr},
	};
	// The size hint leaves out the terminating null entry.
	lua_createtable(L, 0, int(sizeof(functions) / sizeof(functions[0]) - 1));
	for(const luaL_Reg* f = functions; f->name; ++f)
	{
		lua_pushcfunction(L, f->func);
		lua_setfield(L, -2, f->name);
	}
	lua_setfield(L, LUA_GLOBALSINDEX, "buffer");
}

// One interrupt per this many table slots walked, and per this many comparisons (as table.sort).
constexpr size_t SLOTS_PER_INTERRUPT = 2048;
constexpr size_t COMPARISONS_PER_INTERRUPT = 16;

// The table at arg, or the shared table behind it when it is a read-only view (left at the top).
int readableTable(lua_State* L, int arg)
{
	luaL_checktype(L, arg, LUA_TTABLE);
	// pushviewtarget puts the shared table on top, and its position is returned as an absolute
	// index, which stays right when more values are pushed.
	if(pushviewtarget(L, arg)) return lua_gettop(L);
	return arg;
}

// Raises the read-only error for a view; otherwise the table at arg may be changed directly.
void checkWritable(lua_State* L, int arg)
{
	luaL_checktype(L, arg, LUA_TTABLE);
	if(pushviewtarget(L, arg)) raisereadonly(L);
}

// Looks the global type up on each call, so the answer is whatever that function gives at that
// moment.
int typeofFunction(lua_State* L)
{
	luaL_checkany(L, 1);
	lua_getfield(L, LUA_GLOBALSINDEX, "type");
	lua_pushvalue(L, 1);
	lua_call(L, 1, 1);
	return 1;
}

// lua_objlen ignores __len. For a read-only view, the length is that of the table behind it.
int rawlenFunction(lua_State* L)
{
	const int t = lua_type(L, 1);
	if(t == LUA_TTABLE)
		lua_pushnumber(L, double(lua_objlen(L, readableTable(L, 1))));
	else if(t == LUA_TSTRING)
		lua_pushnumber(L, double(lua_objlen(L, 1)));
	else
		luaL_argerror(L, 1, "table or string expected");
	return 1;
}

int stringSplit(lua_State* L)
{
	size_t len = 0, sep_len = 0;
	const char* s = luaL_checklstring(L, 1, &len);
	const char* sep = luaL_optlstring(L, 2, ",", &sep_len);
	lua_createtable(L, 0, 0);
	int n = 0;
	auto add = [&](size_t start, size_t end)
	{
		// Charges by pieces added, one interrupt for every 16.
		if(++n % int(COMPARISONS_PER_INTERRUPT) == 0) chargeinterrupt(L);
		lua_pushlstring(L, s + start, end - start);
		lua_rawseti(L, -2, n);
	};
	// An empty separator cuts the string into single bytes, not UTF-8 characters; an empty string
	// then gives an empty table.
	if(sep_len == 0)
	{
		for(size_t i = 0; i < len; ++i)
			add(i, i + 1);
		return 1;
	}
	size_t start = 0;
	// The bound keeps memcmp inside the string. For "a,b" the comma at 1 adds bytes 0 to 1 and
	// moves start to 2, and the add after the loop supplies "b". That last add always runs, so
	// "a," gives "a" and "", and an empty string gives one empty piece.
	for(size_t i = 0; i + sep_len <= len;)
	{
		if(std::memcmp(s + i, sep, sep_len) == 0)
		{
			add(start, i);
			i += sep_len;
			start = i;
		}
		else
			++i;
	}
	add(start, len);
	return 1;
}

int tableFind(lua_State* L)
{
	const int t = readableTable(L, 1);
	luaL_checkany(L, 2);
	const double init = luaL_optnumber(L, 3, 1);
	if(!(init >= 1)) luaL_argerror(L, 3, "index out of range");
	const size_t n = lua_objlen(L, t);
	for(size_t i = size_t(init), count = 1; i <= n; ++i, ++count)
	{
		if(count % COMPARISONS_PER_INTERRUPT == 0) chargeinterrupt(L);
		lua_rawgeti(L, t, int(i));
		// lua_equal honours __eq, so script code may run during the search.
		const bool found = lua_equal(L, 2, -1) != 0;
		lua_pop(L, 1);
		if(found)
		{
			lua_pushnumber(L, double(i));
			return 1;
		}
	}
	lua_pushnil(L);
	return 1;
}

int tableClear(lua_State* L)
{
	checkWritable(L, 1);
	// Drops extra arguments, so that the key lua_next pushes lands at index 2.
	lua_settop(L, 1);
	size_t count = 0;
	// Keys are taken one at a time from the start: a table may not be changed while next walks it.
	while(true)
	{
		lua_pushnil(L);
		if(lua_next(L, 1) == 0) break;
		lua_pop(L, 1);
		lua_pushnil(L);
		lua_rawset(L, 1);
		if(++count % SLOTS_PER_INTERRUPT == 0) chargeinterrupt(L);
	}
	return 0;
}

int tableCreate(lua_State* L)
{
	const double n = std::trunc(luaL_checknumber(L, 1));
	// lua_createtable and lua_rawseti take int, so larger sizes are refused before the conversion.
	// Without a fill value the table is only preallocated and stays empty.
	if(!(n >= 0) || n > double(INT32_MAX)) luaL_argerror(L, 1, "size out of range");
	lua_createtable(L, int(n), 0);
	if(!lua_isnoneornil(L, 2))
		for(int i = 1; i <= int(n); ++i)
		{
			if(i % int(SLOTS_PER_INTERRUPT) == 0) chargeinterrupt(L);
			lua_pushvalue(L, 2);
			lua_rawseti(L, -2, i);
		}
	return 1;
}

int tablePack(lua_State* L)
{
	const int n = lua_gettop(L);
	lua_createtable(L, n, 1);
	// The table goes below the arguments, so each lua_rawseti pops the last remaining one: the
	// first pop stores argument n at index n. Field n records the count because nil arguments
	// leave holes that the length operator cannot be relied on to count.
	lua_insert(L, 1);
	for(int i = n; i >= 1; --i)
		lua_rawseti(L, 1, i);
	lua_pushnumber(L, n);
	lua_setfield(L, 1, "n");
	return 1;
}

int tableClone(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TTABLE);
	// The copy shares the original's metatable, so a table that protects its metatable cannot be
	// cloned.
	if(luaL_getmetafield(L, 1, "__metatable")) luaL_error(L, "table has a protected metatable");
	lua_settop(L, 1);
	lua_createtable(L, int(lua_objlen(L, 1)), 0);
	size_t count = 0;
	lua_pushnil(L);
	while(lua_next(L, 1) != 0)
	{
		// lua_next needs the key again for its next step. The stack goes from key, value to key,
		// key, value, and lua_rawset takes the upper two. The copy is shallow: nested tables are
		// shared.
		lua_pushvalue(L, -2);
		lua_insert(L, -2);
		lua_rawset(L, 2);
		if(++count % SLOTS_PER_INTERRUPT == 0) chargeinterrupt(L);
	}
	// Set only after the fields are copied; the raw writes above would not have run __newindex in
	// any case.
	if(lua_getmetatable(L, 1)) lua_setmetatable(L, 2);
	return 1;
}

int mathClamp(lua_State* L)
{
	const double x = luaL_checknumber(L, 1), lo = luaL_checknumber(L, 2), hi = luaL_checknumber(L, 3);
	if(lo > hi) luaL_error(L, "max must be greater than or equal to min");
	// A NaN x fails both comparisons and is returned as it is.
	lua_pushnumber(L, x < lo ? lo : (x > hi ? hi : x));
	return 1;
}

int mathSign(lua_State* L)
{
	const double x = luaL_checknumber(L, 1);
	// NaN and negative zero fail both comparisons and give 0.
	lua_pushnumber(L, x > 0 ? 1 : (x < 0 ? -1 : 0));
	return 1;
}

int mathRound(lua_State* L)
{
	lua_pushnumber(L, std::round(luaL_checknumber(L, 1))); // halves away from zero
	return 1;
}

uint32_t checkU32(lua_State* L, int arg)
{
	return toUInt32(luaL_checknumber(L, arg));
}

int pushU32(lua_State* L, uint32_t v)
{
	lua_pushnumber(L, double(v));
	return 1;
}

// start must be the identity of op, as it is also the result for no arguments: band() gives
// 4294967295, bor() and bxor() give 0.
template <class Op> int bitFold(lua_State* L, uint32_t start, Op op)
{
	uint32_t r = start;
	for(int i = 1, n = lua_gettop(L); i <= n; ++i)
		r = op(r, checkU32(L, i));
	return pushU32(L, r);
}

int bitAnd(lua_State* L)
{
	return bitFold(L, 0xFFFFFFFFu, [](uint32_t a, uint32_t b) { return a & b; });
}
int bitOr(lua_State* L)
{
	return bitFold(L, 0, [](uint32_t a, uint32_t b) { return a | b; });
}
int bitXor(lua_State* L)
{
	return bitFold(L, 0, [](uint32_t a, uint32_t b) { return a ^ b; });
}
int bitNot(lua_State* L)
{
	return pushU32(L, ~checkU32(L, 1));
}
int bitTest(lua_State* L)
{
	// Starts with all bits set, as bitAnd does, so a call with no arguments gives true.
	uint32_t r = 0xFFFFFFFFu;
	for(int i = 1, n = lua_gettop(L); i <= n; ++i)
		r &= checkU32(L, i);
	lua_pushboolean(L, r != 0);
	return 1;
}

// A shift count, negative for the other direction.
double checkDisplacement(lua_State* L, int arg)
{
	const double d = std::trunc(luaL_checknumber(L, arg));
	if(std::isnan(d)) luaL_argerror(L, arg, "number expected");
	return d;
}

// Shifts left for positive d and right for negative d, filling with zeros: x = 8 and d = -2 give
// 2. The count stays a double until its range is known, because C++ leaves shifts of a 32-bit
// value by 32 or more undefined, as it does the conversion of an oversized double to int.
uint32_t shiftLeft(uint32_t x, double d)
{
	if(d <= -32 || d >= 32) return 0;
	return d >= 0 ? x << int(d) : x >> int(-d);
}

int bitLShift(lua_State* L)
{
	return pushU32(L, shiftLeft(checkU32(L, 1), checkDisplacement(L, 2)));
}
int bitRShift(lua_State* L)
{
	// A right shift is a left shift by the negated count, so a negative count here shifts left.
	return pushU32(L, shiftLeft(checkU32(L, 1), -checkDisplacement(L, 2)));
}
int bitArShift(lua_State* L)
{
	const uint32_t x = checkU32(L, 1);
	const double d = checkDisplacement(L, 2);
	// Only a right shift of a value whose top bit is set differs from the logical shift, so the
	// other cases go to shiftLeft.
	if(d < 0 || !(x & 0x80000000u)) return pushU32(L, shiftLeft(x, -d));
	// From 32 places on, only copies of the sign bit remain. Below that the signed shift brings
	// them in: 0x80000000 by 4 gives 0xF8000000.
	if(d >= 32) return pushU32(L, 0xFFFFFFFFu);
	return pushU32(L, uint32_t(int32_t(x) >> int(d)));
}

uint32_t rotateLeft(uint32_t x, double d)
{
	// Brings any finite count into 0 to 31: -4 gives 28 and 36 gives 4. Adding 32 is needed
	// because fmod keeps the sign of d.
	const int n = int(std::fmod(d, 32.0) + 32) % 32;
	// A count of 0 must be kept apart, since x >> 32 would be undefined.
	return n == 0 ? x : (x << n) | (x >> (32 - n));
}

int bitLRotate(lua_State* L)
{
	return pushU32(L, rotateLeft(checkU32(L, 1), checkDisplacement(L, 2)));
}
int bitRRotate(lua_State* L)
{
	return pushU32(L, rotateLeft(checkU32(L, 1), -checkDisplacement(L, 2)));
}

// field and width of extract and replace: the bits must exist.
void checkField(lua_State* L, int arg, int& field, int& width)
{
	const double f = std::trunc(luaL_checknumber(L, arg));
	const double w = std::trunc(luaL_optnumber(L, arg + 1, 1));
	if(!(f >= 0)) luaL_argerror(L, arg, "field cannot be negative");
	if(!(w > 0)) luaL_argerror(L, arg + 1, "width must be positive");
	// Together with a width of at least 1 this keeps field at 31 or less, so the callers' shifts
	// are defined. Field 31 with width 1 passes; field 31 with width 2 fails.
	if(f + w > 32) luaL_error(L, "trying to access non-existent bits");
	field = int(f);
	width = int(w);
}

uint32_t maskOf(int width)
{
	// 1u << 32 is undefined, so the full width has its own case. Width 8 gives 0xFF.
	return width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
}

int bitExtract(lua_State* L)
{
	const uint32_t x = checkU32(L, 1);
	int field = 0, width = 0;
	checkField(L, 2, field, width);
	// For 0xABCD with field 4 and width 8, the shift gives 0xABC and the mask leaves 0xBC.
	return pushU32(L, (x >> field) & maskOf(width));
}

int bitReplace(lua_State* L)
{
	const uint32_t x = checkU32(L, 1);
	const uint32_t v = checkU32(L, 2);
	int field = 0, width = 0;
	checkField(L, 3, field, width);
	const uint32_t m = maskOf(width);
	// Clears the field in x, then puts the low bits of v there; higher bits of v are dropped.
	// 0xABCD with v 0x12, field 4 and width 8 gives 0xA00D | 0x120 = 0xA12D.
	return pushU32(L, (x & ~(m << field)) | ((v & m) << field));
}

int bitCountLZ(lua_State* L)
{
	const uint32_t x = checkU32(L, 1);
	// __builtin_clz is undefined for 0, so the answer 32 is given directly; bitCountRZ does the
	// same for __builtin_ctz.
	return pushU32(L, x == 0 ? 32 : uint32_t(__builtin_clz(x)));
}
int bitCountRZ(lua_State* L)
{
	const uint32_t x = checkU32(L, 1);
	return pushU32(L, x == 0 ? 32 : uint32_t(__builtin_ctz(x)));
}
int bitByteSwap(lua_State* L)
{
	return pushU32(L, __builtin_bswap32(checkU32(L, 1)));
}

constexpr uint32_t MAX_UNICODE = 0x10FFFF;

// Decodes one UTF-8 sequence at s (n bytes left); 0 for an invalid one (overlong, surrogate,
// beyond U+10FFFF or cut short), else its length.
size_t decodeUTF8(const unsigned char* s, size_t n, uint32_t& code)
{
	// n must be at least 1. code may be overwritten even when the sequence proves invalid, so
	// callers use it only after a nonzero result.
	const unsigned char c = s[0];
	if(c < 0x80)
	{
		code = c;
		return 1;
	}
	size_t len;
	// The smallest code that needs this many bytes; anything lower is an overlong form. C0 80
	// passes the lead byte test but decodes to 0, below 0x80, and is refused.
	uint32_t min;
	if(c >= 0xC0 && c < 0xE0)
	{
		len = 2;
		min = 0x80;
		code = c & 0x1F;
	}
	else if(c >= 0xE0 && c < 0xF0)
	{
		len = 3;
		min = 0x800;
		code = c & 0x0F;
	}
	else if(c >= 0xF0 && c < 0xF8)
	{
		len = 4;
		min = 0x10000;
		code = c & 0x07;
	}
	else
		return 0;
	if(n < len) return 0;
	for(size_t i = 1; i < len; ++i)
	{
		if((s[i] & 0xC0) != 0x80) return 0;
		// Each continuation byte adds 6 bits: E2 82 AC starts as 0x2, then becomes 0x82 and
		// 0x20AC.
		code = (code << 6) | (s[i] & 0x3F);
	}
	if(code < min || code > MAX_UNICODE || (code >= 0xD800 && code <= 0xDFFF)) return 0;
	return len;
}

// The code must not exceed MAX_UNICODE, which utf8Char checks. 0x20AC takes the three-byte branch
// and gives E2 82 AC.
void pushUTF8(luaL_Buffer* b, uint32_t code)
{
	char out[4];
	size_t n;
	if(code < 0x80)
	{
		out[0] = char(code);
		n = 1;
	}
	else if(code < 0x800)
	{
		out[0] = char(0xC0 | (code >> 6));
		out[1] = char(0x80 | (code & 0x3F));
		n = 2;
	}
	else if(code < 0x10000)
	{
		out[0] = char(0xE0 | (code >> 12));
		out[1] = char(0x80 | ((code >> 6) & 0x3F));
		out[2] = char(0x80 | (code & 0x3F));
		n = 3;
	}
	else
	{
		out[0] = char(0xF0 | (code >> 18));
		out[1] = char(0x80 | ((code >> 12) & 0x3F));
		out[2] = char(0x80 | ((code >> 6) & 0x3F));
		out[3] = char(0x80 | (code & 0x3F));
		n = 4;
	}
	luaL_addlstring(b, out, n);
}

int utf8Char(lua_State* L)
{
	const int n = lua_gettop(L);
	luaL_Buffer b;
	luaL_buffinit(L, &b);
	for(int i = 1; i <= n; ++i)
	{
		// The buffer may keep partial strings on top of the stack, so arguments are read by their
		// absolute index from the bottom.
		const double c = luaL_checknumber(L, i);
		if(!(c >= 0 && c <= MAX_UNICODE)) luaL_argerror(L, i, "value out of range");
		pushUTF8(&b, uint32_t(c));
	}
	luaL_pushresult(&b);
	return 1;
}

// A 1-based string position, negative from the end, as a 0-based offset (may be out of range).
double position(lua_State* L, int arg, double default_value, size_t len)
{
	double p = std::trunc(luaL_optnumber(L, arg, default_value));
	// The result counts from 1: with len 5, -1 gives 5 and -5 gives 1. Callers subtract 1 for a
	// byte offset and check the range themselves, as -9 would give -3.
	if(p < 0) p = double(len) + p + 1;
	return p;
}

int utf8Codepoint(lua_State* L)
{
	size_t len = 0;
	const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &len));
	const double i = position(L, 2, 1, len);
	// The end defaults to the start, so a call without it returns one code point.
	const double j = position(L, 3, i, len);
	if(!(i >= 1)) luaL_argerror(L, 2, "out of range");
	if(!(j <= double(len))) luaL_argerror(L, 3, "out of range");
	if(i > j) return 0;
	int n = 0;
	// j limits where a sequence may start, not where it ends: a character starting at or before j
	// is decoded whole.
	for(size_t at = size_t(i) - 1; at < size_t(j);)
	{
		uint32_t code = 0;
		const size_t l = decodeUTF8(s + at, len - at, code);
		if(l == 0) luaL_error(L, "invalid UTF-8 code");
		if(++n % int(COMPARISONS_PER_INTERRUPT) == 0) chargeinterrupt(L);
		// Each code point is a separate result, so the stack must be grown as the loop goes.
		luaL_checkstack(L, 1, "string slice too long");
		lua_pushnumber(L, code);
		at += l;
	}
	return n;
}

int utf8Len(lua_State* L)
{
	size_t len = 0;
	const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &len));
	const double i = position(L, 2, 1, len);
	const double j = position(L, 3, -1, len);
	if(!(i >= 1 && i <= double(len) + 1)) luaL_argerror(L, 2, "initial position out of string");
	if(!(j <= double(len))) luaL_argerror(L, 3, "final position out of string");
	size_t n = 0;
	// Compared as doubles because j may be zero or negative, in which case the loop does not run
	// and the length is 0.
	for(size_t at = size_t(i) - 1; double(at) < j;)
	{
		uint32_t code = 0;
		const size_t l = decodeUTF8(s + at, len - at, code);
		if(l == 0)
		{
			// Invalid input is a result here, not an error: nil and the 1-based position of the
			// bad sequence.
			lua_pushnil(L);
			lua_pushnumber(L, double(at + 1));
			return 2;
		}
		// A character takes at most 4 bytes, hence the limit divided by 4: one interrupt per 4096
		// characters.
		if(++n % (BYTES_PER_INTERRUPT / 4) == 0) chargeinterrupt(L);
		at += l;
	}
	lua_pushnumber(L, double(n));
	return 1;
}

bool isContinuation(const unsigned char* s, size_t at)
{
	return (s[at] & 0xC0) == 0x80;
}

int utf8Offset(lua_State* L)
{
	size_t len = 0;
	const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &len));
	double n = std::trunc(luaL_checknumber(L, 2));
	// Counting forward starts at the first byte and counting backward just past the last, so -1
	// finds the last character.
	const double default_i = n >= 0 ? 1 : double(len) + 1;
	const double i = position(L, 3, default_i, len);
	if(!(i >= 1 && i <= double(len) + 1)) luaL_argerror(L, 3, "position out of range");
	size_t at = size_t(i) - 1;
	size_t steps = 0;
	auto step = [&]
	{
		if(++steps % (BYTES_PER_INTERRUPT / 4) == 0) chargeinterrupt(L);
	};
	// Zero asks for the start of the character that contains byte i, so here i may point at a
	// continuation byte; the other cases refuse that.
	if(n == 0)
	{
		while(at > 0 && at < len && isContinuation(s, at))
			--at;
		lua_pushnumber(L, double(at + 1));
		return 1;
	}
	if(at < len && isContinuation(s, at)) luaL_error(L, "initial position is a continuation byte");
	if(n < 0)
	{
		// Each round steps back over continuation bytes to a lead byte. For the bytes 61 C3 A9 and
		// n = -1, at goes 3, 2, 1 and the result is position 2.
		while(n < 0 && at > 0)
		{
			do
			{
				--at;
				step();
			} while(at > 0 && isContinuation(s, at));
			++n;
		}
	}
	else
	{
		// The character at i counts as the first, so n = 1 moves nowhere. For the bytes 61 C3 A9,
		// n = 3 ends at position 4, just past the string, and n = 4 gives nil.
		--n;
		while(n > 0 && at < len)
		{
			do
			{
				++at;
				step();
			} while(at < len && isContinuation(s, at));
			--n;
		}
	}
	// A count that did not reach zero means the string ran out first.
	if(n == 0)
		lua_pushnumber(L, double(at + 1));
	else
		lua_pushnil(L);
	return 1;
}

// Steps a generic for loop; the control value is the previous character's position, 0 at the
// start. For the bytes C3 A9 21 it yields positions 1 and 3, then returns nothing, which ends the
// loop.
int utf8CodesStep(lua_State* L)
{
	size_t len = 0;
	const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &len));
	double i = std::trunc(luaL_checknumber(L, 2));
	size_t at = i < 1 ? 0 : size_t(i) - 1;
	if(i >= 1)
	{
		// Past the sequence that starts at the previous position.
		++at;
		while(at < len && isContinuation(s, at))
			++at;
	}
	if(at >= len) return 0;
	uint32_t code = 0;
	if(decodeUTF8(s + at, len - at, code) == 0) luaL_error(L, "invalid UTF-8 code");
	lua_pushnumber(L, double(at + 1));
	lua_pushnumber(L, code);
	return 2;
}

int utf8Codes(lua_State* L)
{
	// Also turns a number argument into a string in place, so the value pushed below is a string.
	luaL_checkstring(L, 1);
	lua_pushcfunction(L, utf8CodesStep);
	lua_pushvalue(L, 1);
	lua_pushnumber(L, 0);
	return 3;
}

// coroutine.close: a closed coroutine is kept in a weak table, and resume and status treat it as
// dead (LuaJIT cannot end a suspended coroutine itself).
char closed_coroutines_key;
char coroutine_errors_key; // coroutine -> the error it ended with, weak keys

// idx must be a positive index, since the pushes here would shift a negative one. The stack is
// left as it was.
bool isClosed(lua_State* L, int idx)
{
	lua_pushlightuserdata(L, &closed_coroutines_key);
	lua_rawget(L, LUA_REGISTRYINDEX);
	lua_pushvalue(L, idx);
	lua_rawget(L, -2);
	const bool closed = lua_toboolean(L, -1) != 0;
	lua_pop(L, 2);
	return closed;
}

int coroutineClose(lua_State* L)
{
	lua_State* co = lua_tothread(L, 1);
	luaL_argcheck(L, co, 1, "coroutine expected");
	if(co == L) luaL_error(L, "cannot close a running coroutine");
	const int status = lua_status(co);
	lua_Debug ar;
	const bool suspended = status == LUA_YIELD;
	const bool fresh = status == 0 && lua_gettop(co) > 0 && !lua_getstack(co, 0, &ar);
	// A coroutine with active frames that has neither yielded nor failed is one that resumed
	// another and is waiting for it, so it cannot be closed.
	const bool normal = status == 0 && lua_getstack(co, 0, &ar);
	if(normal) luaL_error(L, "cannot close a normal coroutine");
	// The mark is what closes the coroutine: its own stack is untouched, and the two guards below
	// answer for it from now on.
	lua_pushlightuserdata(L, &closed_coroutines_key);
	lua_rawget(L, LUA_REGISTRYINDEX);
	lua_pushvalue(L, 1);
	lua_pushboolean(L, 1);
	lua_rawset(L, -3);
	lua_pop(L, 1);
	if(status > LUA_YIELD)
	{
		// It ended with an error, which resume recorded.
		lua_pushboolean(L, 0);
		// Returns false and the recorded error, keeping only the value on the stack by removing
		// the table beneath it.
		lua_pushlightuserdata(L, &coroutine_errors_key);
		lua_rawget(L, LUA_REGISTRYINDEX);
		lua_pushvalue(L, 1);
		lua_rawget(L, -2);
		lua_remove(L, -2);
		return 2;
	}
	(void)suspended;
	(void)fresh;
	lua_pushboolean(L, 1);
	return 1;
}

// upvalue 1: the library's own resume or status.
int coroutineResumeGuard(lua_State* L)
{
	if(lua_type(L, 1) == LUA_TTHREAD && isClosed(L, 1))
	{
		lua_pushboolean(L, 0);
		lua_pushliteral(L, "cannot resume dead coroutine");
		return 2;
	}
	lua_State* co = lua_tothread(L, 1);
	// A second copy of the coroutine is kept below the call, because lua_call consumes the
	// function and its arguments and the coroutine is needed again afterwards.
	lua_pushvalue(L, 1);
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_insert(L, 1); // the coroutine, then resume, then its arguments
	lua_call(L, lua_gettop(L) - 2, LUA_MULTRET);
	// The stack now holds the coroutine, then resume's results: the success flag at 2 and the
	// error at 3. A status above LUA_YIELD means an error ended the coroutine, so the value is
	// kept for coroutineClose.
	if(co && !lua_toboolean(L, 2) && lua_status(co) > LUA_YIELD)
	{
		lua_pushlightuserdata(L, &coroutine_errors_key);
		lua_rawget(L, LUA_REGISTRYINDEX);
		lua_pushvalue(L, 1);
		lua_pushvalue(L, 3);
		lua_rawset(L, -3);
		lua_pop(L, 1);
	}
	// Drops the kept coroutine, so that exactly the library's own results are returned.
	lua_remove(L, 1);
	return lua_gettop(L);
}

int coroutineStatusGuard(lua_State* L)
{
	if(lua_type(L, 1) == LUA_TTHREAD && isClosed(L, 1))
	{
		lua_pushliteral(L, "dead");
		return 1;
	}
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
	return lua_gettop(L);
}

// Adds to an existing global table or makes a new one, replacing entries of the same name and
// leaving the stack as it was.
void setFunctions(lua_State* L, const char* table, const luaL_Reg* functions)
{
	lua_getfield(L, LUA_GLOBALSINDEX, table);
	if(lua_isnil(L, -1))
	{
		lua_pop(L, 1);
		lua_newtable(L);
		lua_pushvalue(L, -1);
		lua_setfield(L, LUA_GLOBALSINDEX, table);
	}
	for(const luaL_Reg* f = functions; f->name; ++f)
	{
		lua_pushcfunction(L, f->func);
		lua_setfield(L, -2, f->name);
	}
	lua_pop(L, 1);
}

void openRestOfLibrary(lua_State* L)
{
	lua_pushcfunction(L, typeofFunction);
	lua_setfield(L, LUA_GLOBALSINDEX, "typeof");
	lua_pushcfunction(L, rawlenFunction);
	lua_setfield(L, LUA_GLOBALSINDEX, "rawlen");

	const luaL_Reg string_functions[] = {{"split", stringSplit}, {nullptr, nullptr}};
	setFunctions(L, "string", string_functions);
	const luaL_Reg table_functions[] = {{"find", tableFind}, {"clear", tableClear}, {"create", tableCreate},
	                                    {"pack", tablePack}, {"clone", tableClone}, {nullptr, nullptr}};
	setFunctions(L, "table", table_functions);
	lua_getfield(L, LUA_GLOBALSINDEX, "table");
	lua_getfield(L, LUA_GLOBALSINDEX, "unpack");
	lua_setfield(L, -2, "unpack");
	lua_pop(L, 1);
	const luaL_Reg math_functions[] = {
	    {"clamp", mathClamp}, {"sign", mathSign}, {"round", mathRound}, {nullptr, nullptr}};
	setFunctions(L, "math", math_functions);
	const luaL_Reg bit32_functions[] = {
	    {"band", bitAnd},        {"bor", bitOr},          {"bxor", bitXor},          {"bnot", bitNot},
	    {"btest", bitTest},      {"lshift", bitLShift},   {"rshift", bitRShift},     {"arshift", bitArShift},
	    {"lrotate", bitLRotate}, {"rrotate", bitRRotate}, {"extract", bitExtract},   {"replace", bitReplace},
	    {"countlz", bitCountLZ}, {"countrz", bitCountRZ}, {"byteswap", bitByteSwap}, {nullptr, nullptr}};
	setFunctions(L, "bit32", bit32_functions);
	const luaL_Reg utf8_functions[] = {{"char", utf8Char},     {"codepoint", utf8Codepoint}, {"len", utf8Len},
	                                   {"offset", utf8Offset}, {"codes", utf8Codes},         {nullptr, nullptr}};
	setFunctions(L, "utf8", utf8_functions);
	lua_getfield(L, LUA_GLOBALSINDEX, "utf8");
	// lua_pushliteral takes the length from the literal's size, so the zero byte inside it does
	// not end the pattern.
	lua_pushliteral(L, "[\0-\x7F\xC2-\xF4][\x80-\xBF]*");
	lua_setfield(L, -2, "charpattern");
	lua_pop(L, 1);

	// Both tables have weak keys, so an entry does not by itself keep its coroutine alive. They
	// must exist before the guards run, because isClosed indexes the first without checking.
	lua_pushlightuserdata(L, &closed_coroutines_key);
	lua_newtable(L);
	lua_createtable(L, 0, 1);
	lua_pushliteral(L, "k");
	lua_setfield(L, -2, "__mode");
	lua_setmetatable(L, -2);
	lua_rawset(L, LUA_REGISTRYINDEX);
	lua_pushlightuserdata(L, &coroutine_errors_key);
	lua_newtable(L);
	lua_createtable(L, 0, 1);
	lua_pushliteral(L, "k");
	lua_setfield(L, -2, "__mode");
	lua_setmetatable(L, -2);
	lua_rawset(L, LUA_REGISTRYINDEX);
	lua_getfield(L, LUA_GLOBALSINDEX, "coroutine");
	lua_pushcfunction(L, coroutineClose);
	lua_setfield(L, -2, "close");
	// The function found here becomes the guard's upvalue before the guard takes over its name, so
	// the guard can still call it.
	lua_getfield(L, -1, "resume");
	lua_pushcclosure(L, coroutineResumeGuard, 1);
	lua_setfield(L, -2, "resume");
	lua_getfield(L, -1, "status");
	lua_pushcclosure(L, coroutineStatusGuard, 1);
	lua_setfield(L, -2, "status");
	lua_pop(L, 1);
}

} // namespace

// Returns null for anything but a buffer, with the stack unchanged. Comparing the metatable with
// the registry's by raw identity tells buffers from other userdata. len may be null.
void* bufferBytes(lua_State* L, int idx, size_t* len)
{
	if(lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
	pushBufferMetatable(L);
	const bool is_buffer = lua_rawequal(L, -1, -2) != 0;
	lua_pop(L, 2);
	if(!is_buffer) return nullptr;
	BufferHeader* h = static_cast<BufferHeader*>(lua_touserdata(L, idx));
	if(len) *len = size_t(h->size);
	return h + 1;
}

// Leaves the new buffer on top of the stack and returns its first data byte. lua_newuserdata does
// not clear its memory, hence the memset.
void* pushNewBuffer(lua_State* L, size_t size)
{
	if(size > MAX_BUFFER_SIZE) luaL_error(L, "buffer size too large");
	BufferHeader* h = static_cast<BufferHeader*>(lua_newuserdata(L, sizeof(BufferHeader) + size));
	h->size = size;
	std::memset(h + 1, 0, size);
	pushBufferMetatable(L);
	lua_setmetatable(L, -2);
	return h + 1;
}

void openExtraLibraries(lua_State* L)
{
	openBuffers(L);
	openRestOfLibrary(L);
}

} // namespace luau
