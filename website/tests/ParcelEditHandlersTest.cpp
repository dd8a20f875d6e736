// A parcel owner's editing through the site's real handler over loopback: writers, description,
// screenshot requests; who may act, the limits of the stored and network forms, bad input and
// read-only mode.
#include "website/ParcelEditHandlers.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "networking/web/Escaping.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::HOSTILE;
using PagesTest::HOSTILE_ESCAPED;
using PagesTest::location;

namespace
{

// Each test gets a fresh site where user 7 owns parcel 12, user 8 is its writer and user 9 has no
// part in it. Tests act through HTTP posts with a user's key, then read the parcel, the message
// and the save queue directly from the world state.
struct ParcelEditTest : public ::testing::Test
{
	ParcelEditTest()
	{
		// The returned key goes with a request to act as that user; an empty key stands for a
		// visitor who is not logged in.
		owner_key = site.addUser(7, "olivia");
		writer_key = site.addUser(8, "walter");
		other_key = site.addUser(9, "otto");
		parcel = site.addParcel(12, 7);
		parcel->writer_ids = {8};
	}

	// Takes the world state mutex because the site's handler works on the same set while serving
	// requests. The set is keyed by the reference, so the count is 0 or 1.
	bool parcelQueuedForSaving()
	{
		WorldStateLock lock(site.world_state->mutex);
		return site.world_state->getRootWorldState()->db_dirty_parcels.count(parcel) == 1;
	}
	// Table tests call this before each case. Without it, a parcel queued by one case would still
	// count as queued in the next, and a message left unread could be taken for the next case's
	// answer.
	void clearQueue()
	{
		WorldStateLock lock(site.world_state->mutex);
		site.world_state->getRootWorldState()->db_dirty_parcels.clear();
		site.world_state->user_web_messages.clear();
	}

	// Only the name is escaped; the parcel id goes into the body exactly as given.
	WebTest::Response addWriter(const std::string& name, const std::string& key, const std::string& parcel_id = "12")
	{
		return site.post("/add_parcel_writer_post", "parcel_id=" + parcel_id + "&writer_name=" + web::urlEscape(name),
		                 key);
	}

	// Declared before the keys and the parcel, so the site exists when the constructor fills them
	// and is destroyed after the parcel reference has been released.
	PagesTest::Site site;
	std::string owner_key, writer_key, other_key;
	ParcelRef parcel;
};

} // namespace

// The rows share one parcel and run in order, so the expected writers grow from row to row. "otto"
// is added by the first row and is a duplicate in the second, while "Otto" shows that the lookup
// is case-sensitive.
TEST_F(ParcelEditTest, AddingWritersLeavesTheRightMessageAndRedirect)
{
	site.addUser(20, "dup");
	site.addUser(21, "dup");
	const struct
	{
		std::string name, key, parcel_id;
		std::string redirect, msg;
		// The whole list expected after the row, not just the change, so a refused request must
		// also leave the earlier writers and their order alone.
		std::vector<UserID> writers;
	} cases[] = {
	    {"otto", owner_key, "12", "/parcel/12", "Added user as writer.", {8, 9}},
	    {"otto", owner_key, "12", "/add_parcel_writer?parcel_id=12", "User is already a writer.", {8, 9}},
	    {"Otto", owner_key, "12", "/add_parcel_writer?parcel_id=12", "Could not find a user with that name.", {8, 9}},
	    {"nobody", owner_key, "12", "/add_parcel_writer?parcel_id=12", "Could not find a user with that name.", {8, 9}},
	    // Two users of one name: the last in id order.
	    {"dup", owner_key, "12", "/parcel/12", "Added user as writer.", {8, 9, 21}},
	    // A writer, another user, a visitor and a parcel that does not exist change nothing.
	    {"olivia", writer_key, "12", "/add_parcel_writer?parcel_id=12", "", {8, 9, 21}},
	    {"olivia", other_key, "12", "/add_parcel_writer?parcel_id=12", "", {8, 9, 21}},
	    {"olivia", "", "12", "/add_parcel_writer?parcel_id=12", "", {8, 9, 21}},
	    {"olivia", owner_key, "13", "/add_parcel_writer?parcel_id=13", "", {8, 9, 21}},
	};
	for(const auto& c : cases)
	{
		clearQueue();
		const WebTest::Response r = addWriter(c.name, c.key, c.parcel_id);
		// Refusals and successes share this status line; they differ in the redirect target, the
		// message and the list. Success leads to the parcel page, a refusal back to the form.
		EXPECT_EQ(r.status_line, "HTTP/1.1 302 Redirect") << c.name;
		EXPECT_EQ(location(r), c.redirect) << c.name;
		// Messages are looked up for the owner even when someone else made the request: an attempt
		// by another user must not leave the owner a message.
		EXPECT_EQ(site.message(7), c.msg) << c.name;
		EXPECT_EQ(site.message(8), "") << c.name;
		EXPECT_EQ(parcel->writer_ids, c.writers) << c.name;
		// An add that changes nothing must not queue the parcel, so the duplicate in the second
		// row expects false.
		EXPECT_EQ(parcelQueuedForSaving(), c.msg == "Added user as writer.") << c.name;
	}
	// The names run parallel to the ids {8, 9, 21}. The fixture sets only the ids, yet "walter" is
	// expected too, so an add has to leave names for the whole list and not just for the new
	// entry.
	EXPECT_EQ(parcel->writer_names, (std::vector<std::string>{"walter", "otto", "dup"}));

	// The message shows once on the add-writer form.
	site.addUser(30, "x");
	addWriter("nobody", owner_key);
	// This first fetch uses up the message, so the body is kept for the check; the second fetch
	// below must find no message block.
	const std::string form = site.get("/add_parcel_writer?parcel_id=12", owner_key).body;
	EXPECT_NE(form.find("<div class=\"msg\">Could not find a user with that name.</div>"), std::string::npos);
	EXPECT_EQ(site.get("/add_parcel_writer?parcel_id=12", owner_key).body.find("class=\"msg\""), std::string::npos);
}

// The list starts with user 8 twice. One removal turns {8, 9, 8} into {9, 8}, and a second one
// leaves {9}, so duplicates go one at a time from the front.
TEST_F(ParcelEditTest, RemovingTakesTheFirstEntryAndAlwaysSaves)
{
	parcel->writer_ids = {8, 9, 8};
	const struct
	{
		std::string writer_id, key, msg;
		std::vector<UserID> writers;
		// True also for user 55, who was never a writer: an owner's request queues the parcel even
		// when the list stays the same. Requests by others do not queue it.
		bool saved;
	} cases[] = {
	    {"8", owner_key, "removed user as writer", {9, 8}, true},
	    {"55", owner_key, "User was not a writer.", {9, 8}, true},
	    {"8", owner_key, "removed user as writer", {9}, true},
	    {"9", writer_key, "", {9}, false},
	    {"9", "", "", {9}, false},
	};
	for(const auto& c : cases)
	{
		clearQueue();
		const WebTest::Response r =
		    site.post("/remove_parcel_writer_post", "parcel_id=12&writer_id=" + c.writer_id, c.key);
		// Unlike adding, removing redirects to the parcel page whatever the outcome, so only the
		// message tells the owner what happened.
		EXPECT_EQ(location(r), "/parcel/12") << c.writer_id;
		EXPECT_EQ(site.message(7), c.msg) << c.writer_id;
		EXPECT_EQ(parcel->writer_ids, c.writers) << c.writer_id;
		EXPECT_EQ(parcelQueuedForSaving(), c.saved) << c.writer_id;
	}
	// Only user 9 is left, and the names must have shrunk along with the ids.
	EXPECT_EQ(parcel->writer_names, std::vector<std::string>{"otto"});
}

// The limit is inclusive and counts the bytes of the decoded text: 10000 are stored, 10001 are
// refused. Markup and line breaks are stored unchanged; escaping happens when a page is built.
TEST_F(ParcelEditTest, DescriptionsAreStoredAsSentUpToTheStoredLimitAndShownEscaped)
{
	const struct
	{
		std::string text, key, msg;
		bool stored;
	} cases[] = {
	    {HOSTILE + "\n>line", owner_key, "Updated description.", true},
	    {std::string(10000, 'd'), owner_key, "Updated description.", true},
	    {std::string(10001, 'e'), owner_key, "Description is too long, must be at most 10000 bytes.", false},
	    {"by the writer", writer_key, "", false},
	    {"", owner_key, "Updated description.", true},
	};
	for(const auto& c : cases)
	{
		clearQueue();
		// Taken before the post so that a refused row can be compared with it. The 10001-byte row
		// must leave the 10000 bytes of the row before, and the last row shows that an owner may
		// clear the text.
		const std::string before = parcel->description;
		const WebTest::Response r =
		    site.post("/edit_parcel_description_post", "parcel_id=12&description=" + web::urlEscape(c.text), c.key);
		EXPECT_EQ(location(r), "/parcel/12");
		EXPECT_EQ(site.message(7), c.msg);
		EXPECT_EQ(parcel->description, c.stored ? c.text : before) << c.text.size();
		EXPECT_EQ(parcelQueuedForSaving(), c.stored) << c.text.size();
	}

	// The last row emptied the description, so the hostile text is posted again before looking at
	// the pages that show it.
	site.post("/edit_parcel_description_post", "parcel_id=12&description=" + web::urlEscape(HOSTILE), owner_key);
	const std::string form = site.get("/edit_parcel_description?parcel_id=12").body;
	EXPECT_NE(form.find("<textarea rows=\"8\" cols=\"80\" name=\"description\" form=\"usrform\">" + HOSTILE_ESCAPED +
	                    "</textarea>"),
	          std::string::npos);
	// The parcel page has to escape the same stored text on its own, since the store holds it raw.
	EXPECT_NE(site.get("/parcel/12").body.find("Description: " + HOSTILE_ESCAPED), std::string::npos);
}

// The limit is checked from both sides: with 1000 entries an add is refused, with 999 it succeeds
// and fills the list to 1000.
TEST_F(ParcelEditTest, TheThousandAndFirstWriterIsRefused)
{
	std::vector<UserID> full;
	// Ids 1000 to 1999 make exactly 1000 entries. Otto's id 9 is not among them, so the refusal
	// comes from the limit and not from the duplicate check.
	for(UserID id = 1000; id < 2000; ++id)
		full.push_back(id);
	parcel->writer_ids = full;
	addWriter("otto", owner_key);
	EXPECT_EQ(site.message(7), "Parcel already has the maximum of 1000 writers.");
	EXPECT_EQ(parcel->writer_ids, full);

	parcel->writer_ids.pop_back();
	EXPECT_EQ(location(addWriter("otto", owner_key)), "/parcel/12");
	EXPECT_EQ(parcel->writer_ids.size(), 1000u);
}

// The stored name is cut for the network form, and the cut must not split a character. The parcel
// is then written and read back to show that both ends agree on the layout.
TEST_F(ParcelEditTest, AWriterWithAVeryLongNameLeavesTheParcelReadableByClients)
{
	// Two letters, then three-byte characters: byte 1000 falls inside one of them.
	std::string long_name = "LL";
	// Adds 3332 characters: 2 + 3332 * 3 = 9998 bytes. Another would pass 10000, so the two
	// letters after the loop fill the rest.
	while(long_name.size() + 3 <= 10000)
		long_name += "\xE2\x82\xAC"; // the euro sign
	long_name += "ab";
	ASSERT_EQ(long_name.size(), 10000u);
	site.addUser(40, long_name);
	EXPECT_EQ(location(addWriter(long_name, owner_key)), "/parcel/12");
	ASSERT_EQ(parcel->writer_ids, (std::vector<UserID>{8, 40}));
	// Fatal on failure, because the next check indexes the second name.
	ASSERT_EQ(parcel->writer_names.size(), 2u);
	// 332 whole characters end at byte 998; the 333rd would end at 1001, past 1000. The name is
	// therefore cut to 998 bytes rather than 1000.
	EXPECT_EQ(parcel->writer_names[1], long_name.substr(0, 2 + 332 * 3));

	BufferOutStream out;
	parcel->writeToNetworkStream(out, /*protocol_version=*/40);
	BufferViewInStream in(out.buf.data(), out.buf.size());
	uint32_t id = 0;
	// The writer puts the parcel id first, but the reader expects it to have been taken off
	// already. Without this read, every later field would be read four bytes out of step.
	in.readData(&id, 4);
	ParcelRef read_back = new Parcel();
	read_back->readFromNetworkStream(in, 40);
	EXPECT_EQ(read_back->writer_names, parcel->writer_names);
	EXPECT_EQ(read_back->writer_ids, parcel->writer_ids);
	// Matching lists alone would not show bytes left over at the end; leftovers would mean that
	// writer and reader disagree on the layout.
	EXPECT_TRUE(in.endOfStream());
}

TEST_F(ParcelEditTest, ReadOnlyModeRefusesEditsButNotScreenshotRequests)
{
	site.world_state->read_only_mode = true;
	// Set up before the first post so that the handlers' lines are there to be found.
	ConsoleCapture console;
	const struct
	{
		std::string path, body, handler;
	} cases[] = {
	    {"/add_parcel_writer_post", "parcel_id=12&writer_name=otto", "handleAddParcelWriterPost"},
	    {"/remove_parcel_writer_post", "parcel_id=12&writer_id=8", "handleRemoveParcelWriterPost"},
	    {"/edit_parcel_description_post", "parcel_id=12&description=x", "handleEditParcelDescriptionPost"},
	};
	for(const auto& c : cases)
	{
		const WebTest::Response r = site.post(c.path, c.body, owner_key);
		// The refusal is a plain 200 page with the error as its whole body, not a redirect with a
		// message as for other refused edits.
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.path;
		EXPECT_EQ(r.body, "Error: Server is in read-only mode, editing disabled currently.") << c.path;
		// Waits up to a timeout, because the line is printed on the server's side and need not be
		// there yet when the response arrives.
		EXPECT_TRUE(console.waitForLine(c.handler + " error: Server is in read-only mode, editing disabled currently.",
		                                SiteTest::TIMEOUT_S))
		    << c.handler;
	}
	EXPECT_EQ(parcel->writer_ids, std::vector<UserID>{8});
	EXPECT_EQ(parcel->description, "");

	site.addScreenshot(500, Screenshot::ScreenshotState_done);
	parcel->screenshot_ids = {500};
	const WebTest::Response r = site.post("/regenerate_parcel_screenshots", "parcel_id=12", owner_key);
	EXPECT_EQ(location(r), "/parcel/12");
	// The mode is still on, yet the finished screenshot goes back to not done.
	EXPECT_EQ(site.world_state->screenshots[500]->state, Screenshot::ScreenshotState_notdone);
}

// A screenshot's current height picks its new camera: below 100 it gets the perspective view, from
// 100 up the top-down one. The two heights, 99.9 and 100, sit on either side of that border.
TEST_F(ParcelEditTest, ScreenshotRequestsPickTheCameraByHeightAndQueueEveryRecord)
{
	ScreenshotRef low = site.addScreenshot(500, Screenshot::ScreenshotState_done);
	ScreenshotRef high = site.addScreenshot(501, Screenshot::ScreenshotState_done);
	// Exists in the world but is not in the parcel's list, so the request must leave it alone.
	ScreenshotRef untouched = site.addScreenshot(502, Screenshot::ScreenshotState_done);
	low->cam_pos = Vec3d(1, 2, 99.9);
	high->cam_pos = Vec3d(1, 2, 100);
	for(const ScreenshotRef& s : {low, high})
	{
		// Starting values that all differ from the expected 650, false and 12, so the checks below
		// can pass only if the handler sets each field.
		s->width_px = 10;
		s->is_map_tile = true;
		s->highlight_parcel_id = -1;
	}
	// 999 has no record; it must be passed over without stopping the request.
	parcel->screenshot_ids = {500, 501, 999};

	// Anybody but the owner changes nothing.
	for(const std::string& key : {writer_key, std::string()})
	{
		EXPECT_EQ(location(site.post("/regenerate_parcel_screenshots", "parcel_id=12", key)), "/parcel/12");
		EXPECT_EQ(low->state, Screenshot::ScreenshotState_done);
	}

	EXPECT_EQ(location(site.post("/regenerate_parcel_screenshots", "parcel_id=12", owner_key)), "/parcel/12");
	Vec3d pos, angles;
	// The expected camera comes from the parcel itself, so the test checks which view was chosen
	// and does not repeat its geometry.
	parcel->getPerspectiveScreenshotCamera(pos, angles);
	EXPECT_EQ(low->cam_pos, pos);
	EXPECT_EQ(low->cam_angles, angles);
	parcel->getTopDownScreenshotCamera(pos, angles);
	EXPECT_EQ(high->cam_pos, pos);
	EXPECT_EQ(high->cam_angles, angles);
	for(const ScreenshotRef& s : {low, high})
	{
		EXPECT_EQ(s->width_px, 650);
		EXPECT_EQ(s->highlight_parcel_id, 12);
		EXPECT_FALSE(s->is_map_tile);
		EXPECT_EQ(s->state, Screenshot::ScreenshotState_notdone);
		EXPECT_EQ(site.world_state->db_dirty_screenshots.count(s), 1u);
	}
	EXPECT_EQ(untouched->state, Screenshot::ScreenshotState_done);
	// A successful request leaves no message, unlike the writer and description edits.
	EXPECT_EQ(site.message(7), "");
	EXPECT_NE(site.get("/parcel/12").body.find("Screenshot processing..."), std::string::npos);
}

// Runs four actions against three bad ids, twelve posts in all. Missing and empty values share one
// message, while text that is not a number has its own.
TEST_F(ParcelEditTest, ActionsWithMissingOrBadIdsAnswerTheGettersMessage)
{
	ConsoleCapture console;
	const struct
	{
		std::string path, fields, handler;
	} actions[] = {
	    {"/add_parcel_writer_post", "&writer_name=otto", "handleAddParcelWriterPost"},
	    {"/remove_parcel_writer_post", "&writer_id=8", "handleRemoveParcelWriterPost"},
	    {"/edit_parcel_description_post", "&description=x", "handleEditParcelDescriptionPost"},
	    {"/regenerate_parcel_screenshots", "", "handleRegenerateParcelScreenshots"},
	};
	const struct
	{
		std::string field, message;
	} values[] = {
	    {"", "value for key 'parcel_id' not found or empty"},
	    {"parcel_id=", "value for key 'parcel_id' not found or empty"},
	    {"parcel_id=abc", "value for key 'parcel_id' could not be parsed as an int."},
	};
	for(const auto& a : actions)
		for(const auto& v : values)
		{
			// With an empty field the body starts with "&", or is empty altogether for the
			// screenshot action; both count as a missing id.
			const WebTest::Response r = site.post(a.path, v.field + a.fields, owner_key);
			EXPECT_EQ(r.body, "Error: " + v.message) << a.path << " " << v.field;
			EXPECT_TRUE(console.waitForLine(a.handler + " error: " + v.message, SiteTest::TIMEOUT_S)) << a.handler;
		}
	// Here the parcel id is good, so the error must come from the second id, and the writer list
	// must stay whole.
	const WebTest::Response r = site.post("/remove_parcel_writer_post", "parcel_id=12&writer_id=x", owner_key);
	EXPECT_EQ(r.body, "Error: value for key 'writer_id' could not be parsed as an int.");
	EXPECT_EQ(parcel->writer_ids, std::vector<UserID>{8});
}

// The form pages treat bad ids differently from the posts: the connection closes with no response
// at all. The removal form needs both ids, so leaving out either one is enough.
TEST_F(ParcelEditTest, FormPagesWithMissingOrBadIdsCloseTheConnectionUnanswered)
{
	for(const char* path :
	    {"/add_parcel_writer", "/add_parcel_writer?parcel_id=", "/add_parcel_writer?parcel_id=abc",
	     "/edit_parcel_description", "/edit_parcel_description?parcel_id=x", "/remove_parcel_writer?parcel_id=12",
	     "/remove_parcel_writer?parcel_id=12&writer_id=", "/remove_parcel_writer?writer_id=8"})
		EXPECT_TRUE(site.getClosesUnanswered(path)) << path;
}

// All fetches here go without a key. Showing a form grants nothing, since the posts check the
// owner themselves.
TEST_F(ParcelEditTest, FormPagesAreShownToAnybodyWhenTheParcelExists)
{
	const struct
	{
		std::string path, title, form;
	} cases[] = {
	    {"/add_parcel_writer?parcel_id=12", "Add writer to parcel", "action=\"/add_parcel_writer_post\""},
	    {"/edit_parcel_description?parcel_id=12", "Edit parcel description",
	     "action=\"/edit_parcel_description_post\""},
	    {"/remove_parcel_writer?parcel_id=12&writer_id=8", "Remove writer from parcel",
	     "action=\"/remove_parcel_writer_post\""},
	};
	for(const auto& c : cases)
	{
		const std::string body = site.get(c.path).body;
		EXPECT_NE(body.find("<title>" + c.title + "</title>"), std::string::npos) << c.path;
		EXPECT_NE(body.find(c.form), std::string::npos) << c.path;
		// The hidden field carries the parcel id on to the post, which reads it from the body.
		EXPECT_NE(body.find("<input type=\"hidden\" name=\"parcel_id\" value=\"12\">"), std::string::npos) << c.path;
	}
	EXPECT_NE(site.get("/remove_parcel_writer?parcel_id=12&writer_id=8")
	              .body.find("Are you sure you want to remove the user walter as a writer from the parcel?"),
	          std::string::npos);

	// Without the parcel: no form; without the user: an empty body.
	EXPECT_EQ(site.get("/add_parcel_writer?parcel_id=13").body.find("<form action=\"/add"), std::string::npos);
	EXPECT_EQ(site.get("/edit_parcel_description?parcel_id=13").body.find("<textarea"), std::string::npos);
	// The question depends on the user and the form on the parcel: user 8 exists, so the question
	// is shown, but parcel 13 does not, so there is nothing to submit.
	const std::string no_parcel = site.get("/remove_parcel_writer?parcel_id=13&writer_id=8").body;
	EXPECT_NE(no_parcel.find("Are you sure"), std::string::npos);
	EXPECT_EQ(no_parcel.find("<form action=\"/remove"), std::string::npos);
	EXPECT_EQ(site.get("/remove_parcel_writer?parcel_id=12&writer_id=55").body.find("Are you sure"), std::string::npos);

	// The writer's name is escaped.
	site.world_state->user_id_to_users[8]->name = HOSTILE;
	EXPECT_NE(
	    site.get("/remove_parcel_writer?parcel_id=12&writer_id=8").body.find("the user " + HOSTILE_ESCAPED + " as"),
	    std::string::npos);
}
