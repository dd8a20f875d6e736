// Units of parallel work for the TaskManager, and groups of them run together.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TaskGroup;

namespace quelm
{

// Subclasses override run (and cancel, when their work can be cut short). run must not let an
// exception escape; cancelled work returns early, and the thread that started the job throws
// CancelledException afterwards.
class Task : public ThreadSafeRefCounted
{
public:
	Task() = default;
	~Task() override = default;

	// thread_index is 0 .. n - 1 on the manager's n runners and n on the caller of
	// TaskManager::executeTaskGroup, so per-thread scratch arrays need n + 1 entries.
	virtual void run(size_t thread_index) = 0;

	// Asks a running task to stop early; called from another thread.
	virtual void cancel() {}

	// The following are owned by the TaskManager.

	// The group being executed that this task belongs to; null otherwise.
	TaskGroup* task_group = nullptr;
	// Links of the manager's queue, guarded by its queue mutex, like in_queue.
	Task* prev = nullptr;
	Task* next = nullptr;
	bool in_queue = false;
	bool is_quit_task = false;
};

// Ends the runner that takes it.
class QuitRunnerTask : public Task
{
public:
	QuitRunnerTask() { is_quit_task = true; }
	void run(size_t /*thread_index*/) override {}
};

} // namespace quelm

// The caller creates a group, fills tasks and hands it to TaskManager::executeTaskGroup, which
// runs them all before it returns.
class TaskGroup : public ThreadSafeRefCounted
{
public:
	TaskGroup() = default;

	std::vector<RefCountedPtr<quelm::Task>> tasks;

	Mutex mutex;            // Guards num_unfinished.
	ConditionVariable cond; // Signalled when num_unfinished reaches 0.
	int32_t num_unfinished = 0;
};

namespace quelm
{
using ::TaskGroup;
}
