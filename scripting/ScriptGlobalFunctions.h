// The global functions that every object script sees, in the order they are installed.
#pragma once

#include "scripting/LuauAPI.h"
#include "world/UID.h"

#include <vector>

class LuaScriptEvaluator;

struct ScriptGlobalFunction
{
	const char* name; // the global's name, also its debug name in call stacks
	luau::CFunction fn;
};

const std::vector<ScriptGlobalFunction>& scriptGlobalFunctions();

// A number read as a UID: the fraction truncated; NaN or a value outside 0 to 2^64 - 1 names no
// object (the conversion itself would be undefined).
UID uidFromScriptNumber(double d);

// The evaluator whose script is running on L. Throws quelm::Exception for a thread of no evaluator.
LuaScriptEvaluator& runningEvaluator(luau::State* L);
