// The TCP socket, and MySocketExcep, the exception of every socket class.
#pragma once

#include "foundation/Exception.h"
#include "foundation/RefCountedPtr.h"
#include "networking/IPAddress.h"
#include "networking/SocketInterface.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class MySocketExcep : public quelm::Exception
{
public:
	enum Kind : int32_t
	{
		ConnectionFailed = 0,
		Interrupted = 1,      // a blocking call was interrupted (EINTR)
		NotASocket = 2,       // the handle was closed or shut down under the call, typically by shutdownAndClose
		ConnectionClosed = 3, // the peer closed while a fixed number of bytes was awaited: the normal end
		Other = 4
	};

	explicit MySocketExcep(const std::string& msg, Kind kind_ = Other) : quelm::Exception(msg), kind(kind_) {}

	Kind getKind() const { return kind; }

	Kind kind;
};

// context + ": " + the text of errno; the kind from errno (EINTR → Interrupted, EBADF or ENOTSOCK
// → NotASocket, else Other).
MySocketExcep socketErrorExcep(const std::string& context);

// The bind steps of the TCP and UDP sockets: the passive address for port from getaddrinfo (the
// first IPv6 one, else the first), close_current, a dual-stack socket of socket_type stored in
// handle at once (its owner closes it, also after a failure here), SO_REUSEADDR when asked, bind.
// Throws MySocketExcep.
void bindDualStackSocket(int port, int socket_type, bool reuse_address, const std::function<void()>& close_current,
                         std::atomic<int>& handle);

// Largest byte count given to one receive or send call; larger transfers loop.
inline constexpr size_t MYSOCKET_MAX_BYTES_PER_CALL = 8 * 1024 * 1024;

// A blocking TCP socket over one descriptor. Connected sockets are dual-stack IPv6, so IPv4 peers
// appear as ::ffff:a.b.c.d.
//
// Threads: one thread owns the socket and makes every call but shutdownAndClose, which another
// thread may call to release a call blocked in the owner. shutdownAndClose only shuts the
// descriptor down and retires it; the descriptor itself is closed by the destructor (or the
// owner's next bindAndListen or connect), so that the blocked thread can never find its
// descriptor number reused by another connection.
class MySocket : public SocketInterface
{
public:
	// Not connected; does not need Networking::init.
	MySocket();
	// Connects to the first address of hostname. Throws MySocketExcep.
	MySocket(const std::string& hostname, int port);
	~MySocket() override;

	// Connects to the first address the name resolves to.
	void connect(const std::string& hostname, int port);
	// hostname is used in the error message only; it may be empty.
	void connect(const IPAddress& address, const std::string& hostname, int port);

	// A dual-stack listening socket on every local address. The server's listeners pass SOMAXCONN:
	// when many clients connect at once, a short queue drops their SYNs and they retry seconds later.
	void bindAndListen(int port, bool reuse_address, int backlog = 10);
	// Blocks until a client connects.
	RefCountedPtr<MySocket> acceptConnection();

	// The local port the socket is bound to (after bindAndListen with port 0, the port chosen).
	int getLocalPort();

	// The descriptor, -1 when there is none. For libtls (tls_accept_socket, tls_connect_socket).
	int getSocketHandle() const { return socket_handle.load(); }

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override { return false; }

	void shutdownAndClose() override;
	void shutdownWriting() override;
	void waitForPeerClose() override;
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override;
	void setTCPNoDelay(bool enabled) override;
	void setKeepAlive(float period_seconds) override;
	void setReuseAddress(bool enabled) override;
	bool hasPendingReadData() override { return false; }
	bool isReadable(double timeout_seconds) override;
	IPAddress getPeerAddress() override { return peer_address; }
	int getPeerPort() override { return peer_port; }

	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;

	// True: the four 32-bit integer operations use big-endian; false: little-endian, as in memory.
	// Never affects readData/writeData.
	bool use_network_byte_order;

private:
	// Adopts an accepted descriptor.
	MySocket(int accepted_handle, const IPAddress& peer, int port);

	// Closes the current and the retired descriptor. Owner thread only.
	void closeHandles();
	// socketErrorExcep, but a failure after shutdownAndClose is NotASocket whatever errno says.
	MySocketExcep errorExcep(const std::string& context) const;

	std::atomic<int> socket_handle;  // -1 when there is none
	std::atomic<int> retired_handle; // shut down by shutdownAndClose, still to be closed; -1 when none
	std::atomic<bool> shut_down;     // shutdownAndClose was called on the current handle
	IPAddress peer_address;
	int peer_port;
};
