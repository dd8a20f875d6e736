// Input stream with a movable read position.
#pragma once

#include "foundation/InStream.h"

#include <cstring>

class RandomAccessInStream : public InStream
{
public:
	// True when num_bytes more bytes remain (no wrap-around).
	virtual bool canRead(size_t num_bytes) const = 0;
	// index may equal size(); above it throws "Invalid read index for setReadIndex()."
	virtual void setReadIndex(uint64_t index) = 0;
	virtual void advanceReadIndex(uint64_t num_bytes) = 0;
	virtual uint64_t getReadIndex() const = 0;
	virtual uint64_t size() const = 0;
	// Pointer to the byte at the read index (not checked against the end).
	virtual const void* getReadPtr() const = 0;

protected:
	// True when index + n neither wraps nor passes size: the one bounds check of every read and move.
	static bool rangeFits(uint64_t index, uint64_t n, uint64_t size) { return index + n >= index && index + n <= size; }

	// The reads and moves of a stream over size contiguous bytes at bytes, shared by the buffer, view
	// and mapped-file streams. A read past the end throws past_end_msg and leaves read_index alone.
	static uint32_t readUInt32From(const uint8_t* bytes, uint64_t size, uint64_t& read_index, const char* past_end_msg)
	{
		if(!rangeFits(read_index, 4, size)) throwReadError(past_end_msg);
		uint32_t x;
		std::memcpy(&x, bytes + read_index, 4);
		read_index += 4;
		return x;
	}
	static void readDataFrom(const uint8_t* bytes, uint64_t size, uint64_t& read_index, void* dst, size_t num_bytes,
	                         const char* past_end_msg)
	{
		if(num_bytes == 0) return;
		if(!rangeFits(read_index, num_bytes, size)) throwReadError(past_end_msg);
		std::memcpy(dst, bytes + read_index, num_bytes);
		read_index += num_bytes;
	}
	static void setReadIndexWithin(uint64_t size, uint64_t& read_index, uint64_t index);
	static void advanceReadIndexWithin(uint64_t size, uint64_t& read_index, uint64_t num_bytes);

	// Out of line: the throw stays off the inlined read paths.
	[[noreturn]] static void throwReadError(const char* msg);
};
