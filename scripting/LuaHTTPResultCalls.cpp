/*
 * Delivers a finished HTTP result by wrapping the script's function and a pointer to the result in
 * a temporary closure. callWith registers that closure and lets the evaluator run it like a timer
 * function, so an error raised while the table is built takes the same path as one raised by the
 * script. The closure's reference lasts for one call; the request's own two references are given
 * back separately.
 */
#include "scripting/LuaHTTPResultCalls.h"

#include "scripting/LuaHTTPRequest.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuauAPI.h"

#include <cstring>

namespace
{

void setNumberField(luau::State* L, const char* name, double value)
{
	luau::pushnumber(L, value);
	luau::rawsetfield(L, -2, name);
}

void setTextField(luau::State* L, const char* name, const std::string& text)
{
	luau::pushlstring(L, text.data(), text.size());
	luau::rawsetfield(L, -2, name);
}

const LuaHTTPRequestResult& resultOf(luau::State* L)
{
	return *static_cast<const LuaHTTPRequestResult*>(luau::tolightuserdata(L, luau::upvalueindex(2)));
}

// Called as the evaluator calls a timer function (the object table is its argument, unused):
// upvalue 1 the script's function, upvalue 2 the result.
int doneCall(luau::State* L)
{
	const LuaHTTPRequestResult& r = resultOf(L);
	luau::settop(L, 0);
	luau::pushvalue(L, luau::upvalueindex(1));
	luau::createtable(L, 0, 4);
	setNumberField(L, "response_code", r.response_info.response_code);
	setTextField(L, "response_message", r.response_info.response_message);
	setTextField(L, "mime_type", r.response_info.mime_type);
	void* bytes = luau::newbuffer(L, r.body.size());
	// An empty body becomes a zero-length buffer; the copy is skipped because data() may then be
	// null, which memcpy does not allow.
	if(!r.body.empty()) std::memcpy(bytes, r.body.data(), r.body.size());
	luau::rawsetfield(L, -2, "body_data");
	luau::call(L, 1, 0);
	return 0;
}

int errorCall(luau::State* L)
{
	const LuaHTTPRequestResult& r = resultOf(L);
	luau::settop(L, 0);
	luau::pushvalue(L, luau::upvalueindex(1));
	luau::createtable(L, 0, 2);
	setNumberField(L, "error_code", r.error_code);
	setTextField(L, "error_description", r.error_description);
	luau::call(L, 1, 0);
	return 0;
}

void callWith(LuaScriptEvaluator& ev, int32_t func_ref, luau::CFunction call, const char* debug_name,
              const LuaHTTPRequestResult& result, WorldStateLock& lock)
{
	if(ev.hit_error || !ev.lua_script || func_ref == luau::NOREF) return;
	luau::State* T = ev.lua_script->thread;
	luau::getref(T, func_ref);
	// The closure holds a bare pointer, so result must stay alive until callTimerFunction returns.
	luau::pushlightuserdata(T, const_cast<LuaHTTPRequestResult*>(&result));
	luau::pushcclosurek(T, call, debug_name, 2);
	const int32_t call_ref = luau::ref(T, -1);
	luau::pop(T, 1);
	// Recorded before the call, so that a failing call gives it back with the script's other
	// references.
	ev.addRegistryRef(call_ref);
	ev.callTimerFunction(call_ref, lock);
	ev.releaseRegistryRef(call_ref); // nothing when a failed call gave back all references already
}

} // namespace

void callLuaHTTPDoneFunction(LuaScriptEvaluator& ev, const LuaHTTPRequestResult& result, WorldStateLock& lock)
{
	callWith(ev, result.request->on_done_func_ref, doneCall, "httpDoneCall", result, lock);
}

void callLuaHTTPErrorFunction(LuaScriptEvaluator& ev, const LuaHTTPRequestResult& result, WorldStateLock& lock)
{
	callWith(ev, result.request->on_error_func_ref, errorCall, "httpErrorCall", result, lock);
}

void releaseLuaHTTPRequestFunctions(LuaHTTPRequest& request)
{
	// The flag is checked before evaluator is used, because the pointer may be stale once alive is
	// false.
	if(request.evaluator == nullptr || request.alive_flag.isNull() || !request.alive_flag->alive) return;
	for(int32_t* ref : {&request.on_done_func_ref, &request.on_error_func_ref})
		if(*ref != luau::NOREF)
		{
			// References are released by number and the registry reuses numbers, so the field is
			// reset to keep a second call from releasing an unrelated reference.
			request.evaluator->releaseRegistryRef(*ref);
			*ref = luau::NOREF;
		}
}
