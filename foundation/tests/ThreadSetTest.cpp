/*
 * Launches real threads through a ThreadSet and checks how they are stopped, broadcast to and
 * removed. Member threads report through one Shared object: each bumps its counters under a mutex,
 * and the test waits for the start count before it acts, so the members are known to be inside
 * their bodies. Shared is declared before the set in each test, so the set is destroyed first and
 * its threads never touch dead counters.
 */
#include "foundation/ThreadSet.h"
#include "foundation/Exception.h"
#include "foundation/MessageableThread.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"
#include "foundation/tests/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

using thread_test_support::Clock;
using thread_test_support::secondsSince;

// Counters shared by the test and its member threads; outlives the threads.
struct Shared
{
	std::mutex m;
	std::condition_variable cv;
	int started = 0;
	int ended = 0;
	bool release = false;

	void markStarted()
	{
		std::lock_guard<std::mutex> lock(m);
		started++;
		cv.notify_all();
	}
	void markEnded()
	{
		std::lock_guard<std::mutex> lock(m);
		ended++;
		cv.notify_all();
	}
	// False means the 10 s ran out. The count is checked before sleeping, so starts that came
	// earlier are not missed.
	bool waitForStarted(int n)
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
	}
	// The release flag is never cleared, so a thread that arrives after releaseAll passes straight
	// through.
	bool waitForRelease()
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
	}
	void releaseAll()
	{
		std::lock_guard<std::mutex> lock(m);
		release = true;
		cv.notify_all();
	}
	int endedCount()
	{
		std::lock_guard<std::mutex> lock(m);
		return ended;
	}
};

// The system's usual loop: wait in waitForPeriod until told to stop.
class PeriodicThread : public MessageableThread
{
public:
	explicit PeriodicThread(Shared& s) : shared(s) {}
	void threadMain() override
	{
		shared.markStarted();
		// A kill message makes waitForPeriod clear keep_running; a period that merely elapses
		// leaves it set and the loop waits again.
		while(keep_running)
			waitForPeriod(10.0, keep_running);
		shared.markEnded();
	}
	Shared& shared;
	std::atomic<bool> keep_running{true};
};

// Ignores its queue; only kill() or the shared release ends it.
class KillableThread : public MessageableThread
{
public:
	explicit KillableThread(Shared& s) : shared(s) {}
	void threadMain() override
	{
		shared.markStarted();
		{
			std::unique_lock<std::mutex> lock(m);
			// The flag, not the notification, carries the kill, so one that arrives before this
			// wait still ends it. Without a kill the thread leaves after 10 s, which fails the
			// timing check instead of hanging the test.
			cv.wait_for(lock, std::chrono::seconds(10), [this] { return killed; });
		}
		shared.markEnded();
	}
	void kill() override
	{
		std::lock_guard<std::mutex> lock(m);
		killed = true;
		cv.notify_all();
	}
	Shared& shared;
	std::mutex m;
	std::condition_variable cv;
	bool killed = false;
};

// Does not read its queue until released.
class GatedThread : public MessageableThread
{
public:
	explicit GatedThread(Shared& s) : shared(s) {}
	void threadMain() override
	{
		shared.markStarted();
		shared.waitForRelease();
		shared.markEnded();
	}
	Shared& shared;
};

class ReturnAtOnceThread : public MessageableThread
{
public:
	void threadMain() override {}
};

} // namespace

// Each kind of member would otherwise sit out a 10 s wait.
TEST(ThreadSetTest, StopAllAndWaitEndsMembersInsideLongWaitsPromptly)
{
	struct Case
	{
		const char* name;
		int count;
		MessageableThread* (*make)(Shared&);
	};
	const Case cases[] = {
	    {"ten threads inside waitForPeriod(10) end on the kill message", 10,
	     [](Shared& s) -> MessageableThread* { return new PeriodicThread(s); }},
	    {"members that ignore their queue end only through kill()", 3,
	     [](Shared& s) -> MessageableThread* { return new KillableThread(s); }},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Shared shared;
		ThreadSet set;
		for(int i = 0; i < c.count; ++i)
			set.addAndLaunch(c.make(shared));
		ASSERT_TRUE(shared.waitForStarted(c.count));

		const auto start = Clock::now();
		set.stopAllAndWait();
		// Far below the 10 s waits, so a member that merely timed out cannot pass.
		EXPECT_LT(secondsSince(start), 2.0);
		EXPECT_EQ(shared.endedCount(), c.count);
		EXPECT_EQ(set.threadCount(), 0u);
	}
}

TEST(ThreadSetTest, StopAllAndWaitOnAnEmptySetReturnsAtOnce)
{
	ThreadSet set;
	const auto start = Clock::now();
	set.stopAllAndWait();
	EXPECT_LT(secondsSince(start), 1.0);
	EXPECT_EQ(set.threadCount(), 0u);
}

TEST(ThreadSetTest, MemberWhoseBodyReturnsLeavesTheSet)
{
	Shared shared;
	ThreadSet set;
	set.addAndLaunch(new PeriodicThread(shared));
	// Our own reference keeps the object usable for join and the count after the set has dropped
	// it.
	RefCountedPtr<ReturnAtOnceThread> quick = new ReturnAtOnceThread();
	set.addAndLaunch(quick);
	quick->join(); // It leaves the set before its run returns.
	EXPECT_EQ(set.threadCount(), 1u);
	// Join may return before the ending thread drops its reference, so 2 is allowed; a set still
	// holding the thread could make it 3.
	EXPECT_TRUE(quick->getRefCount() == 1 || quick->getRefCount() == 2)
	    << "only our reference and perhaps the ending thread's own are left";
	set.stopAllAndWait();
	EXPECT_EQ(set.threadCount(), 0u);
}

TEST(ThreadSetTest, BroadcastQueuesTheOneMessageToEveryMember)
{
	Shared shared;
	ThreadSet set;
	for(int i = 0; i < 3; ++i)
		set.addAndLaunch(new GatedThread(shared));
	ASSERT_TRUE(shared.waitForStarted(3));

	const RefCountedPtr<ThreadMessage> message = new ThreadMessage();
	set.broadcastMessage(message);
	// One reference here plus one per queue. The gated threads read nothing yet, so the sum is
	// stable; queued copies would leave it at 1.
	EXPECT_EQ(message->getRefCount(), 1 + 3);
	{
		Lock lock(set.mutex);
		for(const RefCountedPtr<MessageableThread>& t : set.threads)
			EXPECT_EQ(t->getMessageQueue().size(), 1u);
	}

	// Must come before the stop: these bodies wait only for the release and would otherwise sit
	// out their 10 s.
	shared.releaseAll();
	set.stopAllAndWait();
	EXPECT_EQ(shared.endedCount(), 3);
}

TEST(ThreadSetTest, FailedLaunchLeavesTheSetUnchanged)
{
	Shared shared;
	ThreadSet set;
	set.addAndLaunch(new PeriodicThread(shared));

	// A thread that is already running cannot be launched again.
	RefCountedPtr<GatedThread> running = new GatedThread(shared);
	// Launched directly, so it belongs to no set.
	running->launch();
	ASSERT_TRUE(shared.waitForStarted(2));

	EXPECT_THROW(set.addAndLaunch(running), quelm::Exception);
	EXPECT_EQ(set.threadCount(), 1u);
	EXPECT_EQ(running->getThreadSet(), nullptr);
	{
		Lock lock(set.mutex);
		EXPECT_EQ(set.threads.count(running), 0u);
	}

	// The set does not own this thread, so the test has to release and join it before the shared
	// counters go away.
	shared.releaseAll();
	running->join();
	set.stopAllAndWait();
	EXPECT_EQ(shared.endedCount(), 2);
}

TEST(ThreadSetTest, DestroyingASetStopsAndJoinsItsRunningMembers)
{
	Shared shared;
	{
		ThreadSet set;
		for(int i = 0; i < 4; ++i)
			set.addAndLaunch(new PeriodicThread(shared));
		ASSERT_TRUE(shared.waitForStarted(4));
	}
	// Read without waiting: only a destructor that joined all four can give 4 here reliably.
	EXPECT_EQ(shared.endedCount(), 4) << "the destructor returned before its members ended";
}
