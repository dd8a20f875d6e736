// How a finished script HTTP request reaches its script: the done function gets {response_code,
// response_message, mime_type, body_data (a buffer)}, the error function {error_code,
// error_description}. The tables are built inside the script's call, so a body that does not fit
// the scripts' memory cap fails that call with the cap's message.
#pragma once

#include "world/WorldStateStore.h"

class LuaHTTPRequest;
class LuaHTTPRequestResult;
class LuaScriptEvaluator;

// REQUIRES: lock holds the world-state mutex and the request's evaluator is alive. Errors of the
// script go to the evaluator's output handler as for any call; nothing is thrown.
void callLuaHTTPDoneFunction(LuaScriptEvaluator& ev, const LuaHTTPRequestResult& result, WorldStateLock& lock);
void callLuaHTTPErrorFunction(LuaScriptEvaluator& ev, const LuaHTTPRequestResult& result, WorldStateLock& lock);

// Gives back the registry references of the request's two functions, when its evaluator is alive.
// REQUIRES: the world-state mutex is held.
void releaseLuaHTTPRequestFunctions(LuaHTTPRequest& request);
