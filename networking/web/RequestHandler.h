// The interfaces through which the web-server library hands requests to the application: a
// per-connection handler and the shared factory that makes one for each accepted connection.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "networking/SocketInterface.h"

namespace web
{

class ParsedRequest;
class ReplyChannel;

// One connection's handler, used by that connection's worker thread only.
class RequestHandler : public ThreadSafeRefCounted
{
public:
	~RequestHandler() override = default;

	// Answers one GET or POST request by writing one complete response through reply
	// (ResponseWriters.h). The request's header views are valid until this returns. An exception
	// that escapes ends the connection without a further reply.
	virtual void handleRequest(const ParsedRequest& request, ReplyChannel& reply) = 0;

	// Takes over a connection whose WebSocket upgrade has been answered; returns when the
	// WebSocket connection is over. socket is the worker's own reference: read it, keep a copy,
	// but do not reassign it (the worker's kill reads it from another thread). The default throws
	// quelm::Exception "Not handling websocket connections".
	virtual void handleWebSocketConnection(const ParsedRequest& request, RefCountedPtr<SocketInterface>& socket);
};

// Makes the per-connection handlers of a listener. Called on the listener's thread while other
// connections' handlers run, so implementations must be safe for that.
class SharedRequestHandler : public ThreadSafeRefCounted
{
public:
	~SharedRequestHandler() override = default;

	virtual RefCountedPtr<RequestHandler> createRequestHandler() = 0;
};

} // namespace web
