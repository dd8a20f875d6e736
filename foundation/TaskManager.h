// A named pool of runner threads sharing one first-in-first-out queue of tasks.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/MyThread.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/Task.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quelm
{

class TaskManager;

// Takes tasks from its manager's queue and runs them until it takes a QuitRunnerTask.
class TaskRunnerThread : public MyThread
{
public:
	TaskRunnerThread(TaskManager* manager, size_t thread_index);
	~TaskRunnerThread() override;

	void run() override;

	// Calls cancel() on the task this runner is running, if any.
	virtual void cancelCurrentTask();

	size_t threadIndex() const { return thread_index; }

private:
	TaskManager* manager;
	size_t thread_index;
	Mutex current_task_mutex;         // Guards current_task.
	RefCountedPtr<Task> current_task; // Null when idle.
};

// Work is either submitted task by task and awaited as a whole (submitTask, then
// waitUntilAllTasksDone) or given as a TaskGroup that the calling thread helps to run
// (executeTaskGroup). The queue is intrusive: queueing allocates nothing.
class TaskManager
{
public:
	// One runner per active processor but one (none on a single processor).
	static constexpr size_t automatic_num_threads = std::numeric_limits<size_t>::max();

	// Named "task manager".
	explicit TaskManager(size_t num_threads = automatic_num_threads);
	TaskManager(const std::string& name, size_t num_threads = automatic_num_threads);
	// Runs every task still queued (on the calling thread when there are no runners), then stops
	// and joins the runners.
	~TaskManager();
	TaskManager(const TaskManager&) = delete;
	TaskManager& operator=(const TaskManager&) = delete;

	// The runner count chosen automatically for p active processors.
	static size_t automaticThreadCount(uint32_t num_processors);

	// Counts the task as unfinished, then queues it; waitUntilAllTasksDone awaits it.
	void submitTask(const RefCountedPtr<Task>& task);

	// Queue tasks without counting them; the queue takes a reference to each. A runner reports
	// every task it finishes, so use these directly only for tasks already counted as unfinished
	// (as submitTask and executeTaskGroup do), or waitUntilAllTasksDone may return early.
	void enqueueTask(const RefCountedPtr<Task>& task);
	void enqueueTasks(const RefCountedPtr<Task>* tasks, size_t count);

	// Takes the front task, waiting for one. REQUIRES: queue_mutex not held by the caller.
	RefCountedPtr<Task> dequeueTaskBlocking();

	// Runs every task of the group before returning; the caller runs the first task and every task
	// no runner has taken yet, with thread index getNumThreads(). Then the tasks' group links are
	// cleared, so a task may be reused afterwards.
	void executeTaskGroup(RefCountedPtr<TaskGroup> group);

	// Waits until every submitted task has finished. Without runners, the calling thread runs the
	// queued tasks itself, in order, with thread index 0.
	void waitUntilAllTasksDone();

	// A runner's report that one counted task is done.
	void taskFinished();

	const std::string& name() const { return manager_name; }

	size_t getNumThreads() const { return threads.size(); }
	const std::vector<RefCountedPtr<TaskRunnerThread>>& runnerThreads() const { return threads; }

private:
	void startRunners(size_t num_threads);
	void decrementUnfinished(int32_t n);
	// REQUIRES: queue_mutex held. Takes the queue's reference.
	void linkAtBack(Task* task);
	// REQUIRES: queue_mutex held, task in the queue. Returns the queue's reference.
	RefCountedPtr<Task> unlinkQueued(Task* task);

	Mutex unfinished_mutex;            // Guards num_unfinished_tasks.
	ConditionVariable unfinished_cond; // Signalled when num_unfinished_tasks reaches 0.
	int32_t num_unfinished_tasks = 0;

	std::string manager_name;

	// Guards the queue links and every task's in_queue. Each queued task holds one reference,
	// owned by the queue.
	Mutex queue_mutex;
	ConditionVariable queue_cond; // Signalled when tasks are queued.
	Task* queue_front = nullptr;
	Task* queue_back = nullptr;

	std::vector<RefCountedPtr<TaskRunnerThread>> threads; // Runner i has thread index i.
};

} // namespace quelm
