#include "scripting/LuaSerialisation.h"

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
	    : L(L_), options(options_), out(out_)
	{
	}

	void writeValue(int index, int depth)
	{
		if(depth > options.max_depth) throw quelm::Exception("Call depth exceeded while serialising Lua value.");
		const int t = luau::type(L, index);
		switch(t)
		{
		case luau::TNIL:
		{
			const uint8_t bytes[1] = {Tag_Nil};
			append(bytes);
			break;
		}
		case luau::TBOOLEAN:
		{
			checkRoom(2);
			const uint8_t bytes[2] = {Tag_Boolean, uint8_t(luau::toboolean(L, index) ? 1 : 0)};
			append(bytes);
			break;
		}
		case luau::TNUMBER:
		{
			checkRoom(9);
			const double d = luau::tonumber(L, index);
			uint8_t bytes[9] = {Tag_Number};
			std::memcpy(bytes + 1, &d, sizeof(d));
			append(bytes);
			break;
		}
		case luau::TVECTOR:
		{
			checkRoom(13);
			uint8_t bytes[13] = {Tag_Vector};
			std::memcpy(bytes + 1, luau::tovector(L, index), 3 * sizeof(float));
			append(bytes);
			break;
		}
		case luau::TSTRING:
		{
			size_t len = 0;
			const char* s = luau::tolstring(L, index, &len);
			checkRoom(uint64_t(len) + 5);
			// The length is below 2^32: checkRoom bounds it by the size limit.
			writeTagAndUInt32(Tag_String, uint32_t(len));
			out.writeData(s, len);
			break;
		}
		case luau::TTABLE:
			writeTable(index, depth);
			break;
		case luau::TFUNCTION:
			throw quelm::Exception("Can't serialise function");
		default:
			throw quelm::Exception("Can't serialise type " + std::string(luau::typename_(L, t)) + "'");
		}
	}

private:
	// A few bytes at the end, copied inline: the stream's general write costs a library memmove
	// per value.
	template <size_t N> void append(const uint8_t (&bytes)[N])
	{
		const size_t old_size = out.buf.size();
		try
		{
			out.buf.resize(old_size + N);
		}
		catch(std::bad_alloc&)
		{
			throw quelm::Exception("Memory alloc failure while writing to buffer.");
		}
		std::memcpy(out.buf.data() + old_size, bytes, N);
	}

	void writeTagAndUInt32(uint8_t tag, uint32_t x)
	{
		uint8_t bytes[5] = {tag};
		std::memcpy(bytes + 1, &x, sizeof(x)); // little-endian, as the buffer streams write
		append(bytes);
	}

	void checkRoom(uint64_t n)
	{
		if(out.buf.size() + n > options.max_serialised_size_B)
			throw quelm::Exception("Serialised data exceeded max_serialised_size_B");
	}

	void writeTable(int index, int depth)
	{
		checkRoom(9);
		writeTagAndUInt32(Tag_Table, metatableUID(index));

		if(!luau::checkstack(L, 2)) throw quelm::Exception("Failed to alloc lua stack space");

		// One walk: the pair count is written as 0 and filled in afterwards (counting first would walk
		// every table twice).
		const size_t count_offset = out.buf.size();
		uint32_t count = 0;
		const uint8_t zero_count[4] = {0, 0, 0, 0};
		append(zero_count);

		luau::pushnil(L);
		while(luau::next(L, index) != 0)
		{
			++count;
			const int top = luau::gettop(L);
			try
			{
				writeValue(top - 1, depth + 1);
				writeValue(top, depth + 1);
			}
			catch(...)
			{
				luau::settop(L, top - 2);
				throw;
			}
			luau::pop(L, 1);
		}
		std::memcpy(out.buf.data() + count_offset, &count, sizeof(count));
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
	const LuaSerialisationOptions& options;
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
