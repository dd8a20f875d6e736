// Script source: compiled and run under the object scripts' limits (16 MiB, 10,000 interrupts,
// 250 ms). Only quelm::Exception may leave a script, and what it allocated must be collectable;
// whatever the front end accepts, LuaJIT loads unless one of its own limits is hit.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaVM.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// LuaJIT refuses the front end's output only at its own limits.
bool isLuaJITLimit(const std::string& message)
{
	for(const char* limit : {"has more than", "too many lines", "too many syntax levels", "too long", "too complex",
	                         "table overflow", "stack overflow", "not enough memory"})
		if(message.find(limit) != std::string::npos) return true;
	return false;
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
	std::unique_ptr<LuaScript> script;
	try
	{
		script = std::make_unique<LuaScript>(vm, options, std::string(reinterpret_cast<const char*>(data), size));
	}
	catch(const LuaScriptExcepWithLocation&)
	{
	}
	catch(const quelm::Exception& e)
	{
		const std::string message = e.what();
		if(message.rfind("luau_load failed", 0) == 0) FUZZ_CHECK(isLuaJITLimit(message));
	}
	if(script)
	{
		try
		{
			script->num_interrupts = 0;
			script->exec();
		}
		catch(const quelm::Exception&)
		{
		}
	}
	script.reset();
	FUZZ_CHECK(collectedTotal(*vm) <= baseline + RETAINED_SLACK_B);
	return 0;
}
