#pragma once

#include "foundation/ThreadSafeRefCounted.h"

// True while the script evaluator that made it exists. Timers, event handlers and HTTP requests
// keep a reference to it so that they can tell whether their evaluator is still there. References
// are dropped on other threads too, so the count is atomic.
class ScriptAliveFlag : public ThreadSafeRefCounted
{
public:
	bool alive = true;
};
