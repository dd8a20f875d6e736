/*
 * Answers questions about the Linux host: error texts, processor count, and where per-user and
 * temporary files go. Each query tries the most specific source first and falls back to a more
 * general one, for example from environment variables to the password database. Only the data
 * folder functions report failure by throwing PlatformUtilsExcep.
 */
#include "foundation/PlatformUtils.h"

#include "foundation/FileUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace PlatformUtils
{

std::string systemErrorText(int code)
{
	// strerror_r's GNU form may return a static string instead of filling the buffer; glibc
	// answers "Unknown error N" for codes it does not know.
	char buf[2048];
	buf[0] = '\0';
	// The returned pointer must be used, not buf, which may still be empty.
	const char* text = strerror_r(code, buf, sizeof(buf));
	if(text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
		return "[Unknown (error code=" + std::to_string(code) + ")]";

	std::string s(text);
	while(!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
		s.pop_back();
	return s + " (code " + std::to_string(code) + ")";
}

std::string lastSystemErrorText()
{
	// Call this right after the failure, since later library calls may overwrite errno.
	return systemErrorText(errno);
}

void Sleep(int milliseconds)
{
	if(milliseconds <= 0) return;
	timespec t;
	t.tv_sec = milliseconds / 1000;
	t.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
	// A signal can end the sleep early; nanosleep then stores the time left in t, so the loop
	// sleeps only the rest.
	while(::nanosleep(&t, &t) != 0 && errno == EINTR)
	{
	}
}

uint32_t activeProcessorCount()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	// The affinity mask counts just the processors this process may use. The call fails when the
	// kernel's mask is larger than cpu_set_t, and the online count then serves instead.
	if(::sched_getaffinity(0, sizeof(set), &set) == 0)
	{
		const int n = CPU_COUNT(&set);
		if(n > 0) return (uint32_t)n;
	}
	const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? (uint32_t)n : 1;
}

std::string appDataFolder(const std::string& name)
{
	// XDG: a relative path in XDG_DATA_HOME is invalid and ignored.
	const char* xdg = std::getenv("XDG_DATA_HOME");
	if(xdg != nullptr && xdg[0] == '/') return FileUtils::joinPaths(xdg, name);

	std::string home;
	const char* home_env = std::getenv("HOME");
	if(home_env != nullptr && home_env[0] != '\0')
		home = home_env;
	else
	{
		passwd pw;
		passwd* result = nullptr;
		std::vector<char> buf(16384);
		const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
		// A user without an entry gives rc 0 and a null result, which the message reports as -1.
		if(rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0')
			throw PlatformUtilsExcep("SHGetFolderPath() failed, Error code: " + std::to_string(rc != 0 ? rc : -1));
		// pw_dir points into buf, so it is copied before buf goes out of scope.
		home = pw.pw_dir;
	}
	return FileUtils::joinPaths(FileUtils::joinPaths(home, ".local/share"), name);
}

std::string ensureAppDataFolder(const std::string& name)
{
	const std::string path = appDataFolder(name);
	if(!FileUtils::fileExists(path))
	{
		try
		{
			FileUtils::createDirectoriesForPath(path + "/");
		}
		catch(FileUtils::FileUtilsExcep& e)
		{
			// Rethrown so that callers have one exception type to catch for both folder functions.
			throw PlatformUtilsExcep(e.what());
		}
	}
	return path;
}

std::string tempFolderPath()
{
	const char* tmpdir = std::getenv("TMPDIR");
	std::string path = (tmpdir != nullptr && tmpdir[0] != '\0') ? tmpdir : "/tmp";
	// "/tmp//" becomes "/tmp", while the root "/" is kept because of the size check.
	while(path.size() > 1 && path.back() == '/')
		path.pop_back();
	return path;
}

void labelCurrentThread(const std::string& name)
{
	// pthread_setname_np refuses names longer than 15 bytes.
	const std::string short_name = name.substr(0, 15);
	::pthread_setname_np(::pthread_self(), short_name.c_str());
}

} // namespace PlatformUtils
