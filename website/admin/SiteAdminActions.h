// The administrator's actions on state not tied to one parcel: the server-wide switches, user
// flags, news posts, map tiles and level-of-detail chunks.
#pragma once

#include "website/RouteTable.h"

namespace AdminActions
{

void handleNewNewsPostPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void handleSetFeatureFlagPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// Read-only mode, the admin message and the force flag live in memory only.
void handleSetReadOnlyModePost(const RouteContext& context, const web::ParsedRequest& request,
                               web::ReplyChannel& reply);
void handleSetServerAdminMessagePost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);
void handleForceDynTexUpdatePost(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
void handleSetUserAsWorldGardenerPost(const RouteContext& context, const web::ParsedRequest& request,
                                      web::ReplyChannel& reply);
void handleSetUserAllowDynTexUpdatePost(const RouteContext& context, const web::ParsedRequest& request,
                                        web::ReplyChannel& reply);
void handleRegenMapTilesPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void handleRecreateMapTilesPost(const RouteContext& context, const web::ParsedRequest& request,
                                web::ReplyChannel& reply);
void handleRebuildWorldLODChunks(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);

} // namespace AdminActions
