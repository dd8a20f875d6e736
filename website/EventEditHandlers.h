// The event actions: create (any logged-in user), edit and delete (the creator only). Each
// redirects back to the event pages; events are never removed, deletion sets their state.
#pragma once

#include "website/RouteTable.h"

#include <string>

namespace EventEditHandlers
{

// The first max_len bytes of s (without regard to character boundaries), or s when shorter.
std::string truncateString(const std::string& s, size_t max_len);

// Refused in read-only mode; a failure is logged "<handler> error: ..." and answered 200
// "Error: " + message, storing nothing.
void handleCreateEventPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void handleEditEventPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void handleDeleteEventPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace EventEditHandlers
