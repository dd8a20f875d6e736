// Threads started by MyThread::launch leave SIGINT and SIGTERM to the main thread.
#include "foundation/MyThread.h"
#include "foundation/RefCountedPtr.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <pthread.h>
#include <string>

namespace
{
// The SigBlk mask of the calling thread, as the kernel reports it.
uint64_t blockedSignalsOfThisThread()
{
	std::ifstream status("/proc/thread-self/status");
	std::string line;
	while(std::getline(status, line))
		if(line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
	ADD_FAILURE() << "no SigBlk line";
	return 0;
}

constexpr uint64_t bit(int sig)
{
	return uint64_t(1) << (sig - 1);
}

class MaskReadingThread : public MyThread
{
public:
	void run() override { mask = blockedSignalsOfThisThread(); }
	uint64_t mask = 0;
};
} // namespace

TEST(ThreadSignalMaskTest, LaunchedThreadBlocksBothStopSignalsAndTheCallerKeepsItsMask)
{
	const uint64_t before = blockedSignalsOfThisThread();
	ASSERT_EQ(before & (bit(SIGINT) | bit(SIGTERM)), 0u) << "the test runner blocks a stop signal itself";

	RefCountedPtr<MaskReadingThread> thread = new MaskReadingThread();
	thread->launch();
	thread->join();
	EXPECT_EQ(thread->mask & bit(SIGINT), bit(SIGINT));
	EXPECT_EQ(thread->mask & bit(SIGTERM), bit(SIGTERM));
	EXPECT_EQ(thread->mask & bit(SIGUSR1), 0u); // only those two
	EXPECT_EQ(blockedSignalsOfThisThread(), before);
}
