// The outgoing HTTP/1.1 client: GET and POST over plain TCP or TLS, redirects, fixed-length,
// chunked and until-close bodies, and a size limit on what is collected.
#pragma once

#include "foundation/Exception.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "networking/SocketInterface.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class IPAddress;
class URL;

// Failures of the client itself (the sockets throw MySocketExcep, parse and limit failures are
// quelm::Exception).
class HTTPClientExcep : public quelm::Exception
{
public:
	enum Kind : int32_t
	{
		ClosedBeforeLineEnd = 0, // the peer closed before a header block or chunk line was complete
		OutOfMemory = 1          // the response could not be held in memory
	};

	explicit HTTPClientExcep(const std::string& msg, Kind kind_ = ClosedBeforeLineEnd)
	    : quelm::Exception(msg), kind(kind_)
	{
	}

	Kind getKind() const { return kind; }

	Kind kind;
};

// Held through RefCountedPtr. One thread runs requests; kill may be called from another.
// Every request blocks until the response is complete, and every failure is thrown.
class HTTPClient : public ThreadSafeRefCounted
{
public:
	struct ResponseInfo
	{
		int32_t response_code = 0;
		std::string response_message; // the status line after the code, with its leading space
		std::string mime_type;        // the Content-Type value; empty when absent
	};

	// Receives the body of a response in order.
	class StreamingDataHandler
	{
	public:
		// Called once before a fixed-length body. The length is the peer's claim: do not trust it
		// for allocation.
		virtual void onContentLength(uint64_t length) = 0;
		virtual void onBodyData(const uint8_t* data, size_t len) = 0;

	protected:
		~StreamingDataHandler() = default;
	};

	HTTPClient();
	~HTTPClient() override;

	// GET. Redirects (301, 302) are followed, at most 9 in a row.
	ResponseInfo getToString(const std::string& url, std::string& data_out);
	// GET, appending the body to data; max_data_size bounds data's total size.
	ResponseInfo getToBuffer(const std::string& url, std::vector<uint8_t>& data);
	// POST with the given body and Content-Type. A redirect answer is an error.
	ResponseInfo postToString(const std::string& url, const std::string& post_body, const std::string& content_type,
	                          std::string& data_out);
	ResponseInfo postToBuffer(const std::string& url, const std::string& post_body, const std::string& content_type,
	                          std::vector<uint8_t>& data);

	// From another thread: closes the current connection, if any, so that a blocked request fails,
	// and every connection made later by this client, so that a kill arriving while a connection is
	// being set up is not lost. A killed client makes no more requests.
	void kill();

	// Decides which addresses the client may connect to, redirects included: a host name is
	// resolved once, its first address checked, and that address is the one connected to. A refused
	// address fails the request with "Refusing to connect to non-public address " + the address.
	// Without a filter every address is allowed.
	using AddressFilter = std::function<bool(const IPAddress&)>;
	void setAddressFilter(AddressFilter filter) { address_filter = std::move(filter); }

	// Reads one response over the given connection into the handler, as a request just written on
	// it would: the entry for driving the reply reader with any SocketInterface (in-memory ones for
	// tests and fuzzing). A redirect answer is followed like any other when is_post is false, which
	// connects to its target; pass is_post true to keep to the given connection.
	ResponseInfo readResponseFromConnection(const RefCountedPtr<SocketInterface>& connection, bool is_post,
	                                        StreamingDataHandler& handler);

	std::string user_agent;                      // sent by POST requests when not empty
	std::vector<std::string> additional_headers; // whole lines without CR LF, sent in order
	// They go only to the origin (scheme, host and port) of the URL asked for: a redirect elsewhere
	// does not carry them, since they may hold API keys.
	int64_t max_data_size;           // body limit, compared as unsigned: -1 is no limit
	uint64_t max_socket_buffer_size; // bounds the header block and a whole chunked response
	bool enable_TCP_nodelay;         // on HTTPS connections
	bool enable_keepalive;           // ask for a persistent connection and reuse it
	// PEM file of the certificate authorities that HTTPS servers are verified against. Empty: the
	// system's bundle (libtls's default, Debian's ca-certificates).
	std::string tls_ca_file;

private:
	struct Origin
	{
		std::string scheme;
		std::string host;
		int32_t port = -1; // as written in the URL
	};

	ResponseInfo sendGet(const std::string& url, int redirect_count, StreamingDataHandler& handler);
	ResponseInfo sendPost(const std::string& url, const std::string& post_body, const std::string& content_type,
	                      StreamingDataHandler& handler);
	// Runs a request, turning memory exhaustion into HTTPClientExcep, and drops the connection
	// after any failure so that it is never reused in an unknown state.
	template <class F> ResponseInfo runRequest(F request);

	void connect(const std::string& scheme, const std::string& host, int port);
	// Checks the URL's scheme, connects unless the kept connection already goes to its origin, and
	// gives the request target (path and query, "/" for an empty path).
	std::string connectForRequest(const URL& parsed);
	// The caller's extra header lines, each ended by CR LF, when the target is the origin asked for.
	std::string additionalHeaderLinesFor(const URL& parsed) const;
	void setSocket(const RefCountedPtr<SocketInterface>& new_socket);
	static void checkScheme(const std::string& scheme);
	// True when the target has the scheme, host and (effective) port of the URL the caller asked for.
	bool isSameOriginAsRequest(const std::string& scheme, const std::string& host, int32_t port) const;

	// Index just after the first CR LF (CR LF CR LF) at or after start, reading more as needed.
	size_t readUntilCRLF(size_t start);
	size_t readUntilCRLFCRLF(size_t start);
	size_t readUntilTerminator(size_t start, const char* terminator, size_t terminator_len);

	ResponseInfo readResponse(size_t header_size, bool is_post, int redirect_count, StreamingDataHandler& handler);

	// Owner thread: reads and replaces it under socket_mutex; kill copies it under the mutex.
	RefCountedPtr<SocketInterface> socket;
	std::mutex socket_mutex; // guards socket against kill's copy; held only for the exchange
	bool killed = false;     // under socket_mutex

	std::vector<uint8_t> socket_buffer; // received bytes of the current response
	std::string connected_scheme;
	std::string connected_hostname;
	int32_t connected_port;

	Origin request_origin; // of the URL the current request was asked for
	AddressFilter address_filter;
};

// Collects a body into a byte vector under a size limit.
class StreamToStringDataHandler : public HTTPClient::StreamingDataHandler
{
public:
	StreamToStringDataHandler(std::vector<uint8_t>& buffer_, int64_t max_data_size_)
	    : buffer(buffer_), max_data_size(max_data_size_)
	{
	}

	void onContentLength(uint64_t length) override;
	void onBodyData(const uint8_t* data, size_t len) override;

	std::vector<uint8_t>& buffer;
	int64_t max_data_size; // compared as unsigned
};
