// The UDP relay (port 7601). A client registers its UDP port with a type-2 packet carrying its
// avatar UID, after its worker has announced the client's UDP socket over TCP; every type-1 packet
// from a registered client is sent on, unchanged, to every registered client, the sender included.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "networking/IPAddress.h"
#include "networking/UDPSocket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Server;

// Where the relay step sends datagrams: the thread's socket, or a recorder in the fuzz target.
class UDPPacketSender
{
public:
	virtual ~UDPPacketSender() = default;
	// Throws MySocketExcep when the datagram cannot be sent.
	virtual void sendPacket(const uint8_t* data, int length, const IPAddress& destination, int port) = 0;
};

// Sends through a UDP socket: what the relay's own thread uses.
class UDPSocketSender : public UDPPacketSender
{
public:
	explicit UDPSocketSender(UDPSocket& s) : socket(s) {}
	void sendPacket(const uint8_t* data, int length, const IPAddress& destination, int port) override
	{
		socket.sendPacket(data, length, destination, port);
	}
	UDPSocket& socket;
};

class UDPHandlerThread : public MessageableThread
{
public:
	static constexpr int UDPPortNumber = 7601;
	static constexpr int ReceiveBufferSize = 4096;
	static constexpr uint32_t UDPPacketTypeRelay = 1;
	static constexpr uint32_t UDPPacketTypeRegister = 2;
	static constexpr uint64_t ProgressLinePeriod = 512; // packets
	static constexpr double SendFailureLinePeriodSeconds = 60;

	// server: not owned, must outlive the thread. port 0 binds a free port (see getBoundPort).
	explicit UDPHandlerThread(Server* server, int port = UDPPortNumber);
	~UDPHandlerThread() override;

	void threadMain() override;
	// From another thread: closes the socket, so that the blocked receive fails and the thread ends.
	void kill() override;

	// Waits up to timeout_s seconds for the bind; the port bound, or -1 when binding failed or the
	// time ran out.
	int getBoundPort(double timeout_s);

	// The step for one received datagram of length bytes. A type-1 packet is relayed only when its
	// sender's address and port are a current destination: the UID alone proves nothing, every
	// client learns every avatar's UID. A failed send to one destination is printed at most once a
	// minute per destination, and the relay goes on to the others. On the relay's thread only.
	void handlePacket(const uint8_t* data, size_t length, const IPAddress& sender, int sender_port,
	                  UDPPacketSender& out);

private:
	struct Destination
	{
		IPAddress ip_addr;
		int port;
	};
	void rebuildDestinationsIfChanged();
	void reportSendFailure(const Destination& d, const std::string& message);

	Server* server;
	int port;

	// Private to the relay's thread.
	std::vector<Destination> destinations;
	std::map<std::pair<std::string, int>, std::chrono::steady_clock::time_point> last_failure_line;
	uint64_t packet_count = 0;

	Mutex socket_mutex; // guards socket and the bind state
	ConditionVariable bind_cond;
	RefCountedPtr<UDPSocket> socket;
	int bound_port = -1;
	bool bind_finished = false;
	std::atomic<bool> quit{false};
};
