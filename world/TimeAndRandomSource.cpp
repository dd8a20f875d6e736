/*
 * Hands out the time and random bytes from the real sources, or from replacements held in two
 * function objects behind one mutex.
 */
#include "world/TimeAndRandomSource.h"

#include "foundation/Mutex.h"
#include "foundation/SecureRandom.h"

namespace TimeAndRandomSource
{

namespace
{
// Guards test_clock and test_random.
Mutex& hookMutex()
{
	static Mutex mutex;
	return mutex;
}
std::function<TimeStamp()> test_clock;
std::function<void(void*, size_t)> test_random;
} // namespace

TimeStamp now()
{
	std::function<TimeStamp()> clock;
	{
		Lock lock(hookMutex());
		// Copied under the mutex but called after its release, so a slow hook holds up no other
		// thread and may itself use this namespace.
		clock = test_clock;
	}
	return clock ? clock() : TimeStamp::now();
}

void fillRandomBytes(void* buffer, size_t length)
{
	std::function<void(void*, size_t)> source;
	{
		Lock lock(hookMutex());
		source = test_random;
	}
	if(source)
		source(buffer, length);
	else
		fillWithSecureRandomBytes(buffer, length);
}

void setClockForTesting(std::function<TimeStamp()> clock)
{
	Lock lock(hookMutex());
	test_clock = std::move(clock);
}

void setRandomSourceForTesting(std::function<void(void*, size_t)> source)
{
	Lock lock(hookMutex());
	test_random = std::move(source);
}

} // namespace TimeAndRandomSource
