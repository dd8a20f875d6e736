// A TLS connection (libtls) over a connected MySocket, offered as a SocketInterface.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/MySocket.h"
#include "networking/SocketInterface.h"
#include "networking/TLSConfig.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct tls;
struct tls_config;

// Largest byte count given to one tls_read or tls_write.
inline constexpr size_t TLSSOCKET_MAX_BYTES_PER_CALL = 8 * 1024 * 1024;

// Threads: as MySocket. One owning thread reads and writes; another thread may call
// shutdownAndClose, which shuts the TCP connection down (no TLS close message).
//
// The 32-bit integer operations follow plain_socket's use_network_byte_order, read at each call.
//
// libtls cannot say how many decrypted bytes it holds, so reads never leave any inside it: every
// tls_read is given room for a whole TLS record, and what the caller did not ask for waits in
// this socket's own read-ahead buffer, which hasPendingReadData and isReadable count.
// isReadable is true only when data, the end of the stream or an error is there to be read:
// records that carry no data (TLS 1.3 session tickets) are processed and waited past.
// shutdownWriting sends the TLS close message before the TCP half-close.
class TLSSocket : public SocketInterface
{
public:
	// Once per process, before any TLS object exists. Throws MySocketExcep "tls_init failed.".
	static void initTLS();

	// Server side: takes ownership of connection_context, made by tls_accept_socket on the
	// listener's server context over plain_socket's handle. The handshake happens inside the first
	// read or write.
	TLSSocket(const RefCountedPtr<MySocket>& plain_socket, tls* connection_context);

	// Client side, over a connected socket: configures a client context with config, and completes
	// the handshake before returning. server_name is sent for SNI and is the name the peer's
	// certificate is verified against. Throws MySocketExcep.
	TLSSocket(const RefCountedPtr<MySocket>& plain_socket, tls_config* config, const std::string& server_name);

	~TLSSocket() override;

	// Server side, before the first read or write: completes the handshake, waiting at most
	// timeout_seconds for the peer. The socket stays non-blocking after it; the reads and writes
	// still block, in poll. False when the time ran out (the connection is then of no
	// further use); throws MySocketExcep "tls_handshake failed: ..." when the handshake fails.
	bool handshake(double timeout_seconds);

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override { return false; }

	// Safe from another thread; a second call does nothing.
	void shutdownAndClose() override;
	void shutdownWriting() override;
	void waitForPeerClose() override;
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override;
	void setTCPNoDelay(bool enabled) override;
	void setKeepAlive(float period_seconds) override;
	void setReuseAddress(bool enabled) override;
	bool hasPendingReadData() override;
	bool isReadable(double timeout_seconds) override;
	IPAddress getPeerAddress() override;
	int getPeerPort() override;

	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;

	const RefCountedPtr<MySocket>& getPlainSocket() const { return plain_socket; }

private:
	// One tls_read into dst (at least a record's room), retried on TLS_WANT_POLLIN/POLLOUT.
	// Returns the count, 0 at the end of the stream; throws "Read failed, error: ...".
	size_t tlsReadOnce(void* dst, size_t max_num_bytes);
	// Refills the read-ahead buffer, which must be empty. Returns the count, 0 at the end.
	size_t fillReadAheadBuffer();
	size_t takeBuffered(void* dst, size_t max_num_bytes);
	// One tls_read into the read-ahead buffer (which must be empty) with the socket made
	// non-blocking for it. False when the socket's mode cannot be changed.
	bool nonBlockingRead(ssize_t& result);
	// After TLS_WANT_POLLIN or TLS_WANT_POLLOUT on a non-blocking socket: waits for it, without
	// limit (as a blocking call would). Does nothing on a blocking socket.
	void waitUntilReady(ssize_t want);

	RefCountedPtr<MySocket> plain_socket;
	tls* tls_context; // owned
	std::atomic<bool> shut_down;

	std::vector<uint8_t> read_ahead; // decrypted bytes not yet read are [read_ahead_pos, read_ahead_end)
	size_t read_ahead_pos;
	size_t read_ahead_end;
	// Met by isReadable; the next reads report them.
	bool end_of_stream_seen;
	std::string pending_read_error;
	// The socket's handle once handshake made it non-blocking, else -1. libtls keeps using this
	// handle after shutdownAndClose; it stays open until plain_socket goes.
	int non_blocking_fd;
};
