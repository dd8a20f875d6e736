// Test-only client side of WebSocket framing: upgrades a connection to the web server and then
// speaks masked frames, so that the protocol test client can run over it as a browser would.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/SocketInterface.h"

#include <string>
#include <vector>

class WebSocketTestClient : public SocketInterface
{
public:
	explicit WebSocketTestClient(const RefCountedPtr<SocketInterface>& underlying);

	// Sends a GET upgrade of path with the extra header lines (each ending in CRLF) and reads the
	// reply's header, byte by byte so that no frame byte is taken. Returns the header block.
	static std::string upgrade(SocketInterface& socket, const std::string& path, const std::string& extra_headers);

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override { return false; }
	// Payload bytes of the next data frames; 0 when the server sent a close frame.
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override;
	bool hasPendingReadData() override;
	bool isReadable(double timeout_seconds) override;

	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;
	// Sends what was written as one masked binary frame.
	void flush() override;

	void shutdownAndClose() override { underlying->shutdownAndClose(); }
	void shutdownWriting() override { underlying->shutdownWriting(); }
	void waitForPeerClose() override { underlying->waitForPeerClose(); }
	void setTCPNoDelay(bool enabled) override { underlying->setTCPNoDelay(enabled); }
	void setKeepAlive(float period_seconds) override { underlying->setKeepAlive(period_seconds); }
	void setReuseAddress(bool enabled) override { underlying->setReuseAddress(enabled); }
	IPAddress getPeerAddress() override { return underlying->getPeerAddress(); }
	int getPeerPort() override { return underlying->getPeerPort(); }

private:
	// Reads one frame; appends a data frame's payload to `received`. False for a close frame.
	bool readFrame();

	RefCountedPtr<SocketInterface> underlying;
	std::vector<uint8_t> received; // payload bytes not read yet
	size_t received_pos = 0;
	std::vector<uint8_t> to_send;
	bool closed = false;
};
