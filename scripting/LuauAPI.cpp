#include "scripting/LuauAPI.h"
#include "scripting/LuauValueView.h"

#include "scripting/LuaPatternMatcher.h"
#include "scripting/LuauFrontEnd.h"
#include "scripting/LuauLibraries.h"

#include <lua.hpp>
#include <luajit.h>
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace luau
{

const int REGISTRYINDEX = LUA_REGISTRYINDEX;
const int GLOBALSINDEX = LUA_GLOBALSINDEX;

namespace
{

constexpr int HOOK_COUNT = 1000;
constexpr int SORT_COMPARISONS_PER_INTERRUPT = 16;
constexpr uint64_t ALLOC_BYTES_PER_INTERRUPT = 16 * 1024;
constexpr const char* DEFAULT_MEMORY_MESSAGE = "not enough memory";

// What a LuaJIT state lacks of a Luau one. It is the state's allocator user data, so every
// function reaches it from the state alone.
struct Extra
{
	Alloc user_alloc = nullptr;
	void* user_ud = nullptr;
	Callbacks callbacks;

	lua_State* main_state = nullptr;
	int call_depth = 0;
	timespec call_start{};
	double time_limit_s = 0; // 0: none
	std::string time_limit_message;

	// Read by the watchdog thread. call_start_ns: the outermost call's start (coarse monotonic
	// clock), 0 outside calls; time_limit_ns 0: none.
	std::atomic<int64_t> call_start_ns{0};
	std::atomic<int64_t> time_limit_ns{0};
	// Every lua_sethook on this state happens under hook_mutex, by this thread or the watchdog.
	// hook_on: the count hook is set (written under hook_mutex, read without it on the call path).
	std::mutex hook_mutex;
	std::atomic<bool> hook_on{false};
	// Set by the watchdog when the running call may have passed its limit; interrupt points then
	// check the time, in case the hook it set was lost.
	std::atomic<bool> maybe_timed_out{false};
	bool watched = false; // registered with the watchdog

	bool fatal = false;
	bool raising_every_instruction = false;

	// Growth inside a call is charged one interrupt per ALLOC_BYTES_PER_INTERRUPT, at the next
	// hook or interrupt point: the allocator itself must not raise.
	uint64_t grown_since_charge_B = 0;
	uint64_t pending_alloc_interrupts = 0;
	std::string fatal_message;

	int threaddata_table_ref = LUA_NOREF; // thread -> light userdata, weak keys
	// The last thread asked about. Every new thread goes through newthread() or the adapter's
	// coroutine.create, which clear it, so a reused address cannot return stale data.
	lua_State* cached_thread = nullptr;
	void* cached_data = nullptr;

	int tostring_ref = LUA_NOREF;
	int vector_mt_ref = LUA_NOREF;
	int views_ref = LUA_NOREF;      // view -> its shared table, weak keys
	int view_cache_ref = LUA_NOREF; // shared table -> its view
};

Extra* extra(lua_State* L)
{
	void* ud = nullptr;
	lua_getallocf(L, &ud);
	return static_cast<Extra*>(ud);
}

void* adapterAlloc(void* ud, void* block, size_t old_size, size_t new_size)
{
	Extra* x = static_cast<Extra*>(ud);
	void* result = x->user_alloc(x->user_ud, block, old_size, new_size);
	if(result == nullptr && new_size != 0)
	{
		// LuaJIT passes the type as old size for new blocks; a shrink must never fail.
		if(block != nullptr && new_size <= old_size) return block;
		if(!x->fatal)
		{
			x->fatal = true;
			x->fatal_message = DEFAULT_MEMORY_MESSAGE;
		}
	}
	else if(x->call_depth > 0 && new_size != 0)
	{
		const size_t old_B = block ? old_size : 0;
		if(new_size > old_B)
		{
			x->grown_since_charge_B += new_size - old_B;
			x->pending_alloc_interrupts += x->grown_since_charge_B / ALLOC_BYTES_PER_INTERRUPT;
			x->grown_since_charge_B %= ALLOC_BYTES_PER_INTERRUPT;
		}
	}
	return result;
}

// LuaJIT's type codes to Luau's (which has vector at 4 and buffer at 10).
int luauType(int t)
{
	switch(t)
	{
	case LUA_TNONE:
		return TNONE;
	case LUA_TNIL:
		return TNIL;
	case LUA_TBOOLEAN:
		return TBOOLEAN;
	case LUA_TLIGHTUSERDATA:
		return TLIGHTUSERDATA;
	case LUA_TNUMBER:
		return TNUMBER;
	case LUA_TSTRING:
		return TSTRING;
	case LUA_TTABLE:
		return TTABLE;
	case LUA_TFUNCTION:
		return TFUNCTION;
	case LUA_TUSERDATA:
		return TUSERDATA;
	case LUA_TTHREAD:
		return TTHREAD;
	default:
		return TUSERDATA; // cdata cannot be made: 1LL is refused and ffi never opened
	}
}

// The coarse clock: a call's start is read on every call, and its few milliseconds of grain do not
// matter against the 250 ms limit.
double secondsSince(const timespec& start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) * 1e-9;
}

int64_t nanoseconds(const timespec& t)
{
	return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void countHook(lua_State* L, lua_Debug* ar);

// A count hook makes LuaJIT's interpreter pass every instruction through its hook dispatch, about a
// tenth of a short event-handler call. So calls run without it, and this one thread for all states
// sets it on a call that has run past its time limit; the hook then checks the time as before.
// lua_sethook may be called while the state runs (LuaJIT's own interrupt handler does it from a
// signal handler).
class CallWatchdog
{
public:
	static CallWatchdog& instance()
	{
		// Never destroyed: states may be closed during static destruction.
		static CallWatchdog* watchdog = new CallWatchdog();
		return *watchdog;
	}

	void add(Extra* x)
	{
		std::lock_guard<std::mutex> lock(mutex);
		watched.push_back(x);
		changed.notify_one();
	}

	// After this returns the watchdog no longer touches x or its state.
	void remove(Extra* x)
	{
		std::lock_guard<std::mutex> lock(mutex);
		for(size_t i = 0; i < watched.size(); ++i)
			if(watched[i] == x)
			{
				watched[i] = watched.back();
				watched.pop_back();
				break;
			}
	}

private:
	// The watchdog takes no signals: the stop signals are for the main thread alone, and the state
	// that first makes the watchdog may be the main thread's.
	CallWatchdog()
	{
		sigset_t all, before;
		sigfillset(&all);
		pthread_sigmask(SIG_BLOCK, &all, &before);
		thread = std::thread([this] { run(); });
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
		thread.detach();
	}

	void run()
	{
		std::unique_lock<std::mutex> lock(mutex);
		while(true)
		{
			if(watched.empty())
			{
				changed.wait(lock);
				continue;
			}
			timespec now_ts;
			clock_gettime(CLOCK_MONOTONIC_COARSE, &now_ts);
			const int64_t now = nanoseconds(now_ts);
			// A call that starts after this look passes its limit no sooner than now + limit; a second
			// at most, so that a shortened limit is seen.
			int64_t next = now + 1000000000;
			for(Extra* x : watched)
			{
				const int64_t limit = x->time_limit_ns.load(std::memory_order_relaxed);
				const int64_t start = x->call_start_ns.load();
				if(limit <= 0) continue;
				if(start == 0)
				{
					next = std::min(next, now + limit);
					continue;
				}
				if(now - start < limit)
				{
					next = std::min(next, start + limit);
					continue;
				}
				x->maybe_timed_out.store(true);
				arm(x, start);
				next = std::min(next, now + limit);
			}
			changed.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(next - now, 1000000)));
		}
	}

	static void arm(Extra* x, int64_t start)
	{
		std::lock_guard<std::mutex> lock(x->hook_mutex);
		if(x->hook_on.load() || x->call_start_ns.load() != start) return;
		x->hook_on.store(true);
		lua_sethook(x->main_state, countHook, LUA_MASKCOUNT, HOOK_COUNT);
	}

	std::mutex mutex; // guards watched
	std::condition_variable changed;
	std::vector<Extra*> watched;
	std::thread thread;
};

// From the state's own thread only.
void setHook(Extra* x, int count)
{
	std::lock_guard<std::mutex> lock(x->hook_mutex);
	if(count > 0)
		lua_sethook(x->main_state, countHook, LUA_MASKCOUNT, count);
	else
		lua_sethook(x->main_state, nullptr, 0, 0);
	x->hook_on.store(count > 0);
}
bool isView(lua_State* L, int idx);
[[noreturn]] void readonlyError(lua_State* L);
int nextAdapter(lua_State* L);
const float* toVector(lua_State* L, int idx);

void raiseEveryInstruction(Extra* x)
{
	if(!x->raising_every_instruction)
	{
		x->raising_every_instruction = true;
		setHook(x, 1);
	}
}

[[noreturn]] void raiseFatal(lua_State* L, Extra* x)
{
	raiseEveryInstruction(x);
	lua_pushlstring(L, x->fatal_message.data(), x->fatal_message.size());
	lua_error(L);
	__builtin_unreachable();
}

// Calls the interrupt callback once; raises when it throws.
void invokeInterrupt(lua_State* L, Extra* x)
{
	std::string message;
	bool fatal = false, failed = false;
	try
	{
		x->callbacks.interrupt(L, -1);
	}
	catch(const quelm::Exception& e)
	{
		fatal = true;
		message = e.what();
	}
	catch(const std::exception& e)
	{
		failed = true;
		message = e.what();
	}
	if(fatal)
	{
		markfatal(L, message);
		raiseFatal(L, x);
	}
	if(failed)
	{
		lua_pushlstring(L, message.data(), message.size());
		lua_error(L);
	}
}

void chargePendingAllocInterrupts(lua_State* L, Extra* x)
{
	if(x->callbacks.interrupt == nullptr) return;
	while(x->pending_alloc_interrupts > 0)
	{
		x->pending_alloc_interrupts--;
		invokeInterrupt(L, x);
	}
}

void checkTimeLimit(Extra* x)
{
	if(!x->fatal && x->time_limit_s > 0 && secondsSince(x->call_start) >= x->time_limit_s)
	{
		x->fatal = true;
		x->fatal_message = x->time_limit_message;
	}
}

void chargeInterrupt(lua_State* L, Extra* x)
{
	if(x->fatal) raiseFatal(L, x);
	if(x->callbacks.interrupt == nullptr) return;
	if(x->pending_alloc_interrupts > 0) chargePendingAllocInterrupts(L, x);
	invokeInterrupt(L, x);
}

void countHook(lua_State* L, lua_Debug* /*ar*/)
{
	Extra* x = extra(L);
	if(x->call_depth == 0) return;
	checkTimeLimit(x);
	if(x->fatal) raiseFatal(L, x);
	chargePendingAllocInterrupts(L, x);
}

// An unprotected error (host code outside call() that runs out of memory) would end the process.
int panicHandler(lua_State* L)
{
	const char* s = lua_tostring(L, -1);
	throw quelm::Exception(std::string("Unprotected script engine error: ") + (s ? s : "(no message)"));
}

// The C function behind every pushcclosurek closure: upvalue 1 the function, 2 its debug name.
int trampoline(lua_State* L)
{
	CFunction fn = reinterpret_cast<CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
	bool fatal = false;
	std::string message;
	try
	{
		return fn(L);
	}
	catch(const quelm::Exception& e)
	{
		fatal = true;
		message = e.what();
	}
	catch(const std::exception& e)
	{
		message = e.what();
	}
	if(fatal) markfatal(L, message);
	Extra* x = extra(L);
	if(x->fatal) raiseFatal(L, x);
	lua_pushlstring(L, message.data(), message.size());
	lua_error(L);
	return 0;
}

// xpcall's handler runs inside the error: skipped once the call is fatal.
int xpcallHandler(lua_State* L)
{
	if(extra(L)->fatal) return 1;
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, 1);
	return 1;
}

int xpcallAdapter(lua_State* L)
{
	if(lua_gettop(L) < 2) luaL_error(L, "bad argument #2 to 'xpcall' (value expected)");
	const int n = lua_gettop(L);
	lua_pushvalue(L, 2);
	lua_pushcclosure(L, xpcallHandler, 1); // at n + 1
	lua_pushvalue(L, 1);
	for(int i = 3; i <= n; ++i)
		lua_pushvalue(L, i);
	const int status = lua_pcall(L, n - 2, LUA_MULTRET, n + 1);
	Extra* x = extra(L);
	if(x->fatal) raiseFatal(L, x);
	lua_pushboolean(L, status == 0);
	lua_replace(L, n + 1);
	return lua_gettop(L) - n;
}

int coroutineCreateAdapter(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TFUNCTION);
	lua_State* co = lua_newthread(L);
	lua_pushvalue(L, 1);
	lua_xmove(L, co, 1);
	void* data = getthreaddata(L);
	if(data != nullptr) setthreaddata(co, data);
	extra(L)->cached_thread = nullptr;
	return 1;
}

const char* const COROUTINE_WRAP_SOURCE = "local create, resume, error = ...\n"
                                          "local function pass(ok, ...)\n"
                                          "  if ok then return ... end\n"
                                          "  error((...), 0)\n"
                                          "end\n"
                                          "return function(f)\n"
                                          "  local co = create(f)\n"
                                          "  return function(...) return pass(resume(co, ...)) end\n"
                                          "end\n";

// What the front end's generated code calls at each function entry and loop iteration.
int interruptPoint(lua_State* L)
{
	// LuaJIT updates its hook mask without atomics, so the watchdog's hook can be lost: between Lua
	// instructions, where the hook would check, check here too once the watchdog has looked.
	Extra* x = extra(L);
	if(x->maybe_timed_out.load(std::memory_order_relaxed)) checkTimeLimit(x);
	chargeInterrupt(L, x);
	return 0;
}

// Generalized iteration, before the loop starts: upvalue 1 is next.
int iteratePrepare(lua_State* L)
{
	lua_settop(L, 3);
	const int t = lua_type(L, 1);
	if(t == LUA_TFUNCTION) return 3;
	if((t == LUA_TTABLE || t == LUA_TUSERDATA) && lua_getmetatable(L, 1))
	{
		lua_pushliteral(L, "__iter");
		lua_rawget(L, -2);
		if(!lua_isnil(L, -1))
		{
			lua_pushvalue(L, 1);
			lua_call(L, 1, 3);
			return 3;
		}
		lua_pop(L, 1);
		lua_pushliteral(L, "__call");
		lua_rawget(L, -2);
		const bool callable = !lua_isnil(L, -1);
		lua_settop(L, 3);
		if(callable) return 3;
	}
	if(t != LUA_TTABLE)
		return luaL_error(L, "attempt to iterate over a %s value", toVector(L, 1) ? "vector" : luaL_typename(L, 1));
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_pushvalue(L, 1);
	lua_pushnil(L);
	return 3;
}

int passValues(lua_State* L)
{
	return lua_gettop(L);
}

int collectgarbageAdapter(lua_State* L)
{
	const char* opt = luaL_optstring(L, 1, "count");
	if(std::strcmp(opt, "count") != 0) luaL_error(L, "collectgarbage must be called with 'count'");
	lua_pushnumber(L, double(lua_gc(L, LUA_GCCOUNT, 0)) + double(lua_gc(L, LUA_GCCOUNTB, 0)) / 1024.0);
	return 1;
}

// table.sort as a heapsort, so that a comparator that runs no Lua code (pcall) still reaches the
// interrupt callback.
struct Sorter
{
	lua_State* L;
	bool has_comparator;
	size_t comparisons = 0;

	// Is t[i] < t[j]?
	bool less(int i, int j)
	{
		if(++comparisons % SORT_COMPARISONS_PER_INTERRUPT == 0) chargeinterrupt(L);
		if(has_comparator)
		{
			lua_pushvalue(L, 2);
			lua_rawgeti(L, 1, i);
			lua_rawgeti(L, 1, j);
			lua_call(L, 2, 1);
			const bool r = lua_toboolean(L, -1) != 0;
			lua_pop(L, 1);
			return r;
		}
		lua_rawgeti(L, 1, i);
		lua_rawgeti(L, 1, j);
		const bool r = lua_lessthan(L, -2, -1) != 0;
		lua_pop(L, 2);
		return r;
	}

	void swap(int i, int j)
	{
		lua_rawgeti(L, 1, i);
		lua_rawgeti(L, 1, j);
		lua_rawseti(L, 1, i);
		lua_rawseti(L, 1, j);
	}

	void siftDown(int root, int n)
	{
		for(;;)
		{
			int child = 2 * root;
			if(child > n) return;
			if(child < n && less(child, child + 1)) ++child;
			if(!less(root, child)) return;
			swap(root, child);
			root = child;
		}
	}
};

int tableSortAdapter(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TTABLE);
	if(isView(L, 1)) readonlyError(L);
	const size_t len = lua_objlen(L, 1);
	if(len > size_t(INT32_MAX)) luaL_error(L, "table too long to sort");
	const int n = int(len);
	const bool has_comparator = !lua_isnoneornil(L, 2);
	if(has_comparator) luaL_checktype(L, 2, LUA_TFUNCTION);
	lua_settop(L, 2);
	Sorter sorter{L, has_comparator};
	for(int i = n / 2; i >= 1; --i)
		sorter.siftDown(i, n);
	for(int end = n; end > 1; --end)
	{
		sorter.swap(1, end);
		sorter.siftDown(1, end - 1);
	}
	return 0;
}

bool hasPatternSpecials(const char* p, size_t len)
{
	return std::string_view(p, len).find_first_of("^$*+?.([%-") != std::string_view::npos;
}

void patternStep(void* context)
{
	chargeinterrupt(static_cast<lua_State*>(context));
}

// Runs f, turning a LuaPatternError into a Lua error (raised outside the handler).
template <class F> int withPatternErrors(lua_State* L, F f)
{
	std::string message;
	try
	{
		return f();
	}
	catch(const LuaPatternError& e)
	{
		message = e.what();
	}
	lua_pushlstring(L, message.data(), message.size());
	luaL_where(L, 1);
	lua_insert(L, -2);
	lua_concat(L, 2);
	lua_error(L);
	return 0;
}

void pushCapture(lua_State* L, const LuaPatternMatcher& m, const char* s, int i, size_t match_start, size_t match_end)
{
	if(i >= m.num_captures)
	{
		if(i != 0) throw LuaPatternError("invalid capture index");
		lua_pushlstring(L, s + match_start, match_end - match_start);
		return;
	}
	const LuaPatternMatcher::Capture& cap = m.captures[i];
	if(cap.len == LuaPatternMatcher::CAP_UNFINISHED) throw LuaPatternError("unfinished capture");
	if(cap.len == LuaPatternMatcher::CAP_POSITION)
		lua_pushinteger(L, lua_Integer(cap.start) + 1);
	else
		lua_pushlstring(L, s + cap.start, size_t(cap.len));
}

int pushCaptures(lua_State* L, const LuaPatternMatcher& m, const char* s, size_t match_start, size_t match_end,
                 bool whole_if_none)
{
	const int n = (m.num_captures == 0 && whole_if_none) ? 1 : m.num_captures;
	luaL_checkstack(L, n, "too many captures");
	for(int i = 0; i < n; ++i)
		pushCapture(L, m, s, i, match_start, match_end);
	return n;
}

// The start offset of string.find and string.match, or false past the end.
bool startOffset(lua_State* L, int arg, size_t len, size_t& start)
{
	lua_Integer init = luaL_optinteger(L, arg, 1);
	if(init < 0) init = lua_Integer(len) + init + 1;
	if(init < 1) init = 1;
	if(size_t(init) > len + 1) return false;
	start = size_t(init - 1);
	return true;
}

int findOrMatch(lua_State* L, bool find)
{
	size_t slen = 0, plen = 0;
	const char* s = luaL_checklstring(L, 1, &slen);
	const char* p = luaL_checklstring(L, 2, &plen);
	size_t start = 0;
	if(!startOffset(L, 3, slen, start))
	{
		lua_pushnil(L);
		return 1;
	}
	if(find && (lua_toboolean(L, 4) || !hasPatternSpecials(p, plen)))
	{
		// Linear in the subject: glibc's memmem is two-way for long needles.
		const char* found = static_cast<const char*>(memmem(s + start, slen - start, p, plen));
		if(found == nullptr)
		{
			lua_pushnil(L);
			return 1;
		}
		lua_pushinteger(L, lua_Integer(found - s) + 1);
		lua_pushinteger(L, lua_Integer(found - s) + lua_Integer(plen));
		return 2;
	}
	return withPatternErrors(L,
	                         [&]() -> int
	                         {
		                         LuaPatternMatcher m(std::string_view(s, slen), std::string_view(p, plen), patternStep,
		                                             L);
		                         const bool anchor = plen > 0 && p[0] == '^';
		                         size_t s1 = start;
		                         do
		                         {
			                         const size_t e = m.matchAt(s1, anchor ? 1 : 0);
			                         if(e != LuaPatternMatcher::NO_MATCH)
			                         {
				                         if(!find) return pushCaptures(L, m, s, s1, e, true);
				                         lua_pushinteger(L, lua_Integer(s1) + 1);
				                         lua_pushinteger(L, lua_Integer(e));
				                         return 2 + pushCaptures(L, m, s, s1, e, false);
			                         }
		                         } while(s1++ < slen && !anchor);
		                         lua_pushnil(L);
		                         return 1;
	                         });
}

int stringFindAdapter(lua_State* L)
{
	return findOrMatch(L, true);
}

int stringMatchAdapter(lua_State* L)
{
	return findOrMatch(L, false);
}

int gmatchStep(lua_State* L)
{
	size_t slen = 0, plen = 0;
	const char* s = lua_tolstring(L, lua_upvalueindex(1), &slen);
	const char* p = lua_tolstring(L, lua_upvalueindex(2), &plen);
	const size_t pos = size_t(lua_tointeger(L, lua_upvalueindex(3)));
	return withPatternErrors(L,
	                         [&]() -> int
	                         {
		                         LuaPatternMatcher m(std::string_view(s, slen), std::string_view(p, plen), patternStep,
		                                             L);
		                         for(size_t src = pos; src <= slen; ++src)
		                         {
			                         const size_t e = m.matchAt(src);
			                         if(e != LuaPatternMatcher::NO_MATCH)
			                         {
				                         lua_pushinteger(L, lua_Integer(e == src ? e + 1 : e));
				                         lua_replace(L, lua_upvalueindex(3));
				                         return pushCaptures(L, m, s, src, e, true);
			                         }
		                         }
		                         return 0;
	                         });
}

int stringGmatchAdapter(lua_State* L)
{
	luaL_checkstring(L, 1);
	luaL_checkstring(L, 2);
	lua_settop(L, 2);
	lua_pushinteger(L, 0);
	lua_pushcclosure(L, gmatchStep, 3);
	return 1;
}

void addReplacement(lua_State* L, luaL_Buffer* b, const LuaPatternMatcher& m, const char* s, size_t ms, size_t me)
{
	const int repl_type = lua_type(L, 3);
	if(repl_type == LUA_TSTRING || repl_type == LUA_TNUMBER)
	{
		size_t rlen = 0;
		const char* r = lua_tolstring(L, 3, &rlen);
		for(size_t i = 0; i < rlen; ++i)
		{
			if(r[i] != '%' || i + 1 == rlen)
			{
				luaL_addchar(b, r[i]);
				continue;
			}
			const char c = r[++i];
			if(c == '0')
				luaL_addlstring(b, s + ms, me - ms);
			else if(c >= '1' && c <= '9')
			{
				pushCapture(L, m, s, c - '1', ms, me);
				luaL_addvalue(b);
			}
			else
				luaL_addchar(b, c);
		}
		return;
	}
	if(repl_type == LUA_TFUNCTION)
	{
		lua_pushvalue(L, 3);
		const int n = pushCaptures(L, m, s, ms, me, true);
		lua_call(L, n, 1);
	}
	else
	{
		pushCapture(L, m, s, 0, ms, me);
		lua_gettable(L, 3);
	}
	if(!lua_toboolean(L, -1))
	{
		lua_pop(L, 1);
		luaL_addlstring(b, s + ms, me - ms);
	}
	else if(!lua_isstring(L, -1))
		luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
	else
		luaL_addvalue(b);
}

int stringGsubAdapter(lua_State* L)
{
	size_t slen = 0, plen = 0;
	const char* s = luaL_checklstring(L, 1, &slen);
	const char* p = luaL_checklstring(L, 2, &plen);
	const int repl_type = lua_type(L, 3);
	luaL_argcheck(L,
	              repl_type == LUA_TNUMBER || repl_type == LUA_TSTRING || repl_type == LUA_TFUNCTION ||
	                  repl_type == LUA_TTABLE,
	              3, "string/function/table expected");
	const lua_Integer max_n = luaL_optinteger(L, 4, lua_Integer(slen) + 1);
	return withPatternErrors(L,
	                         [&]() -> int
	                         {
		                         LuaPatternMatcher m(std::string_view(s, slen), std::string_view(p, plen), patternStep,
		                                             L);
		                         const bool anchor = plen > 0 && p[0] == '^';
		                         luaL_Buffer b;
		                         luaL_buffinit(L, &b);
		                         size_t pos = 0;
		                         lua_Integer n = 0;
		                         while(n < max_n)
		                         {
			                         const size_t e = m.matchAt(pos, anchor ? 1 : 0);
			                         if(e != LuaPatternMatcher::NO_MATCH)
			                         {
				                         n++;
				                         addReplacement(L, &b, m, s, pos, e);
			                         }
			                         if(e != LuaPatternMatcher::NO_MATCH && e > pos)
				                         pos = e;
			                         else if(pos < slen)
				                         luaL_addchar(&b, s[pos++]);
			                         else
				                         break;
			                         if(anchor) break;
		                         }
		                         luaL_addlstring(&b, s + pos, slen - pos);
		                         luaL_pushresult(&b);
		                         lua_pushinteger(L, n);
		                         return 2;
	                         });
}

// Read-only views: an empty table whose metatable reads the shared table through viewIndex and
// refuses writes. rawset, next, pairs, rawget and the table functions that write know views.
constexpr const char* READONLY_MESSAGE = "attempt to modify a readonly table";

[[noreturn]] void readonlyError(lua_State* L)
{
	luaL_where(L, 1); // the line of the script code that called, as for an assignment error
	lua_pushstring(L, READONLY_MESSAGE);
	lua_concat(L, 2);
	lua_error(L);
	__builtin_unreachable();
}

// Pushes the shared table behind the value at idx and returns true, or pushes nothing.
bool pushViewTarget(lua_State* L, int idx)
{
	Extra* x = extra(L);
	if(x->views_ref == LUA_NOREF || lua_type(L, idx) != LUA_TTABLE) return false;
	if(idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
	lua_rawgeti(L, LUA_REGISTRYINDEX, x->views_ref);
	lua_pushvalue(L, idx);
	lua_rawget(L, -2);
	lua_remove(L, -2);
	if(lua_isnil(L, -1))
	{
		lua_pop(L, 1);
		return false;
	}
	return true;
}

bool isView(lua_State* L, int idx)
{
	if(!pushViewTarget(L, idx)) return false;
	lua_pop(L, 1);
	return true;
}

void pushView(lua_State* L, int idx);

// A shared table read through a view is itself seen as a view.
void replaceTableByView(lua_State* L)
{
	if(lua_type(L, -1) == LUA_TTABLE && !isView(L, -1))
	{
		pushView(L, -1);
		lua_remove(L, -2);
	}
}

int viewIndex(lua_State* L)
{
	lua_pushvalue(L, 2);
	lua_rawget(L, lua_upvalueindex(1));
	replaceTableByView(L);
	return 1;
}

int viewNewIndex(lua_State* L)
{
	readonlyError(L);
}

// Pushes the view of the table at idx, made once per table.
void pushView(lua_State* L, int idx)
{
	Extra* x = extra(L);
	if(idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
	lua_rawgeti(L, LUA_REGISTRYINDEX, x->view_cache_ref);
	lua_pushvalue(L, idx);
	lua_rawget(L, -2);
	if(!lua_isnil(L, -1))
	{
		lua_remove(L, -2);
		return;
	}
	lua_pop(L, 1);
	lua_newtable(L); // the view
	lua_createtable(L, 0, 3);
	lua_pushvalue(L, idx);
	lua_pushcclosure(L, viewIndex, 1);
	lua_setfield(L, -2, "__index");
	lua_pushcfunction(L, viewNewIndex);
	lua_setfield(L, -2, "__newindex");
	lua_pushboolean(L, 0);
	lua_setfield(L, -2, "__metatable");
	lua_setmetatable(L, -2);
	lua_pushvalue(L, idx);
	lua_pushvalue(L, -2);
	lua_rawset(L, -4); // cache[table] = view
	lua_remove(L, -2);
	lua_rawgeti(L, LUA_REGISTRYINDEX, x->views_ref);
	lua_pushvalue(L, -2);
	lua_pushvalue(L, idx);
	lua_rawset(L, -3); // views[view] = table
	lua_pop(L, 1);
}

int rawsetAdapter(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TTABLE);
	luaL_checkany(L, 2);
	luaL_checkany(L, 3);
	if(isView(L, 1)) readonlyError(L);
	lua_settop(L, 3);
	lua_rawset(L, 1);
	return 1;
}

int rawgetAdapter(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TTABLE);
	luaL_checkany(L, 2);
	if(pushViewTarget(L, 1)) lua_replace(L, 1);
	lua_settop(L, 2);
	lua_rawget(L, 1);
	replaceTableByView(L);
	return 1;
}

int nextAdapter(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TTABLE);
	if(pushViewTarget(L, 1)) lua_replace(L, 1);
	lua_settop(L, 2);
	if(lua_next(L, 1) == 0)
	{
		lua_pushnil(L);
		return 1;
	}
	replaceTableByView(L);
	return 2;
}

int pairsAdapter(lua_State* L)
{
	luaL_checktype(L, 1, LUA_TTABLE);
	lua_pushvalue(L, lua_upvalueindex(1)); // next
	lua_pushvalue(L, 1);
	lua_pushnil(L);
	return 3;
}

// table.insert, remove and move: refused on a view, else the library's own.
int tableWriteGuard(lua_State* L)
{
	if(isView(L, 1)) readonlyError(L);
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
	return lua_gettop(L);
}

// Vec3f: an immutable userdata of three floats whose metatable no script can reach.
const float* toVector(lua_State* L, int idx)
{
	if(lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
	lua_rawgeti(L, LUA_REGISTRYINDEX, extra(L)->vector_mt_ref);
	const bool is_vector = lua_rawequal(L, -1, -2) != 0;
	lua_pop(L, 2);
	return is_vector ? static_cast<const float*>(lua_touserdata(L, idx)) : nullptr;
}

void pushVector(lua_State* L, float x, float y, float z)
{
	float* v = static_cast<float*>(lua_newuserdata(L, 3 * sizeof(float)));
	v[0] = x;
	v[1] = y;
	v[2] = z;
	lua_rawgeti(L, LUA_REGISTRYINDEX, extra(L)->vector_mt_ref);
	lua_setmetatable(L, -2);
}

// A vector operand, or a number spread over the three components.
void vectorOperand(lua_State* L, int idx, float out[3])
{
	if(const float* v = toVector(L, idx))
	{
		out[0] = v[0];
		out[1] = v[1];
		out[2] = v[2];
		return;
	}
	if(lua_type(L, idx) != LUA_TNUMBER)
		luaL_error(L, "attempt to perform arithmetic on a %s value",
		           lua_type(L, idx) == LUA_TUSERDATA ? "userdata" : luaL_typename(L, idx));
	out[0] = out[1] = out[2] = float(lua_tonumber(L, idx));
}

template <class Op> int vectorArith(lua_State* L, Op op)
{
	float a[3], b[3];
	vectorOperand(L, 1, a);
	vectorOperand(L, 2, b);
	pushVector(L, op(a[0], b[0]), op(a[1], b[1]), op(a[2], b[2]));
	return 1;
}

int vectorAdd(lua_State* L)
{
	return vectorArith(L, [](float a, float b) { return a + b; });
}
int vectorSub(lua_State* L)
{
	return vectorArith(L, [](float a, float b) { return a - b; });
}
int vectorMul(lua_State* L)
{
	return vectorArith(L, [](float a, float b) { return a * b; });
}
int vectorDiv(lua_State* L)
{
	return vectorArith(L, [](float a, float b) { return a / b; });
}

int vectorUnm(lua_State* L)
{
	const float* v = toVector(L, 1);
	pushVector(L, -v[0], -v[1], -v[2]);
	return 1;
}

int vectorEq(lua_State* L)
{
	const float* a = toVector(L, 1);
	const float* b = toVector(L, 2);
	lua_pushboolean(L, a && b && a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
	return 1;
}

int vectorIndex(lua_State* L)
{
	const float* v = toVector(L, 1);
	size_t len = 0;
	const char* k = lua_tolstring(L, 2, &len);
	if(v && k && len == 1)
	{
		const char c = char(k[0] | 0x20); // x and X alike
		if(c >= 'x' && c <= 'z')
		{
			lua_pushnumber(L, v[c - 'x']);
			return 1;
		}
	}
	return luaL_error(L, "%s is not a valid member of vector", k ? k : "?");
}

int vectorToString(lua_State* L)
{
	const float* v = toVector(L, 1);
	std::string text;
	for(int i = 0; i < 3; ++i)
	{
		char buf[32];
		const auto r = std::to_chars(buf, buf + sizeof(buf), v[i]); // the shortest text that reads back
		if(i > 0) text += ", ";
		text.append(buf, r.ptr);
	}
	lua_pushlstring(L, text.data(), text.size());
	return 1;
}

int vectorConstructor(lua_State* L)
{
	pushVector(L, float(luaL_checknumber(L, 1)), float(luaL_checknumber(L, 2)), float(luaL_checknumber(L, 3)));
	return 1;
}

int typeAdapter(lua_State* L)
{
	luaL_checkany(L, 1);
	if(toVector(L, 1))
		lua_pushliteral(L, "vector");
	else if(bufferBytes(L, 1, nullptr))
		lua_pushliteral(L, "buffer");
	else
		lua_pushstring(L, luaL_typename(L, 1));
	return 1;
}

void openVectors(lua_State* L)
{
	lua_createtable(L, 0, 9);
	const std::pair<const char*, lua_CFunction> methods[] = {
	    {"__add", vectorAdd}, {"__sub", vectorSub}, {"__mul", vectorMul},     {"__div", vectorDiv},
	    {"__unm", vectorUnm}, {"__eq", vectorEq},   {"__index", vectorIndex}, {"__tostring", vectorToString}};
	for(const auto& [name, fn] : methods)
	{
		lua_pushcfunction(L, fn);
		lua_setfield(L, -2, name);
	}
	lua_pushboolean(L, 0);
	lua_setfield(L, -2, "__metatable");
	extra(L)->vector_mt_ref = luaL_ref(L, LUA_REGISTRYINDEX);
	lua_pushcfunction(L, vectorConstructor);
	lua_setfield(L, LUA_GLOBALSINDEX, "Vec3f");
	lua_pushcfunction(L, typeAdapter);
	lua_setfield(L, LUA_GLOBALSINDEX, "type");
}

void openLibrary(lua_State* L, lua_CFunction open, const char* name)
{
	lua_pushcfunction(L, open);
	lua_pushstring(L, name);
	lua_call(L, 1, 0);
}

void setGlobalField(lua_State* L, const char* table, const char* field, lua_CFunction fn)
{
	lua_getfield(L, LUA_GLOBALSINDEX, table);
	if(fn)
		lua_pushcfunction(L, fn);
	else
		lua_pushnil(L);
	lua_setfield(L, -2, field);
	lua_pop(L, 1);
}

void openLimitedLibraries(lua_State* L)
{
	openLibrary(L, luaopen_base, ""); // also opens coroutine
	openLibrary(L, luaopen_table, LUA_TABLIBNAME);
	openLibrary(L, luaopen_string, LUA_STRLIBNAME);
	openLibrary(L, luaopen_math, LUA_MATHLIBNAME);
	openLibrary(L, luaopen_os, LUA_OSLIBNAME);
	// The JIT compiler is never switched on: the hooks and limits need the interpreter.
	luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);

	Extra* x = extra(L);
	lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
	x->tostring_ref = luaL_ref(L, LUA_REGISTRYINDEX);

	for(const char* name :
	    {"load", "loadstring", "loadfile", "dofile", "require", "module", "newproxy", "getfenv", "setfenv", "gcinfo"})
	{
		lua_pushnil(L);
		lua_setfield(L, LUA_GLOBALSINDEX, name);
	}
	lua_pushstring(L, "Luau");
	lua_setfield(L, LUA_GLOBALSINDEX, "_VERSION");
	lua_pushcfunction(L, xpcallAdapter);
	lua_setfield(L, LUA_GLOBALSINDEX, "xpcall");
	lua_pushcfunction(L, collectgarbageAdapter);
	lua_setfield(L, LUA_GLOBALSINDEX, "collectgarbage");
	lua_pushcfunction(L, interruptPoint);
	lua_setfield(L, LUA_GLOBALSINDEX, INTERRUPT_GLOBAL);
	lua_pushcfunction(L, nextAdapter);
	lua_pushcclosure(L, iteratePrepare, 1);
	lua_setfield(L, LUA_GLOBALSINDEX, ITERATE_GLOBAL);
	lua_pushcfunction(L, passValues);
	lua_setfield(L, LUA_GLOBALSINDEX, PASS_GLOBAL);

	setGlobalField(L, "string", "dump", nullptr);
	setGlobalField(L, "string", "find", stringFindAdapter);
	// The adapter's own pattern matcher: LuaJIT's counts no steps, so a pattern could run unbounded.
	setGlobalField(L, "string", "match", stringMatchAdapter);
	setGlobalField(L, "string", "gmatch", stringGmatchAdapter);
	setGlobalField(L, "string", "gsub", stringGsubAdapter);
	setGlobalField(L, "table", "sort", tableSortAdapter);

	// os keeps only its clock and date functions.
	lua_getfield(L, LUA_GLOBALSINDEX, "os");
	lua_createtable(L, 0, 4);
	for(const char* name : {"clock", "date", "difftime", "time"})
	{
		lua_getfield(L, -2, name);
		lua_setfield(L, -2, name);
	}
	lua_setfield(L, LUA_GLOBALSINDEX, "os");
	lua_pop(L, 1);

	// coroutine.create and wrap pass on the creator's thread data.
	lua_getfield(L, LUA_GLOBALSINDEX, "coroutine");
	lua_pushcfunction(L, coroutineCreateAdapter);
	lua_setfield(L, -2, "create");
	if(luaL_loadbuffer(L, COROUTINE_WRAP_SOURCE, std::strlen(COROUTINE_WRAP_SOURCE), "=coroutine") != 0) lua_error(L);
	lua_pushcfunction(L, coroutineCreateAdapter);
	lua_getfield(L, -3, "resume");
	lua_getfield(L, LUA_GLOBALSINDEX, "error");
	lua_call(L, 3, 1);
	lua_setfield(L, -2, "wrap");
	lua_pop(L, 1);

	lua_newtable(L);
	lua_createtable(L, 0, 1);
	lua_pushstring(L, "k");
	lua_setfield(L, -2, "__mode");
	lua_setmetatable(L, -2);
	x->threaddata_table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
	openVectors(L);

	lua_newtable(L);
	lua_createtable(L, 0, 1);
	lua_pushstring(L, "k");
	lua_setfield(L, -2, "__mode");
	lua_setmetatable(L, -2);
	x->views_ref = luaL_ref(L, LUA_REGISTRYINDEX);
	lua_newtable(L);
	x->view_cache_ref = luaL_ref(L, LUA_REGISTRYINDEX);
	openExtraLibraries(L);
}

int openLibrariesProtected(lua_State* L)
{
	openLimitedLibraries(L);
	return 0;
}

} // namespace

State* newstate(Alloc alloc, void* ud)
{
	Extra* x = new Extra();
	x->user_alloc = alloc;
	x->user_ud = ud;
	lua_State* L = lua_newstate(adapterAlloc, x);
	if(L == nullptr)
	{
		delete x;
		return nullptr;
	}
	lua_atpanic(L, panicHandler);
	if(lua_cpcall(L, openLibrariesProtected, nullptr) != 0)
	{
		lua_close(L);
		delete x;
		return nullptr;
	}
	x->main_state = L;
	return L;
}

void close(State* L)
{
	Extra* x = extra(L);
	if(x->watched) CallWatchdog::instance().remove(x);
	lua_close(L);
	delete x;
}

Callbacks* callbacks(State* L)
{
	return &extra(L)->callbacks;
}

void settimelimit(State* L, double seconds, const std::string& message)
{
	Extra* x = extra(L);
	x->time_limit_s = seconds;
	x->time_limit_message = message;
	x->time_limit_ns.store(seconds > 0 ? int64_t(seconds * 1e9) : 0);
	if(seconds > 0 && !x->watched)
	{
		x->watched = true;
		CallWatchdog::instance().add(x);
	}
}

void markfatal(State* L, const std::string& message)
{
	Extra* x = extra(L);
	if(x->fatal) return;
	x->fatal = true;
	x->fatal_message = message;
}

bool incall(State* L)
{
	return extra(L)->call_depth > 0;
}

bool isfatal(State* L)
{
	return extra(L)->fatal;
}

namespace
{
// LuaJIT names variables in its messages; the front end's own (a byte >= 0x80 first) mean nothing
// to the script's author.
std::string withoutGeneratedNames(std::string message)
{
	const std::string renamed_goto = "'\x80goto'";
	for(size_t at = message.find(renamed_goto); at != std::string::npos; at = message.find(renamed_goto, at))
		message.replace(at, renamed_goto.size(), "'goto'");
	for(size_t at = message.find("'\x80"); at != std::string::npos; at = message.find("'\x80", at + 3))
	{
		const size_t close = message.find('\'', at + 1);
		if(close == std::string::npos) break;
		message.replace(at, close + 1 - at, "'?'");
	}
	return message;
}
} // namespace

void call(State* L, int nargs, int nresults)
{
	Extra* x = extra(L);
	if(x->call_depth > 0 && x->fatal) throw quelm::Exception(x->fatal_message);
	const bool outermost = x->call_depth == 0;
	if(outermost)
	{
		x->fatal = false;
		x->grown_since_charge_B = 0;
		x->pending_alloc_interrupts = 0;
		clock_gettime(CLOCK_MONOTONIC_COARSE, &x->call_start);
		x->maybe_timed_out.store(false, std::memory_order_relaxed);
		// The watchdog may have set the hook just as the last call ended (it saw that call's start).
		if(x->hook_on.load(std::memory_order_relaxed)) setHook(x, 0);
		// Never 0, which means outside a call.
		x->call_start_ns.store(std::max<int64_t>(nanoseconds(x->call_start), 1), std::memory_order_release);
	}
	const int base = lua_gettop(L) - nargs - 1;
	x->call_depth++;
	const int status = lua_pcall(L, nargs, nresults, 0);
	x->call_depth--;

	std::string message;
	const bool fatal = x->fatal;
	if(fatal)
		message = x->fatal_message;
	else if(status != 0)
	{
		size_t len = 0;
		const char* s = lua_tolstring(L, -1, &len);
		message = s ? std::string(s, len) : std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
	}
	if(outermost)
	{
		x->call_start_ns.store(0, std::memory_order_release);
		if(x->hook_on.load(std::memory_order_relaxed)) setHook(x, 0);
		if(fatal || x->raising_every_instruction)
		{
			x->fatal = false;
			x->fatal_message.clear();
			x->raising_every_instruction = false;
		}
	}
	if(fatal || status != 0)
	{
		lua_settop(L, base);
		if(fatal) throw quelm::Exception(message);
		throw RuntimeError(withoutGeneratedNames(message));
	}
}

std::string compile(const std::string& source)
{
	return translate(source);
}

int load(State* L, const char* chunkname, const std::string& bytecode)
{
	// Text only: LuaJIT's bytecode loader trusts its input.
	return luaL_loadbufferx(L, bytecode.data(), bytecode.size(), chunkname, "t");
}

void chargeinterrupt(State* L)
{
	chargeInterrupt(L, extra(L));
}

void setthreaddata(State* L, void* data)
{
	Extra* x = extra(L);
	lua_rawgeti(L, LUA_REGISTRYINDEX, x->threaddata_table_ref);
	lua_pushthread(L);
	if(data)
		lua_pushlightuserdata(L, data);
	else
		lua_pushnil(L);
	lua_rawset(L, -3);
	lua_pop(L, 1);
	x->cached_thread = L;
	x->cached_data = data;
}

void* getthreaddata(State* L)
{
	Extra* x = extra(L);
	if(x->cached_thread == L) return x->cached_data;
	lua_rawgeti(L, LUA_REGISTRYINDEX, x->threaddata_table_ref);
	lua_pushthread(L);
	lua_rawget(L, -2);
	void* data = lua_touserdata(L, -1);
	lua_pop(L, 2);
	x->cached_thread = L;
	x->cached_data = data;
	return data;
}

int sandboxProtected(lua_State* L)
{

	lua_pushcfunction(L, rawsetAdapter);
	lua_setfield(L, LUA_GLOBALSINDEX, "rawset");
	lua_pushcfunction(L, rawgetAdapter);
	lua_setfield(L, LUA_GLOBALSINDEX, "rawget");
	lua_pushcfunction(L, nextAdapter);
	lua_pushvalue(L, -1);
	lua_setfield(L, LUA_GLOBALSINDEX, "next");
	lua_pushcclosure(L, pairsAdapter, 1);
	lua_setfield(L, LUA_GLOBALSINDEX, "pairs");
	lua_getfield(L, LUA_GLOBALSINDEX, "table");
	for(const char* name : {"insert", "remove", "move"})
	{
		lua_getfield(L, -1, name);
		if(lua_isnil(L, -1))
		{
			lua_pop(L, 1);
			continue;
		}
		lua_pushcclosure(L, tableWriteGuard, 1);
		lua_setfield(L, -2, name);
	}
	lua_pop(L, 1);

	// Every shared library table is replaced by its view, _G by the view of the globals.
	lua_pushvalue(L, LUA_GLOBALSINDEX);
	const int globals = lua_gettop(L);
	lua_newtable(L); // the keys of the tables, collected first: no writes while traversing
	const int keys = lua_gettop(L);
	int n = 0;
	lua_pushnil(L);
	while(lua_next(L, globals) != 0)
	{
		if(lua_type(L, -1) == LUA_TTABLE && !lua_rawequal(L, -1, globals))
		{
			lua_pushvalue(L, -2);
			lua_rawseti(L, keys, ++n);
		}
		lua_pop(L, 1);
	}
	for(int i = 1; i <= n; ++i)
	{
		lua_rawgeti(L, keys, i);
		lua_pushvalue(L, -1);
		lua_rawget(L, globals);
		pushView(L, -1);
		lua_remove(L, -2);
		lua_rawset(L, globals);
	}
	pushView(L, globals);
	lua_setfield(L, globals, "_G");

	// The string metatable is seen only as a view.
	lua_pushstring(L, "");
	lua_getmetatable(L, -1);
	setreadonly(L, -1, true);
	lua_settop(L, 0);
	return 0;
}

void sandbox(State* L)
{
	if(lua_cpcall(L, sandboxProtected, nullptr) != 0)
	{
		const char* s = lua_tostring(L, -1);
		const std::string message = s ? s : "sandboxing failed";
		lua_pop(L, 1);
		throw quelm::Exception(message);
	}
}

void sandboxthread(State* L)
{
	lua_newtable(L);
	lua_createtable(L, 0, 1);
	lua_pushvalue(L, LUA_GLOBALSINDEX);
	lua_setfield(L, -2, "__index");
	lua_setmetatable(L, -2);
	lua_replace(L, LUA_GLOBALSINDEX);
}

void setreadonly(State* L, int idx, bool /*enabled*/)
{
	if(idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
	pushView(L, idx);
	lua_setfield(L, idx, "__metatable");
}

State* newthread(State* L)
{
	lua_State* co = lua_newthread(L);
	extra(L)->cached_thread = nullptr;
	return co;
}

int ref(State* L, int idx)
{
	lua_pushvalue(L, idx);
	return luaL_ref(L, LUA_REGISTRYINDEX);
}
void unref(State* L, int r)
{
	luaL_unref(L, LUA_REGISTRYINDEX, r);
}
void getref(State* L, int r)
{
	lua_rawgeti(L, LUA_REGISTRYINDEX, r);
}

int gettop(State* L)
{
	return lua_gettop(L);
}
void settop(State* L, int idx)
{
	lua_settop(L, idx);
}
bool checkstack(State* L, int n)
{
	return lua_checkstack(L, n) != 0;
}
void pushvalue(State* L, int idx)
{
	lua_pushvalue(L, idx);
}
void remove(State* L, int idx)
{
	lua_remove(L, idx);
}
void insert(State* L, int idx)
{
	lua_insert(L, idx);
}
void pushnil(State* L)
{
	lua_pushnil(L);
}
void pushnumber(State* L, double n)
{
	lua_pushnumber(L, n);
}
void pushboolean(State* L, bool b)
{
	lua_pushboolean(L, b ? 1 : 0);
}
void pushlstring(State* L, const char* s, size_t len)
{
	lua_pushlstring(L, s, len);
}
void pushstring(State* L, const char* s)
{
	lua_pushstring(L, s);
}

void pushlightuserdata(State* L, void* p)
{
	lua_pushlightuserdata(L, p);
}

void* newuserdata(State* L, size_t size)
{
	return lua_newuserdata(L, size);
}

void* touserdata(State* L, int idx)
{
	return lua_type(L, idx) == LUA_TUSERDATA ? lua_touserdata(L, idx) : nullptr;
}

void pushcclosurek(State* L, CFunction fn, const char* debugname, int nup)
{
	lua_pushlightuserdata(L, reinterpret_cast<void*>(fn));
	lua_pushstring(L, debugname ? debugname : "");
	if(nup > 0)
	{
		lua_insert(L, -2 - nup);
		lua_insert(L, -2 - nup);
	}
	lua_pushcclosure(L, trampoline, nup + 2);
}

int upvalueindex(int i)
{
	return lua_upvalueindex(i + 2);
}

void error(State* L)
{
	lua_error(L);
	__builtin_unreachable();
}

int type(State* L, int idx)
{
	const int t = lua_type(L, idx);
	if(t == LUA_TUSERDATA)
	{
		if(toVector(L, idx)) return TVECTOR;
		if(bufferBytes(L, idx, nullptr)) return TBUFFER;
	}
	return luauType(t);
}

void pushvector(State* L, float x, float y, float z)
{
	pushVector(L, x, y, z);
}

const float* tovector(State* L, int idx)
{
	return toVector(L, idx);
}

const char* typename_(State* /*L*/, int t)
{
	static const char* const names[] = {"nil",   "boolean",  "userdata", "number", "vector", "string",
	                                    "table", "function", "userdata", "thread", "buffer"};
	if(t < TNIL || t > TBUFFER) return "no value";
	return names[t];
}

bool isnumber(State* L, int idx)
{
	return lua_isnumber(L, idx) != 0;
}
bool isstring(State* L, int idx)
{
	return lua_isstring(L, idx) != 0;
}
double tonumber(State* L, int idx)
{
	return lua_tonumber(L, idx);
}
bool toboolean(State* L, int idx)
{
	return lua_toboolean(L, idx) != 0;
}
const char* tolstring(State* L, int idx, size_t* len)
{
	return lua_tolstring(L, idx, len);
}
void toview(State* L, int idx, ValueView* out)
{
	switch(lua_type(L, idx))
	{
	case LUA_TNUMBER:
		out->type = TNUMBER;
		out->number = lua_tonumber(L, idx);
		return;
	case LUA_TSTRING:
		out->type = TSTRING;
		out->string = lua_tolstring(L, idx, &out->length);
		return;
	case LUA_TBOOLEAN:
		out->type = TBOOLEAN;
		out->boolean = lua_toboolean(L, idx) != 0;
		return;
	default:
		out->type = type(L, idx);
		if(out->type == TVECTOR) out->vector = toVector(L, idx);
	}
}
namespace
{
// Views the value at idx when it needs no stack slot to be written (nil, boolean, number, string)
// and returns true; else views a table, or leaves the rest to toview.
inline bool viewScalar(lua_State* L, int idx, ValueView* out)
{
	switch(lua_type(L, idx))
	{
	case LUA_TSTRING:
		out->type = TSTRING;
		out->string = lua_tolstring(L, idx, &out->length);
		return true;
	case LUA_TNUMBER:
		out->type = TNUMBER;
		out->number = lua_tonumber(L, idx);
		return true;
	case LUA_TBOOLEAN:
		out->type = TBOOLEAN;
		out->boolean = lua_toboolean(L, idx) != 0;
		return true;
	case LUA_TNIL:
		out->type = TNIL;
		return true;
	case LUA_TTABLE:
		out->type = TTABLE;
		return false;
	default:
		toview(L, idx, out);
		return false;
	}
}
} // namespace

int nextpairs(State* L, int idx, PairView* out, int max, PairsStop* stop)
{
	int n = 0;
	while(n < max)
	{
		if(lua_next(L, idx) == 0)
		{
			*stop = PairsStop::End;
			return n;
		}
		PairView& pair = out[n++];
		// Not short-circuited: a pair left pushed is written from both views.
		if(!(viewScalar(L, -2, &pair.key) & viewScalar(L, -1, &pair.value)))
		{
			*stop = PairsStop::Pushed;
			return n;
		}
		lua_settop(L, -2);
	}
	*stop = PairsStop::Full;
	return n;
}
const void* pushmetatable(State* L, int idx)
{
	if(!lua_getmetatable(L, idx)) return nullptr;
	return lua_topointer(L, -1);
}
const void* topointer(State* L, int idx)
{
	return lua_topointer(L, idx);
}

int tostringatom(State* L, int idx)
{
	size_t len = 0;
	const char* s = lua_tolstring(L, idx, &len);
	const Callbacks& cb = extra(L)->callbacks;
	return (s && cb.useratom) ? cb.useratom(s, len) : -1;
}
void* tolightuserdata(State* L, int idx)
{
	return lua_type(L, idx) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, idx) : nullptr;
}

const char* tolstringconv(State* L, int idx, size_t* len)
{
	if(idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
	lua_rawgeti(L, LUA_REGISTRYINDEX, extra(L)->tostring_ref);
	lua_pushvalue(L, idx);
	lua_call(L, 1, 1);
	const char* s = lua_tolstring(L, -1, len);
	if(s == nullptr) luaL_error(L, "'tostring' must return a string");
	return s;
}

void createtable(State* L, int narr, int nrec)
{
	lua_createtable(L, narr, nrec);
}

void rawsetfield(State* L, int idx, const char* k)
{
	if(idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
	lua_pushstring(L, k);
	lua_insert(L, -2);
	lua_rawset(L, idx);
}

int rawgetfield(State* L, int idx, const char* k)
{
	if(idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
	lua_pushstring(L, k);
	lua_rawget(L, idx);
	return luauType(lua_type(L, -1));
}

void rawgeti(State* L, int idx, int n)
{
	lua_rawgeti(L, idx, n);
}
void rawseti(State* L, int idx, int n)
{
	lua_rawseti(L, idx, n);
}
void setfield(State* L, int idx, const char* k)
{
	lua_setfield(L, idx, k);
}
void getfield(State* L, int idx, const char* k)
{
	lua_getfield(L, idx, k);
}
int setmetatable(State* L, int idx)
{
	return lua_setmetatable(L, idx);
}
int getmetatable(State* L, int idx)
{
	return lua_getmetatable(L, idx);
}
void rawset(State* L, int idx)
{
	lua_rawset(L, idx);
}
bool pushviewtarget(lua_State* L, int idx)
{
	return pushViewTarget(L, idx);
}
void raisereadonly(lua_State* L)
{
	readonlyError(L);
}
void* newbuffer(State* L, size_t size)
{
	return pushNewBuffer(L, size);
}
void* tobuffer(State* L, int idx, size_t* len)
{
	return bufferBytes(L, idx, len);
}
void rawget(State* L, int idx)
{
	lua_rawget(L, idx);
}
int next(State* L, int idx)
{
	return lua_next(L, idx);
}

int stackdepth(State* L)
{
	lua_Debug ar;
	int depth = 0;
	while(lua_getstack(L, depth, &ar))
		++depth;
	return depth;
}

bool getinfo(State* L, int level, Debug* out)
{
	lua_Debug ar;
	if(!lua_getstack(L, level, &ar)) return false;
	lua_getinfo(L, "Snlf", &ar);
	out->what = ar.what;
	out->name = ar.name;
	out->currentline = ar.currentline;
	if(lua_tocfunction(L, -1) == trampoline)
	{
		// The debug name lives in the closure, which stays alive while its frame runs.
		lua_getupvalue(L, -1, 2);
		out->name = lua_tostring(L, -1);
		lua_pop(L, 1);
	}
	lua_pop(L, 1);
	return true;
}

void collectgarbage(State* L)
{
	lua_gc(L, LUA_GCCOLLECT, 0);
}

} // namespace luau
