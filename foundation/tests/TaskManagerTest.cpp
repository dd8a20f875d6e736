/*
 * Checks how quelm::TaskManager hands tasks to its runner threads and to the calling thread, both
 * for single submitted tasks and for groups. Small task classes record their runs or block on an
 * Event, which forces a chosen interleaving instead of hoping for it. Runners have the indices 0
 * to n - 1, and a thread that calls executeTaskGroup takes part with index n. Results are read
 * after executeTaskGroup, waitUntilAllTasksDone or the manager's destructor has returned, since
 * that is what makes reading them without a lock valid. The tests cover managers with and without
 * runners, cancellation, reuse of tasks and the lifetime of groups.
 */
#include "foundation/TaskManager.h"
#include "foundation/PlatformUtils.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/Task.h"
#include "foundation/tests/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// Records every run: how often, with which thread index, on which OS thread, in which order.
struct RunLog
{
	// Guards the three vectors below, which grow together: the same position in each describes the
	// same run.
	std::mutex m;
	std::vector<int> order;
	std::vector<size_t> indices;
	std::vector<std::thread::id> thread_ids;

	void record(int id, size_t index)
	{
		std::lock_guard<std::mutex> lock(m);
		order.push_back(id);
		indices.push_back(index);
		thread_ids.push_back(std::this_thread::get_id());
	}
};

class RecordingTask : public quelm::Task
{
public:
	// Keeps a reference, so the log must outlive the last run of the task.
	RecordingTask(RunLog& log_, int id_) : log(log_), id(id_) {}
	void run(size_t thread_index) override
	{
		// Counted per task as well as in the log, so that a test can tell a task that ran twice
		// from two tasks that ran once.
		runs++;
		log.record(id, thread_index);
	}
	RunLog& log;
	int id;
	std::atomic<int> runs{0};
};

// Each task goes into the group and into tasks_out. The second reference keeps the tasks alive
// after the group is released, so their counters can still be read. The ids follow the order in
// the group, starting at 0.
RefCountedPtr<TaskGroup> makeGroup(RunLog& log, int n, std::vector<RefCountedPtr<RecordingTask>>& tasks_out)
{
	RefCountedPtr<TaskGroup> group = new TaskGroup();
	for(int i = 0; i < n; ++i)
	{
		RefCountedPtr<RecordingTask> t = new RecordingTask(log, i);
		tasks_out.push_back(t);
		group->tasks.push_back(t);
	}
	return group;
}

using thread_test_support::Event;

} // namespace

TEST(TaskManagerTest, AutomaticRunnerCountIsProcessorsMinusOne)
{
	const struct
	{
		// Zero processors must give zero runners; a plain unsigned subtraction would wrap to a
		// huge count.
		uint32_t processors;
		size_t runners;
	} cases[] = {{0, 0}, {1, 0}, {2, 1}, {8, 7}, {64, 63}};
	for(const auto& c : cases)
		EXPECT_EQ(quelm::TaskManager::automaticThreadCount(c.processors), c.runners) << c.processors;

	quelm::TaskManager manager;
	EXPECT_EQ(manager.getNumThreads(), quelm::TaskManager::automaticThreadCount(PlatformUtils::activeProcessorCount()));
	EXPECT_EQ(manager.name(), "task manager");
	EXPECT_EQ(quelm::TaskManager("MeshLODGenThread task manager", 1).name(), "MeshLODGenThread task manager");
}

TEST(TaskManagerTest, GroupTasksRunExactlyOnceWithValidThreadIndices)
{
	constexpr size_t num_runners = 4;
	quelm::TaskManager manager(num_runners);
	RunLog log;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	manager.executeTaskGroup(makeGroup(log, 1000, tasks));

	for(const RefCountedPtr<RecordingTask>& t : tasks)
		ASSERT_EQ(t->runs.load(), 1) << "task " << t->id;
	// The bound is inclusive because the caller works on the group too: with 4 runners, indices 0
	// to 3 are theirs and 4 is the caller's.
	for(size_t index : log.indices)
		ASSERT_LE(index, num_runners);
	// The caller always runs the first task, with index n.
	for(size_t i = 0; i < log.order.size(); ++i)
		if(log.order[i] == 0)
		{
			EXPECT_EQ(log.indices[i], num_runners);
			EXPECT_EQ(log.thread_ids[i], std::this_thread::get_id());
		}
}

TEST(TaskManagerTest, WithoutRunnersAGroupRunsOnTheCallerInOrderWithIndexZero)
{
	quelm::TaskManager manager(0);
	EXPECT_EQ(manager.getNumThreads(), 0u);
	RunLog log;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	manager.executeTaskGroup(makeGroup(log, 20, tasks));

	ASSERT_EQ(log.order.size(), 20u);
	for(int i = 0; i < 20; ++i)
	{
		EXPECT_EQ(log.order[i], i);
		EXPECT_EQ(log.indices[i], 0u);
		EXPECT_EQ(log.thread_ids[i], std::this_thread::get_id());
	}
}

namespace
{

// Submits a follow-up task to its manager while running.
class SubmittingTask : public quelm::Task
{
public:
	SubmittingTask(quelm::TaskManager& m, RunLog& log_) : manager(m), log(log_) {}
	void run(size_t thread_index) override
	{
		// Recorded before the follow-up is submitted, so 100 comes before 101 in the log whichever
		// thread runs the follow-up.
		log.record(100, thread_index);
		manager.submitTask(new RecordingTask(log, 101));
	}
	quelm::TaskManager& manager;
	RunLog& log;
};

} // namespace

TEST(TaskManagerTest, WithoutRunnersWaitRunsSubmittedTasksInOrderOnTheCaller)
{
	quelm::TaskManager manager(0);
	RunLog log;
	// The queue holds 1, the submitting task and 2. While the second one runs it adds 101 behind
	// 2, which gives the order 1, 100, 2, 101.
	manager.submitTask(new RecordingTask(log, 1));
	manager.submitTask(new SubmittingTask(manager, log));
	manager.submitTask(new RecordingTask(log, 2));
	EXPECT_TRUE(log.order.empty()) << "nothing runs before the wait";

	manager.waitUntilAllTasksDone();
	EXPECT_EQ(log.order, (std::vector<int>{1, 100, 2, 101})) << "a task submitted while running is queued behind";
	for(size_t i = 0; i < log.order.size(); ++i)
	{
		EXPECT_EQ(log.indices[i], 0u);
		EXPECT_EQ(log.thread_ids[i], std::this_thread::get_id());
	}
}

TEST(TaskManagerTest, WaitUntilAllTasksDoneWaitsForEverySubmittedTask)
{
	quelm::TaskManager manager(3);
	RunLog log;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	for(int i = 0; i < 300; ++i)
	{
		tasks.push_back(new RecordingTask(log, i));
		manager.submitTask(tasks.back());
	}
	manager.waitUntilAllTasksDone();
	for(const RefCountedPtr<RecordingTask>& t : tasks)
		ASSERT_EQ(t->runs.load(), 1) << "task " << t->id;
	// The bound is strict, unlike that for a group: the thread that waits here takes no share of
	// the work when there are runners.
	for(size_t index : log.indices)
		EXPECT_LT(index, 3u) << "submitted tasks run on the runners only";
}

TEST(TaskManagerTest, GroupOfOneTaskRunsOnTheCaller)
{
	quelm::TaskManager manager(2);
	RunLog log;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	manager.executeTaskGroup(makeGroup(log, 1, tasks));
	ASSERT_EQ(log.order.size(), 1u);
	// The caller's index equals the number of runners, here 2.
	EXPECT_EQ(log.indices[0], 2u);
	EXPECT_EQ(log.thread_ids[0], std::this_thread::get_id());
	EXPECT_FALSE(tasks[0]->in_queue);
	// The group was a temporary and is gone by now, so the one reference left is that of the tasks
	// vector.
	EXPECT_EQ(tasks[0]->getRefCount(), 1) << "no reference left in the queue";
}

namespace
{

// Holds its runner until released (its deadline outlasts the test's own waits).
class RunnerHoldingTask : public quelm::Task
{
public:
	void run(size_t) override
	{
		// Counting and signalling come before the wait, so a test that has seen started knows the
		// runner is occupied.
		runs++;
		started.set();
		release.waitFor(120.0);
	}
	Event started;
	Event release;
	std::atomic<int> runs{0};
};

} // namespace

// At once: an empty group waits for nothing, not even for the only runner, held busy here.
TEST(TaskManagerTest, EmptyGroupReturnsAtOnce)
{
	quelm::TaskManager manager(1);
	RefCountedPtr<RunnerHoldingTask> blocker = new RunnerHoldingTask();
	manager.submitTask(blocker);
	// Without this wait the group could be executed before the runner has picked up the blocker,
	// and the test would prove nothing.
	ASSERT_TRUE(blocker->started.waitFor(30.0));

	RefCountedPtr<TaskGroup> group = new TaskGroup();
	Event returned;
	// The call runs on a thread of its own, so that a call that wrongly waits shows up as a
	// timeout of returned and not as a hanging test.
	std::thread caller(
	    [&]
	    {
		    manager.executeTaskGroup(group);
		    returned.set();
	    });
	EXPECT_TRUE(returned.waitFor(30.0)) << "the empty group waited while the runner was busy";
	// Must come before the join: if the call did wait for the runner, this lets it finish so that
	// the join can return.
	blocker->release.set();
	caller.join();
	EXPECT_EQ(group->num_unfinished, 0);

	manager.waitUntilAllTasksDone();
	EXPECT_EQ(blocker->runs.load(), 1);
}

namespace
{

// The first task holds the caller until the second has started on a runner.
class WaitForPartnerTask : public quelm::Task
{
public:
	explicit WaitForPartnerTask(Event& e) : partner_started(e) {}
	void run(size_t thread_index) override
	{
		index = thread_index;
		// The time limit turns a partner that never starts into a failed expectation instead of a
		// deadlock.
		partner_seen = partner_started.waitFor(10.0);
	}
	Event& partner_started;
	// No runner or caller has this index in these tests, so a task that never ran is recognisable.
	size_t index = 999;
	bool partner_seen = false;
};

class PartnerTask : public quelm::Task
{
public:
	explicit PartnerTask(Event& e) : started(e) {}
	void run(size_t thread_index) override
	{
		runs++;
		index = thread_index;
		started.set();
	}
	Event& started;
	std::atomic<int> runs{0};
	size_t index = 999;
};

} // namespace

TEST(TaskManagerTest, CallerSkipsAGroupTaskThatARunnerTook)
{
	quelm::TaskManager manager(1);
	Event partner_started;
	RefCountedPtr<WaitForPartnerTask> first = new WaitForPartnerTask(partner_started);
	RefCountedPtr<PartnerTask> second = new PartnerTask(partner_started);
	RefCountedPtr<TaskGroup> group = new TaskGroup();
	// The caller takes the first task and is held there until the second has started. Only the
	// single runner can start it, so the caller later meets a task that is already taken and must
	// not run it again.
	group->tasks = {first, second};

	manager.executeTaskGroup(group);
	EXPECT_TRUE(first->partner_seen) << "the runner never took the queued task";
	// With one runner the caller has index 1 and the runner index 0.
	EXPECT_EQ(first->index, 1u);
	EXPECT_EQ(second->runs.load(), 1);
	EXPECT_EQ(second->index, 0u);
	EXPECT_EQ(group->num_unfinished, 0);
}

TEST(TaskManagerTest, DestroyingAManagerWithoutRunnersRunsAndReleasesQueuedTasks)
{
	RunLog log;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	{
		// The inner scope ends the manager's life before the checks. There is no call to
		// waitUntilAllTasksDone, so it is the destructor that must run the three tasks.
		quelm::TaskManager manager(0);
		for(int i = 0; i < 3; ++i)
		{
			tasks.push_back(new RecordingTask(log, i));
			manager.submitTask(tasks.back());
		}
	}
	EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(log.indices, (std::vector<size_t>{0, 0, 0}));
	for(const RefCountedPtr<RecordingTask>& t : tasks)
	{
		EXPECT_EQ(t->runs.load(), 1) << "task " << t->id;
		EXPECT_EQ(t->getRefCount(), 1) << "the queue's reference is given back";
	}
}

TEST(TaskManagerTest, DestroyingTheManagerStillRunsQueuedTasks)
{
	RunLog log;
	Event release;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	// Declared outside the scope so that it is still there to be joined after the manager's
	// destructor has run.
	std::thread releaser;
	{
		quelm::TaskManager manager(1);

		class BlockingTask : public quelm::Task
		{
		public:
			explicit BlockingTask(Event& e) : release(e) {}
			void run(size_t) override { release.waitFor(10.0); }
			Event& release;
		};
		// Occupies the only runner, so the 50 tasks submitted next pile up in the queue.
		manager.submitTask(new BlockingTask(release));
		for(int i = 0; i < 50; ++i)
		{
			tasks.push_back(new RecordingTask(log, i));
			manager.submitTask(tasks.back());
		}
		// Let the runner go only once destruction is under way or about to be.
		releaser = std::thread([&release] { release.set(); });
	}
	// The thread uses release, so it has to finish before that is destroyed; destroying a
	// std::thread that is still joinable would also end the program.
	releaser.join();
	for(const RefCountedPtr<RecordingTask>& t : tasks)
		EXPECT_EQ(t->runs.load(), 1) << "task " << t->id;
	EXPECT_EQ(log.order.size(), 50u);
	for(int i = 0; i < (int)log.order.size(); ++i)
		EXPECT_EQ(log.order[i], i) << "one runner takes the queue in order";
}

namespace
{

class CancellableTask : public quelm::Task
{
public:
	void run(size_t) override
	{
		started.set();
		cancelled_seen = cancelled.waitFor(10.0);
	}
	// Called from the test's thread while run waits on the runner, so the Event carries the signal
	// between the two.
	void cancel() override { cancelled.set(); }
	Event started;
	Event cancelled;
	bool cancelled_seen = false;
};

} // namespace

TEST(TaskManagerTest, CancelCurrentTaskReachesTheRunningTask)
{
	quelm::TaskManager manager(1);
	RefCountedPtr<CancellableTask> task = new CancellableTask();
	manager.submitTask(task);
	// The task must be running first, otherwise the runner might have no current task yet and the
	// cancel would reach nothing.
	ASSERT_TRUE(task->started.waitFor(10.0));
	manager.runnerThreads()[0]->cancelCurrentTask();
	manager.waitUntilAllTasksDone();
	EXPECT_TRUE(task->cancelled_seen);

	// An idle runner has no current task: nothing to cancel, nothing to crash on.
	manager.runnerThreads()[0]->cancelCurrentTask();
}

// A task reused after its group is gone must not be reported to that group.
TEST(TaskManagerTest, TaskOfAFinishedGroupCanBeSubmittedAgain)
{
	quelm::TaskManager manager(2);
	RunLog log;
	std::vector<RefCountedPtr<RecordingTask>> tasks;
	manager.executeTaskGroup(makeGroup(log, 8, tasks)); // The group is released on return.
	for(const RefCountedPtr<RecordingTask>& t : tasks)
	{
		// The pointer to the group must be cleared by the time executeTaskGroup returns, because
		// the group is already destroyed here and the second run would otherwise report to freed
		// memory.
		EXPECT_EQ(t->task_group, nullptr);
		manager.submitTask(t);
	}
	manager.waitUntilAllTasksDone();
	// One run in the group and one from the second submission.
	for(const RefCountedPtr<RecordingTask>& t : tasks)
		EXPECT_EQ(t->runs.load(), 2);
}

namespace
{

class CountTask : public quelm::Task
{
public:
	explicit CountTask(std::atomic<int>& c) : counter(c) {}
	void run(size_t) override
	{
		// volatile keeps the compiler from removing the loop. The work is kept tiny so that the
		// caller and the runners finish close together, which is the moment under test.
		volatile int spin = 0;
		for(int i = 0; i < 50; ++i)
			spin = spin + i;
		// Relaxed order is enough for a pure count; executeTaskGroup supplies the ordering before
		// the total is read.
		counter.fetch_add(1, std::memory_order_relaxed);
	}
	std::atomic<int>& counter;
};

} // namespace

// Each group is dropped the moment executeTaskGroup returns, while runners may still be finishing
// their part; under the sanitizers any late touch of a freed group shows up here.
TEST(TaskManagerTest, StressManyShortGroupsReleasedOnReturn)
{
	quelm::TaskManager manager(3);
	constexpr int num_groups = 10000;
	constexpr int tasks_per_group = 6;
	for(int g = 0; g < num_groups; ++g)
	{
		// Lives for one round of the loop only, so a task that ran after executeTaskGroup had
		// returned would touch a dead counter as well as miss the total checked below.
		std::atomic<int> counter{0};
		RefCountedPtr<TaskGroup> group = new TaskGroup();
		for(int i = 0; i < tasks_per_group; ++i)
			group->tasks.push_back(new CountTask(counter));
		manager.executeTaskGroup(std::move(group));
		ASSERT_EQ(counter.load(), tasks_per_group) << "group " << g;
	}
	manager.waitUntilAllTasksDone();
}
