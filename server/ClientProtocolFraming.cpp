/*
 * Puts the 8-byte header (type, then total length) around messages built in an output buffer,
 * takes whole messages off a socket, and runs both halves of the opening handshake. A sender calls
 * startMessage, appends the body, then passes the returned index to finishMessage, because the
 * length is known only once the body is there. The two handshake halves mirror each other step by
 * step, so a change to the order of reads and writes in one needs the matching change in the
 * other.
 */
#include "server/ClientProtocolFraming.h"

#include "foundation/BufferInStream.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/SocketBufferOutStream.h"
#include "foundation/StringUtils.h"
#include "networking/SocketInterface.h"
#include "server/ClientProtocolBytes.h"

#include <cstring>

namespace Protocol
{

// ---------------------------------------------------------------------------------------------------
// Frame

size_t startMessage(SocketBufferOutStream& out, uint32_t message_type)
{
	// The record writers use the stream's own 32-bit writes, which would swap in network order.
	checkOrThrow(!out.networkByteOrder(), "Client protocol messages are built in host byte order.");
	// An index and not a pointer, since appending the body can reallocate the buffer. It also lets
	// several messages follow each other in one buffer.
	const size_t start = out.buf.size();
	ProtocolBytes::FixedBytes<MessageHeaderLength> header(out.buf);
	header.put(message_type);
	header.put(uint32_t(0));
	header.finish();
	return start;
}

void finishMessage(SocketBufferOutStream& out, size_t message_start)
{
	// The order of the two tests matters: the subtraction is unsigned and would wrap for a start
	// past the end. With 20 bytes in the buffer and a start of 16, only 4 bytes follow, so nothing
	// is written.
	if(message_start > out.buf.size() || out.buf.size() - message_start < MessageHeaderLength) return;
	const uint64_t length = out.buf.size() - message_start;
	if(length > 0xFFFFFFFFu) throw quelm::Exception("Message too long for its length field: " + uint64ToString(length));
	const uint32_t length32 = (uint32_t)length;
	// The length sits 4 bytes in, after the type, and counts the header too: a 12-byte body gives
	// 20.
	std::memcpy(out.buf.data() + message_start + 4, &length32, 4);
}

uint32_t readMessage(SocketInterface& socket, BufferInStream& message)
{
	uint8_t header[MessageHeaderLength];
	socket.readData(header, sizeof(header));
	uint32_t type, length;
	std::memcpy(&type, header, 4);
	std::memcpy(&length, header + 4, 4);
	// The lower bound also keeps the subtraction for the body size below from wrapping.
	if(length < MessageHeaderLength || length > MaxMessageLength)
		throw quelm::Exception("Invalid message size: " + uint32ToString(length));

	message.buf.resizeNoCopy(length);
	std::memcpy(message.buf.data(), header, sizeof(header));
	// A length of exactly 8 is a message without a body, so the socket isn't read again.
	if(length > MessageHeaderLength)
		socket.readData(message.buf.data() + MessageHeaderLength, length - MessageHeaderLength);
	message.read_index = MessageHeaderLength;
	return type;
}

// ---------------------------------------------------------------------------------------------------
// Handshake

std::string clientTooOldText(const std::string& web_site_address)
{
	return "Sorry, your Morlevant client is too old. Please download and install an updated client from " +
	       web_site_address + ".";
}

// A client that is too old still gets a normal return: it is sent the refusal and its connection
// type is read as usual. The caller can tell only by comparing client_protocol_version.
ServerHandshakeResult doServerHandshake(SocketInterface& socket, const std::string& web_site_address)
{
	const uint32_t hello = readUInt32(socket);
	if(hello != HelloMagic)
		throw quelm::Exception("Received invalid hello message (" + uint32ToString(hello) + ") from client.");
	writeUInt32(socket, HelloMagic);
	socket.flush();

	ServerHandshakeResult result;
	result.client_protocol_version = readUInt32(socket);
	conPrint("client protocol version: " + uint32ToString(result.client_protocol_version));

	// One write for the answer and the server's version.
	std::vector<uint8_t> reply;
	ProtocolBytes::BodyWriter w(reply);
	if(result.client_protocol_version >= MinClientProtocolVersion)
		w.raw(ClientVersionAccepted);
	else
	{
		w.raw(ClientVersionTooOld);
		w.string(clientTooOldText(web_site_address));
	}
	// Follows either answer, so a refused client has to read the text before it can reach this
	// value.
	w.raw(ServerProtocolVersion);
	socket.writeData(reply.data(), reply.size());
	socket.flush();

	result.connection_type = readUInt32(socket);
	switch(result.connection_type)
	{
	case ConnectionTypeWorldUpdates:
	case ConnectionTypeResourceUpload:
	case ConnectionTypeResourceDownload:
	case ConnectionTypeScreenshotBot:
	case ConnectionTypeEthBot:
		return result;
	default:
		throw quelm::Exception("Unknown connection_type: " + uint32ToString(result.connection_type));
	}
}

ClientHandshakeResult doClientHandshake(SocketInterface& socket, uint32_t client_protocol_version,
                                        uint32_t connection_type)
{
	// Each step is flushed before the read that waits for the server's reply; otherwise both ends
	// could wait for each other.
	writeUInt32(socket, HelloMagic);
	socket.flush();
	const uint32_t hello = readUInt32(socket);
	if(hello != HelloMagic)
		throw quelm::Exception("Received invalid hello message (" + uint32ToString(hello) + ") from server.");

	writeUInt32(socket, client_protocol_version);
	socket.flush();

	ClientHandshakeResult result;
	result.version_answer = readUInt32(socket);
	// The text is on the wire only with this answer. Leaving it unread would make its length be
	// taken for the server's version.
	if(result.version_answer == ClientVersionTooOld)
		result.too_old_text = readString(socket, MaxMessageLength);
	else if(result.version_answer != ClientVersionAccepted)
		throw quelm::Exception("Unexpected answer to the client version: " + uint32ToString(result.version_answer));
	result.server_version = readUInt32(socket);

	writeUInt32(socket, connection_type);
	socket.flush();
	return result;
}

// ---------------------------------------------------------------------------------------------------
// Unframed values

uint32_t readUInt32(SocketInterface& socket)
{
	uint32_t x;
	socket.readData(&x, sizeof(x));
	return x;
}

int32_t readInt32(SocketInterface& socket)
{
	int32_t x;
	socket.readData(&x, sizeof(x));
	return x;
}

uint64_t readUInt64(SocketInterface& socket)
{
	uint64_t x;
	socket.readData(&x, sizeof(x));
	return x;
}

double readDouble(SocketInterface& socket)
{
	double x;
	socket.readData(&x, sizeof(x));
	return x;
}

std::string readString(SocketInterface& socket, size_t max_length)
{
	const uint32_t n = readUInt32(socket);
	// Comes before the string is made, so max_length also bounds the allocation.
	if(n > max_length) throw quelm::Exception(ProtocolBytes::stringTooLongText(n));
	std::string s(n, '\0');
	if(n > 0) socket.readData(s.data(), n);
	return s;
}

// Doesn't flush, like the other write helpers here, so the caller flushes before waiting for an
// answer.
void writeUInt32(SocketInterface& socket, uint32_t x)
{
	socket.writeData(&x, sizeof(x));
}

void writeUInt64(SocketInterface& socket, uint64_t x)
{
	socket.writeData(&x, sizeof(x));
}

void writeString(SocketInterface& socket, const std::string& s)
{
	// Gathers the count and the characters so that they go out in a single writeData.
	std::vector<uint8_t> buf;
	ProtocolBytes::BodyWriter(buf).string(s);
	socket.writeData(buf.data(), buf.size());
}

} // namespace Protocol
