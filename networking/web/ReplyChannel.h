// The output of one request's reply: the connection socket's writing side.
#pragma once

#include "foundation/OutStream.h"

#include <cstddef>

namespace web
{

// Built by the connection worker for each request and given to the request handler, which writes
// exactly one complete response through it (ResponseWriters.h). Writes go straight to the
// socket; a failing write throws the socket's MySocketExcep. Does not own the stream.
class ReplyChannel
{
public:
	explicit ReplyChannel(OutStream* out_stream_) : out_stream(out_stream_) {}

	// Sends the bytes as they are.
	void writeData(const void* data, size_t num_bytes) { out_stream->writeData(data, num_bytes); }

	OutStream* out_stream;
};

} // namespace web
