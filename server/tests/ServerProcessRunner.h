// Runs the real morlevant_server executable (built beside the test binary) in a private network
// namespace of its own, so that it binds ports 80 and 443 without clashing with anything, with a
// state directory under a test folder. Its output is collected as it comes, and the test waits on
// lines with deadlines.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace server_test
{

std::string serverExecutablePath();

// Empty when the server can run in a namespace of its own here, else why not (for GTEST_SKIP).
std::string namespaceUnavailableReason();

class ServerProcessRunner
{
public:
	// xdg_data_home: the XDG_DATA_HOME (and HOME) the server gets. prelude: shell commands run in
	// the namespace before the server starts (empty: none).
	ServerProcessRunner(const std::string& xdg_data_home, const std::vector<std::string>& options,
	                    const std::string& prelude = "");
	// Kills the server if it still runs.
	~ServerProcessRunner();
	ServerProcessRunner(const ServerProcessRunner&) = delete;
	ServerProcessRunner& operator=(const ServerProcessRunner&) = delete;

	pid_t pid() const { return child; }

	// Waits until a line of standard output equals line (or begins with it, for waitForLineStart).
	// False when the time ran out or the process ended without it.
	bool waitForLine(const std::string& line, double timeout_s);
	bool waitForLineStart(const std::string& prefix, double timeout_s);

	void sendSignal(int signal);

	// Waits for the process to end and returns its exit status; -1 when killed by a signal, or
	// when the time ran out (the process is then killed).
	int waitForExit(double timeout_s);

	// Everything written so far.
	std::string output();
	std::string errorOutput();
	std::vector<std::string> outputLines();

	// Runs a program inside the server's network namespace (nsenter), e.g. curl; returns its exit
	// status, its standard output and error in output_out.
	int runInNamespace(const std::vector<std::string>& argv, double timeout_s, std::string& output_out);

	// The number of threads of the server process now.
	int threadCount();

private:
	void readLoop(int fd, std::string& into);
	bool waitForLineMatching(const std::string& text, bool prefix, double timeout_s);

	pid_t child = -1;
	bool exited = false;
	int exit_status = -1;

	std::mutex mutex; // guards out, err, out_closed, err_closed
	std::condition_variable cond;
	std::string out, err;
	bool out_closed = false, err_closed = false;
	std::thread out_reader, err_reader;
};

} // namespace server_test
