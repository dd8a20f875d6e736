// Script source: compiled and run under the object scripts' limits (16 MiB, 10,000 interrupts,
// 250 ms). Only quelm::Exception may leave a script, and what it allocated must be collectable.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaVM.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{

struct DiscardingOutput : LuaScriptOutputHandler
{
	void handleScriptPrint(LuaScript*, const char*, size_t) override {}
	void handleScriptError(LuaScript*, const std::string&) override {}
};

// What LuaJIT may keep after collections: stacks and scratch buffers shrink by halves.
constexpr int64_t RETAINED_SLACK_B = 64 * 1024;

int64_t collectedTotal(LuaVM& vm)
{
	for(int i = 0; i < 40; ++i)
	{
		const int64_t before = vm.total_allocated_B;
		luau::collectgarbage(vm.lua_state);
		if(vm.total_allocated_B == before) break;
	}
	return vm.total_allocated_B;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static DiscardingOutput output;
	static LuaVM* vm = []
	{
		LuaVM* v = new LuaVM();
		v->max_total_allocated_B = 16777216;
		v->finishInitialisation();
		return v;
	}();
	static const int64_t baseline = collectedTotal(*vm);

	LuaScriptOptions options;
	options.max_num_interrupts = 10000;
	options.script_output_handler = &output;
	try
	{
		LuaScript script(vm, options, std::string(reinterpret_cast<const char*>(data), size));
		script.num_interrupts = 0;
		script.exec();
	}
	catch(const quelm::Exception&)
	{
	}
	FUZZ_CHECK(collectedTotal(*vm) <= baseline + RETAINED_SLACK_B);
	return 0;
}
