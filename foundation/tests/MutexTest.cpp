#include "foundation/Mutex.h"
#include "foundation/ConsoleOutput.h"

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
	std::thread t(
	    [&]
	    {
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

// The notifier can take the mutex only once the waiter has released it inside the wait, so its
// notify always finds the waiter waiting: a wait that ends at its deadline instead means the notify
// was lost.
TEST(MutexTest, NotifiedWaiterWakes)
{
	Mutex m;
	ConditionVariable cv;
	bool flag = false;
	bool wait_timed_out = false;
	std::thread t;
	{
		Lock lock(m);
		t = std::thread(
		    [&]
		    {
			    Lock notifier_lock(m);
			    flag = true;
			    cv.notifyOne();
		    });
		// A spurious wake-up only goes round again.
		for(int i = 0; i < 1000 && !flag && !wait_timed_out; ++i)
			wait_timed_out = !cv.waitWithTimeout(m, 30.0);
		EXPECT_TRUE(flag);
		EXPECT_FALSE(wait_timed_out) << "the waiter was not woken by the notify";
	}
	t.join();
}
