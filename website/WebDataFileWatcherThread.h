// Watches the web data directories and reloads the WebDataStore when they change.
#pragma once

#include "foundation/MessageableThread.h"
#include "website/WebDataStore.h"

#include <atomic>
#include <map>
#include <string>

// One inotify instance: fragments_dir and webclient_dir with every directory below them,
// public_files_dir alone. Files finished (close after write), moved, created, deleted or changed
// in attributes count, never plain modifications (a file being written is not read half-way).
// After a change the watcher drains events until 100 ms pass without one, reloads everything
// once, then watches again by path (new subdirectories, directories replaced by rename).
// An error is printed as "WebDataFileWatcherThread error: " + message and ends the thread; the
// site keeps what was loaded last.
class WebDataFileWatcherThread : public MessageableThread
{
public:
	explicit WebDataFileWatcherThread(const WebDataStoreRef& web_data_store);
	~WebDataFileWatcherThread() override;

	void threadMain() override;
	// Sets the quit flag and wakes the wait at once.
	void kill() override;

	// For tests, which wait on them with a deadline: set once the first watches are in place;
	// reloads begun so far.
	std::atomic<bool> watching{false};
	std::atomic<int> num_reloads{0};

private:
	void watchAll();
	// Reads every queued event; returns whether there was any.
	bool drainEvents();
	// Waits up to timeout_ms for an event or the wake-up; true when events are readable.
	bool waitForEvents(int timeout_ms);

	WebDataStoreRef web_data_store;
	std::atomic<bool> should_quit{false};
	int inotify_fd = -1;
	int wake_fd = -1;                        // eventfd written by kill
	std::map<int, std::string> watched_dirs; // watch descriptor -> path
};
