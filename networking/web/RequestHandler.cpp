/*
 * Refuses WebSocket connections by throwing, for handlers that do not override this method.
 */
#include "networking/web/RequestHandler.h"

#include "foundation/Exception.h"

namespace web
{

void RequestHandler::handleWebSocketConnection(const ParsedRequest&, RefCountedPtr<SocketInterface>&)
{
	throw quelm::Exception("Not handling websocket connections");
}

} // namespace web
