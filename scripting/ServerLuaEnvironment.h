// The one script virtual machine that every object script of the server shares.
#pragma once

class ScriptHost;

// Not built yet: holds the host and nothing else.
class ServerLuaEnvironment
{
public:
	ServerLuaEnvironment();
	~ServerLuaEnvironment();
	ServerLuaEnvironment(const ServerLuaEnvironment&) = delete;
	ServerLuaEnvironment& operator=(const ServerLuaEnvironment&) = delete;

	ScriptHost* script_host = nullptr; // set by start-up; not owned
};
