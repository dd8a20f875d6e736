/*
 * Lets object scripts start HTTP GET and POST requests through two Lua globals. Each call copies
 * its arguments into a new request and checks their sizes and header text. Only then does it take
 * registry references to the two callbacks and pass the request to the server. A call refused by a
 * check throws a quelm::Exception and leaves no reference behind.
 */
#include "scripting/LuaHTTPRequestFunctions.h"

#include "foundation/Exception.h"
#include "scripting/LuaHTTPRequest.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaUtils.h"
#include "scripting/LuaVM.h"
#include "scripting/ScriptGlobalFunctions.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/WorldObject.h"

#include <string>

namespace
{

[[noreturn]] void failWithCallStack(luau::State* L, const std::string& message)
{
	throw quelm::Exception(message + "\n" + LuaUtils::getCallStackAsString(L));
}

// The limit itself is allowed: with a maximum of 8192, a length of 8192 passes and 8193 throws.
void checkLength(luau::State* L, const char* what, size_t length, size_t max_length)
{
	if(length > max_length)
		failWithCallStack(L, std::string(what) + " too long (" + std::to_string(length) + " bytes, max " +
		                         std::to_string(max_length) + ")");
}

// A CR or LF would end the header line and start another of the script's choosing.
bool hasLineBreakOrNul(const std::string& s)
{
	// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
	// string would end before it.
	return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// table_index must count from the bottom of the stack, since the pushes below would shift a
// negative index. Each pass starts with just the previous key on top, which next() replaces with
// the following pair. An empty table adds no lines.
void readHeaderLines(luau::State* L, int table_index, LuaHTTPRequest& request)
{
	LuaUtils::checkIsTable(L, table_index);
	if(!luau::checkstack(L, 3)) throw quelm::Exception("Failed to alloc lua stack space");
	luau::pushnil(L);
	while(luau::next(L, table_index) != 0)
	{
		const std::string value = LuaUtils::getString(L, -1);
		luau::pop(L, 1);
		// A copy of the key: reading a number as text changes it in place, which next() refuses.
		luau::pushvalue(L, -1);
		const std::string name = LuaUtils::getString(L, -1);
		luau::pop(L, 1);
		if(hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
		{
			// The loop's key is taken off before each throw, so the stack is back to the caller's
			// arguments.
			luau::pop(L, 1);
			failWithCallStack(L, "Header lines may not contain CR, LF or NUL");
		}
		// Tested before the push, so 64 lines fit and the 65th is refused.
		if(request.additional_header_lines.size() == LUA_HTTP_MAX_NUM_HEADER_LINES)
		{
			luau::pop(L, 1);
			failWithCallStack(L, "Too many header lines (max " + std::to_string(LUA_HTTP_MAX_NUM_HEADER_LINES) + ")");
		}
		std::string line = name + ": " + value;
		// The limit covers the joined line: a 4000-byte name and a 4190-byte value make 8192 with
		// the separator and just fit.
		if(line.size() > LUA_HTTP_MAX_HEADER_LINE_LENGTH)
		{
			luau::pop(L, 1);
			checkLength(L, "Header line", line.size(), LUA_HTTP_MAX_HEADER_LINE_LENGTH);
		}
		request.additional_header_lines.push_back(std::move(line));
	}
}

// Fills in the request's owner and functions and hands it on. REQUIRES: everything checked.
void enqueue(luau::State* L, LuaHTTPRequestRef request, int done_index, int error_index)
{
	LuaScriptEvaluator& ev = runningEvaluator(L);
	if(ev.server_lua_env->server == nullptr) throw quelm::Exception("Internal error: no server");
	request->creator_user_id = ev.world_object->creator_id;
	request->evaluator = &ev;
	request->alive_flag = ev.alive_flag;
	// ref() leaves the function on the stack, so error_index still points at the second callback
	// afterwards.
	request->on_done_func_ref = luau::ref(L, done_index);
	ev.addRegistryRef(request->on_done_func_ref);
	request->on_error_func_ref = luau::ref(L, error_index);
	ev.addRegistryRef(request->on_error_func_ref);
	ev.server_lua_env->server->enqueueLuaHTTPRequest(request);
}

// Script arguments: URL, header table, done function, error function.
int doHTTPGetRequestAsync(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 4);
	LuaHTTPRequestRef request = new LuaHTTPRequest();
	request->request_type = "GET";
	request->URL = LuaUtils::getStringArg(L, 1);
	LuaUtils::checkArgIsFunction(L, 3);
	LuaUtils::checkArgIsFunction(L, 4);
	checkLength(L, "URL", request->URL.size(), LUA_HTTP_MAX_URL_LENGTH);
	readHeaderLines(L, 2, *request);
	enqueue(L, request, 3, 4);
	return 0;
}

// Script arguments: URL, body, content type, header table, done function, error function.
int doHTTPPostRequestAsync(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 6);
	LuaHTTPRequestRef request = new LuaHTTPRequest();
	request->request_type = "POST";
	request->URL = LuaUtils::getStringArg(L, 1);
	request->post_body = LuaUtils::getStringArg(L, 2);
	request->content_type = LuaUtils::getStringArg(L, 3);
	LuaUtils::checkArgIsFunction(L, 5);
	LuaUtils::checkArgIsFunction(L, 6);
	checkLength(L, "URL", request->URL.size(), LUA_HTTP_MAX_URL_LENGTH);
	checkLength(L, "POST body", request->post_body.size(), LUA_HTTP_MAX_POST_BODY_LENGTH);
	checkLength(L, "Content type", request->content_type.size(), LUA_HTTP_MAX_HEADER_LINE_LENGTH);
	// The content type is passed outside the header table, so readHeaderLines does not see it and
	// the same check is made here.
	if(hasLineBreakOrNul(request->content_type)) failWithCallStack(L, "Header lines may not contain CR, LF or NUL");
	readHeaderLines(L, 4, *request);
	enqueue(L, request, 5, 6);
	return 0;
}

} // namespace

void installHTTPRequestGlobals(LuaVM& vm)
{
	luau::State* L = vm.lua_state;
	luau::pushcclosurek(L, doHTTPGetRequestAsync, "doHTTPGetRequestAsync", 0);
	luau::setfield(L, luau::GLOBALSINDEX, "doHTTPGetRequestAsync");
	luau::pushcclosurek(L, doHTTPPostRequestAsync, "doHTTPPostRequestAsync", 0);
	luau::setfield(L, luau::GLOBALSINDEX, "doHTTPPostRequestAsync");
}
