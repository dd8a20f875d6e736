// Values read in one call each, for readers that walk many of them (stored values): a call into
// the layer per value, or per run of pairs, instead of one for the type and one for the contents.
#pragma once

#include "scripting/LuauAPI.h"

namespace luau
{

// The type and, for a boolean, number, string or vector, the contents (other fields are left
// alone).
struct ValueView
{
	int type = TNIL;
	bool boolean = false;
	double number = 0;
	const char* string = nullptr;
	size_t length = 0;
	const float* vector = nullptr;
};

struct PairView
{
	ValueView key, value;
};

enum class PairsStop
{
	Full,   // max pairs viewed, all popped
	Pushed, // the last pair viewed is still pushed, key below value
	End     // no pairs left; the key is popped
};

void toview(State* L, int idx, ValueView* out);

// next() for the table at idx from the key on top, viewing up to max pairs into out in next()'s
// order; returns how many. A pair whose key and value are both nil, booleans, numbers or strings
// is popped once viewed (the table keeps its strings alive). Any other pair ends the run still
// pushed, for a reader that needs it on the stack (a table to walk).
int nextpairs(State* L, int idx, PairView* out, int max, PairsStop* stop);

// Pushes the metatable of the value at idx and returns its address, or pushes nothing and returns
// null.
const void* pushmetatable(State* L, int idx);

} // namespace luau
