#include "foundation/ConsoleOutput.h"

#include "foundation/Mutex.h"

#include <cstdio>

namespace
{
// Deliberately leaked: a thread still printing while the process exits must never touch a
// destroyed lock.
Mutex& consoleMutex()
{
	static Mutex* mutex = new Mutex();
	return *mutex;
}

// Taken during static initialisation, before main and before any thread starts.
[[maybe_unused]] const bool console_mutex_ready = (consoleMutex(), true);
} // namespace

void printLineToConsole(const std::string& text)
{
	Lock lock(consoleMutex());
	fwrite(text.data(), 1, text.size(), stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

void printToConsoleWithoutNewline(const std::string& text)
{
	Lock lock(consoleMutex());
	fwrite(text.data(), 1, text.size(), stdout);
}

void printLineToStdErr(const std::string& text)
{
	fwrite(text.data(), 1, text.size(), stderr);
	fputc('\n', stderr);
	fflush(stderr);
}
