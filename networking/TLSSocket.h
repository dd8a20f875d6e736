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
// Most encrypted bytes a server-side socket takes from the kernel in one receive: two full records.
inline constexpr size_t TLSSOCKET_RAW_READ_ROOM = 2 * (16384 + 256 + 5);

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
//
// A server-side socket does its own socket input and output for libtls (tls_accept_cbs): each
// receive takes what the kernel holds, up to TLSSOCKET_RAW_READ_ROOM bytes, into a buffer of
// encrypted bytes, so that a record costs one system call rather than two (libssl asks for a
// record's header, then for its body). The descriptor stays blocking; the handshake and
// isReadable's probes ask the kernel not to wait (MSG_DONTWAIT). A receive timeout (SO_RCVTIMEO)
// set on the plain socket therefore bounds a read: it fails when the time runs out.
class TLSSocket : public SocketInterface
{
public:
	// Once per process, before any TLS object exists. Throws MySocketExcep "tls_init failed.".
	static void initTLS();

	// Server side: a connection context of the listener's server_context over plain_socket. The
	// handshake happens inside the first read or write, or in handshake. Throws MySocketExcep
	// "tls_accept_socket failed: ...".
	static RefCountedPtr<TLSSocket> accept(tls* server_context, const RefCountedPtr<MySocket>& plain_socket);

	// Client side, over a connected socket: configures a client context with config, and completes
	// the handshake before returning. server_name is sent for SNI and is the name the peer's
	// certificate is verified against. Throws MySocketExcep.
	TLSSocket(const RefCountedPtr<MySocket>& plain_socket, tls_config* config, const std::string& server_name);

	~TLSSocket() override;

	// Server side, before the first read or write: completes the handshake, waiting at most
	// timeout_seconds for the peer. False when the time ran out (the connection is then of no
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
	explicit TLSSocket(const RefCountedPtr<MySocket>& plain_socket);

	// libtls's input and output on the server side; cb_arg is the TLSSocket.
	static ssize_t receiveCallback(tls* context, void* buf, size_t buflen, void* cb_arg);
	static ssize_t sendCallback(tls* context, const void* buf, size_t buflen, void* cb_arg);

	// libtls's error text, with the system's reason when a callback failed.
	std::string errorText();
	// One tls_read into dst (at least a record's room), retried on TLS_WANT_POLLIN/POLLOUT.
	// Returns the count, 0 at the end of the stream; throws "Read failed, error: ...".
	size_t tlsReadOnce(void* dst, size_t max_num_bytes);
	// Refills the read-ahead buffer, which must be empty. Returns the count, 0 at the end.
	size_t fillReadAheadBuffer();
	size_t takeBuffered(void* dst, size_t max_num_bytes);
	// One tls_read into the read-ahead buffer (which must be empty) that does not wait for the
	// peer. False when the socket's mode cannot be changed.
	bool nonBlockingRead(ssize_t& result);
	// After TLS_WANT_POLLIN or TLS_WANT_POLLOUT: waits for it, without limit (as a blocking call
	// would).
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
	// Server side (the callbacks do the input and output): the socket's handle, which stays open
	// until plain_socket goes, also after shutdownAndClose. Client side: -1, libtls reads and writes
	// the handle itself.
	int callback_fd;
	// Whether the callbacks may wait in the kernel; false for the handshake and the probes.
	bool callbacks_may_block;
	// Encrypted bytes received and not yet given to libtls are [raw_pos, raw_end).
	std::vector<uint8_t> raw_in;
	size_t raw_pos;
	size_t raw_end;
	// The system's text for the last failed receive or send, for the error message.
	std::string callback_error;
};
