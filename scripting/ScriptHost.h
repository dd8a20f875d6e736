// What the scripting library needs of the server. The server implements it.
#pragma once

#include "scripting/LuaHTTPRequest.h"

struct ServerConfig;
class WorldStateStore;
class LuaTimerQueue;

class ScriptHost
{
public:
	// Seconds since the server started: the time scripts see.
	virtual double getCurrentGlobalTime() = 0;
	virtual WorldStateStore& getWorldStateStore() = 0;
	// REQUIRES: the world-state mutex is held while the queue is used.
	virtual LuaTimerQueue& getScriptTimerQueue() = 0;
	// Drops the request when no request manager exists yet.
	virtual void enqueueLuaHTTPRequest(const LuaHTTPRequestRef& request) = 0;
	virtual const ServerConfig& getServerConfig() = 0;

protected:
	~ScriptHost() = default;
};
