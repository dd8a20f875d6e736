// Runs the morlevant_server executable (built beside this test) with one-shot command lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The tests run the real server executable as a child process and compare its exit status, its two
// output streams and whether it created a data directory. The fixture makes a temporary directory
// per test, which serves as the child's home and holds its redirected output, and deletes it
// afterwards. Each run waits for the child to end before reading the output files, so they are
// complete by then.
extern char** environ;

namespace
{

struct RunResult
{
	// Stays -1 when the child could not be started or did not exit normally, for example when a
	// signal ended it.
	int exit_status = -1;
	std::string out, err;
};

std::string readFile(const std::filesystem::path& path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

std::filesystem::path serverPath()
{
	// Goes by the test's own executable, so the result does not depend on the working directory.
	return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morlevant_server";
}

class MainCommandLineTest : public testing::Test
{
protected:
	void SetUp() override
	{
		if(!std::filesystem::exists(serverPath())) GTEST_SKIP() << "morlevant_server is not built at " << serverPath();
		const char* tmp = getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/morlevant_main_test_XXXXXX";
		// mkdtemp overwrites the six X characters in place, hence the writable buffer.
		ASSERT_NE(mkdtemp(templ.data()), nullptr);
		dir = templ;
	}
	void TearDown() override
	{
		// The path is still empty when SetUp skipped the test or failed before a directory
		// existed.
		if(!dir.empty()) std::filesystem::remove_all(dir);
	}

	// Runs the server with the given options under a 20-second timeout, with its own
	// XDG_DATA_HOME so that no real state directory can be touched.
	RunResult run(const std::vector<std::string>& options)
	{
		// The timeout program exits with 124 when time runs out, so a hanging server shows up as a
		// wrong exit status.
		std::vector<std::string> args = {"/usr/bin/timeout", "20", serverPath().string()};
		args.insert(args.end(), options.begin(), options.end());
		std::vector<char*> argv;
		// The pointers refer to the strings in args, which must not change from here until the
		// spawn. The array has to end with a null pointer.
		for(std::string& a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);

		// This is the child's whole environment; nothing is inherited from the test process.
		std::vector<std::string> env_strings = {"XDG_DATA_HOME=" + (dir / "data").string(), "HOME=" + dir.string(),
		                                        "PATH=/usr/bin:/bin"};
		std::vector<char*> envp;
		for(std::string& e : env_strings)
			envp.push_back(e.data());
		envp.push_back(nullptr);

		const std::string out_path = (dir / "out").string(), err_path = (dir / "err").string();
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		// Files, unlike pipes, cannot fill up and block the child while the parent is waiting for
		// it.
		posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		pid_t pid;
		const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&actions);
		RunResult result;
		// posix_spawn returns the error number itself instead of setting errno.
		if(rc != 0)
		{
			ADD_FAILURE() << "posix_spawn failed: " << rc;
			return result;
		}
		int status = 0;
		waitpid(pid, &status, 0); // bounded by the timeout wrapper
		result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		result.out = readFile(out_path);
		result.err = readFile(err_path);
		return result;
	}

	std::filesystem::path dir;
};

} // namespace

TEST_F(MainCommandLineTest, TestOptionExitsWithStatus1BeforeTouchingState)
{
	const RunResult r = run({"--test"});
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "Morlevant server v1.5.13\nBUILD_TESTS is not enabled, tests cannot be run.\n");
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST_F(MainCommandLineTest, BadCommandLinesPrintTheArgumentError)
{
	struct Case
	{
		std::vector<std::string> options;
		const char* err;
	};
	// The second case ends where a value should follow. In the third, the option takes no value,
	// so the word after it is parsed as an option of its own.
	const Case cases[] = {
	    {{"--bogus"}, "ArgumentParserExcep: Unknown option '--bogus'\n"},
	    {{"--db_path"}, "ArgumentParserExcep: Failed to find expected token following '--db_path'\n"},
	    {{"--enable_dev_mode", "extra"}, "ArgumentParserExcep: Unknown option 'extra'\n"},
	};
	for(const Case& c : cases)
	{
		const RunResult r = run(c.options);
		EXPECT_EQ(r.exit_status, 1) << c.err;
		EXPECT_EQ(r.out, "Morlevant server v1.5.13\n");
		EXPECT_EQ(r.err, c.err);
		EXPECT_FALSE(std::filesystem::exists(dir / "data"));
	}
}
