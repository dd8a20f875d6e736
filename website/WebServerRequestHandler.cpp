#include "website/WebServerRequestHandler.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "networking/WebSocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/ClientConnectionLauncher.h"
#include "website/RouteTable.h"

#include <string>

namespace
{

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b)
{
	if(a.size() != b.size()) return false;
	for(size_t i = 0; i < a.size(); ++i)
	{
		const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; };
		if(lower(a[i]) != lower(b[i])) return false;
	}
	return true;
}

bool hasControlByte(std::string_view s)
{
	for(const char c : s)
		if((unsigned char)c < 0x20 || (unsigned char)c == 0x7F) return true;
	return false;
}

// The Host value goes into a raw header line; a control byte there could split or corrupt it.
std::string_view checkedHost(const web::ParsedRequest& request)
{
	const std::string_view host = requestHost(request);
	if(hasControlByte(host)) throw quelm::Exception("Invalid character in Host header value");
	return host;
}

} // namespace

std::string_view requestHost(const web::ParsedRequest& request)
{
	std::string_view host;
	for(const web::HeaderField& h : request.headers)
		if(equalsIgnoringASCIICase(h.name, "host")) host = h.value;
	return host;
}

bool isSameOriginUpgrade(const web::ParsedRequest& request)
{
	const std::string expected =
	    std::string(request.is_tls ? "https://" : "http://") + std::string(requestHost(request));
	for(const web::HeaderField& h : request.headers)
		if(equalsIgnoringASCIICase(h.name, "origin") && !equalsIgnoringASCIICase(h.value, expected)) return false;
	return true;
}

void WebServerRequestHandler::handleRequest(const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	if(!request.is_tls)
	{
		const std::string_view host = checkedHost(request);
		if(host != "localhost")
		{
			// The query string is not carried over.
			web::writeRawResponse(reply, "HTTP/1.1 301 Redirect\r\nLocation: https://" + std::string(host) +
			                                 request.path + "\r\nContent-Length: 0\r\n\r\n");
			return;
		}
	}

	if(request.verb != "GET" && request.verb != "POST") return;

	const Route* route = findRoute(request.verb, request.path, dev_mode);
	if(!route)
	{
		// Every GET path reaches a row (the generic pages), so only POST gets here.
		web::sendHTMLResponse(reply, "Unknown post URL");
		return;
	}
	route->handler(RouteContext{world_state, data_store, dev_mode}, request, reply);
}

void WebServerRequestHandler::handleWebSocketConnection(const web::ParsedRequest& request,
                                                        RefCountedPtr<SocketInterface>& socket)
{
	// Everything that reads the header views happens here, before the copy drops them.
	const std::string host(checkedHost(request));
	web::ParsedRequest copy = request;
	// A page of another site must not ride on this site's log-in cookie.
	if(!isSameOriginUpgrade(request)) copy.cookies.clear();
	copy.headers.clear();

	if(!request.is_tls && host != "localhost")
	{
		conPrint("WebSocket connection over plain HTTP for host '" + host +
		         "' refused: the client protocol carries passwords, so it needs TLS.");
		socket->shutdownAndClose();
		return;
	}

	try
	{
		if(!server) throw quelm::Exception("No server to hand the connection to");
		RefCountedPtr<SocketInterface> websocket = new WebSocket(socket);
		server->launchClientConnection(websocket, &copy);
	}
	catch(quelm::Exception& e)
	{
		conPrint("ListenerThread failed to launch worker thread: " + std::string(e.what()));
	}
}
