// Writers of complete HTTP/1.1 responses. Each builds its whole header block and sends it with a
// body of up to 16 KiB in one write; a larger body goes from the caller's buffer in a second write.
//
// No header value may hold CR or LF: a writer given one throws WebsiteExcep before writing any
// byte, so that a value taken from a request cannot split the reply. writeRawResponse, which
// sends a whole response text, is not checked.
#pragma once

#include "networking/web/ReplyChannel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web
{

// 200 with Content-Type and "Connection: Keep-Alive".
void sendOKResponse(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type);

// 200 with "Content-Type: text/html; charset=utf-8".
void sendHTMLResponse(ReplyChannel& reply, const void* data, size_t length);
void sendHTMLResponse(ReplyChannel& reply, std::string_view body);

// 200 with the given Cache-Control value and the cross-origin isolation headers.
// vary_accept_encoding adds "Vary: Accept-Encoding" before the Content-Length line, for bodies
// that other requests get in another encoding (so caches keep the copies apart).
void sendOKResponseWithCacheControl(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type,
                                    std::string_view cache_control, bool vary_accept_encoding = false);

// The head of sendOKResponseWithCacheControl alone, for a body of length bytes that the caller
// writes next (a file sent in pieces).
void sendOKResponseHeadWithCacheControl(ReplyChannel& reply, std::string_view content_type,
                                        std::string_view cache_control, uint64_t length);

// As sendOKResponseWithCacheControl with "max-age=" + max_age_s.
void sendOKResponseWithMaxAge(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type,
                              int32_t max_age_s, bool vary_accept_encoding = false);

// For a body already compressed in content_encoding ("zstd", "deflate"). Note the order: cache
// control before encoding (both are string views, so swapped arguments still compile).
void sendCompressedOKResponse(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type,
                              std::string_view cache_control, std::string_view content_encoding,
                              bool vary_accept_encoding = false);
void sendCompressedOKResponseWithMaxAge(ReplyChannel& reply, const void* data, size_t length,
                                        std::string_view content_type, std::string_view content_encoding,
                                        int32_t max_age_s, bool vary_accept_encoding = false);

// 404 with the body; no content type.
void sendNotFoundResponse(ReplyChannel& reply, std::string_view body);

// 302 to location, with no body.
void sendRedirect(ReplyChannel& reply, std::string_view location);

// The text unchanged, in one write.
void writeRawResponse(ReplyChannel& reply, std::string_view response);

} // namespace web
