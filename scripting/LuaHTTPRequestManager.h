// The HTTP requests of object scripts: queued, rate-limited per script creator and made by worker
// threads, with their results handed back on the main thread.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "scripting/LuaHTTPRequest.h"

class ScriptHost;

// Not built yet: it has no workers and drops every request after the feature-flag check.
class LuaHTTPRequestManager : public ThreadSafeRefCounted
{
public:
	// host: not owned, and must outlive the manager.
	explicit LuaHTTPRequestManager(ScriptHost* host);
	~LuaHTTPRequestManager() override;

	// Takes the world-state mutex for the feature flag.
	void enqueueHTTPRequest(const LuaHTTPRequestRef& request);

	// On the main thread: delivers finished requests to their scripts.
	void processResults();

private:
	ScriptHost* host;
};

using LuaHTTPRequestManagerRef = RefCountedPtr<LuaHTTPRequestManager>;
