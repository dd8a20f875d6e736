/*
 * Starts a server as a child process inside a fresh network namespace and collects what it prints.
 * Two reader threads copy the child's pipes into strings guarded by one mutex and signal a
 * condition variable, on which the line waits and the exit wait sleep. A closed pipe marks the end
 * of its stream, so the exit wait first waits for both pipes to close and then reaps the child.
 * Once the child is reaped, a flag keeps later signals from a pid that may have been reused.
 */
#include "server/tests/ServerProcessRunner.h"

#include "networking/tests/NetworkingTestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace server_test
{

std::string serverExecutablePath()
{
	return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morlevant_server").string();
}

std::string namespaceUnavailableReason()
{
	// The probe starts a process, so it runs once and every later call returns the stored answer.
	static const std::string reason = []
	{
		if(!std::filesystem::exists(serverExecutablePath()))
			return "morlevant_server is not built at " + serverExecutablePath();
		if(geteuid() != 0) return std::string("not root, so no network namespace for the server");
		std::string output;
		const int status = NetTest::runProgram(
		    {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && echo up"}, 30.0, output);
		if(status != 0 || output.find("up") == std::string::npos)
			return "unshare --net with ip link set lo up failed here (" + std::to_string(status) + "): " + output;
		return std::string();
	}();
	return reason;
}

ServerProcessRunner::ServerProcessRunner(const std::string& xdg_data_home, const std::vector<std::string>& options,
                                         const std::string& prelude)
{
	// unshare and sh both exec, so the child's pid becomes the server's.
	const std::string script =
	    "ip link set lo up && " + (prelude.empty() ? std::string() : "{ " + prelude + "; } && ") + "exec \"$0\" \"$@\"";
	// sh takes the first argument after the script as $0 and the rest as "$@", so the options
	// reach the server unchanged, spaces and quotes included.
	std::vector<std::string> args = {"/usr/bin/unshare",    "--net", "--", "/bin/sh", "-c", script,
	                                 serverExecutablePath()};
	args.insert(args.end(), options.begin(), options.end());
	// These pointers, like those in envp, point into the strings, so the string vectors must not
	// change before posix_spawn.
	std::vector<char*> argv;
	for(std::string& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	std::vector<std::string> env_strings = {"XDG_DATA_HOME=" + xdg_data_home, "HOME=" + xdg_data_home,
	                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
	for(const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
		if(const char* v = getenv(name)) env_strings.push_back(std::string(name) + "=" + v);
	std::vector<char*> envp;
	for(std::string& e : env_strings)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	// Close-on-exec keeps the pipe ends out of the child; only the copies that dup2 makes as
	// descriptors 1 and 2 survive.
	int out_pipe[2], err_pipe[2];
	if(pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
	const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	// With the parent's write ends left open, the readers would never see end of file and the
	// destructor's joins would hang.
	close(out_pipe[1]);
	close(err_pipe[1]);
	if(rc != 0)
	{
		close(out_pipe[0]);
		close(err_pipe[0]);
		child = -1;
		exited = true;
		throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
	}
	out_reader = std::thread([this, fd = out_pipe[0]] { readLoop(fd, out); });
	err_reader = std::thread([this, fd = err_pipe[0]] { readLoop(fd, err); });
}

ServerProcessRunner::~ServerProcessRunner()
{
	if(!exited && child > 0)
	{
		kill(child, SIGKILL);
		int status;
		waitpid(child, &status, 0);
	}
	// The pipes close once the process is gone.
	if(out_reader.joinable()) out_reader.join();
	if(err_reader.joinable()) err_reader.join();
}

void ServerProcessRunner::readLoop(int fd, std::string& into)
{
	char buf[4096];
	for(;;)
	{
		// The mutex is not held while reading, so a silent server does not block output() or the
		// line waits.
		const ssize_t n = read(fd, buf, sizeof(buf));
		if(n < 0 && errno == EINTR) continue;
		if(n <= 0) break;
		std::lock_guard<std::mutex> lock(mutex);
		into.append(buf, (size_t)n);
		cond.notify_all();
	}
	close(fd);
	// The address of into tells which stream has ended. Waiters are woken even though no text
	// came, since closing can end their wait too.
	std::lock_guard<std::mutex> lock(mutex);
	(&into == &out ? out_closed : err_closed) = true;
	cond.notify_all();
}

namespace
{
// Text after the last newline is left out: "a\nb\nc" gives "a" and "b".
std::vector<std::string> completeLines(const std::string& text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	for(size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
		lines.push_back(text.substr(start, nl - start));
	return lines;
}
} // namespace

// Each call scans from the beginning of the output, so a line printed before the call counts, and
// a second wait for the same text succeeds at once.
bool ServerProcessRunner::waitForLineMatching(const std::string& text, bool prefix, double timeout_s)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	std::unique_lock<std::mutex> lock(mutex);
	size_t scanned = 0; // whole lines before this offset have been checked
	for(;;)
	{
		for(size_t nl; (nl = out.find('\n', scanned)) != std::string::npos; scanned = nl + 1)
		{
			const std::string_view line(out.data() + scanned, nl - scanned);
			if(prefix ? line.starts_with(text) : line == text) return true;
		}
		// Tested after the scan, so a line written just before the process ended is still found.
		if(out_closed) return false;
		if(cond.wait_until(lock, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline)
			return false;
	}
}

bool ServerProcessRunner::waitForLine(const std::string& line, double timeout_s)
{
	return waitForLineMatching(line, false, timeout_s);
}

bool ServerProcessRunner::waitForLineStart(const std::string& prefix, double timeout_s)
{
	return waitForLineMatching(prefix, true, timeout_s);
}

void ServerProcessRunner::sendSignal(int signal)
{
	if(!exited && child > 0) kill(child, signal);
}

int ServerProcessRunner::waitForExit(double timeout_s)
{
	// A child can be reaped only once; further calls return the stored status.
	if(exited) return exit_status;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	int status = 0;
	for(;;)
	{
		// The end of the process closes its pipes; wait on that rather than polling waitpid.
		{
			std::unique_lock<std::mutex> lock(mutex);
			cond.wait_until(lock, deadline, [this] { return out_closed && err_closed; });
		}
		const pid_t r = waitpid(child, &status, WNOHANG);
		if(r == child) break;
		if(std::chrono::steady_clock::now() >= deadline)
		{
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
			exited = true;
			exit_status = -1;
			return -1;
		}
		// Pipes closed but not yet reaped: the exit is a moment away.
		waitpid(child, &status, 0);
		break;
	}
	exited = true;
	exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return exit_status;
}

std::string ServerProcessRunner::output()
{
	std::lock_guard<std::mutex> lock(mutex);
	return out;
}

std::string ServerProcessRunner::errorOutput()
{
	std::lock_guard<std::mutex> lock(mutex);
	return err;
}

std::vector<std::string> ServerProcessRunner::outputLines()
{
	return completeLines(output());
}

int ServerProcessRunner::runInNamespace(const std::vector<std::string>& argv, double timeout_s, std::string& output_out)
{
	// Only the network namespace is entered, so the program still sees the test's files, such as
	// certificates under the temporary directory.
	std::vector<std::string> args = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(child) + "/ns/net", "--"};
	args.insert(args.end(), argv.begin(), argv.end());
	return NetTest::runProgram(args, timeout_s, output_out);
}

int ServerProcessRunner::threadCount()
{
	// Linux lists one directory per thread under /proc/<pid>/task; "." and ".." are skipped. The
	// result is -1 when the directory cannot be opened.
	int n = 0;
	DIR* dir = opendir(("/proc/" + std::to_string(child) + "/task").c_str());
	if(!dir) return -1;
	while(dirent* e = readdir(dir))
		if(e->d_name[0] != '.') ++n;
	closedir(dir);
	return n;
}

} // namespace server_test
