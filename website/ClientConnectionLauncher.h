// Hands a client connection (a graphical client's, or a browser's WebSocket) to the server's
// client protocol. The server implements it.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/SocketInterface.h"

namespace web
{
class ParsedRequest;
}

class ClientConnectionLauncher
{
public:
	// websocket_upgrade_request: the browser's upgrade request, or null for a direct client
	// connection. Throws quelm::Exception when the connection cannot be served.
	virtual void launchClientConnection(const RefCountedPtr<SocketInterface>& socket,
	                                    const web::ParsedRequest* websocket_upgrade_request) = 0;

protected:
	~ClientConnectionLauncher() = default;
};
