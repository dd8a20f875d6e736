// One of the threads that make the HTTP requests of scripts.
#pragma once

#include "foundation/MessageableThread.h"
#include "networking/HTTPClient.h"

#include <mutex>

class LuaHTTPRequestManager;

class LuaHTTPWorkerThread : public MessageableThread
{
public:
	// manager is not owned; it outlives its workers.
	explicit LuaHTTPWorkerThread(LuaHTTPRequestManager* manager);

	void threadMain() override;
	// Ends the request in progress, if any, at once (its result is an error).
	void kill() override;

private:
	LuaHTTPRequestManager* manager;
	std::mutex client_mutex;          // guards client: set by this thread, copied by kill
	RefCountedPtr<HTTPClient> client; // of the request in progress; null between requests
};
