#include "website/WebDataFileWatcherThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace
{

// Never IN_MODIFY: it fires while a file is still being written.
constexpr uint32_t WATCH_MASK =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr int WAIT_MS = 1000;
constexpr int QUIET_MS = 100;
// A directory written to without pause still gets a reload after this many quiet waits.
constexpr int MAX_QUIET_WAITS = 50;

bool isDirectory(const std::string& path)
{
	struct stat st;
	return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collectDirectories(const std::string& dir, int depth, std::vector<std::string>& dirs)
{
	dirs.push_back(dir);
	if(depth > 64) return; // a deeper tree is not a web data layout
	std::vector<std::string> names;
	try
	{
		names = FileUtils::listDirectoryEntries(dir);
	}
	catch(FileUtils::FileUtilsExcep&)
	{
		return; // removed meanwhile; its parent's events cover it
	}
	for(const std::string& name : names)
	{
		const std::string child = dir + "/" + name;
		if(isDirectory(child)) collectDirectories(child, depth + 1, dirs);
	}
}

} // namespace

WebDataFileWatcherThread::WebDataFileWatcherThread(const WebDataStoreRef& web_data_store_)
    : web_data_store(web_data_store_)
{
	wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WebDataFileWatcherThread::~WebDataFileWatcherThread()
{
	if(inotify_fd != -1) ::close(inotify_fd);
	if(wake_fd != -1) ::close(wake_fd);
}

void WebDataFileWatcherThread::kill()
{
	should_quit = true;
	if(wake_fd != -1)
	{
		const uint64_t one = 1;
		[[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof(one));
	}
}

void WebDataFileWatcherThread::watchAll()
{
	std::vector<std::string> dirs;
	collectDirectories(web_data_store->fragments_dir, 0, dirs);
	const size_t num_fragment_dirs = dirs.size();
	dirs.push_back(web_data_store->public_files_dir);
	collectDirectories(web_data_store->webclient_dir, 0, dirs);

	std::map<int, std::string> now_watched;
	for(size_t i = 0; i < dirs.size(); ++i)
	{
		const bool is_root = i == 0 || i == num_fragment_dirs || i == num_fragment_dirs + 1;
		const int wd = ::inotify_add_watch(inotify_fd, dirs[i].c_str(), WATCH_MASK | IN_ONLYDIR);
		if(wd == -1)
		{
			// A subdirectory may vanish between the listing and here.
			if(!is_root && (errno == ENOENT || errno == ENOTDIR)) continue;
			throw quelm::Exception("inotify_add_watch failed for '" + dirs[i] +
			                       "': " + PlatformUtils::lastSystemErrorText());
		}
		now_watched[wd] = dirs[i];
	}
	// Directories moved away or replaced keep their old watch until it is removed here.
	for(const auto& [wd, path] : watched_dirs)
		if(now_watched.count(wd) == 0) ::inotify_rm_watch(inotify_fd, wd);
	watched_dirs = std::move(now_watched);
}

bool WebDataFileWatcherThread::waitForEvents(int timeout_ms)
{
	pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
	const int n = ::poll(fds, wake_fd == -1 ? 1 : 2, timeout_ms);
	if(n < 0)
	{
		if(errno == EINTR) return false;
		throw quelm::Exception("poll failed: " + PlatformUtils::lastSystemErrorText());
	}
	return n > 0 && (fds[0].revents & POLLIN) != 0;
}

bool WebDataFileWatcherThread::drainEvents()
{
	bool any = false;
	alignas(inotify_event) char buf[16384];
	for(;;)
	{
		const ssize_t n = ::read(inotify_fd, buf, sizeof(buf));
		if(n > 0)
		{
			any = true;
			continue;
		}
		if(n < 0 && errno == EINTR) continue;
		if(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			throw quelm::Exception("read of inotify events failed: " + PlatformUtils::lastSystemErrorText());
		return any;
	}
}

void WebDataFileWatcherThread::threadMain()
{
	PlatformUtils::labelCurrentThread("WebDataFileWatcherThread");
	try
	{
		inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		if(inotify_fd == -1) throw quelm::Exception("inotify_init1 failed: " + PlatformUtils::lastSystemErrorText());
		watchAll();
		watching = true;

		while(!should_quit)
		{
			if(!waitForEvents(WAIT_MS)) continue;
			if(!drainEvents()) continue;
			// Coalesce a burst of writes into one reload.
			for(int i = 0; i < MAX_QUIET_WAITS && !should_quit; ++i)
			{
				if(!waitForEvents(QUIET_MS)) break;
				drainEvents();
			}
			if(should_quit) break;

			conPrint("public_files_dir or webclient_dir or fragments_dir file(s) changed, reloading files...");
			// Watch first: a change made while the reload runs then causes the next one.
			watchAll();
			num_reloads++;
			web_data_store->loadAndCompressFiles();
		}
	}
	catch(quelm::Exception& e)
	{
		conPrint("WebDataFileWatcherThread error: " + std::string(e.what()));
	}
}
