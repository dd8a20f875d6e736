/*
 * Redirects standard output into a pipe and collects what comes out in a string that tests can
 * search. A reader thread appends each piece under the mutex and wakes the waiting calls, which
 * count the matching lines again. Reading the whole text first sends a marker line through the
 * same pipe, so all earlier output has arrived.
 */
#include "server/tests/support/ConsoleCapture.h"

#include "foundation/ConsoleOutput.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

ConsoleCapture::ConsoleCapture()
{
	// Text still buffered from before belongs to the real output, not to the capture.
	fflush(stdout);
	int fds[2];
	if(pipe(fds) != 0) throw std::runtime_error("pipe failed");
	saved_stdout = dup(STDOUT_FILENO);
	dup2(fds[1], STDOUT_FILENO);
	close(fds[1]); // standard output is now the only writing end
	read_fd = fds[0];
	reader = std::thread(
	    [this]
	    {
		    char buf[4096];
		    for(;;)
		    {
			    const ssize_t n = read(read_fd, buf, sizeof(buf));
			    // Zero means that the last writing end is closed, which is how the destructor ends
			    // this thread.
			    if(n <= 0) break;
			    std::lock_guard<std::mutex> lock(mutex);
			    captured.append(buf, (size_t)n);
			    cond.notify_all();
		    }
	    });
}

ConsoleCapture::~ConsoleCapture()
{
	fflush(stdout);
	dup2(saved_stdout, STDOUT_FILENO); // closes the pipe's writing end: the reader sees its end
	close(saved_stdout);
	reader.join();
	close(read_fd);
	// The reader has been joined, so captured needs no lock here.
	fwrite(captured.data(), 1, captured.size(), stdout);
	fflush(stdout);
}

size_t ConsoleCapture::countMatching(const std::string& text, bool prefix)
{
	size_t n = 0, start = 0;
	// Only lines ended by a newline count: "ab\ncd" holds one line, "ab".
	for(size_t end; (end = captured.find('\n', start)) != std::string::npos; start = end + 1)
	{
		const std::string_view line(captured.data() + start, end - start);
		if(prefix ? line.starts_with(text) : line == text) ++n;
	}
	return n;
}

bool ConsoleCapture::waitFor(const std::string& text, bool prefix, size_t n, double timeout_s)
{
	std::unique_lock<std::mutex> lock(mutex);
	// The whole text is searched each time, so lines printed before the call count too.
	return cond.wait_for(lock, std::chrono::duration<double>(timeout_s),
	                     [&] { return countMatching(text, prefix) >= n; });
}

bool ConsoleCapture::waitForLine(const std::string& line, double timeout_s)
{
	return waitFor(line, false, 1, timeout_s);
}

bool ConsoleCapture::waitForLineStart(const std::string& prefix, double timeout_s)
{
	return waitFor(prefix, true, 1, timeout_s);
}

bool ConsoleCapture::waitForLinesStarting(const std::string& prefix, size_t n, double timeout_s)
{
	return waitFor(prefix, true, n, timeout_s);
}

void ConsoleCapture::sync()
{
	// Everything printed before the marker has been read once the marker has.
	const std::string marker = "\x01console capture sync " + std::to_string(++syncs);
	printLineToConsole(marker);
	std::unique_lock<std::mutex> lock(mutex);
	cond.wait_for(lock, std::chrono::seconds(60), [&] { return captured.find(marker + "\n") != std::string::npos; });
	// The marker is taken out again, so callers never see it; after a timeout there is nothing to
	// remove.
	const size_t at = captured.find(marker + "\n");
	if(at != std::string::npos) captured.erase(at, marker.size() + 1);
}

std::vector<std::string> ConsoleCapture::lines()
{
	sync();
	std::lock_guard<std::mutex> lock(mutex);
	std::vector<std::string> out;
	size_t start = 0;
	for(size_t end; (end = captured.find('\n', start)) != std::string::npos; start = end + 1)
		out.emplace_back(captured, start, end - start);
	return out;
}

std::string ConsoleCapture::text()
{
	sync();
	std::lock_guard<std::mutex> lock(mutex);
	return captured;
}
