#include "foundation/TaskManager.h"

#include "foundation/PlatformUtils.h"

#include <string>

namespace quelm
{

TaskRunnerThread::TaskRunnerThread(TaskManager* manager_, size_t thread_index_)
    : manager(manager_), thread_index(thread_index_)
{
}

TaskRunnerThread::~TaskRunnerThread() = default;

void TaskRunnerThread::run()
{
	PlatformUtils::labelCurrentThread(manager->name() + " thread " + std::to_string(thread_index));

	while(true)
	{
		RefCountedPtr<Task> task = manager->dequeueTaskBlocking();
		if(task->is_quit_task) return;

		{
			Lock lock(current_task_mutex);
			current_task = task;
		}

		task->run(thread_index);

		if(TaskGroup* group = task->task_group)
		{
			// Notified under the group's mutex: once the caller sees 0 it may free the group, and
			// it cannot see 0 before this hold ends.
			Lock lock(group->mutex);
			if(--group->num_unfinished == 0) group->cond.notifyOne();
		}

		{
			Lock lock(current_task_mutex);
			current_task.release();
		}
		manager->taskFinished();
	}
}

void TaskRunnerThread::cancelCurrentTask()
{
	RefCountedPtr<Task> task;
	{
		Lock lock(current_task_mutex);
		task = current_task;
	}
	// Our reference keeps the task alive while cancel runs, even if the runner finishes it.
	if(task.nonNull()) task->cancel();
}

TaskManager::TaskManager(size_t num_threads) : manager_name("task manager")
{
	startRunners(num_threads);
}

TaskManager::TaskManager(const std::string& name, size_t num_threads) : manager_name(name)
{
	startRunners(num_threads);
}

size_t TaskManager::automaticThreadCount(uint32_t num_processors)
{
	return num_processors < 2 ? 0 : num_processors - 1;
}

void TaskManager::startRunners(size_t num_threads)
{
	if(num_threads == automatic_num_threads) num_threads = automaticThreadCount(PlatformUtils::activeProcessorCount());

	threads.reserve(num_threads);
	try
	{
		for(size_t i = 0; i < num_threads; ++i)
		{
			RefCountedPtr<TaskRunnerThread> runner(new TaskRunnerThread(this, i));
			runner->launch();
			threads.push_back(runner);
		}
	}
	catch(quelm::Exception&)
	{
		// The destructor will not run: stop the runners already started, which point at us.
		for(size_t i = 0; i < threads.size(); ++i)
			enqueueTask(new QuitRunnerTask());
		for(const RefCountedPtr<TaskRunnerThread>& runner : threads)
			runner->join();
		throw;
	}
}

TaskManager::~TaskManager()
{
	// Without runners nobody would take the queue, and its references would leak: run what is
	// queued here, as waitUntilAllTasksDone does.
	if(threads.empty()) waitUntilAllTasksDone();
	// The queue is first-in-first-out and each runner ends at the first quit task it takes, so
	// every task queued before this still runs.
	for(size_t i = 0; i < threads.size(); ++i)
		enqueueTask(new QuitRunnerTask());
	for(const RefCountedPtr<TaskRunnerThread>& runner : threads)
		runner->join();
	threads.clear();
}

void TaskManager::submitTask(const RefCountedPtr<Task>& task)
{
	{
		Lock lock(unfinished_mutex);
		num_unfinished_tasks++;
	}
	enqueueTask(task);
}

void TaskManager::linkAtBack(Task* t)
{
	t->incRefCount(); // The queue's reference.
	t->prev = queue_back;
	t->next = nullptr;
	if(queue_back)
		queue_back->next = t;
	else
		queue_front = t;
	queue_back = t;
	t->in_queue = true;
}

void TaskManager::enqueueTask(const RefCountedPtr<Task>& task)
{
	{
		Lock lock(queue_mutex);
		linkAtBack(task.ptr());
	}
	queue_cond.notifyOne();
}

void TaskManager::enqueueTasks(const RefCountedPtr<Task>* tasks, size_t count)
{
	if(count == 0) return;
	{
		Lock lock(queue_mutex);
		for(size_t i = 0; i < count; ++i)
			linkAtBack(tasks[i].ptr());
	}
	queue_cond.notifyAll();
}

RefCountedPtr<Task> TaskManager::unlinkQueued(Task* t)
{
	if(t->prev)
		t->prev->next = t->next;
	else
		queue_front = t->next;
	if(t->next)
		t->next->prev = t->prev;
	else
		queue_back = t->prev;
	t->prev = nullptr;
	t->next = nullptr;
	t->in_queue = false;

	// Hand the queue's reference to the caller.
	RefCountedPtr<Task> result(t);
	t->decRefCount();
	return result;
}

RefCountedPtr<Task> TaskManager::dequeueTaskBlocking()
{
	Lock lock(queue_mutex);
	while(!queue_front)
		queue_cond.wait(queue_mutex);
	return unlinkQueued(queue_front);
}

void TaskManager::decrementUnfinished(int32_t n)
{
	Lock lock(unfinished_mutex);
	num_unfinished_tasks -= n;
	if(num_unfinished_tasks == 0) unfinished_cond.notifyAll();
}

void TaskManager::taskFinished()
{
	decrementUnfinished(1);
}

void TaskManager::executeTaskGroup(RefCountedPtr<TaskGroup> group)
{
	const size_t num_tasks = group->tasks.size();
	if(num_tasks == 0) return;

	{
		Lock lock(group->mutex);
		group->num_unfinished = (int32_t)num_tasks;
	}
	for(const RefCountedPtr<Task>& task : group->tasks)
		task->task_group = group.ptr();
	{
		Lock lock(unfinished_mutex);
		num_unfinished_tasks += (int32_t)num_tasks;
	}

	// The first task is never queued: the caller always runs it, so the group makes progress
	// even when every runner is busy or there are none.
	enqueueTasks(group->tasks.data() + 1, num_tasks - 1);

	const size_t caller_index = threads.size();
	for(size_t i = 0; i < num_tasks; ++i)
	{
		const RefCountedPtr<Task>& task = group->tasks[i];
		if(i > 0)
		{
			Lock lock(queue_mutex);
			if(!task->in_queue) continue; // A runner has taken it.
			unlinkQueued(task.ptr());     // Drops the queue's reference; the group still holds one.
		}

		task->run(caller_index);

		decrementUnfinished(1);
		Lock lock(group->mutex);
		group->num_unfinished--;
	}

	{
		// Held once here, so the wait releases the mutex.
		Lock lock(group->mutex);
		while(group->num_unfinished > 0)
			group->cond.wait(group->mutex);
	}

	// Every runner has finished with the group, so the links can go: a task reused later must not
	// point at a group that may be gone.
	for(const RefCountedPtr<Task>& task : group->tasks)
		task->task_group = nullptr;
}

void TaskManager::waitUntilAllTasksDone()
{
	if(!threads.empty())
	{
		Lock lock(unfinished_mutex);
		while(num_unfinished_tasks > 0)
			unfinished_cond.wait(unfinished_mutex);
		return;
	}

	// No runners: run the queue here. The task is taken under the queue mutex but run without
	// it, so a task that submits more tasks (queued behind, run by this loop) or waits on a
	// condition never holds the recursive mutex twice.
	while(true)
	{
		RefCountedPtr<Task> task;
		{
			Lock lock(queue_mutex);
			if(!queue_front) break;
			task = unlinkQueued(queue_front);
		}
		task->run(0);
		decrementUnfinished(1);
	}
}

} // namespace quelm
