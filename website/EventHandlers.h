// The event pages: the paged list of published events, one event, and the creation and edit
// forms (which post to EventEditHandlers). Texts are users' own and are shown escaped.
#pragma once

#include "website/RouteTable.h"

namespace EventHandlers
{

inline constexpr int64_t EVENTS_PER_PAGE = 8;
inline constexpr size_t LIST_DESCRIPTION_LENGTH = 80;

// Every failure answers 200 "Error: " + message, without the page frame, and logs nothing.
void renderEventsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderEventPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderCreateEventPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderEditEventPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace EventHandlers
