// An HTTP request made by an object script.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "world/ScriptAliveFlag.h"
#include "world/UID.h"

#include <string>

class LuaHTTPRequest : public ThreadSafeRefCounted
{
public:
	std::string request_type; // "GET", "POST", ...
	std::string URL;
	UserID script_user_id = INVALID_USER_ID;   // creator of the script's object: the rate limit's key
	RefCountedPtr<ScriptAliveFlag> alive_flag; // of the evaluator that made the request
};

using LuaHTTPRequestRef = RefCountedPtr<LuaHTTPRequest>;
