// The HTTP requests of object scripts: rate-limited per script creator, made by four worker
// threads, with their results handed back to the scripts on the main thread.
#pragma once

#include "foundation/BlockingQueue.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/ThreadSet.h"
#include "networking/HTTPClient.h"
#include "networking/IPAddress.h"
#include "scripting/LuaHTTPRequest.h"
#include "scripting/RateLimiter.h"
#include "world/UID.h"

#include <atomic>
#include <functional>
#include <map>

class ScriptHost;

inline constexpr int LUA_HTTP_NUM_WORKER_THREADS = 4;
inline constexpr size_t LUA_HTTP_MAX_QUEUED_REQUESTS = 1000;
inline constexpr double LUA_HTTP_RATE_LIMIT_PERIOD_S = 300;
inline constexpr uint64_t LUA_HTTP_RATE_LIMIT_MAX_REQUESTS = 10;
inline constexpr int64_t LUA_HTTP_MAX_DATA_SIZE_B = 16 * 1024 * 1024;
inline constexpr uint64_t LUA_HTTP_MAX_SOCKET_BUFFER_SIZE_B = 65536;

class LuaHTTPRequestManager : public ThreadSafeRefCounted
{
public:
	// Starts the workers. host is not owned and must outlive the manager. address_policy decides
	// which addresses the workers may connect to (tests admit loopback); monotonic_clock gives the
	// rate limiter's seconds.
	explicit LuaHTTPRequestManager(ScriptHost* host, HTTPClient::AddressFilter address_policy = isPublicUnicastAddress,
	                               std::function<double()> monotonic_clock = nullptr);
	// Drops the requests still waiting, stops the workers (ending a request in progress at once)
	// and waits for them.
	~LuaHTTPRequestManager() override;

	// REQUIRES: the world-state mutex is held (script calls hold it).
	void enqueueHTTPRequest(const LuaHTTPRequestRef& request);
	// From a worker.
	void enqueueResult(const LuaHTTPRequestResultRef& result);
	// On the main thread, without the world-state mutex: delivers every finished request whose
	// script still exists, taking the mutex for each.
	void processResults();

	size_t numQueuedRequests() { return request_queue.size(); }
	// For tests and tools: waits up to max_wait_s for a finished request; true when one is there.
	bool waitForResult(double max_wait_s);

	// Workers take requests from here; a null entry stops one worker.
	BlockingQueue<LuaHTTPRequestRef> request_queue;
	const HTTPClient::AddressFilter address_policy;
	std::atomic<bool> shutting_down{false};

private:
	void pushErrorResult(const LuaHTTPRequestRef& request, int32_t code, const std::string& description);

	ScriptHost* host;
	std::function<double()> monotonic_clock;
	bool rate_limiting;
	BlockingQueue<LuaHTTPRequestResultRef> result_queue;
	ThreadSet worker_threads;
	std::map<UserID, RefCountedPtr<RateLimiter>> rate_limiters; // guarded by the world-state mutex
};

using LuaHTTPRequestManagerRef = RefCountedPtr<LuaHTTPRequestManager>;
