#pragma once

#include "foundation/ThreadSafeRefCounted.h"

// The running script of a world object, as the object holds it. The scripting library's
// LuaScriptEvaluator derives from this, so that objects can hold and release their evaluator
// without the world library depending on the scripting one. The count is plain: evaluators are
// only touched under the world-state mutex. Destroying the last reference ends the script.
class ObjectScriptEvaluator : public RefCounted
{
public:
	~ObjectScriptEvaluator() override = default;

protected:
	ObjectScriptEvaluator() = default;
};
