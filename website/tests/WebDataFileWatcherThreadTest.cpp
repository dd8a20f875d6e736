// The watcher over real directories: what reloads the store and what does not, bursts, renamed
// and replaced directories, files rewritten under it, and a reply in flight across a reload.
#include "website/WebDataFileWatcherThread.h"

#include "foundation/FileUtils.h"
#include "foundation/ThreadSet.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/SiteTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

using SiteTest::WebDataDirs;

namespace
{

constexpr double DEADLINE_S = 10.0;
const std::string RELOAD_LINE =
    "public_files_dir or webclient_dir or fragments_dir file(s) changed, reloading files...";

// The condition is tested before the clock, so one that already holds succeeds at once. The
// deadline is looked at only after a failed test.
template <class F> bool pollUntil(F cond, double timeout_s = DEADLINE_S)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	while(!cond())
	{
		if(std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

// A plain write, without the temporary file and rename of FileUtils::writeEntireFile.
void writeInPlace(const std::string& path, const std::string& bytes)
{
	// O_TRUNC empties the file before the new bytes arrive, so the watcher can meet it empty or
	// partly written.
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_NE(fd, -1) << path;
	ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	::close(fd);
}

// A missing record gives "[none]", which keeps it apart from a file that is present but empty.
std::string bytesOf(const WebDataFileRef& f)
{
	return f.isNull() ? "[none]" : std::string((const char*)f->data.data(), f->data.size());
}

struct Watched
{
	// Loads one file from each directory before the thread starts, so every test begins with a
	// filled store and later changes are the watcher's to find.
	Watched()
	{
		WebDataDirs::write(dirs.store->fragments_dir, "marker.htmlfrag", "0");
		WebDataDirs::write(dirs.store->public_files_dir, "a.txt", "a1");
		WebDataDirs::write(dirs.store->webclient_dir, "sub/x.txt", "x1");
		dirs.store->loadAndCompressFiles();
		watcher = new WebDataFileWatcherThread(dirs.store);
		threads.addAndLaunch(watcher);
		// A change made before the watches are in place could go unnoticed, so the constructor
		// waits for them.
		EXPECT_TRUE(pollUntil([&] { return watcher->watching.load(); }));
	}
	// The thread is joined here, while the store and the console capture are still alive.
	~Watched() { threads.stopAllAndWait(); }

	// Writes a new marker value and waits for a reload to load it: everything changed before is
	// loaded then too.
	bool markAndWait(const std::string& value)
	{
		// The marker works as a barrier. Some changes leave nothing to see in the store, such as a
		// deletion, so a test makes the change, writes the marker and waits for that instead.
		writeInPlace(dirs.store->fragments_dir + "/marker.htmlfrag", value);
		return pollUntil([&] { return bytesOf(dirs.store->getFragment("marker.htmlfrag")) == value; });
	}

	// Declared first and so destroyed last, after the threads whose output it captures.
	ConsoleCapture console;
	WebDataDirs dirs;
	ThreadSet threads;
	RefCountedPtr<WebDataFileWatcherThread> watcher;
};

} // namespace

TEST(WebDataFileWatcherThreadTest, ChangedAddedAndRemovedFiles)
{
	Watched w;
	WebDataStore& s = *w.dirs.store;
	writeInPlace(s.public_files_dir + "/a.txt", "a2");
	// A getter gives the present record on each call, so polling it sees the new bytes once a
	// reload has replaced the record.
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getPublicFile("a.txt")) == "a2"; }));

	writeInPlace(s.webclient_dir + "/sub/new.txt", "n1");
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getWebClientFile("sub/new.txt")) == "n1"; }));

	ASSERT_EQ(::unlink((s.public_files_dir + "/a.txt").c_str()), 0);
	// The deletion changes no record, so only the marker shows that a reload has run since.
	ASSERT_TRUE(w.markAndWait("1"));
	EXPECT_EQ(bytesOf(s.getPublicFile("a.txt")), "a2"); // still served until a restart

	// A file in a new fragments subdirectory is seen (the subdirectory gets a watch), though
	// fragments are listed without recursion.
	FileUtils::createDirectory(s.fragments_dir + "/deeper");
	// Waits for a reload that follows the creation of the directory, so that its watch exists
	// before a file is put into it.
	ASSERT_TRUE(w.markAndWait("2"));
	const int before = w.watcher->num_reloads;
	writeInPlace(s.fragments_dir + "/deeper/y.htmlfrag", "y");
	// The new file never becomes a fragment, which leaves the reload counter as the only sign that
	// it was noticed.
	EXPECT_TRUE(pollUntil([&] { return w.watcher->num_reloads > before; }));
	// The watcher is still running; a thread that had ended would have left the set.
	EXPECT_EQ(w.threads.threadCount(), 1u);
}

TEST(WebDataFileWatcherThreadTest, RenamedSubdirectoryAndReplacedWebClientDirectory)
{
	Watched w;
	WebDataStore& s = *w.dirs.store;
	ASSERT_EQ(std::rename((s.webclient_dir + "/sub").c_str(), (s.webclient_dir + "/moved").c_str()), 0);
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getWebClientFile("moved/x.txt")) == "x1"; }));
	// The old key stays, as every removed file's does.
	EXPECT_EQ(bytesOf(s.getWebClientFile("sub/x.txt")), "x1");
	// The renamed directory has to be watched under its new path, or this write would never be
	// loaded.
	writeInPlace(s.webclient_dir + "/moved/x.txt", "x2");
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getWebClientFile("moved/x.txt")) == "x2"; }));

	// A new directory renamed over the old one's path.
	const std::string next = w.dirs.root + "/webclient.next";
	WebDataDirs::write(next, "webclient.html", "v2");
	// Between the two renames nothing exists at the web client path, and the watcher has to live
	// through that gap.
	ASSERT_EQ(std::rename(s.webclient_dir.c_str(), (w.dirs.root + "/webclient.old").c_str()), 0);
	ASSERT_EQ(std::rename(next.c_str(), s.webclient_dir.c_str()), 0);
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getWebClientFile("webclient.html")) == "v2"; }));
	// The new directory is watched.
	writeInPlace(s.webclient_dir + "/webclient.html", "v3");
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getWebClientFile("webclient.html")) == "v3"; }));
	// The old one is not any more.
	const int before = w.watcher->num_reloads;
	writeInPlace(w.dirs.root + "/webclient.old/moved/x.txt", "old");
	ASSERT_TRUE(w.markAndWait("9"));
	// One more reload is the marker's own, so the write into the old directory added none.
	EXPECT_EQ(w.watcher->num_reloads, before + 1);
}

TEST(WebDataFileWatcherThreadTest, BelowPublicFilesNoReloadAndABurstIsOneReload)
{
	Watched w;
	WebDataStore& s = *w.dirs.store;
	FileUtils::createDirectory(s.public_files_dir + "/sub");
	ASSERT_TRUE(w.markAndWait("1"));
	// Read after the marker's reload, so that the creation of the subdirectory is not counted in
	// what follows.
	const int before = w.watcher->num_reloads;
	writeInPlace(s.public_files_dir + "/sub/y.txt", "y");
	ASSERT_TRUE(w.markAndWait("2"));
	EXPECT_EQ(w.watcher->num_reloads, before + 1); // only the marker's

	const int burst_before = w.watcher->num_reloads;
	// Twenty quick writes must be gathered into one reload, and that reload must see the last of
	// them, "burst 19".
	for(int i = 0; i < 20; ++i)
		writeInPlace(s.public_files_dir + "/a.txt", "burst " + std::to_string(i));
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getPublicFile("a.txt")) == "burst 19"; }));
	EXPECT_EQ(w.watcher->num_reloads, burst_before + 1);
	// Each reload logs the line once, so the expected number of lines is the total reload count.
	EXPECT_TRUE(w.console.waitForLinesStarting(RELOAD_LINE, (size_t)w.watcher->num_reloads, DEADLINE_S));
}

TEST(WebDataFileWatcherThreadTest, TruncateAndRewriteLoopsNeverCrash)
{
	Watched w;
	WebDataStore& s = *w.dirs.store;
	const std::string path = s.public_files_dir + "/main.css";
	writeInPlace(path, "start");
	// Reloads may run while the file is empty or half written. What they load in between is not
	// checked, only that the thread survives and ends with the final content.
	for(int i = 0; i < 300; ++i)
	{
		ASSERT_EQ(::truncate(path.c_str(), 0), 0);
		writeInPlace(path, std::string(1000 + i, 'a' + (i % 26)));
	}
	// The last round has i = 299: 1000 + 299 = 1299 bytes, and 299 % 26 = 13 gives the letter 'n'.
	const std::string last(1299, 'a' + (299 % 26));
	EXPECT_TRUE(pollUntil([&] { return bytesOf(s.getPublicFile("main.css")) == last; }));
	EXPECT_EQ(w.threads.threadCount(), 1u);
}

// Watched is not used here, because its constructor expects the watcher to reach the watching
// state.
TEST(WebDataFileWatcherThreadTest, MissingDirectoryEndsTheThreadWithItsLine)
{
	ConsoleCapture console;
	WebDataDirs dirs;
	dirs.store->public_files_dir = dirs.root + "/absent";
	ThreadSet threads;
	threads.addAndLaunch(new WebDataFileWatcherThread(dirs.store));
	// Only the start of the line is compared, as the system's own error text follows it.
	EXPECT_TRUE(console.waitForLineStart(
	    "WebDataFileWatcherThread error: inotify_add_watch failed for '" + dirs.root + "/absent': ", DEADLINE_S));
	// The thread leaves the set by itself; nothing asks it to stop.
	EXPECT_TRUE(pollUntil([&] { return threads.threadCount() == 0; }));
}

TEST(WebDataFileWatcherThreadTest, StalledReplyKeepsItsBytesAcrossAReload)
{
	Watched w;
	WebDataStore& s = *w.dirs.store;
	// 32 MiB is meant to be far more than the socket buffers hold, so the server cannot finish
	// sending before the client reads on.
	const size_t size = 32 * 1024 * 1024;
	const std::string old_bytes = "\x89PNG" + std::string(size - 4, 'o');
	writeInPlace(s.public_files_dir + "/big.png", old_bytes);
	// Waits for the full size, since a reload could catch the file while it is still being
	// written.
	ASSERT_TRUE(pollUntil([&] { return bytesOf(s.getPublicFile("big.png")).size() == size; }));

	std::unique_ptr<WebTest::TestServer> server = SiteTest::startSite(w.dirs.store.ptr(), /*tls=*/true);
	RefCountedPtr<SocketInterface> c = server->connect();
	WebTest::writeString(*c, "GET /files/big.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
	// Read a little, so the reply is under way and then stalls on the full socket buffers.
	char first[4096];
	c->readData(first, sizeof(first));

	writeInPlace(s.public_files_dir + "/big.png", "\x89PNG" + std::string(size - 4, 'n'));
	// Both versions have the same length and the same first four bytes, so a byte after those, at
	// index 10, tells which one is loaded.
	ASSERT_TRUE(pollUntil([&] { return bytesOf(s.getPublicFile("big.png"))[10] == 'n'; }, 60.0));

	// The bytes already read are given back as the start of the reply, since they hold the status
	// line and headers.
	std::string pending(first, sizeof(first));
	const WebTest::Response r = WebTest::readResponse(*c, pending, 60.0);
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	// A plain comparison keeps 32 MiB of text out of the failure message.
	EXPECT_TRUE(r.body == old_bytes) << "the reply changed under a reload";
}
