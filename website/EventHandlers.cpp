/*
 * Turns the stored events into HTML: a paged list, the page of one event, and the forms that
 * create and edit one. Each handler gives sendPageOrError a lambda that builds the whole page as
 * one string; the helper runs it, turns a quelm::Exception into an error text and writes the
 * single reply. The lambdas hold the world state's mutex while they read events and users, because
 * the pointers found in those maps are borrowed and must not outlive the lock. What a visitor may
 * see follows from comparing the logged-in user with the event's creator under that same lock. The
 * forms only show values; saving them is left to the routes they post to.
 */
#include "website/EventHandlers.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

#include <algorithm>
#include <climits>
#include <functional>

namespace EventHandlers
{

namespace
{

// Expects the caller to hold the world state's mutex. An id without a user gives an empty name
// instead of a failure, so an event still renders when its creator or an attendee is not in the
// map. The lookup uses find, since operator[] would add an entry. The name comes back unescaped;
// callers escape it where they put it into HTML.
std::string userName(WorldStateStore& world_state, UserID id)
{
	const auto it = world_state.user_id_to_users.find(id);
	return it == world_state.user_id_to_users.end() ? std::string() : it->second->name;
}

// Both arguments go into the row as they are, so that a value may hold links or bold text. The
// caller must therefore escape user text first, as renderEventPage does with the creator's name.
std::string datumRow(const std::string& title, const std::string& value_html)
{
	return "<tr><td class=\"event-datum-title\">" + title + "</td><td class=\"event-datum\">" + value_html +
	       "</td></tr>\n";
}

std::string durationText(const OrvEvent& event)
{
	// This test must come before the subtraction: the difference is kept unsigned, and an end
	// before the start would wrap round to a huge duration. Equal times pass and give 0 seconds.
	if(event.end_time < event.start_time) return "unknown";
	// Start 1000 and end 4600 give 3600. A difference of 3000000000 does not fit the signed 32
	// bits that describeDuration is given, so it is cut to 2147483647 instead of turning negative
	// in the cast.
	const uint64_t seconds = event.end_time.time - event.start_time.time;
	// Longer than 68 years is described as that long.
	return TimeStamp::describeDuration(seconds > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)seconds);
}

// The controls shared by the creation and edit forms, filled from event when given.
std::string eventFormControls(const OrvEvent* event)
{
	// The text areas name their form by the id "usrform", so both callers must open a form with
	// exactly that id. The input elements carry no such attribute and belong to the form only
	// because the callers place these controls between its opening and closing tags. Without an
	// event the texts are empty, the parcel number is 0 and the times are unset.
	std::string s;
	// Escaping matters inside a text area too: a title holding a closing textarea tag would
	// otherwise end the control early and spill the rest into the page.
	s += "Title: <textarea rows=\"1\" cols=\"80\" name=\"title\" form=\"usrform\">" +
	     (event ? web::htmlEscape(event->title) : "") + "</textarea><br>\n";
	s += "Description: <textarea rows=\"30\" cols=\"80\" name=\"description\" form=\"usrform\">" +
	     (event ? web::htmlEscape(event->description) : "") + "</textarea><br>\n";
	s += "World (leave empty for main world): <textarea rows=\"1\" cols=\"80\" name=\"world_name\" "
	     "form=\"usrform\">" +
	     (event ? web::htmlEscape(event->world_name) : "") + "</textarea><br>\n";
	// The number is written as a signed 32-bit value, so an id above 2147483647 appears negative:
	// 4294967295 shows as -1.
	s += "Parcel number: <input type=\"number\" name=\"parcel_id\" value=\"" +
	     (event ? StringUtils::formatInt32((int32_t)event->parcel_id) : std::string("0")) + "\"><br>\n";
	// For a new event the value attribute is left out altogether, which leaves the browser's date
	// field blank.
	s += "Start time (UTC): <input type=\"datetime-local\" name=\"start_time\"" +
	     (event ? " value=\"" + event->start_time.toDateTimeLocalString() + "\"" : std::string()) + "><br>\n";
	s += "End time (UTC): <input type=\"datetime-local\" name=\"end_time\"" +
	     (event ? " value=\"" + event->end_time.toDateTimeLocalString() + "\"" : std::string()) + "><br>\n";
	return s;
}

// Returns a borrowed pointer, or null for an unknown id. The caller must hold the mutex during the
// call and until it has finished with the event, since the map's own reference is what the pointer
// relies on.
OrvEvent* findEvent(WorldStateStore& world_state, uint64_t id)
{
	const auto it = world_state.events.find(id);
	return it == world_state.events.end() ? nullptr : it->second.ptr();
}

// The page is assigned only when build returns, so an exception halfway discards the part already
// built and the reply holds the error text alone. Locks taken inside build are released before the
// reply is written, whether it returns or throws, so sending does not hold up other users of the
// world state. Exceptions of other types are not caught here and leave without a reply.
void sendPageOrError(web::ReplyChannel& reply, const std::function<std::string()>& build)
{
	std::string page;
	try
	{
		page = build();
	}
	catch(quelm::Exception& e)
	{
		page = "Error: " + std::string(e.what());
	}
	web::sendHTMLResponse(reply, page);
}

} // namespace

// Walks the event map from its highest key downwards. With 20 published events and start=8, it
// skips 8, shows the next 8, and links to start=0 for newer events and start=16 for older ones.
void renderEventsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendPageOrError(
	    reply,
	    [&]
	    {
		    WorldStateStore& world_state = *context.world_state;
		    // 64 bits: start plus or minus a page must not overflow.
		    const int64_t start = request.isURLParamPresent("start") ? request.getURLIntParam("start") : 0;
		    std::string page = pageHeader(world_state, request, "Latest events", "");
		    page += "<div class=\"main\">   \n";
		    {
			    WorldStateLock lock(world_state.mutex);
			    // The offset counts map entries, not ids. The test against rend() ends the
			    // skipping early when start is larger than the map, which gives an empty list; a
			    // negative start skips nothing.
			    auto it = world_state.events.rbegin();
			    for(int64_t i = 0; i < start && it != world_state.events.rend(); ++i)
				    ++it;
			    int64_t num_shown = 0;
			    for(; it != world_state.events.rend() && num_shown < EVENTS_PER_PAGE; ++it)
			    {
				    const OrvEvent& event = *it->second;
				    // Unpublished events are left out for every viewer, their creator included,
				    // unlike on the event's own page.
				    if(event.state != PostState_Published) continue;
				    page += "<h2 class=\"event-title\"><a href=\"/event/" + StringUtils::formatUInt64(event.id) +
				            "\">" + web::htmlEscape(event.title) + "</a></h2>\n";
				    // The text is cut before it is escaped; cutting afterwards could split an
				    // entity such as the one for "<" and leave broken markup. A description of
				    // exactly 80 bytes is shown whole without dots, one of 81 loses its last byte
				    // and gains them.
				    page += "<div class=\"event-description\">" +
				            web::htmlEscape(event.description.substr(0, LIST_DESCRIPTION_LENGTH)) +
				            (event.description.size() > LIST_DESCRIPTION_LENGTH ? "..." : "") + "</div>\n";
				    page += "<div class=\"event-time\">" + event.start_time.toReadableDateTimeUTC() + "</div>\n";
				    ++num_shown;
			    }

			    page += "<br/><br/>";
			    // Clamped at 0, so a hand-typed start=5 links back to 0 and not to -3.
			    if(start > 0)
				    page += "<a href=\"/events?start=" +
				            StringUtils::formatInt64(std::max<int64_t>(0, start - EVENTS_PER_PAGE)) +
				            "\">&lt; Newer events</a>";
			    // With 20 events, start=8 gives 20 > 16 and a link, while start=16 gives 20 > 24
			    // and none. The size is cast to a signed type because a negative sum compared with
			    // an unsigned size would be converted to a huge number.
			    if((int64_t)world_state.events.size() > start + EVENTS_PER_PAGE)
			    {
				    if(start > 0) page += " | ";
				    page += "<a href=\"/events?start=" + StringUtils::formatInt64(start + EVENTS_PER_PAGE) +
				            "\">Older events &gt;</a>";
			    }
		    }
		    page += "<br/><div><a href=\"/create_event\">Create an event</a></div>\n";
		    page += "</div>   \n";
		    page += pageFooter();
		    return page;
	    });
}

// Takes the id from the path, not from a URL parameter. An unparsable path or an unknown id throws
// and so ends as a bare error text, while an event the viewer may not see gets a normal page
// saying that none was found.
void renderEventPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendPageOrError(
	    reply,
	    [&]
	    {
		    WorldStateStore& world_state = *context.world_state;
		    Parser parser(request.path);
		    if(!parser.matchString("/event/")) throw quelm::Exception("Failed to parse /event/");
		    uint64_t id = 0;
		    if(!parser.readUInt64(id)) throw quelm::Exception("Failed to parse event id");

		    std::string page;
		    {
			    // Held until the event's last use: event and user both point into the world state,
			    // and the attendee names are looked up there as well.
			    WorldStateLock lock(world_state.mutex);
			    const OrvEvent* event = findEvent(world_state, id);
			    if(!event) throw quelm::Exception("Couldn't find event");
			    const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			    // The null test comes first, so a visitor who is not logged in is never taken for
			    // the creator.
			    const bool creator = user && user->id == event->creator_id;

			    // The creator still sees an event that is not published, and the status row below
			    // tells them which state it is in.
			    if(event->state != PostState_Published && !creator)
			    {
				    page = pageHeader(world_state, request, "Event not found", "");
				    page += "<div class=\"main\">   \n";
				    page += "No such event found.";
			    }
			    else
			    {
				    page = pageHeader(world_state, request, event->title, "");
				    page += "<div class=\"main\">   \n";
				    if(user) page += webMessageDivision(world_state.takeUserWebMessage(user->id));

				    // Kept unescaped, since it is used twice below; each use escapes it for
				    // itself.
				    const std::string creator_name = userName(world_state, event->creator_id);
				    page += "<table>\n";
				    if(creator) page += datumRow("Status:", "<b>" + postStateToString(event->state) + "</b>");
				    std::string location;
				    // An empty world name stands for the main world, as the form's label says, and
				    // only then does the parcel number give the place. Otherwise the text is made
				    // from the creator's name, and the world name itself is not shown.
				    if(!event->world_name.empty())
					    location = web::htmlEscape(creator_name) + "'s personal world";
				    else
				    {
					    const uint32_t parcel = event->parcel_id;
					    location = "<a href=\"/parcel/" + StringUtils::formatUInt64(parcel) + "\"> " +
					               (parcel == INVALID_PARCEL_ID ? std::string("Unspecified parcel")
					                                            : "Parcel " + StringUtils::formatUInt64(parcel)) +
					               "</a>";
				    }
				    page += datumRow("Location:", location);
				    page += datumRow("Start date and time:", event->start_time.toReadableDateTimeUTC() + " UTC (" +
				                                                 event->start_time.describeRelativeToNow() + ")");
				    page += datumRow("Duration:", durationText(*event));
				    page += datumRow("Created by:", web::htmlEscape(creator_name));
				    page += "</table>\n";

				    page += "<h3 class=\"event-description-header\">Description</h3>\n";
				    page += "<div class=\"event-description\">" + web::htmlEscape(event->description) + "</div>\n";

				    // The attendee list and the edit link are for the creator alone. The number is
				    // the count of stored ids, so an attendee whose user is not found is still
				    // counted and adds an empty line.
				    if(creator)
				    {
					    page += "<h3>Attendees</h3>\n";
					    page += StringUtils::formatUInt64(event->attendee_ids.size()) +
					            " user(s) visited the party while it was happening:<br/>\n";
					    page += "(The Attendees section is only visible to the event creator)\n";
					    for(const UserID attendee : event->attendee_ids)
						    page += "<div>" + web::htmlEscape(userName(world_state, attendee)) + "</div>\n";
					    page +=
					        "<br/><br/><div><a href=\"/edit_event?event_id=" + StringUtils::formatUInt64(event->id) +
					        "\">Edit event</a></div>\n";
				    }
			    }
		    }
		    page += "<br/><br/><a href=\"/events\">See all events</a> &gt;\n";
		    page += "</div>   \n";
		    page += pageFooter();
		    return page;
	    });
}

void renderCreateEventPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendPageOrError(reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                std::string page = pageHeader(world_state, request, "Create event", "");
		                page += "<div class=\"main\">   \n";
		                {
			                WorldStateLock lock(world_state.mutex);
			                // A visitor who is not logged in gets a sentence inside the normal
			                // page frame, not an exception, which would replace the whole page
			                // with a bare error.
			                if(LoginHandlers::findLoggedInUser(world_state, request))
			                {
				                page += "<form action=\"/create_event_post\" method=\"post\" id=\"usrform\">\n";
				                page += eventFormControls(nullptr);
				                page += "<input type=\"submit\" value=\"Create event\">\n";
				                page += "</form>\n";
			                }
			                else
				                page += "You must be logged in to create an event.";
		                }
		                page += "</div>   \n";
		                page += pageFooter();
		                return page;
	                });
}

// Shows the form only to the event's creator. An id that names no event adds nothing between
// header and footer, whereas somebody else's event throws.
void renderEditEventPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendPageOrError(reply,
	                [&]
	                {
		                WorldStateStore& world_state = *context.world_state;
		                const int event_id = request.getURLIntParam("event_id");
		                std::string page = pageHeader(world_state, request, "Edit event", "");
		                page += "<div class=\"main\">   \n";
		                {
			                // The lock covers the creator check and the filling of the form, so
			                // both see the same state of the event. An event_id of -1 widens to
			                // 18446744073709551615 for the lookup.
			                WorldStateLock lock(world_state.mutex);
			                // The id widened with its sign: a negative one names no event.
			                if(const OrvEvent* event = findEvent(world_state, (uint64_t)(int64_t)event_id))
			                {
				                const User* user = LoginHandlers::findLoggedInUser(world_state, request);
				                // The header is already in the string at this point, but throwing
				                // drops it and only the error text is sent.
				                if(!user || user->id != event->creator_id) throw quelm::Exception("Access forbidden");
				                page += "<form action=\"/edit_event_post\" method=\"post\" id=\"usrform\">\n";
				                // The form's action carries no id, so this hidden field is what
				                // tells the receiving handler which event was edited.
				                page += "<input type=\"hidden\" name=\"event_id\" value=\"" +
				                        StringUtils::formatInt32(event_id) + "\">\n";
				                page += eventFormControls(event);
				                // Browsers send nothing for an unticked box, so "published" is
				                // either "checked" or absent from the posted form. The box starts
				                // unticked for any state other than published.
				                page += "Published: <input type=\"checkbox\" name=\"published\" value=\"checked\"" +
				                        std::string(event->state == PostState_Published ? " checked" : "") + "><br>\n";
				                page += "<input type=\"submit\" value=\"Edit event\">\n";
				                page += "</form>\n";
			                }
		                }
		                page += "</div>   \n";
		                page += pageFooter();
		                return page;
	                });
}

} // namespace EventHandlers
