/*
 * Drives one connection as a protocol client: the constructor does the handshake, after which
 * framed messages are sent and awaited. Received bytes collect in pending, completeFrameLength
 * tells when a whole frame stands at its front, and waitForMessageOf cuts that frame off and
 * decodes it into message. Every wait reuses message, so a returned stream holds its content only
 * until the next wait.
 */
#include "server/tests/support/ProtocolTestClient.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/tests/MemorySocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstring>

ProtocolTestClient::ProtocolTestClient(const RefCountedPtr<SocketInterface>& socket_, uint32_t protocol_version_,
                                       uint32_t connection_type)
    : socket(socket_), protocol_version(protocol_version_)
{
	handshake = Protocol::doClientHandshake(*socket, protocol_version, connection_type);
}

std::unique_ptr<ProtocolTestClient> ProtocolTestClient::connectTLS(int port, const std::string& ca_path,
                                                                   uint32_t protocol_version, uint32_t connection_type)
{
	NetTest::initNetworking();
	RefCountedPtr<MySocket> plain = new MySocket();
	plain->connect(NetTest::parseIP("127.0.0.1"), "localhost", port);
	RefCountedPtr<SocketInterface> tls = NetTest::connectTLSClient(plain, ca_path, "localhost");
	return std::make_unique<ProtocolTestClient>(tls, protocol_version, connection_type);
}

void ProtocolTestClient::sendBytes(const std::vector<uint8_t>& bytes)
{
	socket->writeData(bytes.data(), bytes.size());
	// Needed for sockets such as WebSocketTestClient, whose writeData only gathers bytes until
	// flush sends them.
	socket->flush();
}

BufferInStream& ProtocolTestClient::waitForMessage(uint32_t id, double timeout_seconds)
{
	uint32_t id_out;
	return waitForMessageOf({id}, timeout_seconds, id_out);
}

// ids must not be empty, as both exceptions name ids.front(). Frames already in pending are looked
// at before the clock, so a wanted one is returned even with a timeout of 0.
BufferInStream& ProtocolTestClient::waitForMessageOf(const std::vector<uint32_t>& ids, double timeout_seconds,
                                                     uint32_t& id_out)
{
	using Clock = std::chrono::steady_clock;
	const Clock::time_point deadline =
	    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
	// Bytes are gathered with readSomeBytes until a whole frame is there, so that a frame cut short
	// by the server cannot block the wait past its deadline; the frame is then read by the codec's
	// own readMessage.
	for(;;)
	{
		const size_t frame_length = completeFrameLength();
		if(frame_length > 0)
		{
			MemorySocket frame(std::vector<uint8_t>(pending.begin(), pending.begin() + frame_length));
			pending.erase(pending.begin(), pending.begin() + frame_length);
			const uint32_t type = Protocol::readMessage(frame, message);
			if(std::find(ids.begin(), ids.end(), type) != ids.end())
			{
				id_out = type;
				return message;
			}
			skipped_ids.push_back(type);
			continue;
		}
		const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
		// Data the socket already holds is asked for first; only without it does isReadable wait,
		// for no longer than the time left.
		if(left <= 0 || !(socket->hasPendingReadData() || socket->isReadable(left)))
			throw quelm::Exception("waitForMessage: no message " + uint32ToString(ids.front()) +
			                       " within the deadline");
		uint8_t buf[65536];
		const size_t n = socket->readSomeBytes(buf, sizeof(buf));
		if(n == 0)
			throw quelm::Exception("waitForMessage: the connection closed before message " +
			                       uint32ToString(ids.front()));
		// One read may bring part of a frame or several frames; what follows the first stays in
		// pending for later passes and later waits.
		pending.insert(pending.end(), buf, buf + n);
	}
}

size_t ProtocolTestClient::completeFrameLength()
{
	if(pending.size() < Protocol::MessageHeaderLength) return 0;
	uint32_t length;
	std::memcpy(&length, pending.data() + 4, 4);
	// Checked before the body is awaited: a length of 0 would otherwise be returned as 0, which
	// the caller takes for an incomplete frame.
	if(length < Protocol::MessageHeaderLength || length > Protocol::MaxMessageLength)
	{
		// The codec's own check, with its text.
		MemorySocket header(std::vector<uint8_t>(pending.begin(), pending.begin() + Protocol::MessageHeaderLength));
		Protocol::readMessage(header, message);
	}
	// The length counts the header too. With a length of 40, 25 pending bytes give 0, while 50
	// give 40 and leave 10 for the next frame.
	return pending.size() >= length ? length : 0;
}
