// The recent output of the server-side scripts of one user's objects, shown to that user on the
// web site.
#pragma once

#include "foundation/CircularBuffer.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/UID.h"

#include <cstdint>
#include <string>

inline constexpr int32_t ScriptLogKind_Print = 0;
inline constexpr int32_t ScriptLogKind_Error = 1;

inline constexpr size_t MaxUserScriptLogMessages = 1000;

struct ScriptLogMessage
{
	TimeStamp time; // when the entry was added
	int32_t kind = ScriptLogKind_Print;
	UID script_ob_uid = INVALID_UID;
	std::string msg;
};

class UserScriptLog : public ThreadSafeRefCounted
{
public:
	CircularBuffer<ScriptLogMessage> messages; // oldest first, at most MaxUserScriptLogMessages; guarded by mutex
	Mutex mutex;
};

using UserScriptLogRef = RefCountedPtr<UserScriptLog>;
