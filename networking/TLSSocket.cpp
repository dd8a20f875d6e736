#include "networking/TLSSocket.h"

#include "foundation/PlatformUtils.h"
#include "networking/SocketByteOrder.h"

#include <tls.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
// The most plaintext one TLS record carries. A tls_read given this much room consumes whole
// records, so no decrypted byte stays behind inside libssl where poll cannot see it.
constexpr size_t TLS_RECORD_ROOM = 16384;
} // namespace

void TLSSocket::initTLS()
{
	if(tls_init() != 0) throw MySocketExcep("tls_init failed.", MySocketExcep::Other);
}

TLSSocket::TLSSocket(const RefCountedPtr<MySocket>& plain_socket_)
    : plain_socket(plain_socket_), tls_context(nullptr), shut_down(false), read_ahead_pos(0), read_ahead_end(0),
      end_of_stream_seen(false), callback_fd(-1), callbacks_may_block(true), raw_pos(0), raw_end(0)
{
}

RefCountedPtr<TLSSocket> TLSSocket::accept(tls* server_context, const RefCountedPtr<MySocket>& plain_socket)
{
	RefCountedPtr<TLSSocket> socket(new TLSSocket(plain_socket));
	socket->callback_fd = plain_socket->getSocketHandle();
	socket->raw_in.resize(TLSSOCKET_RAW_READ_ROOM);
	if(tls_accept_cbs(server_context, &socket->tls_context, receiveCallback, sendCallback, socket.ptr()) != 0)
		throw MySocketExcep("tls_accept_socket failed: " + getTLSErrorString(server_context), MySocketExcep::Other);
	return socket;
}

ssize_t TLSSocket::receiveCallback(tls*, void* buf, size_t buflen, void* cb_arg)
{
	TLSSocket& s = *static_cast<TLSSocket*>(cb_arg);
	if(s.raw_pos == s.raw_end)
	{
		ssize_t n;
		do
			n = ::recv(s.callback_fd, s.raw_in.data(), s.raw_in.size(), s.callbacks_may_block ? 0 : MSG_DONTWAIT);
		while(n < 0 && errno == EINTR);
		if(n < 0)
		{
			// On a blocking descriptor EAGAIN is the receive timeout running out: a failure.
			if(!s.callbacks_may_block && (errno == EAGAIN || errno == EWOULDBLOCK)) return TLS_WANT_POLLIN;
			s.callback_error = PlatformUtils::lastSystemErrorText();
			return -1;
		}
		if(n == 0) return 0;
		s.raw_pos = 0;
		s.raw_end = (size_t)n;
	}
	const size_t n = std::min(buflen, s.raw_end - s.raw_pos);
	std::memcpy(buf, s.raw_in.data() + s.raw_pos, n);
	s.raw_pos += n;
	return (ssize_t)n;
}

ssize_t TLSSocket::sendCallback(tls*, const void* buf, size_t buflen, void* cb_arg)
{
	TLSSocket& s = *static_cast<TLSSocket*>(cb_arg);
	ssize_t n;
	do
		n = ::send(s.callback_fd, buf, buflen, MSG_NOSIGNAL | (s.callbacks_may_block ? 0 : MSG_DONTWAIT));
	while(n < 0 && errno == EINTR);
	if(n < 0)
	{
		if(!s.callbacks_may_block && (errno == EAGAIN || errno == EWOULDBLOCK)) return TLS_WANT_POLLOUT;
		s.callback_error = PlatformUtils::lastSystemErrorText();
		return -1;
	}
	return n;
}

TLSSocket::TLSSocket(const RefCountedPtr<MySocket>& plain_socket_, tls_config* config, const std::string& server_name)
    : plain_socket(plain_socket_), tls_context(nullptr), shut_down(false), read_ahead_pos(0), read_ahead_end(0),
      end_of_stream_seen(false), callback_fd(-1), callbacks_may_block(true), raw_pos(0), raw_end(0)
{
	// On failure the members' destructors release plain_socket; the context is freed here.
	tls_context = tls_client();
	if(tls_context == nullptr) throw MySocketExcep("Failed to create tls_context.", MySocketExcep::Other);

	try
	{
		if(tls_configure(tls_context, config) != 0)
			throw MySocketExcep("tls_configure failed: " + getTLSErrorString(tls_context), MySocketExcep::Other);

		if(tls_connect_socket(tls_context, plain_socket->getSocketHandle(), server_name.c_str()) != 0)
			throw MySocketExcep("tls_connect_socket failed: " + getTLSErrorString(tls_context), MySocketExcep::Other);

		int rc;
		do
			rc = tls_handshake(tls_context);
		while(rc == TLS_WANT_POLLIN || rc == TLS_WANT_POLLOUT);
		if(rc != 0)
			throw MySocketExcep("tls_handshake failed: " + getTLSErrorString(tls_context), MySocketExcep::Other);
	}
	catch(...)
	{
		tls_free(tls_context);
		tls_context = nullptr;
		throw;
	}
}

TLSSocket::~TLSSocket()
{
	if(tls_context)
	{
		// After shutdownAndClose there is no connection left to send a close message on. A peer
		// that reads nothing must not hold the closing thread: the close message is not waited for.
		callbacks_may_block = false;
		if(!shut_down && plain_socket->getSocketHandle() >= 0) tls_close(tls_context);
		tls_free(tls_context);
	}
}

bool TLSSocket::handshake(double timeout_seconds)
{
	// A blocking handshake would wait on a silent peer for ever, so it does not wait in the
	// kernel, and each wait is a poll against the deadline.
	if(callback_fd < 0) throw MySocketExcep("tls_handshake failed: not a server-side connection", MySocketExcep::Other);
	struct BlockingAgain
	{
		~BlockingAgain() { flag = true; }
		bool& flag;
	} blocking_again{callbacks_may_block};
	callbacks_may_block = false;

	using Clock = std::chrono::steady_clock;
	const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
	                                         std::chrono::duration<double>(std::min(timeout_seconds, 1.0e9)));
	while(true)
	{
		const int rc = tls_handshake(tls_context);
		if(rc == 0) return true;
		if(rc != TLS_WANT_POLLIN && rc != TLS_WANT_POLLOUT)
			throw MySocketExcep("tls_handshake failed: " + errorText(), MySocketExcep::Other);
		const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
		if(left <= 0) return false;
		pollfd p{callback_fd, (short)(rc == TLS_WANT_POLLIN ? POLLIN : POLLOUT), 0};
		// Rounded up, so that the poll never ends before the deadline.
		const int n = ::poll(&p, 1, (int)std::min(std::ceil(left * 1000.0), 2.0e9));
		if(n < 0 && errno != EINTR)
			throw MySocketExcep("tls_handshake failed: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
	}
}

std::string TLSSocket::errorText()
{
	// libtls reports a failed callback without the system's reason; it is kept here.
	std::string text = getTLSErrorString(tls_context);
	if(!callback_error.empty())
	{
		text += " (" + callback_error + ")";
		callback_error.clear();
	}
	return text;
}

void TLSSocket::waitUntilReady(ssize_t want)
{
	// A client socket blocks, so the call is simply retried (after shutdownAndClose its handle is
	// gone and there is nothing to poll). On the server side shutdownAndClose wakes the poll
	// (POLLHUP), and the retried call then reports the end or the error.
	if(callback_fd < 0) return;
	pollfd p{callback_fd, (short)(want == TLS_WANT_POLLIN ? POLLIN : POLLOUT), 0};
	if(::poll(&p, 1, -1) < 0 && errno != EINTR)
		throw MySocketExcep("poll failed: " + PlatformUtils::lastSystemErrorText(), MySocketExcep::Other);
}

size_t TLSSocket::tlsReadOnce(void* dst, size_t max_num_bytes)
{
	// What a readability test met first is what the next read reports.
	if(!pending_read_error.empty())
		throw MySocketExcep("Read failed, error: " + pending_read_error, MySocketExcep::Other);
	if(end_of_stream_seen) return 0;
	while(true)
	{
		const ssize_t n = tls_read(tls_context, dst, std::min(max_num_bytes, TLSSOCKET_MAX_BYTES_PER_CALL));
		if(n >= 0) return (size_t)n;
		if(n != TLS_WANT_POLLIN && n != TLS_WANT_POLLOUT)
			throw MySocketExcep("Read failed, error: " + errorText(), MySocketExcep::Other);
		waitUntilReady(n);
	}
}

size_t TLSSocket::fillReadAheadBuffer()
{
	if(read_ahead.size() < TLS_RECORD_ROOM) read_ahead.resize(TLS_RECORD_ROOM);
	const size_t n = tlsReadOnce(read_ahead.data(), read_ahead.size());
	read_ahead_pos = 0;
	read_ahead_end = n;
	return n;
}

size_t TLSSocket::takeBuffered(void* dst, size_t max_num_bytes)
{
	const size_t n = std::min(max_num_bytes, read_ahead_end - read_ahead_pos);
	if(n > 0)
	{
		std::memcpy(dst, read_ahead.data() + read_ahead_pos, n);
		read_ahead_pos += n;
	}
	return n;
}

void TLSSocket::readData(void* dst, size_t num_bytes)
{
	uint8_t* pos = static_cast<uint8_t*>(dst);
	size_t remaining = num_bytes;

	const size_t from_buffer = takeBuffered(pos, remaining);
	pos += from_buffer;
	remaining -= from_buffer;

	while(remaining > 0)
	{
		size_t n;
		if(remaining >= TLS_RECORD_ROOM)
			n = tlsReadOnce(pos, remaining); // Straight into the caller's memory.
		else
			n = fillReadAheadBuffer() > 0 ? takeBuffered(pos, remaining) : 0;
		if(n == 0) throw MySocketExcep("Connection Closed.", MySocketExcep::ConnectionClosed);
		pos += n;
		remaining -= n;
	}
}

int32_t TLSSocket::readInt32()
{
	return (int32_t)readUInt32();
}

uint32_t TLSSocket::readUInt32()
{
	uint8_t b[4];
	readData(b, 4);
	return SocketByteOrder::decodeUInt32(b, plain_socket->use_network_byte_order);
}

size_t TLSSocket::readSomeBytes(void* dst, size_t max_num_bytes)
{
	if(max_num_bytes == 0) return 0;
	if(read_ahead_pos < read_ahead_end) return takeBuffered(dst, max_num_bytes);
	if(max_num_bytes >= TLS_RECORD_ROOM) return tlsReadOnce(dst, max_num_bytes);
	if(fillReadAheadBuffer() == 0) return 0;
	return takeBuffered(dst, max_num_bytes);
}

void TLSSocket::waitForPeerClose()
{
	read_ahead_pos = read_ahead_end = 0;
	std::vector<uint8_t> scratch(TLS_RECORD_ROOM);
	while(tlsReadOnce(scratch.data(), scratch.size()) != 0)
	{
	}
}

void TLSSocket::writeData(const void* src, size_t num_bytes)
{
	const uint8_t* pos = static_cast<const uint8_t*>(src);
	size_t remaining = num_bytes;
	while(remaining > 0)
	{
		const ssize_t n = tls_write(tls_context, pos, std::min(remaining, TLSSOCKET_MAX_BYTES_PER_CALL));
		if(n == TLS_WANT_POLLIN || n == TLS_WANT_POLLOUT)
		{
			waitUntilReady(n);
			continue;
		}
		if(n < 0) throw MySocketExcep("write failed: " + errorText(), MySocketExcep::Other);
		pos += n;
		remaining -= (size_t)n;
	}
}

void TLSSocket::writeInt32(int32_t x)
{
	writeUInt32((uint32_t)x);
}

void TLSSocket::writeUInt32(uint32_t x)
{
	uint8_t b[4];
	SocketByteOrder::encodeUInt32(x, plain_socket->use_network_byte_order, b);
	writeData(b, 4);
}

void TLSSocket::shutdownAndClose()
{
	if(shut_down.exchange(true)) return;
	plain_socket->shutdownAndClose();
}

void TLSSocket::shutdownWriting()
{
	// A TLS peer takes a bare TCP end for a cut-off stream, so the TLS close message goes first.
	// tls_close does not close a socket it was given; reading stays possible. A failure to send it
	// leaves the TCP half-close to report the state of the connection, as before.
	if(!shut_down)
	{
		// A full send buffer may ask to wait, as a blocking send would.
		while(tls_close(tls_context) == TLS_WANT_POLLOUT)
			waitUntilReady(TLS_WANT_POLLOUT);
	}
	plain_socket->shutdownWriting();
}

void TLSSocket::setTCPNoDelay(bool enabled)
{
	plain_socket->setTCPNoDelay(enabled);
}

void TLSSocket::setKeepAlive(float period_seconds)
{
	plain_socket->setKeepAlive(period_seconds);
}

void TLSSocket::setReuseAddress(bool enabled)
{
	plain_socket->setReuseAddress(enabled);
}

bool TLSSocket::hasPendingReadData()
{
	return read_ahead_pos < read_ahead_end || raw_pos < raw_end || plain_socket->hasPendingReadData();
}

bool TLSSocket::isReadable(double timeout_seconds)
{
	if(read_ahead_pos < read_ahead_end || end_of_stream_seen || !pending_read_error.empty()) return true;

	// Raw bytes may be TLS records that carry no data (a TLS 1.3 session ticket), after which a
	// read would block. So a readable socket is read without blocking into the read-ahead buffer,
	// and the wait goes on, for the time left, until data, the end or an error arrives.
	if(!(timeout_seconds > 0)) timeout_seconds = 0;
	using Clock = std::chrono::steady_clock;
	const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
	                                         std::chrono::duration<double>(std::min(timeout_seconds, 1.0e9)));
	bool want_write = false;
	while(true)
	{
		const double left = std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
		if(want_write)
		{
			pollfd p{plain_socket->getSocketHandle(), POLLOUT, 0};
			if(::poll(&p, 1, (int)std::min(left * 1000.0 + 1.0, 2.0e9)) <= 0) return false;
		}
		// Bytes received already may hold a whole record, which the kernel no longer shows.
		else if(raw_pos == raw_end && !plain_socket->isReadable(left))
			return false;

		ssize_t n;
		if(!nonBlockingRead(n)) return true; // The next read reports what the socket holds.
		if(n > 0)
		{
			read_ahead_pos = 0;
			read_ahead_end = (size_t)n;
			return true;
		}
		if(n == 0)
		{
			end_of_stream_seen = true;
			return true;
		}
		if(n != TLS_WANT_POLLIN && n != TLS_WANT_POLLOUT)
		{
			pending_read_error = errorText();
			return true;
		}
		want_write = n == TLS_WANT_POLLOUT;
		if(left <= 0) return false;
	}
}

bool TLSSocket::nonBlockingRead(ssize_t& result)
{
	if(read_ahead.size() < TLS_RECORD_ROOM) read_ahead.resize(TLS_RECORD_ROOM);
	if(callback_fd >= 0)
	{
		callbacks_may_block = false;
		result = tls_read(tls_context, read_ahead.data(), read_ahead.size());
		callbacks_may_block = true;
		return true;
	}
	const int fd = plain_socket->getSocketHandle();
	const int flags = ::fcntl(fd, F_GETFL);
	if(flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
	result = tls_read(tls_context, read_ahead.data(), read_ahead.size());
	::fcntl(fd, F_SETFL, flags);
	return true;
}

IPAddress TLSSocket::getPeerAddress()
{
	return plain_socket->getPeerAddress();
}

int TLSSocket::getPeerPort()
{
	return plain_socket->getPeerPort();
}
