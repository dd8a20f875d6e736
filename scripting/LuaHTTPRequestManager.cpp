/*
 * Carries script HTTP requests to a fixed set of worker threads and brings the outcomes back.
 * enqueueHTTPRequest applies the feature flag, the limit per creator and the queue cap. A request
 * over a limit becomes an error result in the result queue, so the script hears of it the same way
 * as of a worker's result. processResults empties that queue and calls the script's functions.
 */
#include "scripting/LuaHTTPRequestManager.h"

#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "scripting/LuaHTTPResultCalls.h"
#include "scripting/LuaHTTPWorkerThread.h"
#include "scripting/ScriptHost.h"
#include "world/ServerConfig.h"
#include "world/WorldStateStore.h"

LuaHTTPRequestManager::LuaHTTPRequestManager(ScriptHost* host_, HTTPClient::AddressFilter address_policy_,
                                             std::function<double()> monotonic_clock_)
    : address_policy(std::move(address_policy_)), host(host_), monotonic_clock(std::move(monotonic_clock_)),
      rate_limiting(host->getServerConfig().do_lua_http_request_rate_limiting)
{
	if(!monotonic_clock) monotonic_clock = Clock::currentTimeSeconds;
	if(!rate_limiting) conPrint("Lua HTTP request rate limiting is disabled.");
	// Started last, because a worker may use the manager's queues and policy as soon as it runs.
	for(int i = 0; i < LUA_HTTP_NUM_WORKER_THREADS; ++i)
		worker_threads.addAndLaunch(new LuaHTTPWorkerThread(this));
}

LuaHTTPRequestManager::~LuaHTTPRequestManager()
{
	shutting_down = true;
	{
		// Waiting requests are dropped: they would hold the shut-down until each was made.
		Lock lock(request_queue.getMutex());
		// One lock spans the test and the removal, so no worker can take the last entry in
		// between.
		while(!request_queue.unlockedEmpty())
			request_queue.unlockedDequeue();
	}
	// One null for each worker, since each stops at the first it takes. They are added after the
	// emptying, which would otherwise remove them.
	for(int i = 0; i < LUA_HTTP_NUM_WORKER_THREADS; ++i)
		request_queue.enqueue(nullptr);
	worker_threads.stopAllAndWait();
}

// The description must not be empty: processResults picks the error function by it, not by the
// code.
void LuaHTTPRequestManager::pushErrorResult(const LuaHTTPRequestRef& request, int32_t code,
                                            const std::string& description)
{
	LuaHTTPRequestResultRef result = new LuaHTTPRequestResult();
	result->request = request;
	result->error_code = code;
	result->error_description = description;
	result_queue.enqueue(result);
}

void LuaHTTPRequestManager::enqueueHTTPRequest(const LuaHTTPRequestRef& request)
{
	WorldStateStore& world_state = host->getWorldStateStore();
	WorldStateLock lock(world_state.mutex); // held by the caller already; re-entrant
	if((world_state.feature_flag_info.feature_flags & LUA_HTTP_REQUESTS_FEATURE_FLAG) == 0)
	{
		conPrint("Lua HTTP requests feature-flag disabled, not doing request.");
		// Neither callback will be called for this request, so its function references are given
		// back here.
		releaseLuaHTTPRequestFunctions(*request);
		return;
	}
	if(rate_limiting)
	{
		// The first request of a creator makes an empty entry, filled on the next line. All
		// scripts of one creator share that limiter.
		RefCountedPtr<RateLimiter>& limiter = rate_limiters[request->creator_user_id];
		if(limiter.isNull()) limiter = new RateLimiter(LUA_HTTP_RATE_LIMIT_PERIOD_S, LUA_HTTP_RATE_LIMIT_MAX_REQUESTS);
		if(!limiter->checkAndAdd(monotonic_clock()))
		{
			pushErrorResult(request, LuaHTTPRequestResult::Error_RateLimited,
			                "Rate limited: too many HTTP requests in too short a period of time.");
			return;
		}
	}
	// With the limiter off nothing else bounds the queue. Only script calls, under the world-state
	// mutex, add to it, so the size cannot grow between the look and the push.
	if(request_queue.size() >= LUA_HTTP_MAX_QUEUED_REQUESTS)
	{
		pushErrorResult(request, LuaHTTPRequestResult::Error_RateLimited, "Too many HTTP requests queued.");
		return;
	}
	request_queue.enqueue(request);
}

void LuaHTTPRequestManager::enqueueResult(const LuaHTTPRequestResultRef& result)
{
	result_queue.enqueue(result);
}

// The queue is looked at again after the wait, so the answer does not depend on why the wait
// ended. The result stays queued for processResults.
bool LuaHTTPRequestManager::waitForResult(double max_wait_s)
{
	Lock lock(result_queue.getMutex());
	if(result_queue.unlockedEmpty()) result_queue.getCondition().waitWithTimeout(result_queue.getMutex(), max_wait_s);
	return !result_queue.unlockedEmpty();
}

// The queue's lock is taken afresh for each result, so workers can add more meanwhile, and those
// are delivered in the same call.
void LuaHTTPRequestManager::processResults()
{
	WorldStateStore& world_state = host->getWorldStateStore();
	while(true)
	{
		LuaHTTPRequestResultRef result;
		{
			Lock lock(result_queue.getMutex());
			if(result_queue.unlockedEmpty()) break;
			result = result_queue.unlockedDequeue();
		}
		// The queue's lock is released first: the lock order is the world-state mutex, then a queue's.
		WorldStateLock lock(world_state.mutex);
		LuaHTTPRequest& request = *result->request;
		// Tested under the world-state mutex, before the evaluator is touched. The result of a
		// script that is gone is dropped, and its references are left alone because the evaluator
		// held them.
		if(request.evaluator == nullptr || request.alive_flag.isNull() || !request.alive_flag->alive) continue;
		if(!result->error_description.empty())
			callLuaHTTPErrorFunction(*request.evaluator, *result, lock);
		else
			callLuaHTTPDoneFunction(*request.evaluator, *result, lock);
		// Released only after the call, which still needs the reference to reach the function.
		releaseLuaHTTPRequestFunctions(request);
	}
}
