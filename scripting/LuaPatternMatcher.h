// Lua's string patterns (find, match, gmatch, gsub), matched with a step count: every
// STEPS_PER_CALLBACK steps call the step function, which may end the match by raising.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

class LuaPatternError : public std::runtime_error
{
public:
	explicit LuaPatternError(const char* message) : std::runtime_error(message) {}
};

class LuaPatternMatcher
{
public:
	static constexpr int MAX_CAPTURES = 32;
	static constexpr uint32_t STEPS_PER_CALLBACK = 256;
	static constexpr ptrdiff_t CAP_UNFINISHED = -1;
	static constexpr ptrdiff_t CAP_POSITION = -2;
	static constexpr size_t NO_MATCH = SIZE_MAX;

	using StepFn = void (*)(void* context);

	LuaPatternMatcher(std::string_view subject, std::string_view pattern, StepFn step, void* step_context);

	// Matches the pattern from pattern_start at subject offset start (captures reset first).
	// Returns the end offset of the match, or NO_MATCH. Throws LuaPatternError for a bad pattern.
	size_t matchAt(size_t start, size_t pattern_start = 0);

	struct Capture
	{
		size_t start;
		ptrdiff_t len; // or CAP_POSITION
	};
	int num_captures = 0;
	Capture captures[MAX_CAPTURES];

private:
	const char* match(const char* s, const char* p);
	const char* classEnd(const char* p) const;
	bool singleMatch(const char* s, const char* p, const char* ep) const;
	const char* maxExpand(const char* s, const char* p, const char* ep);
	const char* minExpand(const char* s, const char* p, const char* ep);
	const char* startCapture(const char* s, const char* p, ptrdiff_t what);
	const char* endCapture(const char* s, const char* p);
	const char* matchBalance(const char* s, const char* p);
	const char* matchCapture(const char* s, int l);
	void step();

	const char* src_init;
	const char* src_end;
	const char* p_init;
	const char* p_end;
	StepFn step_fn;
	void* step_context;
	uint32_t steps = 0;
	int depth = 0;
};
