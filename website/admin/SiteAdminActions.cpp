/*
 * Handles the administrator's forms for site-wide settings, user flags, news posts, map tiles and
 * level-of-detail chunks. Each handler runs a lambda through runAdminAction that reads the form,
 * edits the shared world state under its mutex and returns the page to redirect to. How a change
 * reaches the database differs: some records are queued one by one, others are covered by a
 * db_dirty flag on the structure that holds them, and some settings are only set in memory here.
 * An unknown user or world changes nothing and still redirects.
 */
#include "website/admin/SiteAdminActions.h"

#include "foundation/StringUtils.h"
#include "website/admin/AdminActionFrame.h"

namespace AdminActions
{

namespace
{

// Sets or clears one bit of a user's flags. The value field is a number, where 0 clears the bit
// and anything else sets it.
void setUserFlag(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                 const char* log_name, const char* value_field, uint32_t bit)
{
	runAdminAction(log_name, context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const int user_id = request.getPostIntField("user_id");
		               const bool value = request.getPostIntField(value_field) != 0;
		               WorldStateLock lock(world_state.mutex);
		               const auto it = world_state.user_id_to_users.find((UserID)user_id);
		               if(it != world_state.user_id_to_users.end())
		               {
			               User& user = *it->second;
			               // The other bits are kept. With flags 5 and bit 4, clearing gives 1 and
			               // setting leaves 5; with flags 1, setting gives 5.
			               user.flags = value ? (user.flags | bit) : (user.flags & ~bit);
			               world_state.addUserAsDBDirty(it->second);
		               }
		               return "/admin_user/" + StringUtils::formatInt32(user_id);
	               });
}

} // namespace

// Creates a post that has only an id, a creator and its times, then redirects to the page of that
// post. Nothing is read from the form fields here.
void handleNewNewsPostPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleNewNewsPostPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               NewsPostRef post = new NewsPost();
		               WorldStateLock lock(world_state.mutex);
		               // The administrator may have logged out since the access check.
		               const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		               // Stands before the id is taken and the post stored, so a lost login leaves
		               // no post without a creator.
		               runtimeCheck(user != NULL);
		               post->id = world_state.getNextNewsPostID();
		               post->creator_id = user->id;
		               // Both times come from one reading of the clock, so a post that was never
		               // edited has equal creation and modification times.
		               post->created_time = post->last_modified_time = TimeStamp::now();
		               world_state.news_posts[post->id] = post;
		               world_state.addNewsPostAsDBDirty(post);
		               return "/news_post/" + StringUtils::formatUInt64(post->id);
	               });
}

// Sets or clears one of 64 site-wide feature flags, chosen by its bit index.
void handleSetFeatureFlagPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleSetFeatureFlagPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const int index = request.getPostIntField("flag_bit_index");
		               const bool value = request.getPostIntField("new_value") != 0;
		               WorldStateLock lock(world_state.mutex);
		               uint64_t& flags = world_state.feature_flag_info.feature_flags;
		               // Shifting a 64-bit value by a negative count or by 64 and more is
		               // undefined, so such an index leaves the flags alone. The one is widened
		               // before the shift because a plain int could not reach the upper bits. With
		               // flags 5, setting index 3 gives 13 and clearing index 2 gives 1.
		               if(index >= 0 && index < 64)
			               flags = value ? (flags | (uint64_t(1) << index)) : (flags & ~(uint64_t(1) << index));
		               world_state.feature_flag_info.db_dirty = true;
		               world_state.setChanged();
		               return std::string("/admin");
	               });
}

void handleSetReadOnlyModePost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleSetReadOnlyModePost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const bool read_only = request.getPostIntField("read_only_mode") != 0;
		               WorldStateLock lock(world_state.mutex);
		               // Unlike the feature flags, this setting is not marked for saving here;
		               // only the value in memory changes.
		               world_state.read_only_mode = read_only;
		               return std::string("/admin");
	               });
}

void handleSetServerAdminMessagePost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	runAdminAction("handleSetServerAdminMessagePost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const std::string msg = request.getPostField("msg").str();
		               WorldStateLock lock(world_state.mutex);
		               world_state.server_admin_message = msg;
		               // Raised under the same lock as the new text, so code that holds the mutex
		               // and sees the flag also sees the message that belongs to it.
		               world_state.server_admin_message_changed = true;
		               return std::string("/admin");
	               });
}

void handleForceDynTexUpdatePost(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	runAdminAction("handleForceDynTexUpdatePost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               WorldStateLock lock(world_state.mutex);
		               // Only leaves a request in the shared state; no texture is updated within
		               // this action.
		               world_state.force_dyn_tex_update = true;
		               return std::string("/admin");
	               });
}

void handleSetUserAsWorldGardenerPost(const RouteContext& context, const web::ParsedRequest& request,
                                      web::ReplyChannel& reply)
{
	setUserFlag(context, request, reply, "handleSetUserAsWorldGardenerPost", "gardener", User::WORLD_GARDENER);
}

void handleSetUserAllowDynTexUpdatePost(const RouteContext& context, const web::ParsedRequest& request,
                                        web::ReplyChannel& reply)
{
	setUserFlag(context, request, reply, "handleSetUserAllowDynTexUpdatePost", "allow",
	            User::ALLOW_DYN_TEX_UPDATE_CHECKING);
}

// Asks for every existing map-tile picture to be taken again, keeping the screenshot records and
// their ids. Tiles without a screenshot are skipped; handleRecreateMapTilesPost gives those one as
// well.
void handleRegenMapTilesPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleRegenMapTilesPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               WorldStateLock lock(world_state.mutex);
		               for(auto& [coords, tile] : world_state.map_tile_info.info)
			               if(tile.cur_tile_screenshot)
				               tile.cur_tile_screenshot->state = Screenshot::ScreenshotState_notdone;
		               // The tile screenshots are stored as part of the map-tile record, so this
		               // one flag covers them all and none is queued on its own.
		               world_state.map_tile_info.db_dirty = true;
		               world_state.setChanged();
		               return std::string("/admin_map");
	               });
}

// Gives each tile in the map-tile record a brand-new screenshot with its own id, whether or not it
// had one. No tiles are added: the set of coordinates stays as it is.
void handleRecreateMapTilesPost(const RouteContext& context, const web::ParsedRequest& request,
                                web::ReplyChannel& reply)
{
	runAdminAction("handleRecreateMapTilesPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               WorldStateLock lock(world_state.mutex);
		               // Asked for once and then counted up in the loop, as the new screenshots
		               // are not entered in the screenshot map. Three tiles starting from 100 get
		               // 100, 101 and 102.
		               uint64_t next_id = world_state.getNextScreenshotID();
		               const TimeStamp now = TimeStamp::now();
		               for(auto& [coords, tile] : world_state.map_tile_info.info)
		               {
			               // Lives only in the map-tile record, not in the screenshot map.
			               ScreenshotRef shot = new Screenshot();
			               shot->id = next_id++;
			               shot->created_time = now;
			               shot->state = Screenshot::ScreenshotState_notdone;
			               shot->is_map_tile = true;
			               shot->tile_x = coords.x;
			               shot->tile_y = coords.y;
			               shot->tile_z = coords.z;
			               // Replaces the tile's reference to its former screenshot, if it had
			               // one. The old record is not altered or reused.
			               tile.cur_tile_screenshot = shot;
		               }
		               world_state.map_tile_info.db_dirty = true;
		               world_state.setChanged();
		               return std::string("/admin_map");
	               });
}

// Marks all level-of-detail chunks of the named world for rebuilding. The rebuild itself does not
// happen here, and the lock is held for the whole walk.
void handleRebuildWorldLODChunks(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	runAdminAction("handleRebuildWorldLODChunks", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const std::string world_name = request.getPostField("world_name").str();
		               WorldStateLock lock(world_state.mutex);
		               const auto world = world_state.world_states.find(world_name);
		               if(world != world_state.world_states.end())
			               for(auto& [coords, chunk] : world->second->lod_chunks)
			               {
				               // Marked even when already set, so that a build running now does not
				               // clear it.
				               const bool was_set = chunk->needs_rebuild;
				               chunk->markNeedsRebuild();
				               // The old flag has to be read before the marking, or this test
				               // could not tell the two cases apart. A chunk that was already
				               // marked has no new value to store, so of ten chunks with four
				               // already marked, all ten are marked but only six are queued for
				               // saving.
				               if(!was_set)
				               {
					               chunk->db_dirty = true;
					               world->second->db_dirty_lod_chunks.insert(chunk);
					               world_state.setChanged();
				               }
			               }
		               return std::string("/admin_lod_chunks");
	               });
}

} // namespace AdminActions
