#include "website/WebServerRequestHandler.h"

#include "foundation/StringUtils.h"
#include "networking/web/ResponseWriters.h"

#include <string_view>

void WebServerRequestHandler::handleRequest(const web::ParsedRequest& /*request*/, web::ReplyChannel& reply)
{
	constexpr std::string_view body = "The web site is not built yet.";
	web::writeRawResponse(reply, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
	                                 StringUtils::formatUInt64(body.size()) + "\r\n\r\n" + std::string(body));
}
