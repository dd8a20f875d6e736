// Platform queries: system error texts, folders, processor count, sleeping, thread labels.
#pragma once

#include "foundation/Exception.h"

#include <cstdint>
#include <string>

namespace PlatformUtils
{

class PlatformUtilsExcep : public quelm::Exception
{
public:
	explicit PlatformUtilsExcep(const std::string& msg) : quelm::Exception(msg) {}
};

// The system's message for an errno value, trailing white space removed, then
// " (code N)"; "[Unknown (error code=N)]" for a code the system does not know.
std::string systemErrorText(int code);

// systemErrorText of the calling thread's errno.
std::string lastSystemErrorText();

// Suspends the calling thread.
void Sleep(int milliseconds);

// Logical processors this process may run on; at least 1.
uint32_t activeProcessorCount();

// joinPaths(user data folder, name): the folder is $XDG_DATA_HOME when that is an absolute path,
// else $HOME/.local/share (the password database's home when HOME is unset).
std::string appDataFolder(const std::string& name);
// appDataFolder(name), created (with its parents) when missing.
std::string ensureAppDataFolder(const std::string& name);

// $TMPDIR when set and not empty, else "/tmp"; without a trailing "/".
std::string tempFolderPath();

// Names the calling thread for debuggers and tools (cut to the 15 bytes Linux allows); does
// nothing when the system refuses.
void labelCurrentThread(const std::string& name);

} // namespace PlatformUtils
