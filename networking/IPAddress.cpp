/*
 * Converts IP addresses between the value type, the system's socket address structures and text,
 * and sorts public addresses from the rest. A peer address comes in through fromSockAddr, and goes
 * out through one of the two fill methods when a connection is made. The version field decides how
 * many of the 16 bytes count, and each conversion here branches on it. Ports are not part of the
 * value, so callers pass them alongside.
 */
#include "networking/IPAddress.h"

#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "networking/Networking.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

IPAddress::IPAddress() : version(Version_4)
{
	std::memset(address, 0, sizeof(address));
}

IPAddress IPAddress::fromSockAddr(const sockaddr* addr)
{
	// The constructor has zeroed all 16 bytes, so an IPv4 result keeps zeros after its first four.
	// operator== relies on that.
	IPAddress result;
	if(addr->sa_family == AF_INET)
	{
		const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(addr);
		std::memcpy(result.address, &a4->sin_addr, 4);
		result.version = Version_4;
	}
	else
	{
		const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
		std::memcpy(result.address, &a6->sin6_addr, 16);
		result.version = Version_6;
	}
	return result;
}

socklen_t IPAddress::fillIPv6SockAddr(int port, sockaddr_storage& out) const
{
	std::memset(&out, 0, sizeof(out));
	sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&out);
	a6->sin6_family = AF_INET6;
	a6->sin6_port = htons((uint16_t)port);
	uint8_t* bytes = reinterpret_cast<uint8_t*>(&a6->sin6_addr);
	if(version == Version_6)
		std::memcpy(bytes, address, 16);
	else
	{
		bytes[10] = 0xFF;
		bytes[11] = 0xFF;
		std::memcpy(bytes + 12, address, 4);
	}
	return sizeof(sockaddr_in6);
}

socklen_t IPAddress::fillSockAddr(int port, sockaddr_storage& out) const
{
	std::memset(&out, 0, sizeof(out));
	if(version == Version_6)
	{
		sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&out);
		a6->sin6_family = AF_INET6;
		a6->sin6_port = htons((uint16_t)port);
		std::memcpy(&a6->sin6_addr, address, 16);
		return sizeof(sockaddr_in6);
	}
	sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&out);
	a4->sin_family = AF_INET;
	a4->sin_port = htons((uint16_t)port);
	std::memcpy(&a4->sin_addr, address, 4);
	return sizeof(sockaddr_in);
}

std::string IPAddress::toString() const
{
	char buf[65];
	if(inet_ntop(version == Version_6 ? AF_INET6 : AF_INET, address, buf, sizeof(buf)) == nullptr)
		throw NetworkingExcep("inet_ntop failed: " + PlatformUtils::lastSystemErrorText());
	return std::string(buf);
}

std::string IPAddress::toStringWithPort(int32_t port) const
{
	// The brackets keep the port apart from the colons of the address, as in [2001:db8::1]:443.
	if(version == Version_6) return "[" + toString() + "]:" + StringUtils::formatInt32(port);
	return toString() + ":" + StringUtils::formatInt32(port);
}

bool IPAddress::operator==(const IPAddress& other) const
{
	// An IPv4 address and its IPv4-mapped IPv6 form compare unequal, because their versions
	// differ.
	return version == other.version && std::memcmp(address, other.address, sizeof(address)) == 0;
}

bool isPublicUnicastAddress(const IPAddress& address)
{
	const uint8_t* a = address.address;
	if(address.version == IPAddress::Version_4)
	{
		if(a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
		if(a[0] == 169 && a[1] == 254) return false;
		// The mask keeps the upper four bits, so second bytes 16 to 31 match: 20 & 0xF0 is 16,
		// while 32 & 0xF0 is 32 and passes.
		if(a[0] == 172 && (a[1] & 0xF0) == 16) return false;
		if(a[0] == 192 && a[1] == 168) return false;
		// The mask keeps the top two bits, so second bytes 64 to 127 match: 100 & 0xC0 is 64,
		// while 128 & 0xC0 is 128 and passes.
		if(a[0] == 100 && (a[1] & 0xC0) == 64) return false;
		if(a[0] >= 224) return false; // multicast 224/4, reserved 240/4 and broadcast
		return true;
	}
	bool first_ten_zero = true;
	for(int i = 0; i < 10; ++i)
		if(a[i] != 0) first_ten_zero = false;
	if(first_ten_zero && ((a[10] == 0xFF && a[11] == 0xFF) || (a[10] == 0 && a[11] == 0)))
		return false;                                       // IPv4-mapped, IPv4-compatible, :: and ::1
	if((a[0] & 0xFE) == 0xFC) return false;                 // unique-local fc00::/7
	if(a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false; // link-local fe80::/10
	if(a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false; // site-local fec0::/10
	if(a[0] == 0xFF) return false;                          // multicast
	return true;
}
