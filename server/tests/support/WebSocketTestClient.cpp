/*
 * Makes a WebSocket connection look like a plain byte stream, so that frame boundaries vanish on
 * reading and arise only from flush on writing. Reads drain received from received_pos and call
 * readFrame only when it is used up; writes gather in to_send until flush. The upgrade has to be
 * done on the underlying socket before an instance reads or writes frames over it.
 */
#include "server/tests/support/WebSocketTestClient.h"

#include "foundation/Exception.h"

#include <cstring>

WebSocketTestClient::WebSocketTestClient(const RefCountedPtr<SocketInterface>& underlying_) : underlying(underlying_) {}

std::string WebSocketTestClient::upgrade(SocketInterface& socket, const std::string& path,
                                         const std::string& extra_headers)
{
	const std::string request = "GET " + path +
	                            " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
	                            extra_headers + "\r\n";
	socket.writeData(request.data(), request.size());
	socket.flush();
	std::string head;
	while(head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
	{
		// Bounds a reply whose blank line never comes. The status line is not looked at here; the
		// caller finds it in the returned text.
		if(head.size() > 16384) throw quelm::Exception("upgrade reply too long");
		char c;
		socket.readData(&c, 1);
		head.push_back(c);
	}
	return head;
}

bool WebSocketTestClient::readFrame()
{
	uint8_t h[2];
	underlying->readData(h, 2);
	const uint8_t opcode = h[0] & 0x0F;
	uint64_t len = h[1] & 0x7F;
	// The 7-bit length has two escapes: 126 means a 16-bit length follows, 127 a 64-bit one, both
	// with the high byte first. Extension bytes 01 2C thus give 1 * 256 + 44 = 300.
	if(len == 126)
	{
		uint8_t e[2];
		underlying->readData(e, 2);
		len = ((uint64_t)e[0] << 8) | e[1];
	}
	else if(len == 127)
	{
		uint8_t e[8];
		underlying->readData(e, 8);
		len = 0;
		for(uint8_t b : e)
			len = (len << 8) | b;
	}
	// Refused before the payload is allocated, since the length comes from the peer and may be any
	// 64-bit number.
	if(len > 64 * 1024 * 1024) throw quelm::Exception("frame too long for the test client");
	uint8_t mask[4] = {0, 0, 0, 0};
	const bool masked = (h[1] & 0x80) != 0;
	if(masked) underlying->readData(mask, 4);
	std::vector<uint8_t> payload(len);
	if(len) underlying->readData(payload.data(), len);
	for(size_t i = 0; masked && i < payload.size(); ++i)
		payload[i] ^= mask[i % 4];
	if(opcode == 0x8) return false;
	// Opcodes 0 to 2 are continuation, text and binary. Other frames except close are read whole
	// and dropped, which keeps the stream aligned on the next frame header.
	if(opcode <= 0x2) received.insert(received.end(), payload.begin(), payload.end());
	return true;
}

size_t WebSocketTestClient::readSomeBytes(void* dst, size_t max_num_bytes)
{
	// Loops because a control frame or an empty data frame adds nothing to received, and returning
	// 0 for it would look like the end.
	while(received_pos == received.size())
	{
		received.clear();
		received_pos = 0;
		if(closed || !readFrame())
		{
			// Remembered, so that later calls return 0 without reading the underlying socket
			// again.
			closed = true;
			return 0;
		}
	}
	const size_t n = std::min(max_num_bytes, received.size() - received_pos);
	std::memcpy(dst, received.data() + received_pos, n);
	received_pos += n;
	return n;
}

void WebSocketTestClient::readData(void* dst, size_t num_bytes)
{
	uint8_t* d = (uint8_t*)dst;
	// A value may be spread over several frames, so pieces are gathered until all num_bytes are
	// there.
	while(num_bytes > 0)
	{
		const size_t n = readSomeBytes(d, num_bytes);
		if(n == 0) throw quelm::Exception("WebSocket closed");
		d += n;
		num_bytes -= n;
	}
}

int32_t WebSocketTestClient::readInt32()
{
	int32_t x;
	readData(&x, 4);
	return x;
}

uint32_t WebSocketTestClient::readUInt32()
{
	uint32_t x;
	readData(&x, 4);
	return x;
}

bool WebSocketTestClient::hasPendingReadData()
{
	return received_pos < received.size() || underlying->hasPendingReadData();
}

bool WebSocketTestClient::isReadable(double timeout_seconds)
{
	return hasPendingReadData() || underlying->isReadable(timeout_seconds);
}

void WebSocketTestClient::writeInt32(int32_t x)
{
	writeData(&x, 4);
}

void WebSocketTestClient::writeUInt32(uint32_t x)
{
	writeData(&x, 4);
}

void WebSocketTestClient::writeData(const void* src, size_t num_bytes)
{
	to_send.insert(to_send.end(), (const uint8_t*)src, (const uint8_t*)src + num_bytes);
}

void WebSocketTestClient::flush()
{
	if(to_send.empty()) return;
	std::vector<uint8_t> frame = {0x82};
	const size_t n = to_send.size();
	// Uses the shortest length form, with the mask bit 0x80 set as clients must. 125 bytes give
	// FD; 300 give FE 01 2C; 65536 give FF and eight length bytes.
	if(n < 126)
		frame.push_back(0x80 | (uint8_t)n);
	else if(n < 65536)
	{
		frame.push_back(0x80 | 126);
		frame.push_back((uint8_t)(n >> 8));
		frame.push_back((uint8_t)n);
	}
	else
	{
		frame.push_back(0x80 | 127);
		for(int shift = 56; shift >= 0; shift -= 8)
			frame.push_back((uint8_t)((uint64_t)n >> shift));
	}
	const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
	frame.insert(frame.end(), mask, mask + 4);
	for(size_t i = 0; i < n; ++i)
		frame.push_back(to_send[i] ^ mask[i % 4]);
	to_send.clear();
	underlying->writeData(frame.data(), frame.size());
	underlying->flush();
}
