// The UDP relay's per-datagram step, sending through a recorder. The input is a run of datagrams,
// each: a byte choosing its sender (three clients whose connections the table knows, and a
// stranger), two bytes of length (big-endian, cut to what is left and to 4096), then the bytes.
// Checked: a datagram goes out only unchanged, only from a sender that is a current destination,
// and then to every destination; a registration moves only the port of the sender's own address.
#include "fuzz/FuzzCheck.h"
#include "networking/MySocket.h"
#include "server/Server.h"
#include "server/UDPHandlerThread.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace
{

IPAddress parse(const char* text)
{
	sockaddr_in6 a;
	std::memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	inet_pton(AF_INET6, text, &a.sin6_addr);
	return IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&a));
}

struct Sender
{
	IPAddress address;
	int port;
};

class Recorder : public UDPPacketSender
{
public:
	void sendPacket(const uint8_t* data, int length, const IPAddress& destination, int port) override
	{
		sends.push_back({std::string(reinterpret_cast<const char*>(data), (size_t)length), destination, port});
	}
	struct Sent
	{
		std::string bytes;
		IPAddress destination;
		int port;
	};
	std::vector<Sent> sends;
};

class IdleThread : public MessageableThread
{
public:
	void threadMain() override {}
};

// The destinations as the table says: entries whose port is known.
std::vector<Sender> destinationsOf(Server& server)
{
	std::vector<Sender> out;
	Lock lock(server.mutex);
	for(const auto& e : server.client_udp_info)
		if(e.second.udp_port >= 1) out.push_back({e.second.ip_addr, e.second.udp_port});
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static Server* server = new Server(); // kept: the world state is expensive to make
	static IdleThread workers[3];
	const Sender senders[4] = {{parse("::ffff:127.0.0.1"), 5000},
	                           {parse("::ffff:127.0.0.2"), 5001},
	                           {parse("::1"), 5002},
	                           {parse("::ffff:10.0.0.1"), 5003}};
	{
		Lock lock(server->mutex);
		server->client_udp_info.clear();
	}
	for(int i = 0; i < 3; ++i)
		server->clientUDPPortOpen(&workers[i], senders[i].address, 100 + i);

	RefCountedPtr<UDPHandlerThread> relay = new UDPHandlerThread(server, 0);
	size_t i = 0;
	while(i + 3 <= size)
	{
		const Sender& from = senders[data[i] % 4];
		size_t length = ((size_t)data[i + 1] << 8) | data[i + 2];
		i += 3;
		length = std::min({length, size - i, (size_t)UDPHandlerThread::ReceiveBufferSize});
		const std::vector<Sender> before = destinationsOf(*server);
		int ports_before[3];
		{
			Lock lock(server->mutex);
			for(int w = 0; w < 3; ++w)
				ports_before[w] = server->client_udp_info[&workers[w]].udp_port;
		}

		Recorder recorder;
		relay->handlePacket(data + i, length, from.address, from.port, recorder);

		bool from_destination = false;
		for(const Sender& d : before)
			from_destination =
			    from_destination || (d.port == from.port && isSameClientAddress(d.address, from.address));
		uint32_t type = 0;
		if(length >= 4) std::memcpy(&type, data + i, 4);
		const bool relayed = length >= 4 && type == UDPHandlerThread::UDPPacketTypeRelay && from_destination;
		FUZZ_CHECK(recorder.sends.size() == (relayed ? before.size() : 0));
		for(size_t k = 0; k < recorder.sends.size(); ++k)
		{
			FUZZ_CHECK(recorder.sends[k].bytes == std::string(reinterpret_cast<const char*>(data + i), length));
			FUZZ_CHECK(recorder.sends[k].destination == before[k].address && recorder.sends[k].port == before[k].port);
		}

		// Only the entries of the sender's own address can have changed.
		{
			Lock lock(server->mutex);
			for(int w = 0; w < 3; ++w)
			{
				const ClientUDPInfo& info = server->client_udp_info[&workers[w]];
				if(!isSameClientAddress(info.ip_addr, from.address)) FUZZ_CHECK(info.udp_port == ports_before[w]);
			}
		}
		i += length;
	}
	return 0;
}
