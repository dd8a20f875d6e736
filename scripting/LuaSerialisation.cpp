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
	Writer(luau::State* L_, const LuaSerialisationOptions& options_, BufferOutStream& out_)
	    : L(L_), max_depth(options_.max_depth), max_size_B(options_.max_serialised_size_B), out(out_)
	{
	}

	void writeValue(int index, int depth)
	{
		luau::ValueView v;
		luau::toview(L, index, &v);
		writeViewed(v, index, depth);
	}

private:
	// The value at index, viewed as v.
	void writeViewed(const luau::ValueView& v, int index, int depth)
	{
		if(depth > max_depth) throw quelm::Exception("Call depth exceeded while serialising Lua value.");
		switch(v.type)
		{
		case luau::TNIL:
			*grow(1) = Tag_Nil;
			break;
		case luau::TBOOLEAN:
		{
			checkRoom(2);
			uint8_t* p = grow(2);
			p[0] = Tag_Boolean;
			p[1] = v.boolean ? 1 : 0;
			break;
		}
		case luau::TNUMBER:
		{
			checkRoom(9);
			uint8_t* p = grow(9);
			p[0] = Tag_Number;
			std::memcpy(p + 1, &v.number, sizeof(v.number));
			break;
		}
		case luau::TVECTOR:
		{
			checkRoom(13);
			uint8_t* p = grow(13);
			p[0] = Tag_Vector;
			std::memcpy(p + 1, v.vector, 3 * sizeof(float));
			break;
		}
		case luau::TSTRING:
		{
			checkRoom(uint64_t(v.length) + 5);
			// The length is below 2^32: checkRoom bounds it by the size limit.
			uint8_t* p = grow(5 + v.length);
			p[0] = Tag_String;
			writeUInt32(p + 1, uint32_t(v.length));
			std::memcpy(p + 5, v.string, v.length);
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

	// Out of line, so that the frame of the other values stays small.
	[[gnu::noinline]] void writeTable(int index, int depth)
	{
		checkRoom(9);
		const uint32_t uid = metatableUID(index);

		if(!luau::checkstack(L, 2)) throw quelm::Exception("Failed to alloc lua stack space");

		// One walk: the pair count is written as 0 and filled in afterwards (counting first would walk
		// every table twice).
		uint8_t* header = grow(9);
		header[0] = Tag_Table;
		writeUInt32(header + 1, uid);
		writeUInt32(header + 5, 0);
		const size_t count_offset = out.buf.size() - 4;
		uint32_t count = 0;

		luau::pushnil(L);
		const int key = luau::gettop(L);
		luau::ValueView key_view, value_view;
		while(luau::nextview(L, index, &key_view, &value_view) != 0)
		{
			++count;
			try
			{
				writeViewed(key_view, key, depth + 1);
				writeViewed(value_view, key + 1, depth + 1);
			}
			catch(...)
			{
				luau::settop(L, key - 1);
				throw;
			}
			luau::pop(L, 1);
		}
		writeUInt32(out.buf.data() + count_offset, count);
	}

	// The uid of the table's metatable, or NO_METATABLE_UID. The last metatable's uid is kept:
	// stored tables mostly share a few metatables (Vec3d), and reading a field costs a string push.
	uint32_t metatableUID(int index)
	{
		if(!luau::getmetatable(L, index)) return NO_METATABLE_UID;
		const void* metatable = luau::topointer(L, -1);
		if(metatable == last_metatable)
		{
			luau::pop(L, 1);
			return last_uid;
		}
		const int uid_type = luau::rawgetfield(L, -1, "uid");
		if(uid_type != luau::TNUMBER)
		{
			luau::pop(L, 2);
			throw quelm::Exception("metatable uid was not a number");
		}
		const double uid = luau::tonumber(L, -1);
		luau::pop(L, 2);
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
	const void* last_metatable = nullptr;
	uint32_t last_uid = NO_METATABLE_UID;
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
		Writer(L, options, out).writeValue(index, 0);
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
