// Output stream whose written bytes can be addressed (to patch a length or count field after the
// bytes behind it are written).
#pragma once

#include "foundation/OutStream.h"

class RandomAccessOutStream : public OutStream
{
public:
	// Number of bytes written so far.
	virtual uint64_t getWriteIndex() const = 0;
	// Pointer to written byte number index; index >= getWriteIndex() throws.
	virtual void* getWritePtrAtIndex(uint64_t index) = 0;
};
