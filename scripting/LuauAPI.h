// The script engine's interface: the Luau calls the scripting code uses, provided over LuaJIT's
// interpreter. This is the only place that sees LuaJIT; the rest of scripting/ uses namespace luau.
//
// What differs from a real Luau state, and why:
// - Limits. The allocator never throws: growth past the cap returns null. A refused growth, an
//   exception from the interrupt callback or a quelm::Exception from a C function makes the current
//   call fatal: from then on an error is raised at every instruction, so no pcall, xpcall or
//   coroutine.resume can hold it, and call() throws quelm::Exception with the first such text.
// - A call ends with the interrupt text once it has run for 250 ms: one instruction can take long
//   (comparing two long strings), so counts alone do not bound time. A watchdog thread sets a count
//   hook (every 1,000 instructions) on a call that has run that long; the hook and the next
//   interrupt point check the time.
// - Work inside library calls is charged to the interrupt callback by this layer's own counts
//   (table.sort: one interrupt per 16 comparisons).
// - Only base, table, string, math, os (clock, date, difftime, time) and coroutine are opened;
//   jit, ffi, bit, io, package and debug never are, and the JIT compiler stays off.
#pragma once

#include "foundation/Exception.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct lua_State;

namespace luau
{

using State = lua_State;
using CFunction = int (*)(State*);
// As lua_Alloc: new size 0 frees and returns null; otherwise returns the block or null to refuse.
using Alloc = void* (*)(void* ud, void* block, size_t old_size, size_t new_size);

// Luau's type codes.
enum Type : int
{
	TNONE = -1,
	TNIL = 0,
	TBOOLEAN = 1,
	TLIGHTUSERDATA = 2,
	TNUMBER = 3,
	TVECTOR = 4,
	TSTRING = 5,
	TTABLE = 6,
	TFUNCTION = 7,
	TUSERDATA = 8,
	TTHREAD = 9,
	TBUFFER = 10,
};

inline constexpr int MULTRET = -1;
extern const int REGISTRYINDEX;
extern const int GLOBALSINDEX;
inline constexpr int NOREF = -1;

// Stays catchable by a script's pcall when a C function throws it; call() throws it for a Lua
// error of the script.
class RuntimeError : public std::runtime_error
{
public:
	explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

// Source positions, counted from 0.
struct Location
{
	uint32_t begin_line = 0, begin_column = 0, end_line = 0, end_column = 0;
};

// The first error in a script's source.
class ParseError : public std::runtime_error
{
public:
	ParseError(const std::string& message, const Location& location_) : std::runtime_error(message), location(location_)
	{
	}
	Location location;
};

struct Callbacks
{
	void* userdata = nullptr;
	// Called at the interrupt points of a call; may throw quelm::Exception to end the call.
	void (*interrupt)(State* L, int gc) = nullptr;
	// The atom of a string, for fast name switches in bindings; -1 for none.
	int16_t (*useratom)(const char* s, size_t len) = nullptr;
};

struct Debug
{
	const char* what = nullptr; // "Lua", "C", "main"
	const char* name = nullptr; // null when the frame has none
	int currentline = -1;
};

// A new state with the allocator (user data ud), the limited libraries opened. Null on failure.
State* newstate(Alloc alloc, void* ud);
void close(State* L);
Callbacks* callbacks(State* L);

// A call that has run for seconds ends as fatal with message (checked every 1,000 instructions and
// at the script's own interrupt points once the watchdog has seen the call pass its limit).
void settimelimit(State* L, double seconds, const std::string& message);

// Makes the current call fatal with message (the first such message is kept). Safe to call from
// the allocator: it allocates nothing in the state.
void markfatal(State* L, const std::string& message);
bool isfatal(State* L);
// Is a call() running? Outside one, LuaJIT has no protected frame: a refused allocation there
// would unwind into the host as a foreign exception, so allocators refuse only inside calls.
bool incall(State* L);

// Runs the function below nargs arguments. Throws RuntimeError for a Lua error, quelm::Exception
// when the call was made fatal. The outermost call starts the time limit and clears the fatal mark.
void call(State* L, int nargs, int nresults);

// Luau source to what load() takes (LuaJIT source, line for line). Throws ParseError.
std::string compile(const std::string& source);
// Loads compile()'s output as a function on top of the stack. Returns 0, or non-zero with the error
// message on top.
int load(State* L, const char* chunkname, const std::string& bytecode);

// Charges one interrupt to the running call (the interrupt callback), raising if it ends the call.
// REQUIRES: called from a C function running in a call.
void chargeinterrupt(State* L);

// Thread data: the value that C functions read back for the running thread. Threads made by
// coroutine.create or coroutine.wrap inherit their creator's.
void setthreaddata(State* L, void* data);
void* getthreaddata(State* L);
State* newthread(State* L);

// Sandboxing. sandbox: every shared library table and _G become read-only views (assignment,
// rawset and table.insert/remove/move/sort fail with "attempt to modify a readonly table"; reads,
// pairs, next and rawget see the shared contents, tables as views); the string metatable is seen
// only as a view. sandboxthread: the thread gets its own global table that reads the shared one.
void sandbox(State* L);
void sandboxthread(State* L);
// For a shared metatable, after sandbox(): getmetatable() then gives only its read-only view.
void setreadonly(State* L, int idx, bool enabled);

// Registry references.
int ref(State* L, int idx);
void unref(State* L, int ref);
void getref(State* L, int ref);

// Stack.
int gettop(State* L);
void settop(State* L, int idx);
inline void pop(State* L, int n)
{
	settop(L, -n - 1);
}
// Room for n more values on the stack; false when it cannot grow.
bool checkstack(State* L, int n);
void pushvalue(State* L, int idx);
void remove(State* L, int idx);
void insert(State* L, int idx);
void pushnil(State* L);
void pushnumber(State* L, double n);
void pushboolean(State* L, bool b);
void pushlstring(State* L, const char* s, size_t len);
void pushstring(State* L, const char* s);
void pushlightuserdata(State* L, void* p);
// Full userdata of size bytes, uninitialised, without metatable. Scripts can make none themselves.
void* newuserdata(State* L, size_t size);
void* touserdata(State* L, int idx); // full userdata only, else null
// Vec3f values: immutable, type "vector".
void pushvector(State* L, float x, float y, float z);
const float* tovector(State* L, int idx); // its x, y, z, or null when the value is no vector
// A C function named debugname in call stacks. Its quelm::Exception makes the call fatal; its
// std::exception becomes a catchable Lua error.
void pushcclosurek(State* L, CFunction fn, const char* debugname, int nup);
int upvalueindex(int i);
[[noreturn]] void error(State* L); // raises the value on top

int type(State* L, int idx);
const char* typename_(State* L, int type);
bool isnumber(State* L, int idx);
bool isstring(State* L, int idx);
double tonumber(State* L, int idx);
bool toboolean(State* L, int idx);
const char* tolstring(State* L, int idx, size_t* len);
const void* topointer(State* L, int idx);
// The useratom callback's atom for the string at idx (-1 without callback).
int tostringatom(State* L, int idx);
void* tolightuserdata(State* L, int idx);
// tostring of the value (its __tostring where it has one), pushed; returns its text.
const char* tolstringconv(State* L, int idx, size_t* len);

// Tables.
void createtable(State* L, int narr, int nrec);
void rawsetfield(State* L, int idx, const char* k); // t[k] = top, pops it
int rawgetfield(State* L, int idx, const char* k);  // pushes t[k], returns its type
void rawgeti(State* L, int idx, int n);
void rawseti(State* L, int idx, int n);
void setfield(State* L, int idx, const char* k);
void getfield(State* L, int idx, const char* k);
int setmetatable(State* L, int idx);
int getmetatable(State* L, int idx);
// t[k] = v for the table at idx, with k below v on top; pops both. No metamethods.
void rawset(State* L, int idx);
// Pops a key and pushes t[k] for the table at idx. No metamethods.
void rawget(State* L, int idx);
// Pops a key and pushes the next key and value of the table at idx (nil: the first), returning 1;
// at the end pushes nothing and returns 0. No metamethods.
int next(State* L, int idx);

// Buffers (type "buffer"): mutable byte arrays of a fixed size, made by the host or by the buffer
// library, which checks every access against the size.
inline constexpr size_t MAX_BUFFER_SIZE = 1024 * 1024 * 1024;
// Pushes a new zero-filled buffer and returns its bytes. Raises a Lua error past MAX_BUFFER_SIZE or
// when memory runs out.
void* newbuffer(State* L, size_t size);
// The bytes and size of the buffer at idx, or null when the value is no buffer.
void* tobuffer(State* L, int idx, size_t* len);

// Call stacks: level 0 is the innermost frame. getinfo returns false past the outermost.
int stackdepth(State* L);
bool getinfo(State* L, int level, Debug* ar);

// Collection and memory.
void collectgarbage(State* L);

} // namespace luau
