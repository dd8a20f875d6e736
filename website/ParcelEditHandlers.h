// A parcel owner's editing: writers, description and new screenshots. The form pages are shown to
// anybody when the parcel exists; only the actions check that the logged-in user owns it.
#pragma once

#include "website/RouteTable.h"

#include <cstddef>

namespace ParcelEditHandlers
{

// The stored parcel allows more, but its network form carries at most this many names.
inline constexpr size_t MAX_WRITERS = 1000;

// Form pages: a missing or non-numeric URL parameter leaves the handler, so the connection is
// closed without a reply.
void renderAddParcelWriterPage(const RouteContext& context, const web::ParsedRequest& request,
                               web::ReplyChannel& reply);
void renderRemoveParcelWriterPage(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);
void renderEditParcelDescriptionPage(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);

// Actions: each but the screenshot request refuses in read-only mode; every failure is logged and
// answered "Error: " + message; otherwise a 302 back to the parcel (or to the add-writer form).
void handleAddParcelWriterPost(const RouteContext& context, const web::ParsedRequest& request,
                               web::ReplyChannel& reply);
void handleRemoveParcelWriterPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);
void handleEditParcelDescriptionPost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);
void handleRegenerateParcelScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                       web::ReplyChannel& reply);

} // namespace ParcelEditHandlers
