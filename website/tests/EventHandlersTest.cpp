// The event pages and actions through the site's real handler over loopback: paging with drafts,
// who sees what, the forms, the actions' state changes, cuts, bad input and read-only mode.
#include "website/EventHandlers.h"

#include "server/tests/support/ConsoleCapture.h"
#include "website/DateTimeParser.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::count;
using PagesTest::HOSTILE;
using PagesTest::HOSTILE_ESCAPED;
using PagesTest::location;

namespace
{

// 5 March 2024, 18:30 UTC.
constexpr uint64_t MARCH_5_1830 = 1709663400;

// Sets up three logged-in users: 3, the creator of events by default, 5 as a stranger, and 0, the
// admin, whom the tests expect to be treated like a stranger. The helpers work on the server's own
// event objects, so a change made in a test shows on the next page fetched.
struct EventsTest : public ::testing::Test
{
	EventsTest()
	{
		creator_key = site.addUser(3, "carla");
		other_key = site.addUser(5, "otto");
		admin_key = site.addUser(0, "admin");
	}

	// Puts an event straight into the world state, which allows states and creators that the
	// create form would not give and leaves no user message behind. The returned reference is the
	// stored object; callers change its fields after the lock is released, before they send the
	// next request.
	OrvEventRef addEvent(uint64_t id, uint32_t state, UserID creator = 3)
	{
		WorldStateLock lock(site.world_state->mutex);
		OrvEventRef event = new OrvEvent();
		event->id = id;
		event->creator_id = creator;
		event->state = state;
		event->title = "Title" + std::to_string(id);
		event->description = "Description" + std::to_string(id);
		event->parcel_id = 10;
		event->start_time = TimeStamp(MARCH_5_1830);
		// Two hours after the start, 20:30 on the same day; the duration and form tests depend on
		// it.
		event->end_time = TimeStamp(MARCH_5_1830 + 7200);
		site.world_state->events[id] = event;
		return event;
	}

	// Throws if the id is unknown, so tests check that an event exists before they use it on a new
	// id.
	OrvEvent& event(uint64_t id) { return *site.world_state->events.at(id); }

	// The ids of the titles linked on a list page, in page order.
	static std::vector<int> listedIds(const std::string& body)
	{
		// std::stoi stops at the quote after the digits, so a link to "/event/12" gives 12.
		// Restarting one byte after each match finds the next link, and a page without events
		// gives an empty list.
		std::vector<int> ids;
		const std::string prefix = "<h2 class=\"event-title\"><a href=\"/event/";
		for(size_t at = body.find(prefix); at != std::string::npos; at = body.find(prefix, at + 1))
			ids.push_back(std::stoi(body.substr(at + prefix.size())));
		return ids;
	}

	PagesTest::Site site;
	std::string creator_key, other_key, admin_key;
};

} // namespace

TEST(DateTimeParserTest, TextsAndMessages)
{
	// Seconds and any text after the minutes are ignored, and numbers may carry a plus sign. Days
	// and hours beyond their range carry over: February 2024 has 29 days, so day 34 is 5 March,
	// and hour 42 of 4 March is 18 on the next day.
	const struct
	{
		std::string text;
		uint64_t time; // 0: the error below
		// The message names the first part that failed. The last two rows parse as numbers and
		// fail only in the conversion: one lies a minute before 1970, and in the other the second
		// hyphen is read as the sign of a huge negative month.
		std::string error;
	} cases[] = {
	    {"2024-03-05T18:30", MARCH_5_1830, ""},
	    {"2024-03-05 18:30", MARCH_5_1830, ""},
	    {"2024-03-05T18:30:59", MARCH_5_1830, ""},
	    {"2024-03-05T18:30Z junk", MARCH_5_1830, ""},
	    {"+2024-+03-05T18:30", MARCH_5_1830, ""},
	    {"2024-02-34T18:30", MARCH_5_1830, ""}, // day 34 of February runs into March
	    {"2024-03-04T42:30", MARCH_5_1830, ""},
	    {"2024/03/05T18:30", 0, "Failed to parse '-'."},
	    {"2024-03/05T18:30", 0, "Failed to parse '-'."},
	    {"2024-03-05", 0, "Expected 'T' or space"},
	    {"2024-03-05t18:30", 0, "Expected 'T' or space"},
	    {"2024-03-05T1830", 0, "Failed to parse ':'."},
	    {"", 0, "Failed to parse year."},
	    {"T2024-03-05", 0, "Failed to parse year."},
	    {"2024-x-05T18:30", 0, "Failed to parse month."},
	    {"2024-03-xT18:30", 0, "Failed to parse day."},
	    {"2024-03-05Tx:30", 0, "Failed to parse hour."},
	    {"2024-03-05T18:", 0, "Failed to parse minute."},
	    {"99999999999-03-05T18:30", 0, "Failed to parse year."}, // beyond 32 bits
	    {"1969-12-31T23:59", 0, "TimeStamp::fromComponents(): Failed to convert to time_t"},
	    {"2024--2147483648-05T18:30", 0, "TimeStamp::fromComponents(): Failed to convert to time_t"},
	};
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.text);
		// A time of 0 marks an error row, so a text for the epoch itself could not be listed as a
		// success.
		if(c.time)
		{
			EXPECT_EQ(parseEventDateTime(c.text).time, c.time);
		}
		else
		{
			try
			{
				parseEventDateTime(c.text);
				// Reached only when the parser accepted the text; without it a missing exception
				// would go unnoticed.
				ADD_FAILURE() << "no exception";
			}
			catch(quelm::Exception& e)
			{
				EXPECT_EQ(e.what(), c.error);
			}
		}
	}
}

TEST_F(EventsTest, ListPagesStepOverEventsOfEveryStateButShowOnlyPublishedOnes)
{
	// Events 1 to 20; 15 is a draft and 13 deleted.
	for(uint64_t id = 1; id <= 20; ++id)
		addEvent(id, id == 15 ? PostState_Draft : id == 13 ? PostState_Deleted : PostState_Published);
	// A page holds up to 8 published events, highest id first, but start counts entries of every
	// state. From 3 the page begins at event 17, passes over 15 and 13 and ends at 8, having used
	// ten entries to show eight.
	const struct
	{
		std::string query;
		std::vector<int> ids;
		std::string newer, older; // start values of the links, "" for none
	} cases[] = {
	    {"", {20, 19, 18, 17, 16, 14, 12, 11}, "", "8"},
	    {"?start=0", {20, 19, 18, 17, 16, 14, 12, 11}, "", "8"},
	    // The next page starts at the ninth entry again, so 12 and 11 appear on both pages.
	    {"?start=8", {12, 11, 10, 9, 8, 7, 6, 5}, "0", "16"},
	    {"?start=3", {17, 16, 14, 12, 11, 10, 9, 8}, "0", "11"},
	    {"?start=16", {4, 3, 2, 1}, "8", ""},
	    {"?start=20", {}, "12", ""},
	    {"?start=-5", {20, 19, 18, 17, 16, 14, 12, 11}, "", "3"},
	    {"?start=2147483647", {}, "2147483639", ""},
	    {"?start=-2147483648", {20, 19, 18, 17, 16, 14, 12, 11}, "", "-2147483640"},
	};
	// The older link is start + 8 and the newer one start - 8, but not below 0: 3 gives "11" and
	// "0". A start of 0 or less begins at the top and has no newer link. The two extreme rows show
	// that neither sum leaves the 32-bit range.
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.query);
		const std::string body = site.get("/events" + c.query).body;
		EXPECT_EQ(listedIds(body), c.ids);
		EXPECT_EQ(count(body, "Newer events"), c.newer.empty() ? 0u : 1u);
		EXPECT_EQ(count(body, "Older events"), c.older.empty() ? 0u : 1u);
		if(!c.newer.empty())
		{
			EXPECT_NE(body.find("<a href=\"/events?start=" + c.newer + "\">&lt; Newer events</a>"), std::string::npos);
		}
		if(!c.older.empty())
		{
			EXPECT_NE(body.find("<a href=\"/events?start=" + c.older + "\">Older events &gt;</a>"), std::string::npos);
		}
		// The separator must appear exactly when both links do, so the test compares the two
		// conditions with each other.
		EXPECT_EQ(body.find("Newer events</a> | <a href=\"/events?start=") != std::string::npos,
		          !c.newer.empty() && !c.older.empty());
		EXPECT_NE(body.find("<div><a href=\"/create_event\">Create an event</a></div>"), std::string::npos);
	}
	EXPECT_EQ(site.get("/events?start=abc").body, "Error: value for key 'start' could not be parsed as an int.");
	// A missing start counts as 0, as the first row shows, but one that is present and empty is an
	// error.
	EXPECT_EQ(site.get("/events?start=").body, "Error: value for key 'start' not found or empty");
}

TEST_F(EventsTest, ListShowsEightyBytesOfTheDescriptionAndTheStartTime)
{
	// The three texts sit around the limit of 80 bytes: exactly 80 stay whole, and an 81st is
	// replaced by dots. The third is 80 bytes raw but 83 once "<" becomes "&lt;", and it is not
	// cut, so the limit applies to the text before escaping.
	addEvent(1, PostState_Published)->description = std::string(80, 'a');
	addEvent(2, PostState_Published)->description = std::string(80, 'b') + "c";
	addEvent(3, PostState_Published)->description = std::string(79, 'd') + "<";
	const std::string body = site.get("/events").body;
	EXPECT_NE(body.find("<div class=\"event-description\">" + std::string(80, 'a') + "</div>"), std::string::npos);
	EXPECT_NE(body.find("<div class=\"event-description\">" + std::string(80, 'b') + "...</div>"), std::string::npos);
	EXPECT_NE(body.find("<div class=\"event-description\">" + std::string(79, 'd') + "&lt;</div>"), std::string::npos);
	EXPECT_EQ(count(body, "<div class=\"event-time\">5 Mar 2024, 18:30</div>"), 3u);
}

TEST_F(EventsTest, AnEventPageParsesItsIdAndShowsDraftsOnlyToTheirCreator)
{
	addEvent(1, PostState_Published);
	addEvent(2, PostState_Draft);
	addEvent(3, PostState_Deleted);
	// Id 99 is well formed but unknown, hence the different message. The last id is 2 to the power
	// of 64, one more than an unsigned 64-bit number can hold.
	const struct
	{
		std::string path, body;
	} errors[] = {
	    {"/event/abc", "Error: Failed to parse event id"},
	    {"/event/", "Error: Failed to parse event id"},
	    {"/event/-1", "Error: Failed to parse event id"},
	    {"/event/99", "Error: Couldn't find event"},
	    {"/event/18446744073709551616", "Error: Failed to parse event id"},
	};
	for(const auto& e : errors)
		EXPECT_EQ(site.get(e.path).body, e.body) << e.path;
	// Parsing stops at the first character that is no digit, so "1abc" leads to event 1.
	EXPECT_NE(site.get("/event/1abc").body.find("<title>Title1</title>"), std::string::npos);

	// Drafts and deleted events follow the same rule: their creator gets the full page with a
	// status row, and others get a page saying that no such event exists.
	for(const uint64_t id : {2u, 3u})
	{
		const std::string state = id == 2 ? "Draft" : "Deleted";
		const std::string mine = site.get("/event/" + std::to_string(id), creator_key).body;
		EXPECT_NE(mine.find("<td class=\"event-datum-title\">Status:</td><td class=\"event-datum\"><b>" + state +
		                    "</b></td>"),
		          std::string::npos);
		// The empty string stands for a visitor. The admin gets no special view here.
		for(const std::string& key : {other_key, admin_key, std::string()})
		{
			const std::string body = site.get("/event/" + std::to_string(id), key).body;
			EXPECT_NE(body.find("<title>Event not found</title>"), std::string::npos);
			EXPECT_NE(body.find("No such event found."), std::string::npos);
			// The refusal must not contain the event's own text.
			EXPECT_EQ(body.find("Description" + std::to_string(id)), std::string::npos);
			EXPECT_NE(body.find("<a href=\"/events\">See all events</a> &gt;"), std::string::npos);
		}
	}

	// A published event: no status row, attendees or edit link for anybody but the creator.
	event(1).attendee_ids = {5, 77};
	for(const std::string& key : {other_key, admin_key, std::string()})
	{
		const std::string body = site.get("/event/1", key).body;
		EXPECT_EQ(body.find("Status:"), std::string::npos);
		EXPECT_EQ(body.find("Attendees"), std::string::npos);
		EXPECT_EQ(body.find("Edit event"), std::string::npos);
		// Shows that the event itself was displayed, so the missing rows are not simply the effect
		// of a "not found" page.
		EXPECT_NE(body.find("<div class=\"event-description\">Description1</div>"), std::string::npos);
	}
	const std::string mine = site.get("/event/1", creator_key).body;
	// The number comes from the list of ids, so user 77 is counted although no name can be shown.
	EXPECT_NE(mine.find("<h3>Attendees</h3>\n2 user(s) visited the party while it was happening:"), std::string::npos);
	EXPECT_NE(mine.find("<div>otto</div>"), std::string::npos);
	EXPECT_NE(mine.find("<div></div>"), std::string::npos); // user 77 does not exist
	EXPECT_NE(mine.find("<div><a href=\"/edit_event?event_id=1\">Edit event</a></div>"), std::string::npos);
}

TEST_F(EventsTest, LocationDurationAndMessage)
{
	addEvent(1, PostState_Published);
	// A world name makes the event take place in a personal world. The page then names the creator
	// instead of the stored text and no longer mentions parcel 10.
	addEvent(2, PostState_Published)->world_name = "somewhere";
	// The link shows this value as 4294967295, the largest unsigned 32-bit number, with a text of
	// its own in place of a parcel number.
	addEvent(3, PostState_Published)->parcel_id = INVALID_PARCEL_ID;
	// One second before the start gives "unknown", while an end equal to the start is a valid
	// duration of 0 seconds.
	addEvent(4, PostState_Published)->end_time = TimeStamp(MARCH_5_1830 - 1);
	addEvent(5, PostState_Published)->end_time = TimeStamp(MARCH_5_1830);
	const struct
	{
		uint64_t id;
		std::string location, duration;
	} cases[] = {
	    {1, "<a href=\"/parcel/10\"> Parcel 10</a>", "2 hours"},
	    {2, "carla's personal world", "2 hours"},
	    {3, "<a href=\"/parcel/4294967295\"> Unspecified parcel</a>", "2 hours"},
	    {4, "<a href=\"/parcel/10\"> Parcel 10</a>", "unknown"},
	    {5, "<a href=\"/parcel/10\"> Parcel 10</a>", "0 seconds"},
	};
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.id);
		const std::string body = site.get("/event/" + std::to_string(c.id)).body;
		EXPECT_NE(body.find("Location:</td><td class=\"event-datum\">" + c.location + "</td>"), std::string::npos);
		EXPECT_NE(body.find("Duration:</td><td class=\"event-datum\">" + c.duration + "</td>"), std::string::npos);
		EXPECT_NE(body.find("Start date and time:</td><td class=\"event-datum\">5 Mar 2024, 18:30 UTC ("),
		          std::string::npos);
		EXPECT_NE(body.find("Created by:</td><td class=\"event-datum\">carla</td>"), std::string::npos);
		EXPECT_EQ(body.find("somewhere"), std::string::npos);
	}

	site.world_state->setUserWebMessage(5, "note");
	EXPECT_NE(site.get("/event/1", other_key).body.find("<div class=\"msg\">note</div>"), std::string::npos);
	// Showing the message uses it up, so the next page would no longer contain it.
	EXPECT_EQ(site.message(5), "");
}

TEST_F(EventsTest, HostileTextsAreShownOnlyEscaped)
{
	// This user is creator, attendee and viewer at once: the name then appears in several places,
	// and the edit form, open only to the creator, can be fetched as well.
	const std::string key9 = site.addUser(9, "u" + HOSTILE);
	OrvEventRef e = addEvent(1, PostState_Published, 9);
	// The letters T, D, W and u in front of the marker tell the fields apart in the page.
	e->title = "T" + HOSTILE;
	e->description = "D" + HOSTILE;
	e->world_name = "W" + HOSTILE;
	e->attendee_ids = {9};
	// Has no world name, so the list contains both kinds of event.
	addEvent(2, PostState_Published, 9)->title = "T" + HOSTILE;
	for(const std::string path : {"/event/1", "/events", "/edit_event?event_id=1"})
	{
		const std::string body = site.get(path, key9).body;
		EXPECT_EQ(body.find("<script>"), std::string::npos) << path;
		// A missing raw tag could also mean that the title was not shown at all, so its escaped
		// form must be present too.
		EXPECT_NE(body.find("T" + HOSTILE_ESCAPED), std::string::npos) << path;
	}
	const std::string page = site.get("/event/1", key9).body;
	// The world's label is built from the creator's name, so that name has to be escaped here as
	// well as in the "Created by" row.
	EXPECT_NE(page.find("u" + HOSTILE_ESCAPED + "'s personal world"), std::string::npos);
	EXPECT_NE(page.find("Created by:</td><td class=\"event-datum\">u" + HOSTILE_ESCAPED + "</td>"), std::string::npos);
	EXPECT_NE(page.find("<div>u" + HOSTILE_ESCAPED + "</div>"), std::string::npos); // the attendee
	EXPECT_NE(page.find("<div class=\"event-description\">D" + HOSTILE_ESCAPED + "</div>"), std::string::npos);
}

TEST_F(EventsTest, FormsForLoggedInUsersAndTheCreator)
{
	const std::string anonymous = site.get("/create_event").body;
	EXPECT_NE(anonymous.find("You must be logged in to create an event."), std::string::npos);
	// "usrform" is the id of the form, so its absence means that the visitor gets the message
	// without any form.
	EXPECT_EQ(anonymous.find("usrform"), std::string::npos);
	const std::string create = site.get("/create_event", other_key).body;
	EXPECT_NE(create.find("<form action=\"/create_event_post\" method=\"post\" id=\"usrform\">"), std::string::npos);
	EXPECT_NE(create.find("Parcel number: <input type=\"number\" name=\"parcel_id\" value=\"0\">"), std::string::npos);
	EXPECT_NE(create.find("<input type=\"datetime-local\" name=\"start_time\">"), std::string::npos);
	EXPECT_NE(create.find("<input type=\"submit\" value=\"Create event\">"), std::string::npos);

	OrvEventRef e = addEvent(1, PostState_Published);
	e->title = "T" + HOSTILE;
	e->description = "D" + HOSTILE;
	e->world_name = "W" + HOSTILE;
	addEvent(2, PostState_Draft)->parcel_id = INVALID_PARCEL_ID;
	const std::string form = site.get("/edit_event?event_id=1", creator_key).body;
	EXPECT_NE(form.find("<input type=\"hidden\" name=\"event_id\" value=\"1\">"), std::string::npos);
	EXPECT_NE(form.find("name=\"title\" form=\"usrform\">T" + HOSTILE_ESCAPED + "</textarea>"), std::string::npos);
	EXPECT_NE(form.find("name=\"description\" form=\"usrform\">D" + HOSTILE_ESCAPED + "</textarea>"),
	          std::string::npos);
	EXPECT_NE(form.find("name=\"world_name\" form=\"usrform\">W" + HOSTILE_ESCAPED + "</textarea>"), std::string::npos);
	// This is a format that parseEventDateTime reads, so posting the form back unchanged keeps the
	// same minute.
	EXPECT_NE(form.find("name=\"start_time\" value=\"2024-03-05T18:30\">"), std::string::npos);
	EXPECT_NE(form.find("name=\"end_time\" value=\"2024-03-05T20:30\">"), std::string::npos);
	// The value "checked" is what the edit handler looks for: in the state table below,
	// "published=yes" makes the event a draft. The second "checked" is the attribute that ticks
	// the box.
	EXPECT_NE(form.find("name=\"published\" value=\"checked\" checked>"), std::string::npos);
	EXPECT_EQ(form.find("<script>"), std::string::npos);
	const std::string draft = site.get("/edit_event?event_id=2", creator_key).body;
	// The form shows the missing parcel as -1, the same 32 bits that the event page prints as
	// 4294967295.
	EXPECT_NE(draft.find("name=\"parcel_id\" value=\"-1\">"), std::string::npos);
	// The tag closes right after the value, so the box is not ticked for a draft.
	EXPECT_NE(draft.find("name=\"published\" value=\"checked\">"), std::string::npos);

	// Editing is tied to the creator alone, so the admin is refused like a stranger or a visitor.
	// The id is checked for presence first and then for being a number.
	const struct
	{
		std::string query, key, body;
	} errors[] = {
	    {"?event_id=1", other_key, "Error: Access forbidden"},
	    {"?event_id=1", admin_key, "Error: Access forbidden"},
	    {"?event_id=1", "", "Error: Access forbidden"},
	    {"", creator_key, "Error: value for key 'event_id' not found or empty"},
	    {"?event_id=", creator_key, "Error: value for key 'event_id' not found or empty"},
	    {"?event_id=x", creator_key, "Error: value for key 'event_id' could not be parsed as an int."},
	};
	for(const auto& c : errors)
		EXPECT_EQ(site.get("/edit_event" + c.query, c.key).body, c.body) << c.query;
	// An id that parses but matches no event is not an error: the page comes with its title and
	// without a form.
	for(const std::string id : {"99", "-1"})
	{
		const std::string empty = site.get("/edit_event?event_id=" + id, creator_key).body;
		EXPECT_NE(empty.find("<title>Edit event</title>"), std::string::npos);
		EXPECT_EQ(empty.find("usrform"), std::string::npos);
	}
}

TEST_F(EventsTest, CreateEditAndDeleteFollowTheStateTable)
{
	// Create: a draft of the logged-in user, with the next id.
	addEvent(4, PostState_Published, 5);
	// The highest id so far is 4, so the new event gets 5, whoever owns the other one. The two
	// times use both accepted separators: "T" with an escaped colon, and "+", which decodes to a
	// space.
	WebTest::Response r = site.post("/create_event_post",
	                                "title=Party&description=Fun&world_name=&parcel_id=12&start_time=2024-03-05T18%3A30"
	                                "&end_time=2024-03-05+20%3A30",
	                                creator_key);
	EXPECT_EQ(location(r), "/event/5");
	// An ASSERT, because event(5) would throw if the event were missing.
	ASSERT_EQ(site.world_state->events.count(5), 1u);
	EXPECT_EQ(event(5).state, PostState_Draft);
	EXPECT_EQ(event(5).creator_id, 3u);
	EXPECT_EQ(event(5).parcel_id, 12u);
	EXPECT_EQ(event(5).start_time.time, MARCH_5_1830);
	EXPECT_EQ(event(5).end_time.time, MARCH_5_1830 + 7200);
	// A new event counts as last modified at the moment of its creation.
	EXPECT_EQ(event(5).created_time, event(5).last_modified_time);
	EXPECT_EQ(site.message(3), "Created draft event.");
	EXPECT_EQ(site.world_state->db_dirty_events.count(OrvEventRef(&event(5))), 1u);
	// The draft stays off the public list even though its id is the highest.
	EXPECT_EQ(listedIds(site.get("/events").body), std::vector<int>{4});

	// The rows run in order on the same event, each starting from the state the row before left,
	// so they cannot be reordered freely. Publishing needs exactly "checked"; another value or
	// none makes a draft, and editing brings a deleted event back. An empty msg marks a request
	// that is silently ignored, with the usual redirect but no change.
	const struct
	{
		std::string path, body, key;
		uint64_t id;
		uint32_t state;
		std::string msg, redirect;
	} cases[] = {
	    {"/edit_event_post", "event_id=5&title=P&published=checked", creator_key, 5, PostState_Published,
	     "Updated event.", "/event/5"},
	    {"/edit_event_post", "event_id=5&title=P&published=yes", creator_key, 5, PostState_Draft, "Updated event.",
	     "/event/5"},
	    {"/delete_event_post", "event_id=5", other_key, 5, PostState_Draft, "", "/events"},
	    {"/delete_event_post", "event_id=5", creator_key, 5, PostState_Deleted, "Deleted event.", "/events"},
	    {"/edit_event_post", "event_id=5&title=P&published=checked", creator_key, 5, PostState_Published,
	     "Updated event.", "/event/5"},
	    {"/delete_event_post", "event_id=5", creator_key, 5, PostState_Deleted, "Deleted event.", "/events"},
	    {"/edit_event_post", "event_id=5&title=P", creator_key, 5, PostState_Draft, "Updated event.", "/event/5"},
	    {"/edit_event_post", "event_id=4&title=P&published=checked", creator_key, 4, PostState_Published, "",
	     "/event/4"},
	    {"/edit_event_post", "event_id=5&title=X", other_key, 5, PostState_Draft, "", "/event/5"},
	    {"/edit_event_post", "event_id=5&title=X", "", 5, PostState_Draft, "", "/event/5"},
	    {"/edit_event_post", "event_id=-7&title=X", creator_key, 5, PostState_Draft, "", "/event/-7"},
	    {"/delete_event_post", "event_id=99", creator_key, 5, PostState_Draft, "", "/events"},
	};
	// Where the request names an unknown event, -7 or 99, event 5 serves as the witness that
	// nothing changed.
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.path + " " + c.body);
		// Cleared for each row, so that a message or dirty entry from an earlier row cannot
		// satisfy the checks of this one.
		site.world_state->user_web_messages.clear();
		site.world_state->db_dirty_events.clear();
		const std::string title_before = event(c.id).title;
		r = site.post(c.path, c.body, c.key);
		EXPECT_EQ(location(r), c.redirect);
		EXPECT_EQ(event(c.id).state, c.state);
		EXPECT_EQ(site.message(3), c.msg);
		// A change that takes effect marks exactly one event for saving, and an ignored request
		// marks none.
		EXPECT_EQ(site.world_state->db_dirty_events.size(), c.msg.empty() ? 0u : 1u);
		if(c.path == "/edit_event_post")
		{
			// Edits that take effect send the title "P". The ignored ones send "P" or "X", and the
			// old title must survive.
			EXPECT_EQ(event(c.id).title, c.msg.empty() ? title_before : "P");
		}
	}
	// The edit without a parcel field keeps "no parcel"; empty times are the moment of the edit.
	EXPECT_EQ(event(5).parcel_id, INVALID_PARCEL_ID);
	// The time may lie up to 600 seconds back, which leaves room for a slow run; the original date
	// in 2024 would fail.
	EXPECT_GE(event(5).start_time.time + 600, TimeStamp::now().time);
	EXPECT_EQ(event(4).title, "Title4");

	// A deleted event keeps its id taken.
	site.post("/delete_event_post", "event_id=5", creator_key);
	// Deleting changes the state but keeps the entry, so the next id is 6 and links to event 5
	// never lead to a different event.
	EXPECT_EQ(location(site.post("/create_event_post", "title=Next", creator_key)), "/event/6");
}

TEST_F(EventsTest, TextsAreCutToTheirLimits)
{
	// Each limit is met exactly once and exceeded at least once across the fields: 1000 bytes for
	// title and world name, 10000 for the description. Longer texts are shortened, not refused.
	const struct
	{
		std::string field;
		size_t sent, kept;
	} cases[] = {
	    {"title", 1000, 1000},         {"title", 1500, 1000},         {"world_name", 1001, 1000},
	    {"description", 10000, 10000}, {"description", 12000, 10000},
	};
	// The site starts without events, so the ids count up from 1, one for each row.
	uint64_t id = 0;
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.field + " " + std::to_string(c.sent));
		const WebTest::Response r =
		    site.post("/create_event_post", c.field + "=" + std::string(c.sent, 'x'), creator_key);
		// The increment happens inside this check, and the lookup below needs the new value. The
		// two must stay in this order.
		EXPECT_EQ(location(r), "/event/" + std::to_string(++id));
		const OrvEvent& e = event(id);
		// Picks the member that belongs to the row's form field; the other fields were not sent,
		// which creating an event allows.
		const std::string& stored = c.field == "title"        ? e.title
		                            : c.field == "world_name" ? e.world_name
		                                                      : e.description;
		EXPECT_EQ(stored, std::string(c.kept, 'x'));
	}
	// An edit cuts the same way.
	site.post("/edit_event_post", "event_id=1&description=" + std::string(10001, 'y'), creator_key);
	EXPECT_EQ(event(1).description, std::string(10000, 'y'));
}

TEST_F(EventsTest, BadInputAndReadOnlyModeFailWithoutChangingAnything)
{
	ConsoleCapture console;
	addEvent(1, PostState_Published);
	// Each row breaks one thing: the login, a date, a number or a required id. The dates fail with
	// the messages listed in the parser's own test.
	const struct
	{
		std::string path, body, key, handler, message;
	} cases[] = {
	    {"/create_event_post", "title=x", "", "handleCreateEventPost", "Access forbidden"},
	    {"/create_event_post", "title=x&start_time=2024-03-05", creator_key, "handleCreateEventPost",
	     "Expected 'T' or space"},
	    {"/create_event_post", "title=x&end_time=tomorrow", creator_key, "handleCreateEventPost",
	     "Failed to parse year."},
	    {"/create_event_post", "title=x&parcel_id=abc", creator_key, "handleCreateEventPost",
	     "value for key 'parcel_id' could not be parsed as an int."},
	    {"/edit_event_post", "title=x", creator_key, "handleEditEventPost",
	     "value for key 'event_id' not found or empty"},
	    {"/edit_event_post", "event_id=&title=x", creator_key, "handleEditEventPost",
	     "value for key 'event_id' not found or empty"},
	    {"/edit_event_post", "event_id=z&title=x", creator_key, "handleEditEventPost",
	     "value for key 'event_id' could not be parsed as an int."},
	    {"/edit_event_post", "event_id=1&title=x&start_time=2024-03-05T1830", creator_key, "handleEditEventPost",
	     "Failed to parse ':'."},
	    {"/delete_event_post", "", creator_key, "handleDeleteEventPost", "value for key 'event_id' not found or empty"},
	    {"/delete_event_post", "event_id=x1", creator_key, "handleDeleteEventPost",
	     "value for key 'event_id' could not be parsed as an int."},
	};
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.path + " " + c.body);
		const WebTest::Response r = site.post(c.path, c.body, c.key);
		// Failures are answered with status 200, so a client has to look at the body to notice
		// them.
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
		EXPECT_EQ(r.body, "Error: " + c.message);
		// The reply leaves out the name of the handler; it appears only in the console line.
		EXPECT_TRUE(console.waitForLine(c.handler + " error: " + c.message, SiteTest::TIMEOUT_S));
	}
	// No create request got far enough to store an event, so only the one added above is left.
	EXPECT_EQ(site.world_state->events.size(), 1u);
	// One edit had a valid title but a bad start time. The title is still the old one, so a
	// failing edit does not apply its good fields.
	EXPECT_EQ(event(1).title, "Title1");
	EXPECT_TRUE(site.world_state->db_dirty_events.empty());

	// Set only after the checks above, so that those failures come from the input and not from the
	// mode.
	site.world_state->read_only_mode = true;
	for(const auto& [path, handler] :
	    {std::pair<std::string, std::string>{"/create_event_post", "handleCreateEventPost"},
	     {"/edit_event_post", "handleEditEventPost"},
	     {"/delete_event_post", "handleDeleteEventPost"}})
	{
		// One body serves the three actions. The key is the creator's and event 1 exists, so the
		// mode is what stops the edit and the delete.
		const WebTest::Response r = site.post(path, "event_id=1&title=changed", creator_key);
		EXPECT_EQ(r.body, "Error: Server is in read-only mode, editing disabled currently.");
		EXPECT_TRUE(console.waitForLine(handler + " error: Server is in read-only mode, editing disabled currently.",
		                                SiteTest::TIMEOUT_S));
	}
	EXPECT_EQ(site.world_state->events.size(), 1u);
	EXPECT_EQ(event(1).title, "Title1");
	// The delete request in the loop must have left the event published.
	EXPECT_EQ(event(1).state, PostState_Published);
}
