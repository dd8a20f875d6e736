// The logged-in user's secrets (named values that the user's scripts read): the list page and the
// add and delete actions, which report through the user's one-shot message.
#pragma once

#include "website/RouteTable.h"

void renderSecretsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// POST /add_secret_post ("secret_name", "secret_value"): always redirects.
void handleAddSecretPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// POST /delete_secret_post ("secret_name"): always redirects.
void handleDeleteSecretPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
