// The byte form of script values that object storage keeps: a version word (1), then one value as a
// tag byte and its bytes, all integers little-endian.
//
//   tag 0 string   uint32 length, the bytes
//   tag 1 boolean  one byte, non-zero is true
//   tag 2 number   IEEE 754 double
//   tag 3 table    uint32 metatable uid (0xFFFFFFFF: none), uint32 pair count, then key, value, ...
//   tag 4 vector   three IEEE 754 floats x, y, z
//   tag 5 nil
#pragma once

#include "scripting/LuauAPI.h"

#include <cstdint>
#include <map>

class BufferOutStream;
class BufferViewInStream;

struct LuaSerialisationOptions
{
	int32_t max_depth = 16;                 // the top value is at level 0
	uint64_t max_serialised_size_B = 65536; // the version word included
};

// Reading refuses nesting deeper than this, as no writer with object storage's options makes it.
inline constexpr int32_t LUA_DESERIALISE_MAX_DEPTH = 16;

namespace LuaSerialisation
{

// Replaces the stream's contents with the value at index. Throws quelm::Exception; the stack is
// as it was either way.
void serialiseLuaValue(luau::State* L, int index, const LuaSerialisationOptions& options, BufferOutStream& out);

// Pushes the value read from in. Throws quelm::Exception, leaving the stack as it was. Every count
// and length is checked against the bytes left before anything is allocated.
void deserialiseLuaValue(luau::State* L, const std::map<uint32_t, int32_t>& metatable_uid_to_ref_map,
                         BufferViewInStream& in);

} // namespace LuaSerialisation
