#include "graphics/image/BasisTool.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace
{

// The wrapper that applies the resource limits and then executes the tool in its own place:
// posix_spawn has no way to set limits in the child.
const char* const prlimit_path = "/usr/bin/prlimit";

double monotonicSeconds()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

struct Fd
{
	explicit Fd(int fd_) : fd(fd_) {}
	~Fd()
	{
		if(fd >= 0) ::close(fd);
	}
	Fd(const Fd&) = delete;
	Fd& operator=(const Fd&) = delete;
	int fd;
};

struct SpawnActions
{
	SpawnActions() { posix_spawn_file_actions_init(&actions); }
	~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
	posix_spawn_file_actions_t actions;
};

struct SpawnAttr
{
	SpawnAttr() { posix_spawnattr_init(&attr); }
	~SpawnAttr() { posix_spawnattr_destroy(&attr); }
	posix_spawnattr_t attr;
};

// Kills the child's process group and reaps the child unless it was reaped already, on every
// path out of run().
struct Child
{
	explicit Child(pid_t pid_) : pid(pid_) {}
	~Child()
	{
		if(pid <= 0) return;
		::kill(-pid, SIGKILL);
		int status;
		while(::waitpid(pid, &status, 0) < 0 && errno == EINTR)
		{
		}
	}
	Child(const Child&) = delete;
	Child& operator=(const Child&) = delete;
	pid_t pid;
};

// The last max_bytes of the log.
std::string logTail(int log_fd, size_t max_bytes = BasisTool::log_tail_bytes)
{
	const off_t size = ::lseek(log_fd, 0, SEEK_END);
	if(size <= 0) return std::string();
	const off_t start = std::max<off_t>(0, size - (off_t)max_bytes);
	std::string tail((size_t)(size - start), '\0');
	const ssize_t n = ::pread(log_fd, tail.data(), tail.size(), start);
	tail.resize(n > 0 ? (size_t)n : 0);
	return tail;
}

} // namespace

std::string BasisTool::defaultPath()
{
	const char* env = std::getenv("MORLEVANT_BASISU");
	if(env != nullptr && env[0] != '\0') return env;
	return "/usr/local/libexec/morlevant/basisu";
}

BasisTool::BasisTool(std::string path, double deadline_seconds)
    : tool_path(std::move(path)), deadline_s(deadline_seconds)
{
	// The tool runs in another folder, so a relative path is taken from here.
	if(!tool_path.empty() && tool_path[0] != '/')
	{
		std::error_code ec;
		const std::filesystem::path abs = std::filesystem::absolute(tool_path, ec);
		if(!ec) tool_path = abs.string();
	}
}

std::string BasisTool::run(const std::vector<std::string>& args, const std::string& working_dir) const
{
	const std::string what = "basisu at '" + tool_path + "'";
	// An anonymous file: nothing of the log is left on disk, whatever happens.
	Fd log(::memfd_create("basisu-log", MFD_CLOEXEC));
	if(log.fd < 0) throw quelm::Exception(what + ": memfd_create failed: " + std::strerror(errno));

	const std::string as = "--as=" + std::to_string(max_address_space);
	const std::string fsize = "--fsize=" + std::to_string(max_file_size);
	const std::string cpu = "--cpu=" + std::to_string(max_cpu_seconds);
	std::vector<const char*> argv = {prlimit_path, as.c_str(), fsize.c_str(), cpu.c_str(), "--", tool_path.c_str()};
	for(const std::string& a : args)
		argv.push_back(a.c_str());
	argv.push_back(nullptr);

	SpawnActions fa;
	int rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
	if(rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, log.fd, 1);
	if(rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, log.fd, 2);
	// The server's sockets are not close-on-exec: nothing above standard error goes to the tool.
	if(rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
	if(rc == 0) rc = posix_spawn_file_actions_addchdir_np(&fa.actions, working_dir.c_str());
	SpawnAttr attr;
	if(rc == 0) rc = posix_spawnattr_setpgroup(&attr.attr, 0);
	// A default signal disposition and an empty mask, whatever the calling thread has.
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	if(rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &none);
	if(rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &all);
	if(rc == 0)
		rc = posix_spawnattr_setflags(&attr.attr,
		                              POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	if(rc != 0) throw quelm::Exception(what + ": spawn set-up failed: " + std::strerror(rc));

	pid_t pid = -1;
	rc = posix_spawn(&pid, prlimit_path, &fa.actions, &attr.attr, const_cast<char* const*>(argv.data()), environ);
	if(rc != 0) throw quelm::Exception(what + ": could not start: " + std::strerror(rc));
	Child child(pid);

	Fd pidfd((int)::syscall(SYS_pidfd_open, pid, 0));
	if(pidfd.fd < 0) throw quelm::Exception(what + ": pidfd_open failed: " + std::strerror(errno));
	const double end = monotonicSeconds() + deadline_s;
	bool exited = false;
	for(;;) // Bounded by the deadline: each pass waits for the rest of it.
	{
		const double left = end - monotonicSeconds();
		if(left <= 0) break;
		pollfd p = {pidfd.fd, POLLIN, 0};
		const int r = ::poll(&p, 1, (int)std::ceil(std::min(left, 3600.0) * 1000));
		if(r > 0)
		{
			exited = true;
			break;
		}
		if(r < 0 && errno != EINTR) throw quelm::Exception(what + ": poll failed: " + std::strerror(errno));
	}
	if(!exited)
		throw quelm::Exception(what + " killed after its deadline of " + std::to_string(deadline_s) +
		                       " s: " + logTail(log.fd));

	// Anything the tool left running in its group goes with it; the group's id cannot have been
	// reused while the child is not yet reaped.
	::kill(-pid, SIGKILL);
	int status = 0;
	pid_t w;
	while((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR)
	{
	}
	child.pid = -1;
	if(w < 0) throw quelm::Exception(what + ": waitpid failed: " + std::strerror(errno));
	if(WIFSIGNALED(status))
		throw quelm::Exception(what + " killed by signal " + std::to_string(WTERMSIG(status)) + ": " + logTail(log.fd));
	if(!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw quelm::Exception(what + " failed with exit status " + std::to_string(WEXITSTATUS(status)) + ": " +
		                       logTail(log.fd));
	return logTail(log.fd, max_returned_log_bytes);
}
