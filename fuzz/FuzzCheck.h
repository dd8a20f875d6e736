// A property check of a fuzz target: a failure prints what failed and aborts, which libFuzzer
// reports as a crash with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzzCheckFailed(const char* what, const char* file, int line)
{
	std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
	std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzzCheckFailed(#condition, __FILE__, __LINE__))
