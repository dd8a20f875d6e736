/*
 * Turns the byte stream of the underlying socket into frame payloads and back. readData is a small
 * state machine: with reading_header set it parses a header into the members, otherwise it acts on
 * the opcode, giving data payload to the caller or answering a ping or close within the same call.
 * Because the current frame's state lives in members, one frame can serve several reads and one
 * read can span several frames. Writes gather in write_buffer until flush, whereas pong and close
 * replies go out at once, ahead of bytes still buffered.
 */
#include "networking/WebSocket.h"

#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/SocketByteOrder.h"

#include <algorithm>
#include <cstring>

namespace
{
// Payload passes through temp_buffer in pieces of this size, so a large read does not grow the
// buffer to its own size.
constexpr size_t MAX_PIECE_SIZE = 2048;
constexpr uint64_t MAX_PING_PAYLOAD_SIZE = 2048;
constexpr uint64_t MAX_CLOSE_PAYLOAD_SIZE = 125; // the limit on every control frame's payload

constexpr uint32_t OPCODE_TEXT = 1;
constexpr uint32_t OPCODE_BINARY = 2;
constexpr uint32_t OPCODE_CLOSE = 8;
constexpr uint32_t OPCODE_PING = 9;
constexpr uint32_t OPCODE_PONG = 10;
} // namespace

WebSocket::WebSocket(const RefCountedPtr<SocketInterface>& underlying)
    : underlying_socket(underlying), reading_header(true), payload_len(0), payload_remaining(0), opcode(0)
{
	std::memset(mask_key, 0, sizeof(mask_key));
}

WebSocket::~WebSocket() = default;

void WebSocket::readIntoTempBuffer(size_t keep, size_t n)
{
	const size_t needed = keep + n;
	// Growing to at least double the capacity keeps reallocations rare. The first keep bytes
	// survive because reserve and resize preserve a vector's contents.
	if(temp_buffer.capacity() < needed) temp_buffer.reserve(std::max(needed, 2 * temp_buffer.capacity()));
	temp_buffer.resize(needed);
	underlying_socket->readData(temp_buffer.data() + keep, n);
}

void WebSocket::readFrameHeader()
{
	temp_buffer.clear();
	readIntoTempBuffer(0, 2);

	opcode = temp_buffer[0] & 0x0F; // FIN and RSV bits are not examined.
	// The second byte holds the mask flag in its top bit and a 7-bit length code. Codes 0 to 125
	// are the length itself; 126 and 127 announce 2 or 8 more length bytes.
	const uint32_t length_code = temp_buffer[1] & 0x7F;
	const bool masked = (temp_buffer[1] & 0x80) != 0;
	// header_size counts the whole header: 2 bytes, then 0, 2 or 8 of extended length, then 4 of
	// mask key if there is one.
	size_t header_size = masked ? 6 : 2;

	if(length_code == 126)
	{
		header_size = masked ? 8 : 4;
		readIntoTempBuffer(2, header_size - 2);
		runtimeCheck(temp_buffer.size() >= 4);
		// The length is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
		payload_len = (uint64_t)temp_buffer[2] * 256 + temp_buffer[3];
	}
	else if(length_code == 127)
	{
		header_size = masked ? 14 : 10;
		readIntoTempBuffer(2, header_size - 2);
		runtimeCheck(temp_buffer.size() >= 10);
		payload_len = 0;
		for(int i = 2; i < 10; ++i)
			payload_len = (payload_len << 8) | temp_buffer[i];
	}
	else
	{
		payload_len = length_code;
		if(masked) readIntoTempBuffer(2, 4);
	}

	if(masked)
	{
		runtimeCheck(temp_buffer.size() == header_size);
		runtimeCheck(header_size >= 4);
		// The key is the last four bytes of the header in all three forms, at offset 2, 4 or 10.
		std::memcpy(mask_key, temp_buffer.data() + header_size - 4, 4);
	}
	else
		std::memset(mask_key, 0, sizeof(mask_key));

	payload_remaining = payload_len;
	reading_header = false;
}

// Does not change payload_remaining; the caller lowers it afterwards. The mask position is derived
// from it, so a frame read in parts stays in step: with 4 of 10 bytes remaining, k starts at 6 and
// the next byte uses mask_key[2].
void WebSocket::readPayload(uint8_t* dst, size_t n)
{
	// k: offset within the frame's payload of the next byte, for the mask.
	uint64_t k = payload_len - payload_remaining;
	size_t done = 0;
	while(done < n)
	{
		const size_t piece = std::min(n - done, MAX_PIECE_SIZE);
		temp_buffer.clear(); // Growth for a payload piece need not keep anything.
		readIntoTempBuffer(0, piece);
		for(size_t i = 0; i < piece; ++i, ++k)
			dst[done + i] = temp_buffer[i] ^ mask_key[k % 4];
		done += piece;
	}
}

// Returns only when num_bytes have been filled, otherwise it throws. A request for 0 bytes touches
// no frame, so a waiting ping is answered only once a later read asks for data.
void WebSocket::readData(void* dst_, size_t num_bytes)
{
	uint8_t* dst = static_cast<uint8_t*>(dst_);
	while(num_bytes > 0)
	{
		if(reading_header)
		{
			readFrameHeader();
			continue;
		}

		if(opcode == OPCODE_TEXT || opcode == OPCODE_BINARY)
		{
			// The minimum is taken in 64 bits, so a frame longer than size_t can hold is not cut
			// down before the comparison.
			const size_t m = (size_t)std::min<uint64_t>(num_bytes, payload_remaining);
			readPayload(dst, m);
			payload_remaining -= m;
			dst += m;
			num_bytes -= m;
			// This also covers a data frame with no payload: m is 0 and the loop goes on to the
			// next header instead of spinning on this one.
			if(payload_remaining == 0) reading_header = true;
		}
		else if(opcode == OPCODE_CLOSE)
		{
			// The payload (status code, maybe a reason) is read before answering: a socket closed
			// with unread bytes sends the peer a reset instead of a clean close.
			if(payload_len > MAX_CLOSE_PAYLOAD_SIZE)
				throw MySocketExcep("Close payload too long", MySocketExcep::Other);
			// The length check above must come first, because this array has a fixed size and the
			// length comes from the peer.
			uint8_t close_payload[MAX_CLOSE_PAYLOAD_SIZE];
			readPayload(close_payload, (size_t)payload_len);
			payload_remaining = 0;
			reading_header = true;
			// The reply echoes the status code, so the peer sees its close acknowledged as it asked.
			writeFrame(OPCODE_CLOSE, close_payload, payload_len >= 2 ? 2 : 0);
			throw MySocketExcep("Connection Closed.", MySocketExcep::ConnectionClosed);
		}
		else if(opcode == OPCODE_PING)
		{
			if(payload_len > MAX_PING_PAYLOAD_SIZE) throw MySocketExcep("Ping payload too long", MySocketExcep::Other);
			// Allocated only after the limit check, so the peer cannot choose an arbitrary size.
			std::vector<uint8_t> ping_payload((size_t)payload_len);
			readPayload(ping_payload.data(), ping_payload.size());
			payload_remaining = 0;
			writeFrame(OPCODE_PONG, ping_payload.data(), ping_payload.size());
			reading_header = true;
		}
		else
			throw MySocketExcep("Got unknown websocket opcode: " + uint32ToString(opcode), MySocketExcep::Other);
	}
}

int32_t WebSocket::readInt32()
{
	return (int32_t)readUInt32();
}

uint32_t WebSocket::readUInt32()
{
	uint8_t b[4];
	// Going through readData lets the four bytes straddle two frames.
	readData(b, 4);
	return SocketByteOrder::decodeUInt32(b, false);
}

size_t WebSocket::readSomeBytes(void*, size_t)
{
	throw MySocketExcep("WebSocket::readSomeBytes not implemented", MySocketExcep::Other);
}

void WebSocket::writeData(const void* src, size_t num_bytes)
{
	write_buffer.writeData(src, num_bytes);
}

void WebSocket::writeInt32(int32_t x)
{
	writeUInt32((uint32_t)x);
}

void WebSocket::writeUInt32(uint32_t x)
{
	uint8_t b[4];
	SocketByteOrder::encodeUInt32(x, false, b);
	write_buffer.writeData(b, 4);
}

void WebSocket::flush()
{
	if(write_buffer.buf.empty()) return;
	writeFrame(OPCODE_BINARY, write_buffer.buf.data(), write_buffer.buf.size());
	// Cleared only after both writes have returned, so if one throws the bytes are still in the
	// buffer.
	write_buffer.buf.clear();
}

void WebSocket::writeFrame(uint32_t frame_opcode, const void* data, size_t length)
{
	uint8_t header[10];
	size_t header_size;
	// 0x80 is the FIN bit: each frame written is a complete message.
	header[0] = (uint8_t)(0x80 | (frame_opcode & 0x0F));
	// The shortest length form that fits is used: 125 takes one byte, 300 becomes 126, 0x01, 0x2C,
	// and 65536 needs the 8-byte form.
	if(length <= 125)
	{
		header[1] = (uint8_t)length;
		header_size = 2;
	}
	else if(length <= 65535)
	{
		header[1] = 126;
		header[2] = (uint8_t)(length >> 8);
		header[3] = (uint8_t)length;
		header_size = 4;
	}
	else
	{
		header[1] = 127;
		// Most significant byte first, with shifts from 56 down to 0. The cast keeps the large
		// shifts defined where size_t has 32 bits.
		for(int i = 0; i < 8; ++i)
			header[2 + i] = (uint8_t)((uint64_t)length >> (8 * (7 - i)));
		header_size = 10;
	}
	underlying_socket->writeData(header, header_size);
	if(length > 0) underlying_socket->writeData(data, length);
}

// Touches no frame state, which is what lets another thread call it. No close frame is sent, and
// buffered writes stay unsent.
void WebSocket::shutdownAndClose()
{
	underlying_socket->shutdownAndClose();
}
// Does not flush: bytes still in write_buffer must be flushed before this call.
void WebSocket::shutdownWriting()
{
	underlying_socket->shutdownWriting();
}
void WebSocket::waitForPeerClose()
{
	underlying_socket->waitForPeerClose();
}
void WebSocket::setTCPNoDelay(bool enabled)
{
	underlying_socket->setTCPNoDelay(enabled);
}
void WebSocket::setKeepAlive(float period_seconds)
{
	underlying_socket->setKeepAlive(period_seconds);
}
void WebSocket::setReuseAddress(bool enabled)
{
	underlying_socket->setReuseAddress(enabled);
}
bool WebSocket::hasPendingReadData()
{
	return underlying_socket->hasPendingReadData();
}
bool WebSocket::isReadable(double timeout_seconds)
{
	return underlying_socket->isReadable(timeout_seconds);
}
IPAddress WebSocket::getPeerAddress()
{
	return underlying_socket->getPeerAddress();
}
int WebSocket::getPeerPort()
{
	return underlying_socket->getPeerPort();
}
