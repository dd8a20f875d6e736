#include "foundation/ConsoleOutput.h"
#include "foundation/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(MutexTest, ReacquiredMutexIsFreeOnlyAfterEqualReleases)
{
	Mutex m;
	m.acquire();
	m.acquire();
	m.release();

	std::atomic<bool> other_got_it{false};
	std::thread t([&] {
		m.acquire();
		other_got_it = true;
		m.release();
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(other_got_it.load()) << "still held once by this thread";
	m.release();
	t.join();
	EXPECT_TRUE(other_got_it.load());
}

TEST(MutexTest, WaitWithSubMillisecondTimeoutReturnsAtOnceWithoutNotify)
{
	Mutex m;
	ConditionVariable cv;
	Lock lock(m);
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(cv.waitWithTimeout(m, 0.0005));
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(MutexTest, NotifiedWaiterWakes)
{
	Mutex m;
	ConditionVariable cv;
	bool flag = false;
	std::thread t([&] {
		Lock lock(m);
		flag = true;
		cv.notifyOne();
	});
	{
		Lock lock(m);
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while(!flag && std::chrono::steady_clock::now() < deadline)
			cv.waitWithTimeout(m, 1.0);
		EXPECT_TRUE(flag);
	}
	t.join();
}
