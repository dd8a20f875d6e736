// The globals doHTTPGetRequestAsync and doHTTPPostRequestAsync of object scripts. Both check the
// request before anything is queued and return at once; the outcome reaches the script's done or
// error function later, on the main thread.
#pragma once

#include <cstddef>

class LuaVM;

inline constexpr size_t LUA_HTTP_MAX_URL_LENGTH = 8192;
inline constexpr size_t LUA_HTTP_MAX_POST_BODY_LENGTH = 1024 * 1024;
inline constexpr size_t LUA_HTTP_MAX_NUM_HEADER_LINES = 64;
inline constexpr size_t LUA_HTTP_MAX_HEADER_LINE_LENGTH = 8192;

// REQUIRES: before LuaVM::finishInitialisation.
void installHTTPRequestGlobals(LuaVM& vm);
