// The routes that send the server's own files: resources (conditional requests, one byte range),
// screenshots and map tiles. Files are read in pieces with no lock held while they are sent.
#pragma once

#include "website/RouteTable.h"

namespace ResourceHandlers
{

// "/resource/" + URL-escaped resource URL. A present resource answers any If-Modified-Since with
// 304 without opening its file. One valid range (s, e) with s < n gives 206 (e open or past the
// end clamped to n - 1); s >= n gives 416 with "Content-Range: bytes */n"; e < s, two or more
// ranges, or none: 200 with the whole file. Immutable caching. 404 "resource not found." when the
// resource is not present or its file cannot be opened; 404 "Error while returning resource."
// when the URL cannot be decoded.
void serveResource(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// "/screenshot/" + decimal id (trailing text ignored): the image, 14-day max-age. 200 HTML
// "Error: " + message for a bad id or a missing screenshot; 200 HTML "Failed to load file '" +
// path + "'." when its file cannot be opened.
void serveScreenshot(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// "/tile?x=&y=&z=": the image of the tile's first rendered screenshot, else of its second, 14-day
// max-age. 404 "Error: " + message for a bad parameter, a missing tile or one not rendered.
void serveMapTile(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace ResourceHandlers
