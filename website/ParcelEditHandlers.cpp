/*
 * Lets the owner of a root-world parcel change its writers, its description and its screenshots. A
 * form page puts the parcel id in a hidden field, which the browser posts to the matching action.
 * An action reads its fields, takes the world-state mutex, asks parcelOwnedByRequester for the
 * parcel, makes the change and redirects once the mutex is free. The writer and description
 * actions also leave a message for the owner, shown by the next page that takes it, such as the
 * add-writer form or the parcel page. A requester who is not the owner is redirected with nothing
 * changed.
 */
#include "website/ParcelEditHandlers.h"

#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/WebActions.h"
#include "world/WorldStateStore.h"

#include <algorithm>

namespace ParcelEditHandlers
{

namespace
{

// Null when the root world has no such parcel. A negative id is cast to a large unsigned one, -1
// to 4294967295, and is looked up like any other. The result is a bare pointer to an object the
// map holds, so the mutex must be held from this call until the last use.
Parcel* findRootParcel(WorldStateStore& world_state, int parcel_id)
{
	const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
	const auto it = root->parcels.find(ParcelID((uint32_t)parcel_id));
	return it == root->parcels.end() ? nullptr : it->second.ptr();
}

// The parcel when the logged-in user owns it, else null. REQUIRES: the mutex held.
Parcel* parcelOwnedByRequester(WorldStateStore& world_state, const web::ParsedRequest& request, int parcel_id)
{
	Parcel* parcel = findRootParcel(world_state, parcel_id);
	const User* user = LoginHandlers::findLoggedInUser(world_state, request);
	// One null stands for a missing parcel, no login and a different owner alike, so the actions
	// cannot tell these apart and skip their work in each case.
	return (parcel && user && user->id == parcel->owner_id) ? parcel : nullptr;
}

// Queues the parcel for the database and flags the world state as changed. Call it after editing a
// parcel's fields, with the mutex still held; an edit without it would stay in memory only.
void markParcelChanged(WorldStateStore& world_state, Parcel* parcel)
{
	world_state.getRootWorldState()->addParcelAsDBDirty(ParcelRef(parcel));
	world_state.setChanged();
}

// Written unsigned because the parcel page reads the id as an unsigned 32-bit number; the hidden
// form fields use the signed form, since they are read back as an int.
std::string parcelPath(int parcel_id)
{
	return "/parcel/" + StringUtils::formatUInt32((uint32_t)parcel_id);
}

// Puts body in as it is, so callers escape user text first. pageHeader takes the mutex itself, and
// the callers have left their own locked block by then.
std::string formPage(WorldStateStore& world_state, const web::ParsedRequest& request, const std::string& title,
                     const std::string& body)
{
	return pageHeader(world_state, request, title, "") + "<div class=\"main\">\n" + body + "</div>\n" + pageFooter();
}

} // namespace

void renderAddParcelWriterPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	const int parcel_id = request.getURLIntParam("parcel_id");
	std::string body = "Add a user that will have write permissions for the parcel.  They will be able to create, "
	                   "edit and delete objects in the parcel.\n";
	{
		WorldStateLock lock(world_state.mutex);
		// The message is taken, not just read, so it appears once. This is where a refused
		// handleAddParcelWriterPost shows its reason, as that action redirects back here.
		body += LoginHandlers::takeMessageDivisionForLoggedInUser(world_state, request);
		if(findRootParcel(world_state, parcel_id))
		{
			body += "<form action=\"/add_parcel_writer_post\" method=\"post\" id=\"usrform\">\n";
			body += "<input type=\"hidden\" name=\"parcel_id\" value=\"" + StringUtils::formatInt32(parcel_id) +
			        "\"><br>\n";
			body += "Writer username: <input type=\"text\" name=\"writer_name\"><br>\n";
			body += "<input type=\"submit\" value=\"Add as writer\">\n</form>\n";
		}
	}
	web::sendHTMLResponse(reply, formPage(world_state, request, "Add writer to parcel", body));
}

void renderRemoveParcelWriterPage(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	const int parcel_id = request.getURLIntParam("parcel_id");
	const int writer_id = request.getURLIntParam("writer_id");
	std::string body;
	{
		WorldStateLock lock(world_state.mutex);
		body += LoginHandlers::takeMessageDivisionForLoggedInUser(world_state, request);
		const auto writer = world_state.user_id_to_users.find(UserID((uint32_t)writer_id));
		// The question needs a known user, and the form also needs a known parcel. Whether the
		// user is in fact a writer is left to handleRemoveParcelWriterPost.
		if(writer != world_state.user_id_to_users.end())
		{
			body += "Are you sure you want to remove the user " + web::htmlEscape(writer->second->name) +
			        " as a writer from the parcel?\n";
			if(findRootParcel(world_state, parcel_id))
			{
				body += "<form action=\"/remove_parcel_writer_post\" method=\"post\" id=\"usrform\">\n";
				body += "<input type=\"hidden\" name=\"parcel_id\" value=\"" + StringUtils::formatInt32(parcel_id) +
				        "\"><br>\n";
				body += "<input type=\"hidden\" name=\"writer_id\" value=\"" + StringUtils::formatInt32(writer_id) +
				        "\"><br>\n";
				body += "<input type=\"submit\" value=\"Remove writer\">\n</form>\n";
			}
		}
	}
	web::sendHTMLResponse(reply, formPage(world_state, request, "Remove writer from parcel", body));
}

void renderEditParcelDescriptionPage(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	const int parcel_id = request.getURLIntParam("parcel_id");
	std::string body;
	{
		WorldStateLock lock(world_state.mutex);
		if(const Parcel* parcel = findRootParcel(world_state, parcel_id))
		{
			body += "<form action=\"/edit_parcel_description_post\" method=\"post\" id=\"usrform\">\n";
			body += "<input type=\"hidden\" name=\"parcel_id\" value=\"" + StringUtils::formatInt32(parcel_id) +
			        "\"><br>\n";
			// Escaping keeps a description that contains markup, such as a closing textarea tag,
			// inside the box as plain text; the browser posts back the unescaped text.
			body += "<textarea rows=\"8\" cols=\"80\" name=\"description\" form=\"usrform\">" +
			        web::htmlEscape(parcel->description) + "</textarea><br>\n";
			body += "<input type=\"submit\" value=\"Update description\">\n</form>\n";
		}
	}
	web::sendHTMLResponse(reply, formPage(world_state, request, "Edit parcel description", body));
}

void handleAddParcelWriterPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WebActions::run("handleAddParcelWriterPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                // Refuses before any field is read or changed; WebActions::run turns the
		                // refusal into the error reply.
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int parcel_id = request.getPostIntField("parcel_id");
		                const std::string writer_name = request.getPostField("writer_name").str();
		                // Set under the mutex and used after it to choose the redirect: the parcel
		                // page on success, otherwise the form again. A requester who does not own
		                // the parcel also lands on the form, without a new message.
		                bool added = false;
		                {
			                WorldStateLock lock(world_state.mutex);
			                if(Parcel* parcel = parcelOwnedByRequester(world_state, request, parcel_id))
			                {
				                // Names need not be unique to ids: the last user in id order wins.
				                const User* writer = nullptr;
				                for(const auto& [id, user] : world_state.user_id_to_users)
					                if(user->name == writer_name) writer = user.ptr();
				                const UserID owner_id = parcel->owner_id;
				                std::string msg;
				                // The order of the tests decides the message: with 1000 writers,
				                // naming one of them reports a duplicate, while a new name reports
				                // the limit. With 999 writers a new one is still added, which
				                // makes 1000.
				                if(!writer)
					                msg = "Could not find a user with that name.";
				                else if(std::find(parcel->writer_ids.begin(), parcel->writer_ids.end(), writer->id) !=
				                        parcel->writer_ids.end())
					                msg = "User is already a writer.";
				                else if(parcel->writer_ids.size() >= MAX_WRITERS)
					                msg = "Parcel already has the maximum of 1000 writers.";
				                else
				                {
					                parcel->writer_ids.push_back(writer->id);
					                markParcelChanged(world_state, parcel);
					                world_state.fillInCachedUserNames();
					                msg = "Added user as writer.";
					                added = true;
				                }
				                world_state.setUserWebMessage(owner_id, msg);
			                }
		                }
		                web::sendRedirect(reply, added ? parcelPath(parcel_id)
		                                               : "/add_parcel_writer?parcel_id=" +
		                                                     StringUtils::formatUInt32((uint32_t)parcel_id));
	                });
}

void handleRemoveParcelWriterPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	WebActions::run("handleRemoveParcelWriterPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int parcel_id = request.getPostIntField("parcel_id");
		                const int writer_id = request.getPostIntField("writer_id");
		                {
			                WorldStateLock lock(world_state.mutex);
			                if(Parcel* parcel = parcelOwnedByRequester(world_state, request, parcel_id))
			                {
				                const auto it = std::find(parcel->writer_ids.begin(), parcel->writer_ids.end(),
				                                          UserID((uint32_t)writer_id));
				                // Must be worked out before the erase, which makes the iterator
				                // invalid; the message below needs the answer.
				                const bool was_writer = it != parcel->writer_ids.end();
				                if(was_writer) parcel->writer_ids.erase(it);
				                markParcelChanged(world_state, parcel);
				                world_state.fillInCachedUserNames();
				                world_state.setUserWebMessage(parcel->owner_id, was_writer ? "removed user as writer"
				                                                                           : "User was not a writer.");
			                }
		                }
		                // Redirecting after the post means that reloading the parcel page does not
		                // post again.
		                web::sendRedirect(reply, parcelPath(parcel_id));
	                });
}

void handleEditParcelDescriptionPost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	WebActions::run("handleEditParcelDescriptionPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int parcel_id = request.getPostIntField("parcel_id");
		                // The limit is tested in bytes, not characters: 5001 two-byte UTF-8
		                // characters are 10002 bytes and are refused.
		                const std::string description = request.getPostField("description").str();
		                {
			                WorldStateLock lock(world_state.mutex);
			                if(Parcel* parcel = parcelOwnedByRequester(world_state, request, parcel_id))
			                {
				                // A longer text would make the stored record unreadable.
				                if(description.size() > PARCEL_MAX_DESCRIPTION_LENGTH)
					                world_state.setUserWebMessage(
					                    parcel->owner_id, "Description is too long, must be at most 10000 bytes.");
				                else
				                {
					                // Stored as typed; the parcel page and the edit form each
					                // escape it when they write it out.
					                parcel->description = description;
					                markParcelChanged(world_state, parcel);
					                world_state.setUserWebMessage(parcel->owner_id, "Updated description.");
				                }
			                }
		                }
		                web::sendRedirect(reply, parcelPath(parcel_id));
	                });
}

void handleRegenerateParcelScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                       web::ReplyChannel& reply)
{
	WebActions::run("handleRegenerateParcelScreenshots", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                const int parcel_id = request.getPostIntField("parcel_id");
		                {
			                WorldStateLock lock(world_state.mutex);
			                if(Parcel* parcel = parcelOwnedByRequester(world_state, request, parcel_id))
			                {
				                // Reuses the existing records instead of adding any: each is given
				                // a fresh camera and set back to waiting. An id without a stored
				                // screenshot is passed over.
				                for(const uint64_t shot_id : parcel->screenshot_ids)
				                {
					                const auto it = world_state.screenshots.find(shot_id);
					                if(it == world_state.screenshots.end()) continue;
					                Screenshot& shot = *it->second;
					                // The old camera height tells which kind of shot this was: 35
					                // gives the perspective view again, 100 or more the top-down
					                // view. It has to be tested before the call, which replaces
					                // the position.
					                if(shot.cam_pos.z < 100)
						                parcel->getPerspectiveScreenshotCamera(shot.cam_pos, shot.cam_angles);
					                else
						                parcel->getTopDownScreenshotCamera(shot.cam_pos, shot.cam_angles);
					                shot.width_px = 650;
					                shot.highlight_parcel_id = (int32_t)parcel->id;
					                shot.is_map_tile = false;
					                // From here on the parcel page shows a processing note in
					                // place of the image, until the state becomes something else.
					                shot.state = Screenshot::ScreenshotState_notdone;
					                world_state.addScreenshotAsDBDirty(it->second);
				                }
			                }
		                }
		                web::sendRedirect(reply, parcelPath(parcel_id));
	                });
}

} // namespace ParcelEditHandlers
