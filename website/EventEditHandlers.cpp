/*
 * Creates, edits and deletes events from posted forms. The handlers share one order of work:
 * refuse in read-only mode, parse the posted fields, take the world-state mutex, find the user,
 * change the event, and redirect once the lock is released. Because parsing comes first, a
 * malformed date throws before an event is touched. Editing and deleting go through
 * findCreatorsEvent, which limits them to the event's creator, and changed events are marked with
 * addEventAsDBDirty.
 */
#include "website/EventEditHandlers.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/DateTimeParser.h"
#include "website/LoginHandlers.h"
#include "website/WebActions.h"
#include "world/WorldStateStore.h"

namespace EventEditHandlers
{

namespace
{

// The form's fields, read and parsed before the world-state mutex is taken.
struct EventForm
{
	std::string world_name;
	ParcelID parcel_id;
	std::string title;
	std::string description;
	TimeStamp start_time;
	TimeStamp end_time;
};

// An empty field means the current time. The clock is read per call, so a form with both times
// blank can get an end slightly later than its start.
TimeStamp readTime(const web::ParsedRequest& request, const char* field)
{
	const std::string text = request.getPostField(field).str();
	return text.empty() ? TimeStamp::now() : parseEventDateTime(text);
}

// Overlong texts are cut to their limits rather than refused, while a time that does not parse
// throws and abandons the whole form.
EventForm readForm(const web::ParsedRequest& request)
{
	EventForm form;
	form.world_name = truncateString(request.getPostField("world_name").str(), ORV_EVENT_MAX_WORLD_NAME_LENGTH);
	// An empty field is "no parcel"; the signed value is kept bit for bit.
	form.parcel_id = request.getPostField("parcel_id").str().empty()
	                     ? INVALID_PARCEL_ID
	                     : (ParcelID)(int32_t)request.getPostIntField("parcel_id");
	form.title = truncateString(request.getPostField("title").str(), ORV_EVENT_MAX_TITLE_LENGTH);
	form.description = truncateString(request.getPostField("description").str(), ORV_EVENT_MAX_DESCRIPTION_LENGTH);
	form.start_time = readTime(request, "start_time");
	form.end_time = readTime(request, "end_time");
	return form;
}

// Copies just what the user may type. The id, creator, state, creation and modification times are
// left to the callers, so a form cannot set them directly.
void applyForm(const EventForm& form, OrvEvent& event)
{
	event.world_name = form.world_name;
	event.parcel_id = form.parcel_id;
	event.title = form.title;
	event.description = form.description;
	event.start_time = form.start_time;
	event.end_time = form.end_time;
}

// Null covers three cases alike: no logged-in user, no such event, or an event of another creator.
// The id is sign-extended before the lookup, so -1 searches for 18446744073709551615. Call it with
// the world-state mutex held and use the raw pointer only while holding it, as the map's reference
// is what keeps the event alive.
OrvEvent* findCreatorsEvent(WorldStateStore& world_state, int event_id, const User* user)
{
	if(!user) return nullptr;
	const auto it = world_state.events.find((uint64_t)(int64_t)event_id);
	if(it == world_state.events.end() || it->second->creator_id != user->id) return nullptr;
	return it->second.ptr();
}

} // namespace

// The limit counts bytes: "abcdef" with a limit of 4 gives "abcd", and text of exactly the limit
// is returned unchanged.
std::string truncateString(const std::string& s, size_t max_len)
{
	return s.size() > max_len ? s.substr(0, max_len) : s;
}

void handleCreateEventPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WebActions::run("handleCreateEventPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                WebActions::refuseInReadOnlyMode(world_state);
		                const EventForm form = readForm(request);
		                // Declared outside the locked block because the redirect needs the new id
		                // after the mutex is released.
		                uint64_t id = 0;
		                {
			                WorldStateLock lock(world_state.mutex);
			                const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			                // Thrown before an id is drawn or an event is made, so a visitor
			                // without a login leaves no trace in the world state.
			                if(!user) throw quelm::Exception("Access forbidden");

			                OrvEventRef event = new OrvEvent();
			                event->id = id = world_state.getNextEventID();
			                applyForm(form, *event);
			                event->creator_id = user->id;
			                event->created_time = TimeStamp::now();
			                // Copied instead of reading the clock again, so a new event has equal
			                // creation and modification times.
			                event->last_modified_time = event->created_time;
			                // A new event starts as a draft; publishing takes a later edit with
			                // "published" set.
			                event->state = PostState_Draft;
			                world_state.events.emplace(id, event);
			                world_state.addEventAsDBDirty(event);
			                world_state.setUserWebMessage(user->id, "Created draft event.");
		                }
		                web::sendRedirect(reply, "/event/" + StringUtils::formatUInt64(id));
	                });
}

void handleEditEventPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WebActions::run("handleEditEventPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int event_id = request.getPostIntField("event_id");
		                const EventForm form = readForm(request);
		                // Only the exact text "checked" publishes. Saving with any other value
		                // turns a published event back into a draft.
		                const bool published = request.getPostField("published").str() == "checked";
		                {
			                WorldStateLock lock(world_state.mutex);
			                const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			                // When the lookup gives null, nothing is changed and no message is
			                // set, yet the redirect below is still sent.
			                if(OrvEvent* event = findCreatorsEvent(world_state, event_id, user))
			                {
				                applyForm(form, *event);
				                event->last_modified_time = TimeStamp::now();
				                event->state = published ? PostState_Published : PostState_Draft;
				                world_state.addEventAsDBDirty(OrvEventRef(event));
				                world_state.setUserWebMessage(user->id, "Updated event.");
			                }
		                }
		                web::sendRedirect(reply, "/event/" + StringUtils::formatInt32(event_id));
	                });
}

// Deletion is a change of state: the event stays in the events map, marked PostState_Deleted, and
// is queued for saving like an edit. Code that walks the map must therefore look at the state to
// leave out deleted events.
void handleDeleteEventPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WebActions::run("handleDeleteEventPost", reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                WebActions::refuseInReadOnlyMode(world_state);
		                const int event_id = request.getPostIntField("event_id");
		                {
			                WorldStateLock lock(world_state.mutex);
			                const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			                if(OrvEvent* event = findCreatorsEvent(world_state, event_id, user))
			                {
				                world_state.setUserWebMessage(user->id, "Deleted event.");
				                event->state = PostState_Deleted;
				                world_state.addEventAsDBDirty(OrvEventRef(event));
				                world_state.setChanged();
			                }
		                }
		                web::sendRedirect(reply, "/events");
	                });
}

} // namespace EventEditHandlers
