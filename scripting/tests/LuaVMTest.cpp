/*
 * Runs Lua sources in memory-capped, sandboxed VMs and checks how they end, what they print and
 * how much memory they leave behind. A TestScript owns one thread with its LuaScript and its
 * recorded output; ScriptVM pairs one with a VM of its own, while the sandbox tests put several in
 * one VM to see whether they affect each other. Source goes through luau::compile, luau::load and
 * luau::call, and run() folds the outcome into one string to compare. Fragments pile up across
 * runs until a test clears them, whereas the interrupt count starts again at each run. Some tests
 * call the interrupt callback or the allocator directly, to meet a limit at an exact count.
 */
#include "scripting/LuaVM.h"

#include "foundation/Exception.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuauAPI.h"
#include "scripting/tests/ScriptTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// 16 MiB. MEMORY_MESSAGE spells the number out again, so a change here has to be made in that text
// too.
constexpr int64_t CAP_B = 16777216;
const std::string MEMORY_MESSAGE = "Tried to allocate more Lua memory than max total allowed amount of 16777216 B";
// Compared whole and without a prefix: the abort reaches run() as a quelm::Exception, not as a
// luau::RuntimeError, and so comes back bare.
const std::string INTERRUPT_MESSAGE = "Max num interrupts reached, aborting script";
// What LuaJIT may keep after a collection: a thread's stack and its scratch buffer shrink by halves
// down to a small size, not to their first size. Anything a script itself held is far larger.
constexpr int64_t RETAINED_SLACK_B = 1024;

// One script's thread in vm, sandboxed, its thread data script.
struct TestScript
{
	// vm must outlive this object, as the destructor uses its state. The thread keeps the address
	// of script, and script that of output, so a TestScript has to stay where it was built.
	TestScript(LuaVM& vm_, uint64_t max_num_interrupts) : vm(vm_)
	{
		script.max_num_interrupts = max_num_interrupts;
		script.script_output_handler = &output;
		script.vec3d_metatable_ref = vm.vec3d_metatable_ref;
		thread = luau::newthread(vm.lua_state);
		// Once popped from the main state's stack the thread is held by nothing but this
		// reference, and a collection could free it. ref leaves the thread on the stack, hence the
		// separate pop.
		thread_ref = luau::ref(vm.lua_state, -1);
		luau::pop(vm.lua_state, 1);
		luau::setthreaddata(thread, &script);
		// Gives the thread its own table for the globals it writes, over the shared ones it reads.
		// AScriptsGlobalsAreItsOwn depends on this.
		luau::sandboxthread(thread);
	}
	// Drops only the reference. The thread's memory comes back when a later collection finds it
	// unreachable.
	~TestScript() { luau::unref(vm.lua_state, thread_ref); }

	// Loads and runs source: "" when it ran, else the error text ("load: "/"runtime: " prefixed for
	// those kinds; a fatal error's text bare).
	std::string run(const std::string& source)
	{
		// The count is per invocation. Without this reset a run after an aborted one would start
		// at the limit and end at its first interrupt.
		script.num_interrupts = 0;
		std::string bytecode;
		try
		{
			bytecode = luau::compile(source);
		}
		catch(const luau::ParseError& e)
		{
			// Lines and columns count from 0 here, while runtime errors count lines from 1: "local
			// x = = 1" gives 0:10, the second '='.
			return "parse: " + std::to_string(e.location.begin_line) + ":" + std::to_string(e.location.begin_column) +
			       ": " + e.what();
		}
		// On success the chunk's function stays on the stack for the call below; on failure an
		// error text does, and it is copied before the pop. The '=' makes Lua use the rest of the
		// name as it stands, so messages begin with "script:1:".
		if(luau::load(thread, "=script", bytecode) != 0)
		{
			const std::string message = luau::tolstring(thread, -1, nullptr);
			luau::pop(thread, 1);
			return "load: " + message;
		}
		try
		{
			// No arguments go in and no results come out, so whatever a chunk returns is dropped
			// and the thread can be used for the next run.
			luau::call(thread, 0, 0);
			return "";
		}
		catch(const luau::RuntimeError& e)
		{
			return std::string("runtime: ") + e.what();
		}
		catch(const quelm::Exception& e)
		{
			// Reached by the interrupt, memory and time limits and by exceptions from bindings
			// such as Vec3d. Leaving the text bare lets a test tell them from ordinary Lua errors.
			return e.what();
		}
	}

	LuaVM& vm;
	LuaScript script{nullptr};
	RecordingOutput output;
	luau::State* thread = nullptr;
	int thread_ref = luau::NOREF;
};

// Sets the cap before finishing the initialisation, and returns its argument so that it can be
// called inside a member initialiser.
LuaVM& capped(LuaVM& vm)
{
	vm.max_total_allocated_B = CAP_B;
	vm.finishInitialisation();
	return vm;
}

// A VM with the object-script limits and one script.
struct ScriptVM
{
	// capped(vm) runs while main is being built, so the VM is complete before the script's thread
	// is made in it.
	explicit ScriptVM(uint64_t max_num_interrupts = 10000) : main(capped(vm), max_num_interrupts) {}

	std::string run(const std::string& source) { return main.run(source); }

	// After full collections: LuaJIT halves its scratch buffer and thread stacks once per cycle,
	// so collect until the total stops falling.
	int64_t collectedTotal()
	{
		int64_t total = vm.total_allocated_B;
		// At least three collections run, as the first two totals are never taken as final; 40
		// bounds the loop if the total keeps changing.
		for(int i = 0; i < 40; ++i)
		{
			luau::collectgarbage(vm.lua_state);
			if(i > 1 && vm.total_allocated_B == total) break;
			total = vm.total_allocated_B;
		}
		return vm.total_allocated_B;
	}

	// The order of members matters: vm is built before main and destroyed after it, so main's
	// destructor can still release its reference. The references below bind to parts of main and
	// must follow it.
	LuaVM vm;
	TestScript main;
	LuaScript& script = main.script;
	RecordingOutput& output = main.output;
	luau::State*& thread = main.thread;
};

// One Lua expression list, put between the parentheses of a print call, and the output it should
// give. An expression with several results gives several printed values.
struct PatternCase
{
	const char* expression;
	const char* expected; // the printed fragments joined with tabs
};

struct HostileCase
{
	const char* name;
	const char* source;
	// Points to one of the message constants above, which live as long as the program, so copies
	// of a case stay valid.
	const std::string* expected;
};

// Each source must meet the limit it names before the other one. In "string doubling" s holds 2^23
// bytes after 23 rounds and the next string alone would need 16777216, the whole cap, so memory
// runs out after some two dozen iterations. "pattern bomb" has neither a loop nor a function of
// its own, so its interrupts must be counted inside the matcher. The pcall rows check that a
// script cannot catch a limit and carry on.
const HostileCase HOSTILE_CASES[] = {
    {"endless loop", "while true do end", &INTERRUPT_MESSAGE},
    {"loop around pcall", "local function f() while true do end end while true do pcall(f) end", &INTERRUPT_MESSAGE},
    {"pcall of pcall of pcall", "local function f() while true do end end while true do pcall(pcall, pcall, f) end",
     &INTERRUPT_MESSAGE},
    {"xpcall with a looping handler",
     "while true do xpcall(function() error('x') end, function() while true do end end) end", &INTERRUPT_MESSAGE},
    {"coroutine.wrap", "while true do pcall(coroutine.wrap(function() while true do end end)) end", &INTERRUPT_MESSAGE},
    {"coroutine.resume", "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
     &INTERRUPT_MESSAGE},
    {"string doubling", "local s = 'x' while true do s = s .. s end", &MEMORY_MESSAGE},
    {"string doubling under pcall", "local s = 'x' while true do pcall(function() s = s .. s end) end",
     &MEMORY_MESSAGE},
    // Each iteration is an interrupt: it must grow by kilobytes to reach the cap first.
    {"table growth",
     "local big = {} for j = 1, 300 do big[j] = j end "
     "local t = {} local i = 0 while true do i = i + 1 t[i] = {unpack(big)} end",
     &MEMORY_MESSAGE},
    {"deep recursion under pcall", "local function f(n) return 1 + f(n + 1) end while true do pcall(f, 1) end",
     &INTERRUPT_MESSAGE},
    {"huge rep", "local s = ('x'):rep(1e9)", &MEMORY_MESSAGE},
    {"pattern bomb", "local s = ('a'):rep(2000) s:find('.-.-.-.-.-.-b')", &INTERRUPT_MESSAGE},
    {"pattern bomb under pcall", "local s = ('a'):rep(2000) while true do pcall(s.match, s, '.-.-.-.-.-.-b') end",
     &INTERRUPT_MESSAGE},
    {"huge rep under pcall", "while true do pcall(string.rep, 'x', 1e9) end", &MEMORY_MESSAGE},
    // LuaJIT builds a string in a scratch buffer, then copies it: 2 MB in 4 MB is what the cap holds.
    {"plain find of 2 MB in 4 MB",
     "local h = ('a'):rep(4e6) local n = ('a'):rep(2e6 - 1) .. 'b' "
     "while true do if h:find(n, 1, true) then break end end",
     &INTERRUPT_MESSAGE},
    {"comparing 8 MB strings", "local a = ('a'):rep(8e6) while true do local _ = a < a end", &INTERRUPT_MESSAGE},
};

class HostileScriptTest : public testing::TestWithParam<HostileCase>
{
};

// The same thread runs a warm-up, the hostile source and a last print, so the test covers both the
// way a script is stopped and the state its VM is left in.
TEST_P(HostileScriptTest, EndsWithTheLimitMessageAndLeavesTheVMUsable)
{
	ScriptVM s;
	// Once each, so that LuaJIT's small internal buffers exist before the baseline.
	ASSERT_EQ(s.run("print(('x'):rep(100) .. 'y') pcall(error, 'e') xpcall(error, tostring) "
	                "coroutine.wrap(function() end)() coroutine.resume(coroutine.create(function() end))"),
	          "");
	// Taken after the warm-up and a full collection, so that what is compared later is only what
	// the hostile source left behind.
	const int64_t baseline = s.collectedTotal();

	EXPECT_EQ(s.run(GetParam().source), *GetParam().expected);

	// The sources keep their data in locals, so once the call has ended nothing of theirs is
	// reachable and the megabytes they held must be gone.
	EXPECT_LE(s.collectedTotal(), baseline + RETAINED_SLACK_B);
	// The warm-up printed a line of its own, which would otherwise come before "ok".
	s.output.fragments.clear();
	EXPECT_EQ(s.run("print('ok')"), "");
	EXPECT_EQ(s.output.fragments, std::vector<std::string>{"ok"});
}

INSTANTIATE_TEST_SUITE_P(Scripts, HostileScriptTest, testing::ValuesIn(HOSTILE_CASES),
                         [](const testing::TestParamInfo<HostileCase>& info)
                         {
	                         // gtest accepts only letters, digits and underscores in these names,
	                         // and they must differ: "huge rep" becomes "huge_rep". A new case
	                         // needs a name that is still unique after this replacement.
	                         std::string name;
	                         for(const char* c = info.param.name; *c; ++c)
		                         name += std::isalnum((unsigned char)*c) ? *c : '_';
	                         return name;
                         });

// The chunk has no loop and defines no function. pcall(a, b) tries to call the number a and
// returns false, so the sort keeps going and the interrupts have to come from the library calls
// themselves.
TEST(LuaVMTest, SortingAMillionNumbersWithPcallReachesTheInterruptLimit)
{
	ScriptVM s;
	// Creates the global's slot before the baseline is taken, so that later only the value of t
	// differs.
	ASSERT_EQ(s.run("t = 0"), "");
	const int64_t baseline = s.collectedTotal();
	// Built by the host, so that only the sort itself is charged.
	luau::createtable(s.thread, 1000000, 0);
	for(int i = 1; i <= 1000000; ++i)
	{
		// The product passes 32 bits (1000000 * 7919 is about 7.9e9), hence the cast. The values
		// are distinct and out of order: i = 126 gives 997794 and i = 127 gives 5710.
		luau::pushnumber(s.thread, double((int64_t(i) * 7919) % 1000003));
		// The number is on top and the table just below it, at -2. rawseti pops the number, so the
		// table is on top again for the next round.
		luau::rawseti(s.thread, -2, i);
	}
	// Pops the table and stores it in this thread's globals, where the chunk finds it as t.
	luau::setfield(s.thread, luau::GLOBALSINDEX, "t");

	EXPECT_EQ(s.run("table.sort(t, pcall)"), INTERRUPT_MESSAGE);
	// Exactly the limit: the callback that brings the count to 10000 is the one that aborts, and
	// nothing is counted after it.
	EXPECT_EQ(s.script.num_interrupts, 10000u);

	// The million values would stay reachable through the global and keep the total far above the
	// baseline.
	EXPECT_EQ(s.run("t = nil"), "");
	EXPECT_LE(s.collectedTotal(), baseline + RETAINED_SLACK_B);
}

TEST(LuaVMTest, EachSixteenKiBAllocatedIsOneInterrupt)
{
	ScriptVM s;
	// Only the counts may end these calls, however slow the machine.
	luau::settimelimit(s.vm.lua_state, 600, "time limit");
	// About 320 MB made and dropped in a few thousand instructions: far past 10,000 interrupts.
	EXPECT_EQ(s.run("local s = ('x'):rep(16000) for i = 1, 20000 do local t = s .. i end"), INTERRUPT_MESSAGE);
	// An iteration costs about two here, one for the loop and about one for its 16,000 bytes, so
	// the abort falls near iteration 5,000 of the 20,000.
	EXPECT_EQ(s.script.num_interrupts, 10000u);
	// A small allocation charges nothing: the one interrupt is the chunk's entry.
	EXPECT_EQ(s.run("local t = {1, 2, 3}"), "");
	// Also shows that the count left at 10000 by the aborted run does not carry over.
	EXPECT_EQ(s.script.num_interrupts, 1u);
	// 1,000 KB: about 62 interrupts, beside the entry and the 1,000 iterations.
	EXPECT_EQ(s.run("local s = ('x'):rep(1000) for i = 1, 1000 do local t = s .. i end"), "");
	// 1001 is the entry plus 1,000 iterations. The strings hold 1,002,893 characters in all, and
	// divided by 16,384 that is about 61 more; the range from 55 to 80 leaves room for object
	// headers and for the first string.
	EXPECT_GE(s.script.num_interrupts, 1001u + 55u);
	EXPECT_LE(s.script.num_interrupts, 1001u + 80u);
}

// Calls run without a count hook; a watchdog thread ends them once they pass the time limit. The
// counts are set far out of reach, so only the time can end these.
TEST(LuaVMTest, ACallPastTheTimeLimitEnds)
{
	// The null entry stands for the text built below, which is too long to write out.
	const char* const sources[] = {
	    // Interrupt points at every iteration.
	    "for i = 1, 2e7 do end",
	    "local function f(n) return n end for i = 1, 2e7 do f(i) end",
	    "for i = 1, 2e7 do pcall(error, 'e') end",
	    // A few thousand slow instructions between the chunk's entry and its end, no interrupt point.
	    nullptr,
	};
	// a and b are equally long and differ only in their last byte, so each comparison reads 2 MB.
	// 3,000 of them read about 6 GB in straight-line code, with no loop or call where an interrupt
	// could fall.
	std::string straight = "local a = ('a'):rep(2e6) local b = ('a'):rep(2e6 - 1) .. 'b' local x\n";
	for(int i = 0; i < 3000; ++i)
		straight += "x = a < b\n";
	for(const char* source : sources)
	{
		// With a limit of 2^60 the interrupt count cannot end the run first. Each source gets a
		// new VM, so neither output nor memory carries over.
		ScriptVM s(uint64_t(1) << 60);
		luau::settimelimit(s.vm.lua_state, 0.01, "time limit");
		const std::string text = source ? source : straight;
		// Only the first 60 characters go into the failure message, as the straight-line text runs
		// to 30,000.
		EXPECT_EQ(s.run(text), "time limit") << text.substr(0, 60);
		// The next call starts its own time.
		EXPECT_EQ(s.run("print('ok')"), "");
		EXPECT_EQ(s.output.fragments, std::vector<std::string>{"ok"});
	}
}

// 3 occurs twice, which checks that equal elements are handled. The comparator uses > and not >=,
// because table.sort needs a strict order.
TEST(LuaVMTest, SortSortsWithAndWithoutComparator)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local t = {5, 3, 9, 1, 7, 3} table.sort(t) print(table.concat(t, ','))\n"
	                "table.sort(t, function(a, b) return a > b end) print(table.concat(t, ','))"),
	          "");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"1,3,3,5,7,9", "9,7,5,3,3,1"}));
}

TEST(LuaVMTest, TheInterruptLimitCountsEachInvocationFromZero)
{
	ScriptVM s(10000);
	// Calls the callback from the host with no chunk running, so the count is exactly the number
	// of calls: 9,999 pass and the next one must throw.
	for(int i = 1; i < 10000; ++i)
		LuaVM::interruptCallback(s.thread, -1);
	EXPECT_EQ(s.script.num_interrupts, 9999u);
	try
	{
		// The second argument is 0 where the loop passed -1; the callback counts both alike.
		LuaVM::interruptCallback(s.thread, 0);
		ADD_FAILURE() << "the 10000th callback did not abort";
	}
	catch(const quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), INTERRUPT_MESSAGE);
	}
	// run() starts each invocation from 0, as the caller of a script does: 1 is the chunk's entry.
	EXPECT_EQ(s.run("print(1)"), "");
	EXPECT_EQ(s.script.num_interrupts, 1u);
}

// The test gives the main state no thread data, so the callback finds no script to count for and
// must return without throwing. Getting past the call is the whole check.
TEST(LuaVMTest, AThreadWithoutScriptIsNotCounted)
{
	LuaVM vm;
	LuaVM::interruptCallback(vm.lua_state, 0);
	SUCCEED();
}

// Runs the allocator's edge cases from inside a call, where the cap applies.
std::vector<std::string>* cap_probe_failures = nullptr;
// The lowered cap the probe worked with. The error text names this number, and the probe has put
// the old cap back by the time the test reads the text.
int64_t cap_probe_cap = 0;
// Records the text of a failed condition and goes on. Stopping at the first failure would leave
// the cap lowered and the block unfreed.
#define PROBE_CHECK(c) ((c) ? (void)0 : cap_probe_failures->push_back(#c))

// Calls the allocator by hand with a cap 1,000 bytes above the current total. The total goes
// before, before + 1000, before + 400 and back to before. The equalities hold only while nothing
// else allocates from this VM in between, so no call that may allocate Lua memory belongs in here.
int capProbe(luau::State* L)
{
	LuaVM& vm = *static_cast<LuaVM*>(luau::tolightuserdata(L, 1));
	const int64_t before = vm.total_allocated_B;
	const int64_t old_cap = vm.max_total_allocated_B;
	vm.max_total_allocated_B = before + 1000;
	cap_probe_cap = vm.max_total_allocated_B;
	void* block = LuaVM::luaAlloc(&vm, nullptr, 0, 1000); // exactly the cap
	PROBE_CHECK(block != nullptr);
	PROBE_CHECK(vm.total_allocated_B == before + 1000);
	PROBE_CHECK(vm.peak_allocated_B >= before + 1000);
	PROBE_CHECK(!luau::isfatal(L));

	PROBE_CHECK(LuaVM::luaAlloc(&vm, nullptr, 0, 1) == nullptr);
	PROBE_CHECK(vm.total_allocated_B == before + 1000); // a refused allocation changes nothing
	// The refusal marks the running call as fatal. That is why luau::call throws afterwards
	// although this function returns normally.
	PROBE_CHECK(luau::isfatal(L));
	// As with realloc, a refused growth leaves the old block in place with its 1,000 bytes, so it
	// can still be shrunk and freed below.
	PROBE_CHECK(LuaVM::luaAlloc(&vm, block, 1000, 1001) == nullptr);
	PROBE_CHECK(vm.total_allocated_B == before + 1000);

	// A shrink counts only the difference, a free always succeeds.
	block = LuaVM::luaAlloc(&vm, block, 1000, 400);
	PROBE_CHECK(block != nullptr);
	PROBE_CHECK(vm.total_allocated_B == before + 400);
	// A new size of 0 means free, and its result is null as well. The total tells it from a
	// refusal: it drops by the remaining 400 bytes.
	PROBE_CHECK(LuaVM::luaAlloc(&vm, block, 400, 0) == nullptr);
	PROBE_CHECK(vm.total_allocated_B == before);
	vm.max_total_allocated_B = old_cap;
	return 0;
}

TEST(LuaVMTest, TheCapIsReachedExactlyAndAGrowthPastItIsRefused)
{
	std::vector<std::string> failures;
	// Must be set before the call, since PROBE_CHECK writes through this pointer when a condition
	// fails.
	cap_probe_failures = &failures;
	ScriptVM s;
	// The function goes on the stack first and its one argument after it, as luau::call expects.
	// The VM is passed as a light userdata, a bare pointer that Lua neither owns nor collects.
	luau::pushcclosurek(s.thread, capProbe, "capProbe", 0);
	luau::pushlightuserdata(s.thread, &s.vm);
	try
	{
		luau::call(s.thread, 1, 0);
		ADD_FAILURE() << "the refused allocation did not make the call fatal";
	}
	catch(const quelm::Exception& e)
	{
		// The message must name the cap in force when the allocation was refused, not the one
		// restored before the probe returned.
		EXPECT_EQ(e.what(), "Tried to allocate more Lua memory than max total allowed amount of " +
		                        std::to_string(cap_probe_cap) + " B");
	}
	EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(LuaVMTest, HostWorkOutsideACallIsCountedNotCapped)
{
	ScriptVM s;
	// Leaves no room at all: from here any growth goes over the cap, and only work done outside a
	// call may still grow.
	s.vm.max_total_allocated_B = s.vm.total_allocated_B;
	const int64_t before = s.vm.total_allocated_B;
	TestScript other(s.vm, 10000); // a thread made at the cap
	EXPECT_GT(s.vm.total_allocated_B, before);
	// The text has no "load: " prefix, so loading the chunk, which is host work too, still went
	// through. The first growth inside the call is what gets refused.
	EXPECT_EQ(other.run("local t = {} for i = 1, 100 do t[i] = i end"),
	          "Tried to allocate more Lua memory than max total allowed amount of " + std::to_string(before) + " B");
	// The refusal did not damage the thread: with room again, the same one runs a new chunk.
	s.vm.max_total_allocated_B = CAP_B;
	EXPECT_EQ(other.run("print('ok')"), "");
	EXPECT_EQ(other.output.fragments, std::vector<std::string>{"ok"});
}

// The scratch buffer and the finished string take at least 16,000,000 of the 16,777,216 bytes
// together, so this runs close under the cap. A little more held per string would make it fail.
TEST(LuaVMTest, AScriptMayFillTheCapBelowItsLimit)
{
	ScriptVM s;
	// 8 MB fits; the state stays under the cap throughout.
	EXPECT_EQ(s.run("local s = ('x'):rep(8e6) print(#s)"), "");
	EXPECT_LE(s.vm.peak_allocated_B, CAP_B);
	EXPECT_EQ(s.output.fragments, std::vector<std::string>{"8000000"});
}

// Each tab is a fragment of its own, and no newline is sent, so print() without arguments yields
// nothing. Values go through tostring, which honours __tostring.
TEST(LuaVMTest, PrintSendsEachArgumentWithTabsBetween)
{
	ScriptVM s;
	EXPECT_EQ(s.run("print()"), "");
	EXPECT_TRUE(s.output.fragments.empty());
	EXPECT_EQ(s.run("print('a', 1, true)"), "");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"a", "\t", "1", "\t", "true"}));
	s.output.fragments.clear();
	EXPECT_EQ(s.run("print(nil, 0.5, setmetatable({}, {__tostring = function() return 'T' end}))"), "");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"nil", "\t", "0.5", "\t", "T"}));
}

// The fourth line adds a plain table: an operand needs only the fields x, y and z, not the Vec3d
// metatable.
TEST(LuaVMTest, Vec3dArithmetic)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local v = Vec3d(1, 2, 3) + Vec3d(4, 5, 6) print(v.x, v.y, v.z)\n"
	                "local n = -Vec3d(1, 0, 0) print(n.x)\n"
	                "print(Vec3d(1, 2, 3) == Vec3d(1, 2, 3), Vec3d(1, 2, 3) == Vec3d(1, 2, 4))\n"
	                "local p = Vec3d(1, 1, 1) + {x = 1, y = 2, z = 3} print(p.x, p.y, p.z)\n"
	                "local d = Vec3d(5, 5, 5) - Vec3d(1, 2, 3) print(d.x, d.y, d.z)"),
	          "");
	// The fragments of the five chunk lines follow one another with nothing between two print
	// calls, hence "9" directly before "-1".
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"5", "\t", "7", "\t", "9", "-1", "true", "\t", "false", "2",
	                                                        "\t", "3", "\t", "4", "4", "\t", "3", "\t", "2"}));
}

TEST(LuaVMTest, Vec3dErrorsNameTheValueAndTheCallStack)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local v = Vec3d(1, 2, 3) + {x = 1, y = 2}"),
	          "Table field 'z' not found\n----------- Call stack -----------\n"
	          "C, func: Vec3dAdd, line: [unknown]\nmain, func: [top level code], line: 1\n"
	          "----------------------------------");
	// The third argument is missing altogether, which gives this type text; a value of the wrong
	// type is named by its Lua type, as in the next case.
	EXPECT_EQ(s.run("local v = Vec3d(1, 2)"),
	          "Argument 3 was not a number (argument had type 'Internal error, invalid type')\n"
	          "----------- Call stack -----------\nC, func: Vec3d, line: [unknown]\n"
	          "main, func: [top level code], line: 1\n----------------------------------");
	// The stack is listed from the innermost call outwards. A C function has no line, and the
	// lines of f and of the chunk are those of the source as written.
	EXPECT_EQ(s.run("local x = 1\n"
	                "function f()\n"
	                "  local v = Vec3d(1, 2, 'a') return v\n"
	                "end\n"
	                "f()\n"),
	          "Argument 3 was not a number (argument had type 'string')\n"
	          "----------- Call stack -----------\n"
	          "C, func: Vec3d, line: [unknown]\n"
	          "Lua, func: f, line: 3\n"
	          "main, func: [top level code], line: 5\n"
	          "----------------------------------");
}

// Tries the three ways a script could hold on to an error: pcall, xpcall with a handler, and a
// coroutine. The exception has to pass through each of them up to run().
TEST(LuaVMTest, ABindingsQuelmExceptionCannotBeCaughtByTheScript)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local ok = pcall(Vec3d, 1, 2, 'a') print('caught')").substr(0, 40),
	          "Argument 3 was not a number (argument ha");
	EXPECT_EQ(s.run("xpcall(Vec3d, function() print('handler') end, 1, 2, 'a') print('caught')").substr(0, 10),
	          "Argument 3");
	EXPECT_EQ(s.run("local co = coroutine.create(function() Vec3d(1, 2, 'a') end) coroutine.resume(co) "
	                "print('caught')")
	              .substr(0, 10),
	          "Argument 3");
	// Neither a handler nor the code after the protected call ran, or one of them would have
	// printed.
	EXPECT_TRUE(s.output.fragments.empty());
	// The next call is not fatal.
	EXPECT_EQ(s.run("print(pcall(error, 'e'))"), "");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"false", "\t", "e"}));
}

TEST(LuaVMTest, Vec3fIsAnImmutableVector)
{
	// Components are single precision: 0.1 read back differs from the double 0.1, while 0.5 is
	// exact and compares equal. type() says "vector", but LuaJIT's own error texts still say
	// "userdata".
	const PatternCase cases[] = {
	    {"Vec3f(1, 2, 3)", "1, 2, 3"},
	    {"Vec3f(0.1, -2.5, 1e20)", "0.1, -2.5, 1e+20"},
	    {"type(Vec3f(1, 2, 3)), type(Vec3d(1, 2, 3)), type(nil)", "vector\ttable\tnil"},
	    {"Vec3f(1, 2, 3).x, Vec3f(1, 2, 3).Y, Vec3f(1, 2, 3).z", "1\t2\t3"},
	    {"Vec3f(1, 2, 3) + Vec3f(1, 1, 1)", "2, 3, 4"},
	    {"Vec3f(1, 2, 3) - 1", "0, 1, 2"},
	    {"2 * Vec3f(1, 2, 3)", "2, 4, 6"},
	    {"Vec3f(1, 2, 3) / 2", "0.5, 1, 1.5"},
	    {"1 / Vec3f(1, 2, 4)", "1, 0.5, 0.25"},
	    {"-Vec3f(1, 0, 2)", "-1, -0, -2"},
	    {"Vec3f(1, 2, 3) == Vec3f(1, 2, 3), Vec3f(1, 2, 3) == Vec3f(1, 2, 4)", "true\tfalse"},
	    {"Vec3f(0.1, 0, 0).x == 0.1, Vec3f(0.5, 0, 0).x == 0.5", "false\ttrue"},
	    {"pcall(function() local v = Vec3f(1, 2, 3) v.x = 5 end)",
	     "false\tscript:1: attempt to index local 'v' (a userdata value)"},
	    {"pcall(function() local v = Vec3f(1, 2, 3).w return v end)",
	     "false\tscript:1: w is not a valid member of vector"},
	    {"pcall(setmetatable, Vec3f(1, 2, 3), {})", "false\tbad argument #1 to '?' (table expected, got userdata)"},
	    {"getmetatable(Vec3f(1, 2, 3))", "false"},
	    {"pcall(function() local v = Vec3f(1, 2, 3) + {} return v end)",
	     "false\tscript:1: attempt to perform arithmetic on a table value"},
	};
	for(const PatternCase& c : cases)
	{
		ScriptVM s;
		// The expression stands on the chunk's first line, so error texts caught inside it say
		// "script:1:".
		EXPECT_EQ(s.run(std::string("print(") + c.expression + ")"), "") << c.expression;
		std::string printed;
		for(const std::string& f : s.output.fragments)
			printed += f;
		EXPECT_EQ(printed, c.expected) << c.expression;
	}
}

TEST(LuaVMTest, LuaErrorsKeepLuaJITsTexts)
{
	ScriptVM s;
	// The statement is on the third line and the message says 3, so the front end must keep line
	// breaks where they are.
	EXPECT_EQ(s.run("local t\n\nlocal x = t.a"), "runtime: script:3: attempt to index local 't' (a nil value)");
	EXPECT_EQ(s.run("error({})"), "runtime: (error object is a table value)");
	EXPECT_EQ(s.run("local x = = 1"), "parse: 0:10: Expected identifier when parsing expression, got '='");
	// After a floor division over three lines, the error names its own line; 0b and _ in numbers.
	EXPECT_EQ(s.run("local a = 7\nlocal b = a\n//\n0b10\nprint(b, -7 // 2, 7.5 // 0.5, 1_000)\nlocal c = b + nil"),
	          "runtime: script:6: attempt to perform arithmetic on a nil value");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"3", "\t", "-4", "\t", "15", "\t", "1000"}));
	// The front end refuses what LuaJIT would, with its own location.
	EXPECT_EQ(s.run("x = 1\nbreak"), "parse: 1:0: break statement must be inside a loop");
}

TEST(LuaVMTest, XpcallCallsItsHandlerForOrdinaryErrors)
{
	// The arguments after the handler go to the called function. Level 0 in error() keeps the
	// position out of the message, so the handler sees just "e". In the second call print is the
	// handler and stays silent, as nothing fails.
	ScriptVM s;
	EXPECT_EQ(s.run("print(xpcall(function(a) error(a, 0) end, function(m) return 'handled ' .. m end, 'e'))\n"
	                "print(xpcall(function(a, b) return a + b end, print, 1, 2))"),
	          "");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"false", "\t", "handled e", "true", "\t", "3"}));
}

TEST(LuaVMTest, CoroutinesInheritTheirCreatorsThreadData)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local co = coroutine.create(function(a) print(a) local b = coroutine.yield(1) print(b) end)\n"
	                "print(coroutine.resume(co, 'x')) coroutine.resume(co, 'y')\n"
	                "local g = coroutine.wrap(function() print('w') coroutine.yield() end) g()"),
	          "");
	// The output handler is reached through the thread data, so prints from inside a coroutine
	// arrive here only if the new thread has its creator's. "x" comes before "true" because the
	// resume runs while the arguments of the outer print are still being evaluated.
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"x", "true", "\t", "1", "y", "w"}));
}

struct RemovedName
{
	const char* expression;
	const char* expected_print;
};

TEST(LuaVMTest, DangerousLibrariesAndFunctionsAreAbsent)
{
	// A removed function reads as a missing global or field and prints nil. The last rows cover
	// what has to remain, such as os.clock and os.time.
	const RemovedName cases[] = {
	    {"load", "nil"},
	    {"loadstring", "nil"},
	    {"loadfile", "nil"},
	    {"dofile", "nil"},
	    {"require", "nil"},
	    {"module", "nil"},
	    {"newproxy", "nil"},
	    {"getfenv", "nil"},
	    {"setfenv", "nil"},
	    {"string.dump", "nil"},
	    {"jit", "nil"},
	    {"ffi", "nil"},
	    {"bit", "nil"},
	    {"io", "nil"},
	    {"package", "nil"},
	    {"debug", "nil"},
	    {"os.execute", "nil"},
	    {"os.exit", "nil"},
	    {"os.getenv", "nil"},
	    {"os.remove", "nil"},
	    {"type(os.clock)", "function"},
	    {"type(os.time)", "function"},
	    {"_VERSION", "Luau"},
	    {"type(collectgarbage('count'))", "number"},
	};
	for(const RemovedName& c : cases)
	{
		ScriptVM s;
		EXPECT_EQ(s.run(std::string("print(") + c.expression + ")"), "") << c.expression;
		EXPECT_EQ(s.output.fragments, std::vector<std::string>{c.expected_print}) << c.expression;
	}
	ScriptVM s;
	// Only the query for the memory count is left; a script cannot start or steer a collection.
	EXPECT_EQ(s.run("collectgarbage('collect')"), "runtime: script:1: collectgarbage must be called with 'count'");
}

TEST(LuaVMTest, TheLoaderRefusesFFINumbersAndBytecode)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local x = 1LL"), "parse: 0:10: Malformed number");
	EXPECT_EQ(s.run("local x = 0x10ull"), "parse: 0:10: Malformed number");
	EXPECT_EQ(s.run("local t = {\n  12i}"), "parse: 1:2: Malformed number");
	EXPECT_EQ(s.run("local t = {\n\n  a = '\\'', 3e+1LL}"), "parse: 2:12: Malformed number");
	// The length is given so that all four bytes count. The front end already stops at the first,
	// so the data does not get as far as the loader.
	EXPECT_EQ(s.run(std::string("\x1bLJ\x02", 4)), "parse: 0:0: Unexpected character '\x1b'");
	// The same letters elsewhere are fine.
	EXPECT_EQ(s.run("local a1LL = '1LL' -- 2LL\n--[[ 3ULL ]] print(a1LL, 0x1e, 1e-3, .5)"), "");
	// The letters in a name, a string and a comment are not number suffixes, and the e in 0x1e is
	// a hex digit, giving 30.
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"1LL", "\t", "30", "\t", "0.001", "\t", "0.5"}));
}

TEST(LuaVMTest, StringPatterns)
{
	// Positions count from 1 and ends are inclusive, so 'o w' is found at 5 to 7. An empty pattern
	// matches before each character and at the end, which makes 4 replacements in 'abc'. An error
	// has the "script:1:" prefix only where a Lua function called the library; called straight
	// from pcall there is no Lua line to name.
	const PatternCase cases[] = {
	    {"('hello world'):find('o w')", "5\t7"},
	    {"('hello world'):find('o', 6)", "8\t8"},
	    {"('abc'):find('x')", "nil"},
	    {"('a.c'):find('.', 1, true)", "2\t2"},
	    {"('abc'):find('b', 10)", "nil"},
	    {"('key = value'):find('(%w+) = (%w+)')", "1\t11\tkey\tvalue"},
	    {"('key = value'):match('(%w+) = (%w+)')", "key\tvalue"},
	    {"('  trim  '):match('^%s*(.-)%s*$')", "trim"},
	    {"('x = 10'):match('%d+')", "10"},
	    {"('abc'):match('^b')", "nil"},
	    {"('abc'):match('()b()')", "2\t3"},
	    {"('THE (quick) fox'):find('%((%a+)%)')", "5\t11\tquick"},
	    {"('f(a(b)c)d'):match('%b()')", "(a(b)c)"},
	    {"('THE quick'):match('%f[%a]%a+', 4)", "quick"},
	    {"('hello hello'):match('(h%a+) %1')", "hello"},
	    {"('[x]'):match('[]x[]+')", "[x]"},
	    {"('a-b'):match('[%-]')", "-"},
	    {"('Hello42'):match('[a-z]+')", "ello"},
	    {"('Hello42'):match('[^%a]+')", "42"},
	    {"('a1B2'):gsub('%d', '#')", "a#B#\t2"},
	    {"('hello world'):gsub('o', {o = '0'})", "hell0 w0rld\t2"},
	    {"('abc'):gsub('%w', function(c) return c:upper() .. '.' end)", "A.B.C.\t3"},
	    {"('abc'):gsub('', '-')", "-a-b-c-\t4"},
	    {"('hello world'):gsub('(%w+)', '<%1>', 1)", "<hello> world\t1"},
	    {"('abc'):gsub('b', '%%%0')", "a%bc\t1"},
	    {"('abc'):gsub('^a', 'x')", "xbc\t1"},
	    {"(function() local r = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do r[#r + 1] = k .. v end "
	     "return table.concat(r, ' ') end)()",
	     "a1 b2"},
	    {"(function() local n = 0 for w in ('one two  three'):gmatch('%a+') do n = n + 1 end return n end)()", "3"},
	    {"pcall(function() local r = ('a'):find('(') return r end)", "false\tscript:1: unfinished capture"},
	    {"pcall(string.find, 'a', '%')", "false\tmalformed pattern (ends with '%')"},
	    {"pcall(string.match, 'a', '[a')", "false\tmalformed pattern (missing ']')"},
	    {"pcall(string.match, 'a', '(a')", "false\tunfinished capture"},
	    {"pcall(string.match, 'a', 'a)')", "false\tinvalid pattern capture"},
	    {"pcall(string.gsub, 'a', 'a', '%2')", "false\tinvalid capture index"},
	    {"pcall(string.gsub, 'a', 'a', {a = {}})", "false\tinvalid replacement value (a table)"},
	};
	for(const PatternCase& c : cases)
	{
		ScriptVM s;
		EXPECT_EQ(s.run(std::string("print(") + c.expression + ")"), "") << c.expression;
		std::string printed;
		for(const std::string& f : s.output.fragments)
			printed += f;
		EXPECT_EQ(printed, c.expected) << c.expression;
	}
}

} // namespace

namespace
{

struct TamperCase
{
	const char* source;
	const char* expected;
};

TEST(SandboxTest, TamperingFailsAndLeavesOtherScriptsUnaffected)
{
	// The cases keep pointers into these two strings, so the strings must be declared first and
	// live as long as the table.
	const std::string readonly = "runtime: script:1: attempt to modify a readonly table";
	const std::string protected_mt = "runtime: script:1: cannot change a protected metatable";
	const TamperCase cases[] = {
	    {"string.rep = nil", readonly.c_str()},
	    {"math.pi = 3", readonly.c_str()},
	    {"_G.print = nil", readonly.c_str()},
	    {"_G.string.rep = nil", readonly.c_str()},
	    {"rawset(string, 'rep', nil)", readonly.c_str()},
	    {"rawset(_G, 'x', 1)", readonly.c_str()},
	    {"rawset(math, 'pi', 3)", readonly.c_str()},
	    {"table.insert(string, 1)", readonly.c_str()},
	    {"table.insert(math, 1, 2)", readonly.c_str()},
	    {"table.remove(_G)", readonly.c_str()},
	    {"table.sort(math)", readonly.c_str()},
	    {"getmetatable('').__index = {}", readonly.c_str()},
	    {"getmetatable('').__index.rep = nil", readonly.c_str()},
	    {"rawset(getmetatable(''), '__index', {})", readonly.c_str()},
	    {"rawset(getmetatable('').__index, 'rep', nil)", readonly.c_str()},
	    {"getmetatable(Vec3d(1, 2, 3)).__add = nil", readonly.c_str()},
	    {"rawset(getmetatable(Vec3d(1, 2, 3)), '__add', nil)", readonly.c_str()},
	    {"setmetatable(Vec3d(1, 2, 3), {})", protected_mt.c_str()},
	    {"setmetatable(_G, {})", protected_mt.c_str()},
	    {"setmetatable(string, {})", protected_mt.c_str()},
	    {"table.insert(getmetatable(Vec3d(1, 2, 3)), 1)", readonly.c_str()},
	};
	LuaVM vm;
	capped(vm);
	// Created before any tampering and used after all of it, so it shows whether a change reached
	// another script of the same VM.
	TestScript other(vm, 10000);
	for(const TamperCase& c : cases)
	{
		// A new thread for each case, so globals left by one source cannot hide the failure of the
		// next.
		TestScript s(vm, 10000);
		EXPECT_EQ(s.run(c.source), c.expected) << c.source;
	}
	// Uses what the cases tried to change: string.rep directly and through a string's metatable,
	// math.pi, Vec3d addition, print, and the key x in _G.
	EXPECT_EQ(other.run("local v = Vec3d(1, 2, 3) + Vec3d(1, 1, 1)\n"
	                    "print(string.rep('a', 2), math.pi, ('x'):rep(3), v.x, _G.print == print, rawget(_G, 'x'))"),
	          "");
	EXPECT_EQ(other.output.fragments, (std::vector<std::string>{"aa", "\t", "3.1415926535898", "\t", "xxx", "\t", "2",
	                                                            "\t", "true", "\t", "nil"}));
}

// Readonly must not mean hidden: iteration and raw reads still work on the shared tables, and the
// different ways to reach one table give the same object.
TEST(SandboxTest, ReadsPairsNextAndRawgetSeeTheSharedTables)
{
	ScriptVM s;
	EXPECT_EQ(s.run("local n = 0 for k, v in pairs(math) do n = n + 1 end\n"
	                "print(n > 10, next(string) ~= nil, rawget(math, 'pi') == math.pi, type(rawget(_G, 'string')))\n"
	                "print(rawget(_G, 'string') == string, getmetatable('').__index == string, _G._G == _G)"),
	          "");
	EXPECT_EQ(s.output.fragments, (std::vector<std::string>{"true", "\t", "true", "\t", "true", "\t", "table", "true",
	                                                        "\t", "true", "\t", "true"}));
}

TEST(SandboxTest, AScriptsGlobalsAreItsOwn)
{
	LuaVM vm;
	capped(vm);
	TestScript a(vm, 10000), b(vm, 10000);
	// Plain assignments go to the script's own globals and succeed, even for names such as print
	// and string, where writing through _G would fail.
	EXPECT_EQ(a.run("x = 1 print = nil function f() return 'a' end string = {}"), "");
	EXPECT_EQ(b.run("print(x, f, type(string.rep))"), "");
	EXPECT_EQ(b.output.fragments, (std::vector<std::string>{"nil", "\t", "nil", "\t", "function"}));
	// a's own globals stay a's, across calls and inside its functions and coroutines.
	EXPECT_EQ(a.run("y = x + 1 coroutine.wrap(function() z = y end)() assert(z == 2 and f() == 'a')"), "");
}

} // namespace

// Interrupts fall at function entries and loop iterations only, not per statement: a loop of 50
// statements and no call runs 9,990 times under the 10,000 limit, 10,000 times not.
TEST(LuaVMTest, InterruptsFallAtLoopIterationsAndFunctionEntries)
{
	std::string body;
	for(int i = 0; i < 50; ++i)
		body += "x = x + " + std::to_string(i) + "\n";
	// Builds the chunk for n iterations. The 50 statements per iteration would pass the limit at
	// once if each were counted.
	const auto loop = [&](int n) { return "x = 0\nfor i = 1, " + std::to_string(n) + " do\n" + body + "end"; };
	ScriptVM s;
	// 9,990 iterations plus the chunk's entry make 9,991, below the limit; the 10,000 iterations
	// of the next case reach it.
	EXPECT_EQ(s.run(loop(9990)), "");
	EXPECT_EQ(s.run(loop(10000)), INTERRUPT_MESSAGE);
	EXPECT_EQ(s.run("local n = 0\nwhile true do n = n + 1 end"), INTERRUPT_MESSAGE);
	EXPECT_EQ(s.script.num_interrupts, 10000u);
	EXPECT_EQ(s.run("local n = 0\nrepeat n = n + 1 until false"), INTERRUPT_MESSAGE);
	// Each iteration here is two: the loop's and f's entry.
	EXPECT_EQ(s.run("local function f() return 1 end\nfor i = 1, 5000 do f() end"), INTERRUPT_MESSAGE);
	// 4,990 * 2 + 1 = 9,981 stays below the limit, while the 5,000 iterations above would need
	// 10,001.
	EXPECT_EQ(s.run("local function f() return 1 end\nfor i = 1, 4990 do f() end"), "");
}
