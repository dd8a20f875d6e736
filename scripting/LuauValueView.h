// Values read in one call each, for readers that walk many of them (stored values): a call into
// the layer per value instead of one for the type and one for the contents.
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

void toview(State* L, int idx, ValueView* out);
// next() for the table at idx that also views the key and value it pushes.
int nextview(State* L, int idx, ValueView* key, ValueView* value);

} // namespace luau
