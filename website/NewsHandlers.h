// The news: the paged list, one post, and the creator's editing and deleting. Titles and contents
// are the creator's HTML (only the administrator creates posts) and are shown as stored.
#pragma once

#include "website/RouteTable.h"

namespace NewsHandlers
{

// GET pages: every failure answers 200 "Error: " + message and logs nothing.
void renderNewsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderNewsPostPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderEditNewsPostPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// Actions: refused in read-only mode; only the post's creator changes anything; a 302 to the post.
void handleEditNewsPostPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void handleDeleteNewsPostPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace NewsHandlers
