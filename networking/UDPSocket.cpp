/*
 * Holds one datagram descriptor in an atomic, so that one thread can end another thread's blocked
 * receive. bindToPort must come first, since until then the descriptor is -1 and the socket calls
 * fail. closeSocket raises the closed flag, takes the descriptor out, shuts it down and parks it
 * in retired_handle. The woken reader sees the flag and throws, and the parked number stays
 * reserved until the destructor or a later closeSocket closes it.
 */
#include "networking/UDPSocket.h"

#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/Networking.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
// Gives the port in host byte order. Every family other than AF_INET is read as IPv6.
int portFromSockAddr(const sockaddr_storage& addr)
{
	if(addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
	return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
}
} // namespace

UDPSocket::UDPSocket() : socket_handle(-1), retired_handle(-1), closed(false)
{
	if(!Networking::isInited()) throw MySocketExcep("Networking not inited or destroyed.", MySocketExcep::Other);
}

UDPSocket::~UDPSocket()
{
	// exchange hands the descriptor to one taker, so it cannot be closed both here and through
	// closeSocket.
	const int fd = socket_handle.exchange(-1);
	if(fd >= 0)
	{
		::shutdown(fd, SHUT_WR);
		::close(fd);
	}
	const int retired = retired_handle.exchange(-1);
	if(retired >= 0) ::close(retired);
}

void UDPSocket::bindToPort(int port, bool reuse_address)
{
	bindDualStackSocket(
	    port, SOCK_DGRAM, reuse_address,
	    [this]
	    {
		    // Drops the descriptor of an earlier bind, so that binding again does not leak it.
		    // Clearing closed lets readPacket work again after a closeSocket.
		    const int old = socket_handle.exchange(-1);
		    if(old >= 0) ::close(old);
		    closed = false;
	    },
	    socket_handle);
}

int UDPSocket::getLocalPort()
{
	sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	if(getsockname(socket_handle.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
		throw socketErrorExcep("getsockname failed");
	return portFromSockAddr(addr);
}

int UDPSocket::readPacket(uint8_t* buffer, int buffer_size, IPAddress& sender, int& sender_port)
{
	const int fd = socket_handle.load();
	sockaddr_storage from;
	std::memset(&from, 0, sizeof(from));
	socklen_t from_len = sizeof(from);
	// MSG_TRUNC: the result is the datagram's real length, so an oversized one can be told apart.
	const ssize_t n = ::recvfrom(fd, buffer, buffer_size > 0 ? (size_t)buffer_size : 0, MSG_TRUNC,
	                             reinterpret_cast<sockaddr*>(&from), &from_len);

	// The shutdown in closeSocket makes a blocked receive return 0 bytes; that is the end, not an
	// empty datagram.
	if(closed)
	{
		// A receive woken by the shutdown can return 0 without setting errno, so a definite value
		// is stored before the exception is made.
		errno = EBADF;
		throw socketErrorExcep("error while reading from UDP socket");
	}
	if(n < 0)
	{
		if(errno == EAGAIN || errno == EWOULDBLOCK) return 0;
		throw socketErrorExcep("error while reading from UDP socket");
	}
	// With room for 1000 bytes, a 1500-byte datagram gives n = 1500 and is dropped here, before
	// the outputs are set.
	if(n > buffer_size) return 0;

	sender = IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&from));
	sender_port = portFromSockAddr(from);
	const int numbytesrcvd = (int)n;
	runtimeCheck(numbytesrcvd >= 0);
	return numbytesrcvd;
}

void UDPSocket::sendPacket(const uint8_t* data, int length, const IPAddress& destination, int port)
{
	sockaddr_storage dest;
	const socklen_t dest_len = destination.fillSockAddr(port, dest);
	// Linux's IPv6 datagram sockets also take an IPv4 socket address, unless IPv6-only.
	const ssize_t n = ::sendto(socket_handle.load(), data, length > 0 ? (size_t)length : 0, MSG_NOSIGNAL,
	                           reinterpret_cast<const sockaddr*>(&dest), dest_len);
	if(n < 0) throw socketErrorExcep("error while writing to UDP socket");
	if(n < length) throw MySocketExcep("error: could not get all bytes in one packet.", MySocketExcep::Other);
}

void UDPSocket::closeSocket()
{
	closed = true;
	const int fd = socket_handle.exchange(-1);
	if(fd < 0) return;
	// shutdown wakes a thread blocked in recvfrom (close would not, on Linux).
	::shutdown(fd, SHUT_RDWR);
	// After a bind, close, bind, close sequence the first retired descriptor is still held; it is
	// closed here and the newer one takes its place.
	const int older = retired_handle.exchange(fd);
	if(older >= 0) ::close(older);
}
