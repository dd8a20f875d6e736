// Input stream with a movable read position.
#pragma once

#include "foundation/InStream.h"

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
};
