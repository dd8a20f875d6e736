// Password change for a logged-in user, reset requests that e-mail a link, and setting a new
// password from the token of such a link.
#pragma once

#include "website/RouteTable.h"

#include <string>

struct PasswordResetEmailSettings;

// POST /change_password_post: needs the current password; ends the user's other sessions.
void handleChangePasswordPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// POST /reset_password_post: mails a reset link to the first user matching the name (or, with
// "@", the e-mail address). The visitor is not told whether sending failed.
void handleResetPasswordPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// POST /set_new_password_post: a valid token sets the password and ends all the user's sessions.
void handleSetNewPasswordPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The reset e-mail's settings from the store's credentials: the six required keys, and the
// optional "email_sending_ehlo_hostname", "email_sending_smtp_port" (465 when absent) and
// "email_sending_tls_ca_file" (the system's CA bundle when absent). Throws quelm::Exception
// "Couldn't find '<key>' in credentials." for a missing required key, and quelm::Exception for a
// port that is not a number from 1 to 65535.
PasswordResetEmailSettings passwordResetEmailSettingsFromCredentials(WorldStateStore& world_state);
