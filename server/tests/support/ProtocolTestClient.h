// The client side of the client protocol for tests and benchmarks: connects over TLS on loopback
// (verifying the test CA) or over a given socket, does the client's handshake, sends framed
// messages and waits, with a deadline, for framed messages of a given id. It uses the server's own
// codec, so tests that check bytes compare with fixtures typed out by hand.
#pragma once

#include "foundation/BufferInStream.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/SocketInterface.h"
#include "server/ClientProtocolFraming.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ProtocolTestClient
{
public:
	// Over a connected socket; does the handshake at once (throws on failure).
	ProtocolTestClient(const RefCountedPtr<SocketInterface>& socket, uint32_t protocol_version,
	                   uint32_t connection_type);

	// TCP to 127.0.0.1:port, then TLS with the server name "localhost" checked against ca_path.
	static std::unique_ptr<ProtocolTestClient> connectTLS(int port, const std::string& ca_path,
	                                                      uint32_t protocol_version, uint32_t connection_type);

	const Protocol::ClientHandshakeResult& handshakeResult() const { return handshake; }
	uint32_t protocolVersion() const { return protocol_version; }
	SocketInterface& getSocket() { return *socket; }

	// One framed message, written and flushed.
	template <class Msg> void send(const Msg& msg)
	{
		SocketBufferOutStream out(/*use_host_byte_order=*/true);
		Protocol::writeMessage(out, msg, protocol_version);
		sendBytes(out.buf);
	}
	void sendBytes(const std::vector<uint8_t>& bytes);

	// Reads frames until one with this id arrives and returns it (read index after the header),
	// skipping others. Throws when timeout_seconds pass first (also inside a frame cut short) or
	// the connection ends.
	BufferInStream& waitForMessage(uint32_t id, double timeout_seconds);
	// The same for the first frame with any of the ids; its id in id_out.
	BufferInStream& waitForMessageOf(const std::vector<uint32_t>& ids, double timeout_seconds, uint32_t& id_out);

	// waitForMessage, then the body decoded.
	template <class Msg> Msg waitFor(double timeout_seconds)
	{
		BufferInStream& m = waitForMessage(Msg::id, timeout_seconds);
		Msg msg;
		msg.read(m, protocol_version);
		return msg;
	}

	// Ids of the frames skipped so far by waitForMessage.
	std::vector<uint32_t> skipped_ids;

private:
	// The length of the frame at the start of pending once all of it is there, else 0.
	size_t completeFrameLength();

	RefCountedPtr<SocketInterface> socket;
	uint32_t protocol_version;
	Protocol::ClientHandshakeResult handshake;
	BufferInStream message;
	std::vector<uint8_t> pending; // received, not yet read as frames
};
