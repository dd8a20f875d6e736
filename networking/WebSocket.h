// The server side of WebSocket framing (RFC 6455 base framing) over another connected socket.
#pragma once

#include "foundation/BufferOutStream.h"
#include "foundation/RefCountedPtr.h"
#include "networking/SocketInterface.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Reading returns the concatenated payloads of the incoming text and binary frames (frame
// boundaries are invisible); pings are answered. A close frame's payload (at most 125 bytes, else
// MySocketExcep "Close payload too long", kind Other) is read whole, the close is answered with
// the frame's status code (an empty reply when it has none), and the connection then ends with
// MySocketExcep "Connection Closed." (kind ConnectionClosed). Writing collects
// bytes until flush sends them as one unmasked binary frame. The 32-bit integer operations are
// always little-endian.
//
// The frame reader works over any SocketInterface, so an in-memory one can drive it.
//
// Threads: belongs to one thread, which reads and writes; another thread may only call
// shutdownAndClose, forwarded to the underlying socket.
class WebSocket : public SocketInterface
{
public:
	explicit WebSocket(const RefCountedPtr<SocketInterface>& underlying);
	~WebSocket() override;

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override { return false; }

	// Forwarded to the underlying socket; waitForPeerClose drains raw bytes, not frames, and
	// hasPendingReadData/isReadable do not count what is left of the current frame.
	void shutdownAndClose() override;
	void shutdownWriting() override;
	void waitForPeerClose() override;
	// Not supported: throws MySocketExcep "WebSocket::readSomeBytes not implemented".
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override;
	void setTCPNoDelay(bool enabled) override;
	void setKeepAlive(float period_seconds) override;
	void setReuseAddress(bool enabled) override;
	bool hasPendingReadData() override;
	bool isReadable(double timeout_seconds) override;
	IPAddress getPeerAddress() override;
	int getPeerPort() override;

	// Appends to the write buffer; nothing is sent until flush.
	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;
	// Sends the buffered bytes as one binary frame; an empty buffer sends nothing.
	void flush() override;

	// One unmasked frame with FIN set, straight to the underlying socket: the header with one
	// write, then the payload (when not empty) with a second.
	void writeFrame(uint32_t opcode, const void* data, size_t length);

private:
	void readFrameHeader();
	// Reads n more bytes into temp_buffer after its first `keep` bytes (growth keeps those).
	void readIntoTempBuffer(size_t keep, size_t n);
	// Reads n payload bytes of the current frame into dst, unmasked, in pieces of at most 2048.
	void readPayload(uint8_t* dst, size_t n);

	RefCountedPtr<SocketInterface> underlying_socket;
	BufferOutStream write_buffer;
	std::vector<uint8_t> temp_buffer; // one piece at a time: a header, a ping payload or a payload piece
	bool reading_header;
	uint8_t mask_key[4];
	uint64_t payload_len;
	uint64_t payload_remaining;
	uint32_t opcode;
};
