// The client protocol's message frame, its handshake and the unframed values of the upload,
// download and bot connections. Layout and byte order: doc/client-protocol.md.
//
// Everything here is little-endian and goes through the socket's readData/writeData, never its
// 32-bit operations, so a socket whose network-byte-order flag was left set cannot swap a value.
// Failures throw quelm::Exception (socket failures MySocketExcep); the caller ends the connection.
#pragma once

#include "server/ClientProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

class BufferInStream;
class SocketBufferOutStream;
class SocketInterface;

namespace Protocol
{

// ---------------------------------------------------------------------------------------------------
// Frame

// Appends the type and a length of 0; returns the index at which the message starts.
size_t startMessage(SocketBufferOutStream& out, uint32_t message_type);
// Sets the length of the message starting at message_start to the bytes from there to the end of
// the buffer, when the buffer holds its 8 header bytes (else nothing changes).
void finishMessage(SocketBufferOutStream& out, size_t message_start = 0);

// Appends one whole framed message with the body of msg (a ProtocolMsg struct).
template <class Msg> void writeMessage(SocketBufferOutStream& out, const Msg& msg, uint32_t protocol_version)
{
	const size_t start = startMessage(out, Msg::id);
	msg.write(out, protocol_version);
	finishMessage(out, start);
}

// Reads one framed message into message: message.buf holds the header and the body, the read
// index is left after the header. Returns the message type. A length outside 8 to 1,000,000
// throws "Invalid message size: " + length before the buffer is touched.
uint32_t readMessage(SocketInterface& socket, BufferInStream& message);

// ---------------------------------------------------------------------------------------------------
// Handshake

struct ServerHandshakeResult
{
	uint32_t client_protocol_version;
	uint32_t connection_type; // one of the ConnectionType values
};

// The server's half: checks the hello, logs "client protocol version: N", answers (the too-old
// text names web_site_address) and reads the connection type. Flushes after each of its sends, as a
// WebSocket sends nothing until then. Throws on a wrong hello or an unknown connection type.
ServerHandshakeResult doServerHandshake(SocketInterface& socket,
                                        const std::string& web_site_address = PublicWebSiteAddress);

struct ClientHandshakeResult
{
	uint32_t version_answer;  // ClientVersionAccepted or ClientVersionTooOld
	std::string too_old_text; // with ClientVersionTooOld
	uint32_t server_version;  // ServerProtocolVersion
};

// The client's half (bots, tests): hello, version, the server's answer, then the connection type.
ClientHandshakeResult doClientHandshake(SocketInterface& socket, uint32_t client_protocol_version,
                                        uint32_t connection_type);

// The too-old text for a web site address.
std::string clientTooOldText(const std::string& web_site_address);

// ---------------------------------------------------------------------------------------------------
// Unframed values

uint32_t readUInt32(SocketInterface& socket);
int32_t readInt32(SocketInterface& socket);
uint64_t readUInt64(SocketInterface& socket);
double readDouble(SocketInterface& socket);
// A uint32 count (at most max_length, else "String length too long (length=N)") then the bytes.
std::string readString(SocketInterface& socket, size_t max_length);

void writeUInt32(SocketInterface& socket, uint32_t x);
void writeUInt64(SocketInterface& socket, uint64_t x);
void writeString(SocketInterface& socket, const std::string& s);

} // namespace Protocol
