// The routes the router serves itself from the web data store: public files, the browser
// client's files (from memory, or from disk in development mode) and the generic pages.
#pragma once

#include "website/RouteTable.h"
#include "website/WebDataStore.h"

#include <string_view>

namespace WebFileHandlers
{

// "/files/" + name: the public file, zstd copy when accepted, else deflate copy when accepted,
// else raw; 14-day max-age. 404 "No such file found or invalid filename" when not loaded.
void servePublicFile(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// Development mode, "/webclient/" + relative name: the file read from webclient_dir, no caching
// headers. An unsafe name throws quelm::Exception (the connection closes unanswered); an
// unreadable file gets 404 "Failed to load file".
void serveWebClientFileFromDisk(const RouteContext& context, const web::ParsedRequest& request,
                                web::ReplyChannel& reply);

// "/webclient" (webclient.html, max-age=0), "/gui_client.data" and "/webclient/" + key (both
// max-age=1000000000, immutable), from memory.
void serveWebClientFile(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// Every other GET path: the generic page of that exact path (renderGenericPage), else 404
// "Unknown page".
void serveGenericPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The file with the copy the request accepts: zstd, else deflate, else raw. Files with compressed
// copies say "Vary: Accept-Encoding".
void sendWebDataFile(web::ReplyChannel& reply, const web::ParsedRequest& request, const WebDataFile& file,
                     std::string_view cache_control);

} // namespace WebFileHandlers
