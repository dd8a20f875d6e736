// Captures the process's standard output (the server's console) while it exists, so that tests
// can wait, with a deadline, for lines printed by other threads. On destruction the captured text
// is written to the real standard output, so the log stays visible.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConsoleCapture
{
public:
	ConsoleCapture();
	~ConsoleCapture();
	ConsoleCapture(const ConsoleCapture&) = delete;
	ConsoleCapture& operator=(const ConsoleCapture&) = delete;

	// Whether a whole line equal to line (or beginning with prefix) arrives within timeout_s.
	bool waitForLine(const std::string& line, double timeout_s);
	bool waitForLineStart(const std::string& prefix, double timeout_s);
	// Whether at least n lines beginning with prefix arrive within timeout_s.
	bool waitForLinesStarting(const std::string& prefix, size_t n, double timeout_s);

	// The whole lines so far (everything printed before the call).
	std::vector<std::string> lines();
	std::string text();

private:
	void sync();
	size_t countMatching(const std::string& text, bool prefix); // REQUIRES mutex held
	bool waitFor(const std::string& text, bool prefix, size_t n, double timeout_s);

	int saved_stdout = -1;
	int read_fd = -1;
	std::thread reader;
	std::mutex mutex; // guards captured
	std::condition_variable cond;
	std::string captured;
	int syncs = 0;
};
