// The datagram socket of the UDP relay: one dual-stack socket bound to a port.
#pragma once

#include "foundation/ThreadSafeRefCounted.h"
#include "networking/IPAddress.h"

#include <atomic>
#include <cstdint>

// Senders on the dual-stack socket are IPv6 addresses (IPv4 clients as ::ffff:a.b.c.d); replies
// to them go out on the same socket.
//
// Threads: one thread receives and sends; closeSocket may be called from another thread to end a
// blocked readPacket, which then fails with MySocketExcep. closeSocket only shuts the descriptor
// down; the destructor closes it, so that the blocked thread never sees its number reused.
class UDPSocket : public ThreadSafeRefCounted
{
public:
	// Throws MySocketExcep "Networking not inited or destroyed." before Networking::init.
	UDPSocket();
	~UDPSocket() override;
	UDPSocket(const UDPSocket&) = delete;
	UDPSocket& operator=(const UDPSocket&) = delete;

	void bindToPort(int port, bool reuse_address);

	// The local port the socket is bound to.
	int getLocalPort();

	// Blocks for one datagram. Returns its length and sets sender and sender_port. Returns 0 with
	// the outputs untouched when the receive would block, and for a datagram larger than
	// buffer_size, which is dropped rather than delivered cut. Throws MySocketExcep.
	int readPacket(uint8_t* buffer, int buffer_size, IPAddress& sender, int& sender_port);

	// One datagram of length bytes (0 sends an empty datagram). Throws MySocketExcep.
	void sendPacket(const uint8_t* data, int length, const IPAddress& destination, int port);

	// Safe from another thread; a second call does nothing.
	void closeSocket();

private:
	std::atomic<int> socket_handle;  // -1 until bound and after closeSocket
	std::atomic<int> retired_handle; // shut down by closeSocket, closed by the destructor
	std::atomic<bool> closed;        // set by closeSocket before the shutdown
};
