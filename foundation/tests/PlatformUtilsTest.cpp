/*
 * Checks the folder paths, processor count, thread labels and error texts from PlatformUtils, and
 * the life of a ScopedTempFolder. The paths depend on environment variables, which tests change
 * through ScopedEnv; its destructor restores the old value when the block ends. Those variables
 * belong to the whole process, so objects for the same name have to be destroyed in reverse order
 * of creation, as local variables are. Failures are provoked with real paths below a TempDir, and
 * their messages are compared as text.
 */
#include "foundation/PlatformUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/ScopedTempFolder.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

using foundation_test::TempDir;

// Sets (or, with nullptr, unsets) an environment variable for the scope of the object.
struct ScopedEnv
{
	ScopedEnv(const char* name_, const char* value) : name(name_)
	{
		// The old value is copied before the change, because the pointer from getenv may become
		// invalid once setenv or unsetenv runs.
		if(const char* v = std::getenv(name_)) old = v;
		if(value)
			setenv(name_, value, 1);
		else
			unsetenv(name_);
	}
	~ScopedEnv()
	{
		if(old)
			setenv(name.c_str(), old->c_str(), 1);
		else
			unsetenv(name.c_str());
	}
	std::string name;
	// Empty means that the variable was not set, which is different from being set to an empty
	// string; the destructor unsets it only in the first case.
	std::optional<std::string> old;
};

} // namespace

TEST(PlatformUtilsTest, AppDataFolderFollowsXdgThenHome)
{
	{
		ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
		EXPECT_EQ(PlatformUtils::appDataFolder("Morlevant"), "/srv/xdg/Morlevant");
	}
	{
		ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
		ScopedEnv home("HOME", "/home/someone");
		EXPECT_EQ(PlatformUtils::appDataFolder("Morlevant"), "/home/someone/.local/share/Morlevant");
	}
	{
		ScopedEnv xdg("XDG_DATA_HOME", nullptr);
		ScopedEnv home("HOME", "/home/other");
		EXPECT_EQ(PlatformUtils::appDataFolder("M"), "/home/other/.local/share/M");
	}
	{
		// Without $HOME the password database names the home folder.
		const passwd* pw = ::getpwuid(::getuid());
		if(pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0')
			GTEST_SKIP() << "this user has no home folder in the password database";
		// The home folder is copied now because a later getpwuid call may overwrite the record
		// that pw points to.
		const std::string expected = std::string(pw->pw_dir) + "/.local/share/M";
		ScopedEnv xdg("XDG_DATA_HOME", nullptr);
		ScopedEnv home("HOME", nullptr);
		EXPECT_EQ(PlatformUtils::appDataFolder("M"), expected);
	}
}

TEST(PlatformUtilsTest, EnsureAppDataFolderCreatesTheWholePath)
{
	TempDir dir;
	ScopedEnv xdg("XDG_DATA_HOME", (dir.path + "/a/b").c_str());
	const std::string path = PlatformUtils::ensureAppDataFolder("Morlevant");
	EXPECT_EQ(path, dir.path + "/a/b/Morlevant");
	EXPECT_TRUE(std::filesystem::is_directory(path));
	EXPECT_EQ(PlatformUtils::ensureAppDataFolder("Morlevant"), path) << "existing folder is fine";

	// Creation failures come back as PlatformUtilsExcep with the directory error's message.
	FileUtils::writeEntireFile(dir.path + "/file", std::string("x"));
	// This object saves the value set by xdg and is destroyed before it, so the variable returns
	// to its original state in two steps. A regular file as the parent makes the creation fail
	// even for a user with full rights.
	ScopedEnv xdg2("XDG_DATA_HOME", (dir.path + "/file").c_str());
	try
	{
		PlatformUtils::ensureAppDataFolder("Morlevant");
		// Without this line, a call that does not throw would let the test pass.
		ADD_FAILURE() << "no exception";
	}
	catch(PlatformUtils::PlatformUtilsExcep& e)
	{
		EXPECT_EQ(e.what(), "Failed to create directory '" + dir.path + "/file/Morlevant': Not a directory (code 20)");
	}
}

TEST(PlatformUtilsTest, TempFolderPath)
{
	{
		ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
		EXPECT_EQ(PlatformUtils::tempFolderPath(), "/var/tmp/x");
	}
	{
		ScopedEnv tmp("TMPDIR", nullptr);
		EXPECT_EQ(PlatformUtils::tempFolderPath(), "/tmp");
	}
	{
		// A variable that is set but empty has to count as unset.
		ScopedEnv tmp("TMPDIR", "");
		EXPECT_EQ(PlatformUtils::tempFolderPath(), "/tmp");
	}
}

TEST(PlatformUtilsTest, ScopedTempFolderIsPrivateFreshAndRemovedWithItsContents)
{
	TempDir parent;
	ScopedEnv tmp("TMPDIR", (parent.path + "/").c_str());
	std::string first_path;
	{
		ScopedTempFolder first("job_");
		ScopedTempFolder second("job_");
		first_path = first.path;
		// With a start of 0, rfind can match only at the front, which makes this a prefix test.
		EXPECT_EQ(first.path.rfind(parent.path + "/job_", 0), 0u) << first.path;
		// The parts are the slash, the 4 characters of "job_" and the 6 that mkdtemp fills in. A
		// doubled slash from the trailing one in TMPDIR would make the path longer.
		EXPECT_EQ(first.path.size(), parent.path.size() + 1 + 4 + 6) << first.path;
		EXPECT_NE(first.path, second.path);
		ASSERT_TRUE(std::filesystem::is_directory(first.path));
		EXPECT_EQ(std::filesystem::status(first.path).permissions(), std::filesystem::perms::owner_all);
		// The nested file makes a plain rmdir fail, so the destructor has to remove the contents
		// too.
		FileUtils::createDirectory(first.path + "/sub");
		foundation_test::writeRawFile(first.path + "/sub/f.bin", "bytes");
	}
	EXPECT_FALSE(std::filesystem::exists(first_path));
	EXPECT_TRUE(std::filesystem::is_empty(parent.path));
}

TEST(PlatformUtilsTest, ScopedTempFolderNamesTheTemplateWhenMkdtempFails)
{
	TempDir parent;
	ScopedEnv tmp("TMPDIR", (parent.path + "/missing").c_str());
	// glibc fills in the template's last six characters even when it fails.
	const std::string message = foundation_test::messageOf([] { ScopedTempFolder folder("job_"); });
	const std::string start = "mkdtemp failed for '" + parent.path + "/missing/job_";
	const std::string end = "': No such file or directory";
	// The six random characters cannot be predicted, so the length, start and end are compared
	// instead of the whole message.
	EXPECT_EQ(message.size(), start.size() + 6 + end.size()) << message;
	EXPECT_EQ(message.rfind(start, 0), 0u) << message;
	EXPECT_TRUE(message.ends_with(end)) << message;
}

TEST(PlatformUtilsTest, ProcessorCountIsTheAffinitySet)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
	// This counts the processors the thread may run on, which can be fewer than the machine has.
	EXPECT_EQ(PlatformUtils::activeProcessorCount(), (uint32_t)CPU_COUNT(&set));
	EXPECT_GE(PlatformUtils::activeProcessorCount(), 1u);
}

TEST(PlatformUtilsTest, ThreadLabelIsCutToFifteenBytes)
{
	std::string label;
	// A thread of its own keeps the label off the test runner's thread. label is read only after
	// join, so it needs no lock.
	std::thread t(
	    [&]
	    {
		    PlatformUtils::labelCurrentThread("ClientWorkerThread 12");
		    char buf[64] = {};
		    pthread_getname_np(pthread_self(), buf, sizeof(buf));
		    label = buf;
	    });
	t.join();
	// Linux allows 16 bytes with the terminator, and pthread_setname_np refuses longer names
	// instead of cutting them, so the 21 characters have to be shortened before that call.
	EXPECT_EQ(label, "ClientWorkerThr");
}

TEST(PlatformUtilsTest, SystemErrorTexts)
{
	EXPECT_EQ(PlatformUtils::systemErrorText(2), "No such file or directory (code 2)");
	EXPECT_EQ(PlatformUtils::systemErrorText(987654), "[Unknown (error code=987654)]");
}
