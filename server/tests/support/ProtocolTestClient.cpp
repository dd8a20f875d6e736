#include "server/tests/support/ProtocolTestClient.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <chrono>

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
	socket->flush();
}

BufferInStream& ProtocolTestClient::waitForMessage(uint32_t id, double timeout_seconds)
{
	using Clock = std::chrono::steady_clock;
	const Clock::time_point deadline =
	    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
	// Bounded: a peer that floods other ids cannot keep the test here past the deadline.
	for(;;)
	{
		const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
		if(left <= 0 || !(socket->hasPendingReadData() || socket->isReadable(left)))
			throw quelm::Exception("waitForMessage: no message " + uint32ToString(id) + " within the deadline");
		const uint32_t type = Protocol::readMessage(*socket, message);
		if(type == id) return message;
		skipped_ids.push_back(type);
	}
}
