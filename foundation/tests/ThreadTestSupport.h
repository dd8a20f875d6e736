// Helpers shared by the thread, thread-set and task-manager tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace thread_test_support
{

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// A one-shot event with a bounded wait.
class Event
{
public:
	void set()
	{
		std::lock_guard<std::mutex> lock(m);
		is_set = true;
		cv.notify_all();
	}
	bool waitFor(double seconds)
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return is_set; });
	}
	bool isSet()
	{
		std::lock_guard<std::mutex> lock(m);
		return is_set;
	}

private:
	std::mutex m;
	std::condition_variable cv;
	bool is_set = false;
};

} // namespace thread_test_support
