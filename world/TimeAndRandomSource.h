// The wall clock and the secure random source that the site records (users, sessions, auctions)
// use. Both can be replaced by tests, so that expiry times and salts are exact and repeatable.
#pragma once

#include "foundation/TimeStamp.h"

#include <cstddef>
#include <functional>

namespace TimeAndRandomSource
{

// TimeStamp::now() unless a test clock is set.
TimeStamp now();

// fillWithSecureRandomBytes unless a test source is set.
void fillRandomBytes(void* buffer, size_t length);

// Test hooks. An empty function restores the real source. Thread-safe, but meant to be set by a
// test before the code under test runs.
void setClockForTesting(std::function<TimeStamp()> clock);
void setRandomSourceForTesting(std::function<void(void*, size_t)> source);

} // namespace TimeAndRandomSource
