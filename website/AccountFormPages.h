// The forms of the account actions: log-in, sign-up, reset request, new password from a reset
// link, and password change. Each answers one 200 HTML page.
#pragma once

#include "website/RouteTable.h"

void renderLoginPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderSignUpPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderResetPasswordPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// The token of the link is never logged.
void renderResetPasswordFromEmailPage(const RouteContext& context, const web::ParsedRequest& request,
                                      web::ReplyChannel& reply);
// Needs a logged-in user; shows the user's one-shot message.
void renderChangePasswordPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
