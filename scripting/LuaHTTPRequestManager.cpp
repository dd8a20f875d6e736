#include "scripting/LuaHTTPRequestManager.h"

#include "foundation/ConsoleOutput.h"
#include "scripting/ScriptHost.h"
#include "world/ServerConfig.h"
#include "world/WorldStateStore.h"

LuaHTTPRequestManager::LuaHTTPRequestManager(ScriptHost* host_) : host(host_)
{
	if(!host->getServerConfig().do_lua_http_request_rate_limiting)
		conPrint("Lua HTTP request rate limiting is disabled.");
}

LuaHTTPRequestManager::~LuaHTTPRequestManager() = default;

void LuaHTTPRequestManager::enqueueHTTPRequest(const LuaHTTPRequestRef& /*request*/)
{
	WorldStateStore& world_state = host->getWorldStateStore();
	bool enabled;
	{
		WorldStateLock lock(world_state.mutex);
		enabled = (world_state.feature_flag_info.feature_flags & LUA_HTTP_REQUESTS_FEATURE_FLAG) != 0;
	}
	if(!enabled)
	{
		conPrint("Lua HTTP requests feature-flag disabled, not doing request.");
		return;
	}
	// No workers to make the request until scripting is built: it is dropped.
}

void LuaHTTPRequestManager::processResults() {}
