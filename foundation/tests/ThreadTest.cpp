/*
 * Checks the lifetime of launched threads, the rules of launch and join, and the message wait of
 * MessageableThread. The lifetime tests hold a thread inside run with one event and learn of its
 * start and destruction from two others. These events live on the test's stack, so a test must see
 * the destroyed event before it returns. The wait tests need no launch: they fill the queue and
 * call waitForPeriod directly, judging it by elapsed time, the flag and what remains queued.
 */
#include "foundation/Exception.h"
#include "foundation/MessageableThread.h"
#include "foundation/MyThread.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"
#include "foundation/tests/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using thread_test_support::Clock;
using thread_test_support::Event;
using thread_test_support::secondsSince;

// Runs until released; reports its start, the end of run and its destruction.
class GatedThread : public MyThread
{
public:
	// Keeps references only, so the events and the flag must outlive the object, including its
	// destructor.
	GatedThread(Event& started_, Event& release_, std::atomic<bool>& run_done_, Event& destroyed_)
	    : started(started_), release(release_), run_done(run_done_), destroyed(destroyed_)
	{
	}
	// Runs on whichever thread drops the last reference, which may be the launched thread itself.
	~GatedThread() override { destroyed.set(); }

	void run() override
	{
		started.set();
		release.waitFor(10.0);
		// Set after the wait, so a reader that sees true knows run had got past its blocking part.
		run_done = true;
	}

	Event& started;
	Event& release;
	std::atomic<bool>& run_done;
	Event& destroyed;
};

class CountingMessage : public ThreadMessage
{
};

class IdleMessageableThread : public MessageableThread
{
public:
	void threadMain() override {}
};

} // namespace

TEST(MyThreadTest, ThreadOutlivesItsCreatorsReferenceUntilRunReturns)
{
	Event started, release, destroyed;
	std::atomic<bool> run_done{false};
	{
		RefCountedPtr<GatedThread> thread = new GatedThread(started, release, run_done, destroyed);
		thread->launch();
		// Stable at 2 because run cannot end until the release event is set or 10 s pass. The
		// closing brace then drops ours and leaves the thread's.
		EXPECT_EQ(thread->getRefCount(), 2) << "launch takes one reference for the thread";
	}
	ASSERT_TRUE(started.waitFor(10.0));
	EXPECT_FALSE(destroyed.isSet()) << "destroyed while run was still going";

	release.set();
	// The last reference is dropped on the other thread at an unknown moment, so this has to wait,
	// not just look.
	ASSERT_TRUE(destroyed.waitFor(10.0)) << "the thread's final release should destroy it";
	EXPECT_TRUE(run_done.load());
}

TEST(MyThreadTest, JoinFromSeveralThreadsAndRepeatedlyReturnsOnlyAfterRunEnds)
{
	Event started, release, destroyed;
	std::atomic<bool> run_done{false};
	RefCountedPtr<GatedThread> thread = new GatedThread(started, release, run_done, destroyed);
	thread->launch();
	ASSERT_TRUE(started.waitFor(10.0));

	std::atomic<int> joins_seeing_run_done{0};
	std::vector<std::thread> joiners;
	for(int i = 0; i < 3; ++i)
		joiners.emplace_back(
		    [&]
		    {
			    thread->join();
			    thread->join();
			    // Counts only joiners that find run finished after both joins, so a join that
			    // returned early would leave the total below 3.
			    if(run_done) joins_seeing_run_done++;
		    });

	release.set();
	thread->join();
	EXPECT_TRUE(run_done.load());
	for(std::thread& t : joiners)
		t.join();
	EXPECT_EQ(joins_seeing_run_done.load(), 3);
	EXPECT_TRUE(thread->hasFinished());
	thread->join(); // Once more after the end.

	// The thread's own last release may come after ours; wait for it while the events live.
	thread.release();
	EXPECT_TRUE(destroyed.waitFor(10.0));
}

TEST(MyThreadTest, JoinOfAThreadNeverLaunchedReturnsAtOnce)
{
	RefCountedPtr<IdleMessageableThread> thread = new IdleMessageableThread();
	// There is no run to wait for, so a join that waited for one would hang here.
	thread->join();
	EXPECT_FALSE(thread->isLaunched());
}

TEST(MyThreadTest, SecondLaunchIsRefusedAndTakesNoReference)
{
	Event started, release, destroyed;
	std::atomic<bool> run_done{false};
	RefCountedPtr<GatedThread> thread = new GatedThread(started, release, run_done, destroyed);
	thread->launch();
	ASSERT_TRUE(started.waitFor(10.0));
	EXPECT_THROW(thread->launch(), quelm::Exception);
	// A reference taken before the refusal and not given back would show as 3.
	EXPECT_EQ(thread->getRefCount(), 2) << "ours and the running thread's";

	release.set();
	thread->join();
	thread.release();
	EXPECT_TRUE(destroyed.waitFor(10.0));
}

TEST(MessageableThreadTest, DestructionReleasesQueuedMessages)
{
	const RefCountedPtr<ThreadMessage> message = new CountingMessage();
	{
		RefCountedPtr<IdleMessageableThread> thread = new IdleMessageableThread();
		thread->getMessageQueue().enqueue(message);
		thread->getMessageQueue().enqueue(message);
		// The same message queued twice holds two references, plus ours; destroying the queue must
		// give both back.
		EXPECT_EQ(message->getRefCount(), 3);
	}
	EXPECT_EQ(message->getRefCount(), 1);
}

// waitForPeriod is called here on the test's own thread, on a thread object that is never
// launched: only its queue matters.
TEST(MessageableThreadTest, WaitForPeriodCases)
{
	struct Case
	{
		const char* name;
		double period;
		bool queue_kill;
		int ordinary_messages;
		// Accepted elapsed time is at least min_s and below max_s. The lower bounds sit slightly
		// under the nominal wait, 0.29 for 0.3, to allow for timer rounding. A period of 0.02 must
		// still take about 0.1.
		double min_s, max_s;
		bool keep_running_after;
	};
	const Case cases[] = {
	    {"kill queued returns at once", 10.0, true, 0, 0.0, 1.0, false},
	    {"ordinary messages are discarded, then kill", 10.0, true, 3, 0.0, 1.0, false},
	    {"empty queue waits out the period", 0.3, false, 0, 0.29, 2.0, true},
	    {"ordinary message does not end the wait", 0.3, false, 2, 0.29, 2.0, true},
	    {"short period still waits a 0.1 s slice", 0.02, false, 0, 0.095, 2.0, true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RefCountedPtr<IdleMessageableThread> thread = new IdleMessageableThread();
		const RefCountedPtr<ThreadMessage> ordinary = new CountingMessage();
		for(int i = 0; i < c.ordinary_messages; ++i)
			thread->getMessageQueue().enqueue(ordinary);
		// Queued last, so the ordinary messages ahead of it have to be consumed before the wait
		// can end.
		if(c.queue_kill) thread->getMessageQueue().enqueue(new KillThreadMessage());

		std::atomic<bool> keep_running{true};
		const auto start = Clock::now();
		thread->waitForPeriod(c.period, keep_running);
		const double elapsed = secondsSince(start);

		EXPECT_GE(elapsed, c.min_s);
		EXPECT_LT(elapsed, c.max_s);
		EXPECT_EQ(keep_running.load(), c.keep_running_after);
		EXPECT_TRUE(thread->getMessageQueue().empty()) << "every message is consumed";
		EXPECT_EQ(ordinary->getRefCount(), 1) << "discarded messages are released";
	}
}

TEST(MessageableThreadTest, KillArrivingDuringALongWaitEndsItPromptly)
{
	RefCountedPtr<IdleMessageableThread> thread = new IdleMessageableThread();
	std::atomic<bool> keep_running{true};
	double elapsed = -1;
	std::thread waiter(
	    [&]
	    {
		    const auto start = Clock::now();
		    thread->waitForPeriod(10.0, keep_running);
		    // A plain double suffices: the main thread reads it only after joining the waiter.
		    elapsed = secondsSince(start);
	    });
	// A plain message first: it must be consumed without ending the wait.
	thread->getMessageQueue().enqueue(new CountingMessage());
	thread->getMessageQueue().enqueue(new KillThreadMessage());
	waiter.join();
	EXPECT_LT(elapsed, 2.0);
	EXPECT_FALSE(keep_running.load());
}

TEST(MessageableThreadTest, ClearedFlagReturnsAtOnceWithoutWaiting)
{
	RefCountedPtr<IdleMessageableThread> thread = new IdleMessageableThread();
	// A plain bool, where the other tests pass an atomic one; waitForPeriod accepts both. The flag
	// is tested before any waiting, so the 10 s period is not entered.
	bool keep_running = false;
	const auto start = Clock::now();
	thread->waitForPeriod(10.0, keep_running);
	EXPECT_LT(secondsSince(start), 1.0);
}
