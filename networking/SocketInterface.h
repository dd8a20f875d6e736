// The connected-socket abstraction: a bidirectional byte stream with shutdown, time-outs and the
// peer's address. Implemented by MySocket (TCP), TLSSocket and WebSocket.
#pragma once

#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "networking/IPAddress.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Held through RefCountedPtr. One thread reads and writes a connection; another thread may only
// call shutdownAndClose, to make a call blocked in the owning thread fail. Failures are thrown as
// MySocketExcep (networking/MySocket.h).
class SocketInterface : public InStream, public OutStream, public ThreadSafeRefCounted
{
public:
	~SocketInterface() override = default;

	// Safe to call from another thread, and more than once.
	virtual void shutdownAndClose() = 0;
	// Half-close: the peer sees the end of the stream.
	virtual void shutdownWriting() = 0;
	// Reads and discards until the peer closes.
	virtual void waitForPeerClose() = 0;
	// Blocks until at least one byte has arrived; returns the count, 0 when the peer has closed.
	virtual size_t readSomeBytes(void* dst, size_t max_num_bytes) = 0;
	virtual void setTCPNoDelay(bool enabled) = 0;
	virtual void setKeepAlive(float period_seconds) = 0;
	virtual void setReuseAddress(bool enabled) = 0;
	// True when bytes already received are waiting in a buffer of this layer.
	virtual bool hasPendingReadData() = 0;
	// Waits at most timeout_seconds for something to read (also true once the peer has closed).
	virtual bool isReadable(double timeout_seconds) = 0;
	virtual IPAddress getPeerAddress() = 0;
	virtual int getPeerPort() = 0;
	// Sends what an implementation has buffered; nothing by default.
	virtual void flush() {}
};

// readSomeBytes into buf[buf_index, buf_index + max_num_bytes), which must lie inside buf.
// max_num_bytes 0 returns 0 without touching the socket.
size_t readSomeBytesIntoBuffer(SocketInterface& socket, std::vector<uint8_t>& buf, size_t buf_index,
                               size_t max_num_bytes);
