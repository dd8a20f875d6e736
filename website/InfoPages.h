// The information pages: parcel-sales help, questions, terms (texts of the program), three pages
// of editable fragments, and the state of the service bots.
#pragma once

#include "foundation/TimeStamp.h"
#include "website/RouteTable.h"

#include <string>

namespace InfoPages
{

void renderAboutParcelSalesPage(const RouteContext& context, const web::ParsedRequest& request,
                                web::ReplyChannel& reply);
void renderAboutScriptingPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderAboutMorlevantPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderRunningYourOwnServerPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply);
void renderFAQPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderTermsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderBotStatusPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The three bot sections at the time now. REQUIRES: the world-state mutex held.
std::string botStatusHTML(const WorldStateStore& world_state, TimeStamp now);

// The fixed texts (InfoPageTexts.cpp).
extern const char* const ABOUT_PARCEL_SALES_HTML;
extern const char* const FAQ_HTML;
extern const char* const TERMS_HTML;

} // namespace InfoPages
