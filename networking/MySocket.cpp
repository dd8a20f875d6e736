/*
 * Implements blocking TCP over POSIX sockets: connecting, listening, accepting, exact and partial
 * reads, writes, and socket options. A socket gets its descriptor from connect, bindAndListen or
 * acceptConnection, and later calls load it from the atomic socket_handle. One thread owns the
 * socket, while shutdownAndClose may come from another: it takes the descriptor out of
 * socket_handle, wakes the blocked call and parks the number in retired_handle until the owner
 * closes it. The shut_down flag then lets errorExcep report failures caused by that as NotASocket.
 * IPv6 sockets that also carry IPv4 are preferred throughout.
 */
#include "networking/MySocket.h"

#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "networking/Networking.h"
#include "networking/SocketByteOrder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
// Lets callers tell a call broken off by a signal, and one on a descriptor that is gone, from
// other failures.
MySocketExcep::Kind kindForErrno(int err)
{
	if(err == EINTR) return MySocketExcep::Interrupted;
	if(err == EBADF || err == ENOTSOCK) return MySocketExcep::NotASocket;
	return MySocketExcep::Other;
}

int portFromSockAddr(const sockaddr_storage& addr)
{
	if(addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
	return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
}

// getaddrinfo reports most failures by its own code, EAI_SYSTEM meaning errno.
std::string addrInfoErrorText(int rc)
{
	// For EAI_SYSTEM the text comes from errno, so this has to run before another call can change
	// it.
	return rc == EAI_SYSTEM ? PlatformUtils::lastSystemErrorText() : std::string(gai_strerror(rc));
}

// Clearing IPV6_V6ONLY lets one IPv6 socket also serve IPv4 through mapped addresses. It is set
// explicitly because the system default can be configured the other way.
void setDualStack(int fd)
{
	// On an IPv4 socket this fails harmlessly.
	const int off = 0;
	setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
}
} // namespace

MySocketExcep socketErrorExcep(const std::string& context)
{
	// errno is copied first, since building the message may run calls that overwrite it.
	const int err = errno;
	return MySocketExcep(context + ": " + PlatformUtils::systemErrorText(err), kindForErrno(err));
}

MySocket::MySocket()
    : use_network_byte_order(true), socket_handle(-1), retired_handle(-1), shut_down(false), peer_port(-1)
{
}

// Takes ownership of accepted_handle, which closeHandles later closes.
MySocket::MySocket(int accepted_handle, const IPAddress& peer, int port)
    : use_network_byte_order(true), socket_handle(accepted_handle), retired_handle(-1), shut_down(false),
      peer_address(peer), peer_port(port)
{
}

// Delegating to the default constructor sets both handles to -1 first, so closeHandles works
// however early the connection attempt fails.
MySocket::MySocket(const std::string& hostname, int port) : MySocket()
{
	if(!Networking::isInited()) throw MySocketExcep("Networking not inited or destroyed.", MySocketExcep::Other);
	try
	{
		connect(hostname, port);
	}
	catch(MySocketExcep&)
	{
		closeHandles();
		throw;
	}
}

MySocket::~MySocket()
{
	closeHandles();
}

// Swapping in -1 means that whichever thread takes a descriptor out is the one that deals with it,
// so it is not closed twice. Clearing shut_down lets the object be connected or bound again.
void MySocket::closeHandles()
{
	const int fd = socket_handle.exchange(-1);
	if(fd >= 0) ::close(fd);
	const int retired = retired_handle.exchange(-1);
	if(retired >= 0) ::close(retired);
	shut_down = false;
}

// After shutdownAndClose, calls fail with differing errno values, such as EBADF for handle -1 or
// EINVAL from accept. Overriding the kind gives callers one value to recognise a deliberate stop
// by. A recv woken by the shutdown may return 0 instead, and then does not come through here.
MySocketExcep MySocket::errorExcep(const std::string& context) const
{
	const int err = errno;
	MySocketExcep e(context + ": " + PlatformUtils::systemErrorText(err), kindForErrno(err));
	if(shut_down) e.kind = MySocketExcep::NotASocket;
	return e;
}

void MySocket::connect(const std::string& hostname, int port)
{
	std::vector<IPAddress> serverips;
	try
	{
		serverips = Networking::doDNSLookup(hostname);
	}
	catch(NetworkingExcep& e)
	{
		throw MySocketExcep("DNS Lookup failed: " + e.what(), MySocketExcep::Other);
	}
	runtimeCheck(!serverips.empty());

	// Only the first address of the lookup is tried, and a failure to reach it fails the
	// connection.
	connect(serverips[0], hostname, port);
}

// A descriptor already held is used as it is, and a new one is made only when there is none.
// peer_address is set before the attempt, so it names the address tried even if that fails,
// whereas peer_port is set only on success.
void MySocket::connect(const IPAddress& address, const std::string& hostname, int port)
{
	peer_address = address;

	if(socket_handle.load() < 0)
	{
		// The owner's previous descriptor, if it was shut down, can be closed now.
		closeHandles();

		int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
		if(fd < 0 && errno == EAFNOSUPPORT && address.version == IPAddress::Version_4)
			fd = ::socket(AF_INET, SOCK_STREAM, 0); // A kernel without IPv6: plain IPv4 then.
		if(fd < 0)
			throw MySocketExcep("Could not create a socket: " + PlatformUtils::lastSystemErrorText(),
			                    MySocketExcep::Other);
		setDualStack(fd);
		// Stored before the blocking connect below, so that shutdownAndClose on another thread can
		// find the descriptor and shut it down.
		socket_handle = fd;
	}

	const int fd = socket_handle.load();
	sockaddr_storage addr;
	socklen_t addr_len;
	sockaddr_storage own_addr;
	socklen_t own_len = sizeof(own_addr);
	// The address must match the family of the socket, which is plain IPv4 if the fallback above
	// was taken, so the socket itself is asked. If another thread has just taken the descriptor,
	// fd is -1, getsockname fails and the connect below reports the error.
	if(getsockname(fd, reinterpret_cast<sockaddr*>(&own_addr), &own_len) == 0 && own_addr.ss_family == AF_INET)
		addr_len = address.fillSockAddr(port, addr);
	else
		addr_len = address.fillIPv6SockAddr(port, addr);

	if(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0)
	{
		// Fetched before toStringWithPort, whose own system calls could change errno.
		const std::string error_text = PlatformUtils::lastSystemErrorText();
		const std::string addr_text = address.toStringWithPort(port);
		if(!hostname.empty())
			throw MySocketExcep("Could not connect to '" + hostname + "' (" + addr_text + "): " + error_text,
			                    MySocketExcep::ConnectionFailed);
		throw MySocketExcep("Could not connect to " + addr_text + ": " + error_text, MySocketExcep::ConnectionFailed);
	}

	peer_port = port;
}

// Works on the caller's handle and close function instead of a MySocket, so that other owners of a
// descriptor can use it too. A failed address lookup leaves the owner's current descriptor alone.
// Once close_current has run the old one is gone, and after a later failure the handle may hold a
// new socket that is not bound.
void bindDualStackSocket(int port, int socket_type, bool reuse_address, const std::function<void()>& close_current,
                         std::atomic<int>& handle)
{
	addrinfo hints = {};
	// With a null host name, AI_PASSIVE yields the wildcard address, so the socket accepts traffic
	// on every local interface.
	hints.ai_flags = AI_PASSIVE;
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = socket_type;

	const std::string service = StringUtils::formatInt32(port);
	addrinfo* results = nullptr;
	const int rc = getaddrinfo(nullptr, service.c_str(), &hints, &results);
	if(rc != 0) throw MySocketExcep("getaddrinfo failed: " + addrInfoErrorText(rc), MySocketExcep::Other);
	if(results == nullptr) throw MySocketExcep("getaddrinfo did not return a result.", MySocketExcep::Other);

	// Free the list on every way out.
	struct ResultsFreer
	{
		addrinfo* list;
		~ResultsFreer() { freeaddrinfo(list); }
	} freer{results};

	// Takes the first IPv6 result, since a dual-stack socket covers IPv4 as well, and otherwise
	// the first result of the list.
	const addrinfo* chosen = results;
	for(const addrinfo* p = results; p != nullptr; p = p->ai_next)
		if(p->ai_family == AF_INET6)
		{
			chosen = p;
			break;
		}

	// Closing comes before the bind, because the owner's old socket might still occupy the same
	// port.
	close_current();

	const int fd = ::socket(chosen->ai_family, chosen->ai_socktype, chosen->ai_protocol);
	if(fd < 0)
		throw MySocketExcep("Could not create a socket: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
	handle = fd; // From here the owner closes it, also when a step below fails.

	// This and SO_REUSEADDR have to be set before bind: Linux refuses to change IPV6_V6ONLY on a
	// bound socket, and address reuse is judged during the bind.
	setDualStack(fd);

	if(reuse_address)
	{
		const int on = 1;
		if(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
			throw MySocketExcep("setsockopt failed to set SO_REUSEADDR, error: " + PlatformUtils::lastSystemErrorText(),
			                    MySocketExcep::Other);
	}

	if(::bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0)
	{
		const std::string error_text = PlatformUtils::lastSystemErrorText();
		throw MySocketExcep("Failed to bind to address " + IPAddress::fromSockAddr(chosen->ai_addr).toString() +
		                        ", port " + StringUtils::formatInt32(port) + ": " + error_text,
		                    MySocketExcep::Other);
	}
}

void MySocket::bindAndListen(int port, bool reuse_address, int backlog)
{
	bindDualStackSocket(
	    port, SOCK_STREAM, reuse_address, [this] { closeHandles(); }, socket_handle);
	// If listen fails, the bound descriptor stays in socket_handle and keeps the port until
	// closeHandles runs.
	const int fd = socket_handle.load();

	if(::listen(fd, backlog) != 0)
		throw MySocketExcep("listen failed: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
}

RefCountedPtr<MySocket> MySocket::acceptConnection()
{
	sockaddr_storage peer_addr;
	socklen_t peer_len = sizeof(peer_addr);
	std::memset(&peer_addr, 0, sizeof(peer_addr));
	// After shutdownAndClose from another thread, the blocked accept fails with EINVAL.
	const int fd = ::accept(socket_handle.load(), reinterpret_cast<sockaddr*>(&peer_addr), &peer_len);
	if(fd < 0) throw errorExcep("accept failed");

	// The new object owns the accepted descriptor, independently of the listening socket.
	return RefCountedPtr<MySocket>(new MySocket(
	    fd, IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&peer_addr)), portFromSockAddr(peer_addr)));
}

// Gives the port the system picked when bindAndListen was called with port 0.
int MySocket::getLocalPort()
{
	sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	if(getsockname(socket_handle.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
		throw errorExcep("getsockname failed");
	return portFromSockAddr(addr);
}

// Makes one recv call, so it may return fewer bytes than asked for. A result of 0 means the peer
// has finished sending, which is not an error here, unlike in readData.
size_t MySocket::readSomeBytes(void* dst, size_t max_num_bytes)
{
	const ssize_t n = ::recv(socket_handle.load(), dst, std::min(max_num_bytes, MYSOCKET_MAX_BYTES_PER_CALL), 0);
	if(n < 0) throw errorExcep("Read failed");
	return (size_t)n;
}

// Loops because recv hands over whatever has arrived: 10 bytes may come as 4 and then 6. The
// handle is loaded afresh on each pass, so a shutdownAndClose between passes makes the next recv
// fail. If it throws, the bytes already received are in dst and gone from the stream.
void MySocket::readData(void* dst, size_t num_bytes)
{
	uint8_t* pos = static_cast<uint8_t*>(dst);
	size_t remaining = num_bytes;
	while(remaining > 0)
	{
		const ssize_t n = ::recv(socket_handle.load(), pos, std::min(remaining, MYSOCKET_MAX_BYTES_PER_CALL), 0);
		if(n < 0) throw errorExcep("Read failed");
		if(n == 0) throw MySocketExcep("Connection Closed.", MySocketExcep::ConnectionClosed);
		pos += n;
		remaining -= (size_t)n;
	}
}

int32_t MySocket::readInt32()
{
	// The cast keeps the bit pattern, matching writeInt32: -1 travels as 0xFFFFFFFF.
	return (int32_t)readUInt32();
}

uint32_t MySocket::readUInt32()
{
	uint8_t b[4];
	readData(b, 4);
	// writeUInt32 uses the same flag, so both ends of a connection must agree on the byte order.
	return SocketByteOrder::decodeUInt32(b, use_network_byte_order);
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an EPIPE error, where the default SIGPIPE would end the process.
void MySocket::writeData(const void* src, size_t num_bytes)
{
	const uint8_t* pos = static_cast<const uint8_t*>(src);
	size_t remaining = num_bytes;
	while(remaining > 0)
	{
		const ssize_t n =
		    ::send(socket_handle.load(), pos, std::min(remaining, MYSOCKET_MAX_BYTES_PER_CALL), MSG_NOSIGNAL);
		if(n < 0) throw errorExcep("write failed");
		pos += n;
		remaining -= (size_t)n;
	}
}

void MySocket::writeInt32(int32_t x)
{
	writeUInt32((uint32_t)x);
}

void MySocket::writeUInt32(uint32_t x)
{
	uint8_t b[4];
	SocketByteOrder::encodeUInt32(x, use_network_byte_order, b);
	writeData(b, 4);
}

void MySocket::shutdownAndClose()
{
	// The exchange makes a second call, or one on a socket without a descriptor, do nothing.
	const int fd = socket_handle.exchange(-1);
	if(fd < 0) return;
	// shutdown wakes a thread blocked in accept, recv or poll on this descriptor (close would
	// not, on Linux). The descriptor stays open until the owner closes it.
	shut_down = true;
	::shutdown(fd, SHUT_RDWR);
	// While the descriptor is parked open, the system cannot give its number to a new file or
	// socket that a thread still inside a call here would then use by mistake.
	const int older = retired_handle.exchange(fd);
	if(older >= 0) ::close(older);
}

// Tells the peer that no more data will come, while this side can still read. Calling
// waitForPeerClose afterwards lets the peer finish first.
void MySocket::shutdownWriting()
{
	const int fd = socket_handle.load();
	if(fd >= 0) ::shutdown(fd, SHUT_WR);
}

// Throws away whatever still arrives, and blocks without a time limit until the peer closes its
// side.
void MySocket::waitForPeerClose()
{
	uint8_t scratch[1024];
	while(true)
	{
		const ssize_t n = ::recv(socket_handle.load(), scratch, sizeof(scratch), 0);
		if(n < 0) throw errorExcep("Read failed");
		if(n == 0) return;
	}
}

void MySocket::setTCPNoDelay(bool enabled)
{
	// Enabling this turns off Nagle's algorithm, so small writes go out without being held back to
	// be merged.
	const int value = enabled ? 1 : 0;
	if(setsockopt(socket_handle.load(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0)
		throw MySocketExcep("setsockopt failed, error: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
}

void MySocket::setKeepAlive(float period_seconds)
{
	// Linux takes the idle time and probe interval in whole seconds, at least 1.
	const uint32_t idle_ms = period_seconds > 0 ? (uint32_t)std::min(period_seconds * 1000.0, 4294967295.0) : 0;
	// Whole seconds, rounded down: 2.5 s is 2500 ms and gives 2, while 0.4 s gives 0 and is raised
	// to 1. Zero, negative and NaN periods also end at 1. The upper bound is the largest idle time
	// Linux accepts.
	const int idle_s = (int)std::max<uint32_t>(1, std::min<uint32_t>(idle_ms / 1000, 32767));
	const int interval_s = 1;
	const int on = 1;
	const int fd = socket_handle.load();
	if(setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
	   setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof(idle_s)) != 0 ||
	   setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof(interval_s)) != 0)
		throw MySocketExcep("WSAIoctl failed, error: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
}

// Affects a later bind only, so it has no use on a socket that is already bound.
void MySocket::setReuseAddress(bool enabled)
{
	const int value = enabled ? 1 : 0;
	if(setsockopt(socket_handle.load(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0)
		throw MySocketExcep("setsockopt failed to set SO_REUSEADDR, error: " + PlatformUtils::lastSystemErrorText(),
		                    MySocketExcep::Other);
}

// Waits up to the timeout and returns false if nothing happened. True means that a read will not
// block, not that there is data: it may report the end of the stream or an error.
bool MySocket::isReadable(double timeout_seconds)
{
	const int fd = socket_handle.load();
	if(fd < 0)
	{
		// No system call has failed here, so errno is set by hand for errorExcep, which then
		// yields NotASocket.
		errno = EBADF;
		throw errorExcep("select failed");
	}

	// poll in place of select: no limit on the descriptor number.
	if(!(timeout_seconds > 0)) timeout_seconds = 0;
	timespec timeout;
	// Negative and NaN timeouts have become 0 above, which makes this a poll that does not wait.
	// The cap keeps very long timeouts within range of time_t.
	const double whole = timeout_seconds < 1.0e9 ? (double)(int64_t)timeout_seconds : 1.0e9;
	timeout.tv_sec = (time_t)whole;
	// The fraction is cut to microseconds: 2.25 s leaves 0.25, so 250000 µs and 250000000 ns. The
	// modulo keeps the field below one second when the timeout exceeds the cap, as ppoll rejects
	// larger values.
	timeout.tv_nsec = (long)((int64_t)((timeout_seconds - whole) * 1000000.0) % 1000000) * 1000;

	pollfd p;
	p.fd = fd;
	p.events = POLLIN | POLLPRI;
	p.revents = 0;
	const int rc = ppoll(&p, 1, &timeout, nullptr);
	if(rc < 0) throw MySocketExcep("select failed: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
	if(rc == 0) return false;
	// ppoll reports a bad descriptor through revents and still succeeds, so errno says nothing and
	// EBADF is named explicitly.
	if(p.revents & POLLNVAL)
		throw MySocketExcep("select failed: " + PlatformUtils::systemErrorText(EBADF), MySocketExcep::NotASocket);
	if(p.revents & POLLPRI) // What select reports in its exceptional set.
		throw MySocketExcep(PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
	// POLLIN, POLLHUP and POLLERR: the next read reports the data, the end or the error.
	return true;
}
