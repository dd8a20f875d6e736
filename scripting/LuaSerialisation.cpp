#include "scripting/LuaSerialisation.h"
#include "scripting/LuauValueView.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace LuaSerialisation
{

namespace
{

enum Tag : uint8_t
{
	Tag_String = 0,
	Tag_Boolean = 1,
	Tag_Number = 2,
	Tag_Table = 3,
	Tag_Vector = 4,
	Tag_Nil = 5
};

constexpr uint32_t NO_METATABLE_UID = 0xFFFFFFFF;

class Writer
{
public:
	Writer(luau::State* L_, const LuaSerialisationOptions& options_, BufferOutStream& out_, int top_)
	    : L(L_), max_depth(options_.max_depth), max_size_B(options_.max_serialised_size_B), out(out_), top(top_)
	{
	}

	void writeValue(int index, int depth)
	{
		luau::ValueView v;
		luau::toview(L, index, &v);
		writeViewed(v, index, depth);
	}

private:
	// Pairs viewed per call into the layer. The one array serves every level: a run is written
	// before a table in it is walked.
	static constexpr int PAIRS_PER_RUN = 32;

	// The value at index, viewed as v.
	void writeViewed(const luau::ValueView& v, int index, int depth)
	{
		if(depth > max_depth) throw quelm::Exception("Call depth exceeded while serialising Lua value.");
		switch(v.type)
		{
		case luau::TNIL:
		case luau::TBOOLEAN:
		case luau::TNUMBER:
		case luau::TSTRING:
			writeScalar(v);
			break;
		case luau::TVECTOR:
		{
			checkRoom(13);
			uint8_t* p = grow(13);
			p[0] = Tag_Vector;
			std::memcpy(p + 1, v.vector, 3 * sizeof(float));
			break;
		}
		case luau::TTABLE:
			writeTable(index, depth);
			break;
		case luau::TFUNCTION:
			throw quelm::Exception("Can't serialise function");
		default:
			throw quelm::Exception("Can't serialise type " + std::string(luau::typename_(L, v.type)) + "'");
		}
	}

	// A nil, boolean, number or string (the values that need no stack slot).
	void writeScalar(const luau::ValueView& v)
	{
		const uint64_t n = scalarSize(v);
		checkRoom(n);
		putScalar(grow(size_t(n)), v);
	}

	static uint64_t scalarSize(const luau::ValueView& v)
	{
		switch(v.type)
		{
		case luau::TNIL:
			return 1;
		case luau::TBOOLEAN:
			return 2;
		case luau::TNUMBER:
			return 9;
		default: // TSTRING
			return 5 + uint64_t(v.length);
		}
	}

	// Writes v's scalarSize(v) bytes at p and returns the end.
	static uint8_t* putScalar(uint8_t* p, const luau::ValueView& v)
	{
		switch(v.type)
		{
		case luau::TNIL:
			p[0] = Tag_Nil;
			return p + 1;
		case luau::TBOOLEAN:
			p[0] = Tag_Boolean;
			p[1] = v.boolean ? 1 : 0;
			return p + 2;
		case luau::TNUMBER:
			p[0] = Tag_Number;
			std::memcpy(p + 1, &v.number, sizeof(v.number));
			return p + 9;
		default: // TSTRING, its length below 2^32 once checked against the size limit
			p[0] = Tag_String;
			writeUInt32(p + 1, uint32_t(v.length));
			copySmall(p + 5, v.string, v.length);
			return p + 5 + v.length;
		}
	}

	// The scalar pairs of a run: sized, checked and grown once.
	void writeScalarPairs(const luau::PairView* run, int n)
	{
		uint64_t size = 0;
		for(int i = 0; i < n; ++i)
			size += scalarSize(run[i].key) + scalarSize(run[i].value);
		checkRoom(size);
		uint8_t* p = grow(size_t(size));
		for(int i = 0; i < n; ++i)
		{
			p = putScalar(p, run[i].key);
			p = putScalar(p, run[i].value);
		}
	}

	// Stored strings are mostly keys and short texts: copied without a library call up to 16 bytes,
	// by two overlapping moves of the largest fitting width.
	static void copySmall(uint8_t* dst, const char* src, size_t n)
	{
		if(n >= 8 && n <= 16)
		{
			uint64_t a, b;
			std::memcpy(&a, src, 8);
			std::memcpy(&b, src + n - 8, 8);
			std::memcpy(dst, &a, 8);
			std::memcpy(dst + n - 8, &b, 8);
		}
		else if(n >= 4 && n < 8)
		{
			uint32_t a, b;
			std::memcpy(&a, src, 4);
			std::memcpy(&b, src + n - 4, 4);
			std::memcpy(dst, &a, 4);
			std::memcpy(dst + n - 4, &b, 4);
		}
		else if(n > 16)
			std::memcpy(dst, src, n);
		else
			for(size_t i = 0; i < n; ++i)
				dst[i] = uint8_t(src[i]);
	}

	// Room for n more bytes at the end, written in place: building a value's bytes on the stack and
	// copying them stalls on store forwarding (the tag's byte and the unaligned payload), and the
	// stream's general write costs a library call per value.
	uint8_t* grow(size_t n)
	{
		const size_t old_size = out.buf.size();
		try
		{
			out.buf.resize(old_size + n);
		}
		catch(std::bad_alloc&)
		{
			throw quelm::Exception("Memory alloc failure while writing to buffer.");
		}
		return out.buf.data() + old_size;
	}

	static void writeUInt32(uint8_t* p, uint32_t x)
	{
		std::memcpy(p, &x, sizeof(x)); // little-endian, as the buffer streams write
	}

	void checkRoom(uint64_t n)
	{
		if(out.buf.size() + n > max_size_B) throw quelm::Exception("Serialised data exceeded max_serialised_size_B");
	}

	// Slots for a table's metatable, its uid, and the walk's key and value, asked for in bulk: one
	// stack check per table would be a call per table.
	void reserveStack()
	{
		constexpr int SLOTS_PER_TABLE = 4, SLOTS_AT_ONCE = 64;
		if(top + SLOTS_PER_TABLE <= stack_checked_to) return;
		if(!luau::checkstack(L, SLOTS_AT_ONCE)) throw quelm::Exception("Failed to alloc lua stack space");
		stack_checked_to = top + SLOTS_AT_ONCE;
	}

	// Out of line, so that the frame of the other values stays small.
	[[gnu::noinline]] void writeTable(int index, int depth)
	{
		checkRoom(9);
		reserveStack();
		const uint32_t uid = metatableUID(index);

		// One walk: the pair count is written as 0 and filled in afterwards (counting first would walk
		// every table twice).
		uint8_t* header = grow(9);
		header[0] = Tag_Table;
		writeUInt32(header + 1, uid);
		writeUInt32(header + 5, 0);
		const size_t count_offset = out.buf.size() - 4;
		uint32_t count = 0;

		luau::pushnil(L);
		const int key = ++top;
		for(;;)
		{
			luau::PairsStop stop;
			const int n = luau::nextpairs(L, index, pairs, PAIRS_PER_RUN, &stop);
			if(n == 0) break; // the end, the key popped
			// Every key is one level down: an empty table may sit at the last level, a filled one not.
			if(depth + 1 > max_depth) throw quelm::Exception("Call depth exceeded while serialising Lua value.");
			count += uint32_t(n);
			const int scalar_pairs = stop == luau::PairsStop::Pushed ? n - 1 : n;
			writeScalarPairs(pairs, scalar_pairs);
			if(stop == luau::PairsStop::Pushed)
			{
				// Copied: walking a table in the pair reuses the array.
				const luau::PairView pair = pairs[n - 1];
				top = key + 1;
				writeViewed(pair.key, key, depth + 1);
				writeViewed(pair.value, key + 1, depth + 1);
				luau::settop(L, key);
				top = key;
			}
			else if(stop == luau::PairsStop::End)
				break;
		}
		top = key - 1; // the metatable, if any, stays
		writeUInt32(out.buf.data() + count_offset, count);
	}

	// The uid of the table's metatable, or NO_METATABLE_UID. A metatable stays pushed (whoever
	// walks the enclosing table sets the top back once per pair: popping it here would be another
	// call per table). The last metatable's uid is kept: stored tables mostly share a few metatables
	// (Vec3d), and reading a field costs a string push.
	uint32_t metatableUID(int index)
	{
		const void* metatable = luau::pushmetatable(L, index);
		if(metatable == nullptr) return NO_METATABLE_UID;
		++top;
		if(metatable == last_metatable) return last_uid;
		const int uid_type = luau::rawgetfield(L, -1, "uid");
		if(uid_type != luau::TNUMBER) throw quelm::Exception("metatable uid was not a number");
		const double uid = luau::tonumber(L, -1);
		luau::pop(L, 1);
		// In range, since converting a double outside it is undefined.
		last_uid = uid >= 0 && uid < 4294967296.0 ? uint32_t(uid) : NO_METATABLE_UID;
		last_metatable = metatable;
		return last_uid;
	}

	luau::State* L;
	// Copied: read for every value.
	const int32_t max_depth;
	const uint64_t max_size_B;
	BufferOutStream& out;
	int top;                  // the stack's top, followed rather than asked for
	int stack_checked_to = 0; // slots up to here are known to exist
	const void* last_metatable = nullptr;
	uint32_t last_uid = NO_METATABLE_UID;
	luau::PairView pairs[PAIRS_PER_RUN];
};

class Reader
{
public:
	Reader(luau::State* L_, const std::map<uint32_t, int32_t>& map_, BufferViewInStream& in_)
	    : L(L_), metatable_map(map_), in(in_)
	{
	}

	void readValue(int depth)
	{
		if(depth > LUA_DESERIALISE_MAX_DEPTH) throw quelm::Exception("Lua value nested too deeply");
		const uint8_t tag = in.readUInt8();
		switch(tag)
		{
		case Tag_String:
		{
			const uint32_t len = in.readUInt32();
			if(!in.canRead(len)) throw quelm::Exception("Error while deserialising Lua string");
			checkStack(1);
			luau::pushlstring(L, static_cast<const char*>(in.getReadPtr()), len);
			in.advanceReadIndex(len);
			break;
		}
		case Tag_Boolean:
		{
			const uint8_t b = in.readUInt8();
			checkStack(1);
			luau::pushboolean(L, b != 0);
			break;
		}
		case Tag_Number:
		{
			double d;
			in.readData(&d, sizeof(d));
			checkStack(1);
			luau::pushnumber(L, d);
			break;
		}
		case Tag_Table:
			readTable(depth);
			break;
		case Tag_Vector:
		{
			float v[3];
			in.readData(v, sizeof(v));
			checkStack(1);
			luau::pushvector(L, v[0], v[1], v[2]);
			break;
		}
		case Tag_Nil:
			checkStack(1);
			luau::pushnil(L);
			break;
		default:
			throw quelm::Exception("Error while deserialising, invalid type " + std::to_string(tag));
		}
	}

private:
	void checkStack(int n)
	{
		if(!luau::checkstack(L, n)) throw quelm::Exception("Failed to alloc lua stack space");
	}

	void readTable(int depth)
	{
		const uint32_t uid = in.readUInt32();
		int32_t metatable_ref = luau::NOREF;
		if(uid != NO_METATABLE_UID)
		{
			const auto it = metatable_map.find(uid);
			if(it == metatable_map.end())
				throw quelm::Exception("Did not find info for metatable with uid " + std::to_string(uid) +
				                       " in metatable_uid_to_ref_map.");
			metatable_ref = it->second;
		}
		const uint32_t count = in.readUInt32();
		// Every pair takes at least two bytes: a count beyond that is corrupt, and would be allocated.
		if(uint64_t(count) * 2 > in.size() - in.getReadIndex())
			throw quelm::Exception("Table pair count " + std::to_string(count) + " exceeds the data left");
		checkStack(3);
		luau::createtable(L, int(count), int(count));
		const int table = luau::gettop(L);
		for(uint32_t i = 0; i < count; ++i)
		{
			readValue(depth + 1);
			const int key_type = luau::type(L, -1);
			if(key_type == luau::TNIL || (key_type == luau::TNUMBER && std::isnan(luau::tonumber(L, -1))))
				throw quelm::Exception("Invalid table key");
			readValue(depth + 1);
			luau::rawset(L, table);
		}
		if(metatable_ref != luau::NOREF)
		{
			luau::getref(L, metatable_ref);
			luau::setmetatable(L, table);
		}
	}

	luau::State* L;
	const std::map<uint32_t, int32_t>& metatable_map;
	BufferViewInStream& in;
};

} // namespace

void serialiseLuaValue(luau::State* L, int index, const LuaSerialisationOptions& options, BufferOutStream& out)
{
	const int top = luau::gettop(L);
	if(index < 0 && index > luau::REGISTRYINDEX) index = top + index + 1;
	out.buf.clear();
	try
	{
		out.writeUInt32(1);
		Writer(L, options, out, top).writeValue(index, 0);
		luau::settop(L, top); // metatables left by the walk
	}
	catch(...)
	{
		luau::settop(L, top);
		throw;
	}
}

void deserialiseLuaValue(luau::State* L, const std::map<uint32_t, int32_t>& metatable_uid_to_ref_map,
                         BufferViewInStream& in)
{
	const int top = luau::gettop(L);
	try
	{
		in.readUInt32(); // the version: any is read as this one
		Reader(L, metatable_uid_to_ref_map, in).readValue(0);
	}
	catch(...)
	{
		luau::settop(L, top);
		throw;
	}
}

} // namespace LuaSerialisation
