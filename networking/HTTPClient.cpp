/*
 * Sends GET and POST requests over plain or TLS connections and streams the response bodies to a
 * handler. The public calls go through runRequest, which drops the connection on any failure;
 * inside it a request is written, the header block is collected in socket_buffer, and readResponse
 * parses it and passes on the body. Bytes read past the header stay in socket_buffer and are the
 * start of the body, so offsets into it link the steps. A redirect re-enters sendGet. One thread
 * runs requests; kill may come from another, and socket_mutex guards the socket pointer and the
 * killed flag between them.
 */
#include "networking/HTTPClient.h"

#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/IPAddress.h"
#include "networking/MySocket.h"
#include "networking/Networking.h"
#include "networking/TLSConfig.h"
#include "networking/TLSSocket.h"
#include "networking/URL.h"

#include <tls.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace
{

constexpr size_t READ_CHUNK_FOR_LINE_ENDS = 2048;
constexpr size_t BODY_READ_PIECE_SIZE = 16384;
// sendGet runs with counts 0 to 9, so a request makes at most ten fetches; the tenth redirect is
// refused before connecting.
constexpr int MAX_REDIRECTS_FOLLOWED = 9;
// A declared Content-Length is only the peer's claim: without a limit, reserve at most this much
// up front and let the buffer grow as bytes really arrive.
constexpr uint64_t MAX_UNLIMITED_RESERVE_B = 4 * 1024 * 1024;

std::string toLowerASCII(const std::string& s)
{
	std::string r = s;
	for(char& c : r)
		c = StringUtils::asciiLowerChar(c);
	return r;
}

// -1 stands for a URL without a port. Filling in the default makes a URL without a port and one
// with an explicit :443 compare equal under https.
int32_t effectivePort(const std::string& scheme, int32_t port)
{
	if(port != -1) return port;
	return scheme == "https" ? 443 : 80;
}

} // namespace

void StreamToStringDataHandler::onContentLength(uint64_t length)
{
	// A limit of -1 becomes 2^64 - 1 here, so no length can exceed it and that value means
	// unlimited.
	const uint64_t max = (uint64_t)max_data_size;
	if(length > max)
		throw quelm::Exception("Content length (" + uint64ToString(length) + " B) exceeded max data size (" +
		                       uint64ToString(max) + " B)");

	const uint64_t reserve_body =
	    std::min(length, max == std::numeric_limits<uint64_t>::max() ? MAX_UNLIMITED_RESERVE_B : max);
	// The limit covers the whole buffer, including bytes it held before. With 100 bytes present, a
	// length of 1000 and a limit of 1050, the sum 1100 is cut to 1050.
	uint64_t total = buffer.size() + reserve_body;
	if(total < buffer.size()) total = max; // wrapped
	total = std::min(total, max);
	try
	{
		// A total above max_size would make reserve throw length_error, so the reservation is
		// skipped; it only saves reallocations, and onBodyData still grows the buffer.
		if(total > buffer.size() && total <= buffer.max_size()) buffer.reserve((size_t)total);
	}
	catch(std::bad_alloc&)
	{
		throw HTTPClientExcep("Out of memory reserving " + uint64ToString(total) + " B for the response body",
		                      HTTPClientExcep::OutOfMemory);
	}
}

// Appends one piece, testing the limit first so that a refused piece leaves the buffer as it was.
// This is the check that bounds chunked bodies, which announce no total length.
void StreamToStringDataHandler::onBodyData(const uint8_t* data, size_t len)
{
	if(len == 0) return;
	const uint64_t new_size = CheckedMaths::addUnsignedInts(buffer.size(), len);
	const uint64_t max = (uint64_t)max_data_size;
	if(new_size > max)
		throw quelm::Exception("Data size (" + uint64ToString(new_size) + " B) exceeded max data size (" +
		                       uint64ToString(max) + " B)");
	buffer.insert(buffer.end(), data, data + len);
}

// Starts without a data limit and with 64 KiB for socket_buffer, which bounds the header block and
// chunked responses. connected_port takes the value for "none given"; the empty connected scheme
// is what prevents a match before the first connection.
HTTPClient::HTTPClient()
    : max_data_size(-1), max_socket_buffer_size(65536), enable_TCP_nodelay(false), enable_keepalive(false),
      connected_port(-1)
{
}

HTTPClient::~HTTPClient() = default;

// Runs one request and makes its failures uniform: memory errors become HTTPClientExcep, and the
// connection is given up whatever was thrown.
template <class F> HTTPClient::ResponseInfo HTTPClient::runRequest(F request)
{
	try
	{
		// The inner try is needed because an exception thrown from a catch clause is not caught by
		// the clauses beside it; this way the translated exception still passes the clean-up
		// below.
		try
		{
			return request();
		}
		catch(std::bad_alloc&)
		{
			throw HTTPClientExcep("Out of memory while receiving the response", HTTPClientExcep::OutOfMemory);
		}
		catch(std::length_error&)
		{
			throw HTTPClientExcep("Out of memory while receiving the response", HTTPClientExcep::OutOfMemory);
		}
	}
	catch(...)
	{
		// The connection may be in the middle of a response: never reuse it.
		setSocket(nullptr);
		// What is left in the buffer belongs to the dropped connection. Its storage is offered
		// back too, as the failure may have been a lack of memory.
		socket_buffer.clear();
		socket_buffer.shrink_to_fit();
		throw;
	}
}

HTTPClient::ResponseInfo HTTPClient::getToString(const std::string& url, std::string& data_out)
{
	std::vector<uint8_t> buf;
	const ResponseInfo info = getToBuffer(url, buf);
	// Reached only on success, so data_out keeps its old contents when the request throws.
	data_out.assign(buf.begin(), buf.end());
	return info;
}

HTTPClient::ResponseInfo HTTPClient::getToBuffer(const std::string& url, std::vector<uint8_t>& data)
{
	return runRequest(
	    [&]
	    {
		    const URL parsed = URL::parseURL(url);
		    // Remembers where the caller asked to go. Redirects leave this unchanged, and
		    // additionalHeaderLinesFor compares every hop with it.
		    request_origin = Origin{parsed.scheme, parsed.host, parsed.port};
		    StreamToStringDataHandler handler(data, max_data_size);
		    return sendGet(url, 0, handler);
	    });
}

HTTPClient::ResponseInfo HTTPClient::postToString(const std::string& url, const std::string& post_body,
                                                  const std::string& content_type, std::string& data_out)
{
	std::vector<uint8_t> buf;
	const ResponseInfo info = postToBuffer(url, post_body, content_type, buf);
	data_out.assign(buf.begin(), buf.end());
	return info;
}

HTTPClient::ResponseInfo HTTPClient::postToBuffer(const std::string& url, const std::string& post_body,
                                                  const std::string& content_type, std::vector<uint8_t>& data)
{
	return runRequest(
	    [&]
	    {
		    const URL parsed = URL::parseURL(url);
		    request_origin = Origin{parsed.scheme, parsed.host, parsed.port};
		    StreamToStringDataHandler handler(data, max_data_size);
		    return sendPost(url, post_body, content_type, handler);
	    });
}

// Reads a response from a connection opened elsewhere, without sending a request first.
// Registering the connection before the first read lets kill interrupt it.
HTTPClient::ResponseInfo HTTPClient::readResponseFromConnection(const RefCountedPtr<SocketInterface>& connection,
                                                                bool is_post, StreamingDataHandler& handler)
{
	return runRequest(
	    [&]
	    {
		    request_origin = Origin();
		    setSocket(connection);
		    // With no scheme recorded, connectForRequest cannot take this connection for one it
		    // opened itself, so a later request connects anew.
		    connected_scheme.clear();
		    connected_hostname.clear();
		    connected_port = -1;
		    socket_buffer.clear();
		    const size_t header_size = readUntilCRLFCRLF(0);
		    return readResponse(header_size, is_post, 0, handler);
	    });
}

// Ends a request running on another thread by closing its socket, which wakes a blocked read or
// write. The reference copied under the mutex keeps the socket alive, and the close happens
// outside so that setSocket is not held up. No method here clears killed, so later connections are
// closed as well.
void HTTPClient::kill()
{
	RefCountedPtr<SocketInterface> s;
	{
		std::lock_guard<std::mutex> lock(socket_mutex);
		killed = true;
		s = socket;
	}
	if(s) s->shutdownAndClose();
}

// Swaps the registered connection. As kill sets the flag and copies the socket under the same
// mutex, either kill sees the new socket or this method sees the flag; a kill cannot fall between
// the two.
void HTTPClient::setSocket(const RefCountedPtr<SocketInterface>& new_socket)
{
	RefCountedPtr<SocketInterface> old;
	bool was_killed;
	{
		std::lock_guard<std::mutex> lock(socket_mutex);
		old = socket;
		socket = new_socket;
		was_killed = killed;
	}
	// A kill that came before the connection was registered still ends it.
	if(was_killed && new_socket) new_socket->shutdownAndClose();
	// old goes here, outside the mutex: closing a TLS connection may take a while.
}

// An exact, lower-case comparison. The port defaults and the TLS decision treat whatever is not
// "https" as plain HTTP, so other schemes have to be stopped here.
void HTTPClient::checkScheme(const std::string& scheme)
{
	if(scheme != "http" && scheme != "https") throw quelm::Exception("Invalid scheme");
}

// The scheme must match exactly, the host without regard to ASCII case, and the port after
// defaults. https on HOST without a port equals https on host:443, but http on the same host is
// another origin.
bool HTTPClient::isSameOriginAsRequest(const std::string& scheme, const std::string& host, int32_t port) const
{
	return scheme == request_origin.scheme && toLowerASCII(host) == toLowerASCII(request_origin.host) &&
	       effectivePort(scheme, port) == effectivePort(request_origin.scheme, request_origin.port);
}

void HTTPClient::connect(const std::string& scheme, const std::string& host, int port)
{
	// The old connection and its description go first, so that a failure further down leaves
	// nothing that could pass for a reusable connection.
	setSocket(nullptr);
	connected_scheme.clear();
	connected_hostname.clear();
	connected_port = -1;

	const int effective_port = port == -1 ? (scheme == "https" ? 443 : 80) : port;
	RefCountedPtr<MySocket> plain(new MySocket());
	// Redirects arrive here as well, so each newly opened hop has its address tested, not just the
	// URL the caller gave.
	if(address_filter)
	{
		// One look-up, and the checked address is the one connected to: a second look-up could give
		// another answer.
		IPAddress address;
		// A failed look-up is rethrown as MySocketExcep, the type the CA file failure below also
		// uses, so callers handle both in one place.
		try
		{
			address = Networking::doDNSLookup(host).at(0);
		}
		catch(NetworkingExcep& e)
		{
			throw MySocketExcep("DNS Lookup failed: " + e.what(), MySocketExcep::Other);
		}
		if(!address_filter(address))
			throw quelm::Exception("Refusing to connect to non-public address " + address.toString());
		plain->connect(address, host, effective_port);
	}
	else
		plain->connect(host, effective_port);

	if(scheme == "https")
	{
		if(enable_TCP_nodelay) plain->setTCPNoDelay(true);
		// Registered before the handshake, so that kill can also end a stalled handshake.
		setSocket(plain);

		TLSConfig config;
		if(!tls_ca_file.empty() && tls_config_set_ca_file(config.getConfig(), tls_ca_file.c_str()) != 0)
			throw MySocketExcep("Failed to load the CA file '" + tls_ca_file +
			                        "': " + getTLSConfigErrorString(config.getConfig()),
			                    MySocketExcep::ConnectionFailed);
		RefCountedPtr<SocketInterface> tls_socket(new TLSSocket(plain, config.getConfig(), host));
		// Replaces the plain socket as the one kill closes. If kill came during the handshake,
		// setSocket finds the flag set and closes the TLS socket too.
		setSocket(tls_socket);
	}
	else
	{
		setSocket(plain);
	}

	if(enable_keepalive) socket->setKeepAlive(5.0f);

	// Recorded only once the connection stands. The port is kept as the URL gave it, -1 included,
	// because connectForRequest compares it in that form.
	connected_scheme = scheme;
	connected_hostname = host;
	connected_port = port;
}

// Makes sure socket is connected to the URL's host, by reuse or by a new connection, and returns
// the request target for the first request line.
std::string HTTPClient::connectForRequest(const URL& parsed)
{
	checkScheme(parsed.scheme);

	// Reuse needs keep-alive and the same scheme, host and port as written. Different spellings of
	// one origin, such as no port and :443, merely cost a new connection.
	if(!(enable_keepalive && socket && connected_scheme == parsed.scheme && connected_hostname == parsed.host &&
	     connected_port == parsed.port))
		connect(parsed.scheme, parsed.host, parsed.port);

	// The request line needs a target even when the URL has no path: an empty path with the query
	// x=1 gives "/?x=1".
	std::string target = parsed.path.empty() ? "/" : parsed.path;
	if(!parsed.query.empty()) target += "?" + parsed.query;
	return target;
}

// Returns the caller's extra header lines, or nothing once a redirect has led to another origin,
// so that what they carry stays with the origin the caller named.
std::string HTTPClient::additionalHeaderLinesFor(const URL& parsed) const
{
	std::string lines;
	if(isSameOriginAsRequest(parsed.scheme, parsed.host, parsed.port))
		for(const std::string& line : additional_headers)
			lines += line + "\r\n";
	return lines;
}

// Performs one hop of a GET; readResponse calls it again with a higher count for a redirect. Hence
// it parses the URL itself, although getToBuffer has done so for the first hop.
HTTPClient::ResponseInfo HTTPClient::sendGet(const std::string& url, int redirect_count, StreamingDataHandler& handler)
{
	// Bytes left from an earlier response would otherwise be parsed as the start of this one.
	socket_buffer.clear();

	if(redirect_count > MAX_REDIRECTS_FOLLOWED) throw quelm::Exception("too many redirects.");

	const URL parsed = URL::parseURL(url);
	const std::string target = connectForRequest(parsed);

	std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + parsed.host + "\r\n";
	request += additionalHeaderLinesFor(parsed);
	request += std::string("Connection: ") + (enable_keepalive ? "Keep-Alive" : "Close") + "\r\n\r\n";
	socket->writeData(request.data(), request.size());

	const size_t header_size = readUntilCRLFCRLF(0);
	return readResponse(header_size, /*is_post=*/false, redirect_count, handler);
}

HTTPClient::ResponseInfo HTTPClient::sendPost(const std::string& url, const std::string& post_body,
                                              const std::string& content_type, StreamingDataHandler& handler)
{
	socket_buffer.clear();

	const URL parsed = URL::parseURL(url);
	const std::string target = connectForRequest(parsed);

	std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + parsed.host + "\r\nContent-Type: " + content_type +
	                      "\r\nContent-Length: " + uint64ToString(post_body.size()) + "\r\n";
	if(!user_agent.empty()) request += "User-Agent: " + user_agent + "\r\n";
	request += additionalHeaderLinesFor(parsed);
	request += std::string("Connection: ") + (enable_keepalive ? "Keep-Alive" : "Close") + "\r\n\r\n";
	// The header block and the body go out separately, which spares a joined copy. The length
	// announced above is the byte count of the second write.
	socket->writeData(request.data(), request.size());
	socket->writeData(post_body.data(), post_body.size());

	const size_t header_size = readUntilCRLFCRLF(0);
	return readResponse(header_size, /*is_post=*/true, 0, handler);
}

size_t HTTPClient::readUntilCRLF(size_t start)
{
	return readUntilTerminator(start, "\r\n", 2);
}

size_t HTTPClient::readUntilCRLFCRLF(size_t start)
{
	return readUntilTerminator(start, "\r\n\r\n", 4);
}

// Returns the offset just past the first terminator at or after start, reading from the socket
// until one is there. Bytes received beyond it stay in socket_buffer for the caller.
size_t HTTPClient::readUntilTerminator(size_t start, const char* terminator, size_t terminator_len)
{
	size_t scan_pos = start;
	while(true)
	{
		const size_t size = socket_buffer.size();
		for(size_t i = scan_pos; i + terminator_len <= size; ++i)
			if(socket_buffer[i] == (uint8_t)terminator[0] &&
			   std::memcmp(&socket_buffer[i], terminator, terminator_len) == 0)
				return i + terminator_len;

		// A terminator split between two reads starts in the last terminator_len - 1 bytes.
		const size_t next_scan_pos = std::max(start, size >= terminator_len - 1 ? size - (terminator_len - 1) : 0);

		// A whole read piece must fit under the limit, so with the default 65536 the last read is
		// made at 63488 bytes held or fewer.
		if(size + READ_CHUNK_FOR_LINE_ENDS > max_socket_buffer_size)
			throw quelm::Exception("Exceeded max_socket_buffer_size (" + uint64ToString(max_socket_buffer_size) +
			                       " B)");

		// Makes room for a full piece, then cuts the buffer to what arrived, so that its size
		// again equals the bytes received.
		socket_buffer.resize(size + READ_CHUNK_FOR_LINE_ENDS);
		const size_t num_read = readSomeBytesIntoBuffer(*socket, socket_buffer, size, READ_CHUNK_FOR_LINE_ENDS);
		socket_buffer.resize(size + num_read);
		if(num_read == 0) throw HTTPClientExcep("Failed to find a CRLF before socket was closed.");
		scan_pos = next_scan_pos;
	}
}

// Parses the header block at the front of socket_buffer, follows a redirect or delivers the body
// to handler, and returns the details of the final response. The body's end comes from a
// Content-Length, from chunk sizes or from the peer closing.
HTTPClient::ResponseInfo HTTPClient::readResponse(size_t response_header_size, bool is_post, int redirect_count,
                                                  StreamingDataHandler& handler)
{
	runtimeCheck(response_header_size > 0);
	runtimeCheck(response_header_size <= socket_buffer.size());

	ResponseInfo info;
	bool have_content_length = false;
	uint64_t content_length = 0;
	bool chunked = false;
	std::string location;

	{
		// The parser is limited to the header block, so malformed headers cannot run on into body
		// bytes. It points into socket_buffer, and its scope ends before the body code resizes
		// that buffer; the strings kept are copies.
		Parser parser(reinterpret_cast<const char*>(socket_buffer.data()), response_header_size);

		// Status line
		if(!parser.matchLiteral("HTTP/")) throw quelm::Exception("Failed to parse HTTP version");
		uint32_t major_version, minor_version;
		if(!parser.readUInt32(major_version)) throw quelm::Exception("Failed to parse HTTP major version");
		if(!parser.matchLiteral(".")) throw quelm::Exception("Parser error");
		if(!parser.readUInt32(minor_version)) throw quelm::Exception("Failed to parse HTTP minor version");
		while(parser.notEOF() && parser.currentChar() == ' ')
			parser.pos++;
		if(!parser.readInt32(info.response_code)) throw quelm::Exception("Failed to parse response code");
		const uint64_t message_start = parser.pos;
		while(parser.notEOF() && parser.currentChar() != '\r')
			parser.pos++;
		if(parser.eof()) throw quelm::Exception("Failed to parse response message");
		info.response_message.assign(parser.text + message_start, parser.text + parser.pos);
		parser.pos++; // CR
		if(!parser.matchLiteral("\n")) throw quelm::Exception("Parse error");

		// Header lines up to the empty line
		while(true)
		{
			if(parser.eof()) throw quelm::Exception("Parser error while parsing header fields");
			if(parser.currentChar() == '\r')
			{
				parser.pos++;
				if(!parser.matchLiteral("\n")) throw quelm::Exception("Parse error");
				break;
			}

			const uint64_t name_start = parser.pos;
			while(parser.notEOF() && parser.currentChar() != ':')
				parser.pos++;
			if(parser.eof()) throw quelm::Exception("Parser error while parsing header fields");
			const std::string name(parser.text + name_start, parser.text + parser.pos);
			parser.pos++; // ':'
			if(parser.notEOF() && parser.currentChar() == ' ') parser.pos++;

			const uint64_t value_start = parser.pos;
			while(parser.notEOF() && parser.currentChar() != '\r')
				parser.pos++;
			if(parser.eof()) throw quelm::Exception("Parser error while parsing header fields");
			const std::string value(parser.text + value_start, parser.text + parser.pos);
			parser.pos++; // CR
			if(!parser.matchLiteral("\n")) throw quelm::Exception("Parse error");

			// Header names are matched without regard to case, so "Content-Length" and
			// "content-length" are the same header.
			const std::string lower_name = toLowerASCII(name);
			if(lower_name == "content-length")
			{
				try
				{
					content_length = StringUtils::textToUInt64(value);
				}
				catch(StringUtilsExcep& e)
				{
					throw quelm::Exception("Failed to parse content length: " + e.what());
				}
				have_content_length = true;
			}
			else if(lower_name == "content-type")
				info.mime_type = value;
			else if(lower_name == "transfer-encoding")
				chunked = value == "chunked";
			else if(lower_name == "location")
				location = value;
		}
	}

	if(info.response_code == 301 || info.response_code == 302)
	{
		if(location.empty()) throw quelm::Exception("Redirect location was empty");
		if(is_post) throw quelm::Exception("Redirect received for POST request, not supported currently.");
		// The redirect's body is not read, so this connection cannot carry another request.
		setSocket(nullptr);
		// The handler has received nothing yet, so only the last response's body reaches it, and
		// the returned details are that response's too.
		return sendGet(location, redirect_count + 1, handler);
	}

	const uint64_t max_data = (uint64_t)max_data_size;

	if(have_content_length)
	{
		// Refuses an announced length over the limit before the handler is told of it or a body
		// byte is passed on.
		if(content_length > max_data)
			throw quelm::Exception("Content length (" + uint64ToString(content_length) +
			                       " B) exceeded max data size (" + uint64ToString(max_data) + " B)");
		handler.onContentLength(content_length);

		// The header read may have brought in part of the body, or more than it. With a 200-byte
		// header and 1000 bytes buffered, a length of 5000 uses 800 and leaves 4200 to read; a
		// length of 500 uses just 500.
		const size_t use_content_read_B =
		    (size_t)std::min<uint64_t>(content_length, socket_buffer.size() - response_header_size);
		if(use_content_read_B > 0)
		{
			const size_t slice_offset = response_header_size;
			const size_t slice_len = use_content_read_B;
			const size_t len = socket_buffer.size();
			runtimeCheck(!Maths::unsignedIntAdditionWraps(slice_offset, slice_len) &&
			             ((slice_offset + slice_len) <= len));
			handler.onBodyData(socket_buffer.data() + slice_offset, slice_len);
		}

		runtimeCheck(content_length >= use_content_read_B);
		uint64_t remaining_data = content_length - use_content_read_B;
		while(remaining_data > 0)
		{
			// Asking for no more than what remains keeps the read from waiting for bytes beyond
			// the body. A remainder of 40000 is read as 16384, 16384 and 7232.
			const size_t read_size = (size_t)std::min<uint64_t>(remaining_data, BODY_READ_PIECE_SIZE);
			socket_buffer.resize(read_size);
			socket->readDataToBuffer(socket_buffer, 0, read_size);
			runtimeCheck(remaining_data >= read_size);
			handler.onBodyData(socket_buffer.data(), read_size);
			remaining_data -= read_size;
		}
	}
	else if(chunked)
	{
		// pos and the offsets below count from the start of socket_buffer, and delivered chunks
		// are not removed. max_socket_buffer_size therefore bounds the header and all chunks
		// together, not each chunk.
		size_t pos = response_header_size;
		while(true)
		{
			const size_t chunk_line_start_index = pos;
			const size_t chunk_line_end_index = readUntilCRLF(chunk_line_start_index);
			runtimeCheck(chunk_line_end_index >= chunk_line_start_index + 2);
			runtimeCheck((chunk_line_start_index < socket_buffer.size()) &&
			             (chunk_line_end_index <= socket_buffer.size()));

			std::string size_str(socket_buffer.begin() + chunk_line_start_index,
			                     socket_buffer.begin() + chunk_line_end_index);
			runtimeCheck(size_str.size() >= 2);
			// Leaves only the hexadecimal digits: "1a;x=y" is cut at the semicolon and a plain
			// "1a" loses its CR LF; both give 26.
			const size_t semicolon = size_str.find(';');
			if(semicolon != std::string::npos)
				size_str.resize(semicolon); // chunk extensions are ignored
			else
				size_str.resize(size_str.size() - 2);
			const uint64_t chunk_size = StringUtils::hexTextToUInt64(size_str);

			if(chunk_size == 0) break; // trailer lines and the final CR LF are not read

			// The 2 added below for the CR LF would wrap for the two largest values; 2^64 - 3 is
			// the largest size for which the sum still fits.
			if(chunk_size >= std::numeric_limits<uint64_t>::max() - 1)
				throw quelm::Exception("Unsigned integer addition overflow");
			// The offset of the next size line. A size line ending at 300 with a chunk of 26 bytes
			// gives 328.
			const uint64_t next = CheckedMaths::addUnsignedInts(chunk_line_end_index, chunk_size + 2);

			// Earlier reads may already have fetched all or part of the chunk; only the missing
			// tail is read, after the limit check and before the buffer grows.
			if(socket_buffer.size() < next)
			{
				if(next > max_socket_buffer_size)
					throw quelm::Exception("Exceeded max_socket_buffer_size (" +
					                       uint64ToString(max_socket_buffer_size) + " B)");
				const size_t old_size = socket_buffer.size();
				socket_buffer.resize((size_t)next);
				socket->readDataToBuffer(socket_buffer, old_size, (size_t)next - old_size);
			}

			handler.onBodyData(socket_buffer.data() + chunk_line_end_index, (size_t)chunk_size);
			pos = (size_t)next; // the CR LF after the data is skipped unchecked
		}
	}
	else
	{
		// The body runs until the peer closes.
		const size_t already_buffered = socket_buffer.size() - response_header_size;
		// Covers the part that came with the header; pieces read later are held to the limit by
		// the handler alone.
		if(already_buffered > max_data)
			throw quelm::Exception("Body length (" + uint64ToString(already_buffered) + " B) exceeded max data size (" +
			                       uint64ToString(max_data) + " B)");
		if(already_buffered > 0) handler.onBodyData(socket_buffer.data() + response_header_size, already_buffered);

		while(true)
		{
			socket_buffer.resize(BODY_READ_PIECE_SIZE);
			const size_t num_read = readSomeBytesIntoBuffer(*socket, socket_buffer, 0, BODY_READ_PIECE_SIZE);
			// A read of zero bytes is the only end mark in this form, so a body cut short by an
			// orderly close looks the same as a complete one.
			if(num_read == 0) break;
			handler.onBodyData(socket_buffer.data(), num_read);
		}
		// The peer has closed: nothing more can be sent on this connection.
		setSocket(nullptr);
	}

	return info;
}
