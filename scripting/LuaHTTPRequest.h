// An HTTP request made by an object script, and its outcome. Both are shared by the script side,
// the queues and a worker thread.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "networking/HTTPClient.h"
#include "world/ScriptAliveFlag.h"
#include "world/UID.h"

#include <cstdint>
#include <string>
#include <vector>

class LuaScriptEvaluator;

class LuaHTTPRequest : public ThreadSafeRefCounted
{
public:
	UserID creator_user_id = INVALID_USER_ID; // of the script's object: the rate limit's key
	std::string request_type;                 // "GET" or "POST"
	std::string URL;
	std::string post_body, content_type;              // POST only
	std::vector<std::string> additional_header_lines; // name + ": " + value, without line ends

	// The weak reference to the evaluator that made the request: evaluator is followed only under
	// the world-state mutex, and only while alive_flag says it still exists.
	LuaScriptEvaluator* evaluator = nullptr;
	RefCountedPtr<ScriptAliveFlag> alive_flag;
	int32_t on_done_func_ref = -1; // registry references, held by the evaluator
	int32_t on_error_func_ref = -1;
};

using LuaHTTPRequestRef = RefCountedPtr<LuaHTTPRequest>;

class LuaHTTPRequestResult : public ThreadSafeRefCounted
{
public:
	enum ErrorCode : int32_t
	{
		Error_None = 0,
		Error_Exception = 1,   // the request failed
		Error_RateLimited = 2, // refused before it was made
	};

	LuaHTTPRequestRef request;
	HTTPClient::ResponseInfo response_info;
	std::vector<uint8_t> body;
	std::string error_description; // empty when there was no error
	int32_t error_code = Error_None;
};

using LuaHTTPRequestResultRef = RefCountedPtr<LuaHTTPRequestResult>;
