/*
 * Runs BasisTool against small shell scripts written into a temporary folder, so that each test
 * reads from the log what the child process itself saw. Failures are checked through the text that
 * messageOf takes from the thrown exception. The environment test starts no process; it changes a
 * variable of this process and puts it back at the end.
 */
#include "graphics/image/BasisTool.h"

#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/tests/BasisTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using basis_test::processWithArgumentExists;
using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{

// An executable shell script standing in for the tool.
std::string standIn(const TempDir& dir, const std::string& name, const std::string& body)
{
	const std::string path = dir.file(name);
	writeRawFile(path, "#!/bin/sh\n" + body);
	::chmod(path.c_str(), 0755);
	return path;
}

TEST(BasisToolTest, RunsInItsFolderWithArgumentsAsGivenAndNoShell)
{
	TempDir dir;
	// Each argument is printed in its own brackets, so one split at a space or expanded by a shell
	// would change the log.
	const std::string tool = standIn(dir, "tool", "pwd; for a in \"$@\"; do echo \"[$a]\"; done\n");
	const std::string log = BasisTool(tool).run({"-file", "a b; rm -rf x", "$(id)"}, dir.path);
	EXPECT_EQ(log, dir.path + "\n[-file]\n[a b; rm -rf x]\n[$(id)]\n");
}

TEST(BasisToolTest, GivesNoDescriptorsButDevNullAndTheLog)
{
	TempDir dir;
	// A descriptor of this process without close-on-exec, as the server's sockets are.
	const int opened = ::open(dir.file("kept").c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(opened, 0);
	// dup2 leaves close-on-exec off on the copy, and the fixed number 57 is one the script can
	// look for.
	const int fd = ::dup2(opened, 57);
	ASSERT_EQ(fd, 57);
	// readlink comes last, so its exit status is the script's, not that of a failed -e test in the
	// loop.
	const std::string tool = standIn(dir, "tool",
	                                 "for f in 3 4 5 57; do [ -e /proc/$$/fd/$f ] && echo \"open $f\"; done\n"
	                                 "readlink /proc/$$/fd/0\n");
	const std::string log = BasisTool(tool).run({}, dir.path);
	::close(fd);
	::close(opened);
	EXPECT_EQ(log, "/dev/null\n");
}

TEST(BasisToolTest, LimitsAddressSpaceFileSizeAndCPU)
{
	TempDir dir;
	const std::string tool = standIn(dir, "tool", "ulimit -v; ulimit -f; ulimit -t\n");
	const std::string log = BasisTool(tool).run({}, dir.path);
	// ulimit -v answers in KiB, -f in blocks of 512 bytes.
	EXPECT_EQ(log, std::to_string(BasisTool::max_address_space / 1024) + "\n" +
	                   std::to_string(BasisTool::max_file_size / 512) + "\n" +
	                   std::to_string(BasisTool::max_cpu_seconds) + "\n");
}

TEST(BasisToolTest, AFailureCarriesTheLastPartOfTheLog)
{
	TempDir dir;
	// The script writes about 17 KB, so the start of the log has to be dropped, and its final line
	// goes to stderr to show that this stream is kept too.
	const std::string tool = standIn(
	    dir, "tool", "i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; echo last words >&2; exit 3\n");
	const std::string message = messageOf([&] { BasisTool(tool).run({}, dir.path); });
	EXPECT_NE(message.find("failed with exit status 3"), std::string::npos) << message.substr(0, 200);
	EXPECT_NE(message.find("last words"), std::string::npos);
	EXPECT_NE(message.find("line1999"), std::string::npos);
	EXPECT_EQ(message.find("line0\n"), std::string::npos);
	// The 200 bytes leave room for the wording around the tail.
	EXPECT_LE(message.size(), BasisTool::log_tail_bytes + 200);
}

TEST(BasisToolTest, AMissingToolFails)
{
	TempDir dir;
	const std::string message = messageOf([&] { BasisTool(dir.file("no_such_tool")).run({"-version"}, dir.path); });
	EXPECT_NE(message.find("failed with exit status"), std::string::npos) << message;
}

TEST(BasisToolTest, IsKilledAtItsDeadlineWithEverythingItStarted)
{
	TempDir dir;
	// A child of the stand-in, not the stand-in itself, does the waiting: the whole group must go.
	const std::string marker = "30.0" + std::to_string(::getpid()) + "1";
	// With process id 1234 the marker is 30.012341: a sleep of about 30 s whose argument belongs
	// to this run alone. The echo after it keeps the shell alive as the parent of sleep.
	const std::string tool = standIn(dir, "tool", "echo started; sleep " + marker + "; echo woke\n");
	const std::string message = messageOf([&] { BasisTool(tool, 1.0).run({}, dir.path); });
	EXPECT_NE(message.find("killed after its deadline"), std::string::npos) << message;
	EXPECT_NE(message.find("started"), std::string::npos) << message;
	EXPECT_FALSE(processWithArgumentExists("sleep " + marker));
}

TEST(BasisToolTest, DefaultPathComesFromTheEnvironment)
{
	const char* old = std::getenv("MORLEVANT_BASISU");
	// Copied at once, because the setenv calls below may invalidate the pointer from getenv; after
	// that, old only tells whether the variable was set.
	const std::string saved = old ? old : "";
	::setenv("MORLEVANT_BASISU", "/opt/x/basisu", 1);
	EXPECT_EQ(BasisTool::defaultPath(), "/opt/x/basisu");
	::setenv("MORLEVANT_BASISU", "", 1);
	// An empty value counts as unset and gives the built-in path.
	EXPECT_EQ(BasisTool::defaultPath(), "/usr/local/libexec/morlevant/basisu");
	if(old)
		::setenv("MORLEVANT_BASISU", saved.c_str(), 1);
	else
		::unsetenv("MORLEVANT_BASISU");
}

} // namespace
