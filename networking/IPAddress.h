// The address of the other end of a TCP connection or a UDP datagram.
#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>

// A plain value: 16 address bytes in network byte order and the IP version. An IPv4 address
// fills bytes 0-3 and leaves the rest zero. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, as
// dual-stack sockets report IPv4 peers) stays IPv6; it is never folded back to IPv4.
class IPAddress
{
public:
	// IPv4 0.0.0.0.
	IPAddress();

	// AF_INET → IPv4; any other family → IPv6 with the 16 bytes of the sockaddr_in6.
	static IPAddress fromSockAddr(const sockaddr* addr);

	// An IPv6 socket address for a dual-stack socket; an IPv4 address becomes IPv4-mapped.
	// Returns the length of the address written.
	socklen_t fillIPv6SockAddr(int port, sockaddr_storage& out) const;
	// A socket address of the address's own family. Returns the length of the address written.
	socklen_t fillSockAddr(int port, sockaddr_storage& out) const;

	// The standard text form (192.0.2.1, 2001:db8::1, ::ffff:192.0.2.1). Throws NetworkingExcep.
	std::string toString() const;
	// "[" + address + "]:" + port for IPv6, address + ":" + port for IPv4; the port keeps its sign.
	std::string toStringWithPort(int32_t port) const;

	bool operator==(const IPAddress& other) const;
	bool operator!=(const IPAddress& other) const { return !(*this == other); }

	enum Version : uint32_t
	{
		Version_4 = 0,
		Version_6 = 1
	};

	uint8_t address[16];
	uint32_t version;
};

// True for addresses that reach the public internet: false for unspecified, loopback, private
// (10/8, 172.16/12, 192.168/16, IPv6 unique-local fc00::/7 and site-local fec0::/10), link-local,
// shared 100.64/10, multicast and reserved (240/4, broadcast) addresses, and for every IPv4-mapped
// or IPv4-compatible IPv6 address (::ffff:0:0/96, ::/96), whatever IPv4 address they carry.
bool isPublicUnicastAddress(const IPAddress& address);
