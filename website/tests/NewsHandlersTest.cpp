// The news pages and their editing through the site's real handler over loopback: paging, drafts
// and who sees them, the creator's edits and deletions, bad input, limits and read-only mode.
#include "website/NewsHandlers.h"

#include "networking/web/Escaping.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::count;
using PagesTest::HOSTILE;
using PagesTest::HOSTILE_ESCAPED;
using PagesTest::location;

namespace
{

// GoogleTest builds this fixture anew for each test, so edits made in one test never reach
// another. Requests go in through site, and the tests then compare both the answers and the stored
// posts, reached through post(), with what they expect.
struct NewsTest : public ::testing::Test
{
	NewsTest()
	{
		// The keys returned here are handed to site.get and site.post to act as that user; an
		// empty key makes the request a visitor's.
		admin_key = site.addUser(0, "admin");
		other_key = site.addUser(5, "otto");
		// Posts 1 to 12, all by the administrator; 8 and 11 are drafts.
		for(uint64_t id = 1; id <= 12; ++id)
			addPost(id, (id == 8 || id == 11) ? PostState_Draft : PostState_Published);
	}

	// Stores a post under its id, replacing one already there, and returns the stored object. The
	// texts carry the id, so a test can tell from a page which post it shows. Thumbnail address
	// and modification time keep their defaults.
	NewsPostRef addPost(uint64_t id, uint32_t state, UserID creator = 0)
	{
		WorldStateLock lock(site.world_state->mutex);
		NewsPostRef post = new NewsPost();
		post->id = id;
		post->creator_id = creator;
		post->state = state;
		post->title = "Title" + std::to_string(id);
		post->content = "<p>Content" + std::to_string(id) + "</p>";
		// Every post gets the same creation time, so the descending ids the list test expects
		// cannot come from differing times.
		post->created_time = TimeStamp(1700000000);
		site.world_state->news_posts[id] = post;
		return post;
	}

	// Only for ids that addPost has stored: the subscript would make a new entry without a post
	// for an unknown id.
	NewsPost& post(uint64_t id) { return *site.world_state->news_posts[id]; }

	// The ids of the titles linked on a list page, in page order.
	static std::vector<int> listedIds(const std::string& body)
	{
		// Finds each title link by its fixed opening and reads the number after it. std::stoi
		// stops at the first character that is no digit, so the text 12">Title12 gives 12.
		// Starting the next search one character further on keeps it from finding the same link
		// again.
		std::vector<int> ids;
		const std::string prefix = "<h2><a href=\"/news_post/";
		for(size_t at = body.find(prefix); at != std::string::npos; at = body.find(prefix, at + 1))
			ids.push_back(std::stoi(body.substr(at + prefix.size())));
		return ids;
	}

	PagesTest::Site site;
	std::string admin_key, other_key;
};

} // namespace

// The start value counts posts of every state, newest first, while a page collects up to five
// published ones. With start=5 the posts 12, 11, 10, 9 and 8 are stepped over and the page begins
// at 7. The first page already ran on to 6 to make up for the two drafts, so 7 and 6 appear on
// both pages.
TEST_F(NewsTest, ListPagesStepOverPostsOfEveryStateButShowOnlyPublishedOnes)
{
	// Newer links go back by five but not below 0, so start=3 gives 0 and start=12 gives 7. Older
	// links go forward by five and are missing where fewer than five posts are listed. A negative
	// start lists from the newest post, yet its older link is still reckoned from the given value:
	// -5 gives 0. The largest int must give a page without an older link rather than overflow.
	const struct
	{
		std::string query;
		std::vector<int> ids;
		std::string newer, older; // start values of the links, "" for none
	} cases[] = {
	    {"", {12, 10, 9, 7, 6}, "", "5"},
	    {"?start=0", {12, 10, 9, 7, 6}, "", "5"},
	    {"?start=5", {7, 6, 5, 4, 3}, "0", "10"},
	    {"?start=3", {9, 7, 6, 5, 4}, "0", "8"},
	    {"?start=10", {2, 1}, "5", ""},
	    {"?start=12", {}, "7", ""},
	    {"?start=-5", {12, 10, 9, 7, 6}, "", "0"},
	    {"?start=2147483647", {}, "2147483642", ""},
	};
	for(const auto& c : cases)
	{
		const std::string body = site.get("/news" + c.query).body;
		EXPECT_EQ(listedIds(body), c.ids) << c.query;
		const std::string newer = "<a href=\"/news?start=" + c.newer + "\">&lt; Newer posts</a>";
		const std::string older = "<a href=\"/news?start=" + c.older + "\">Older posts &gt;</a>";
		// Counting the link texts catches a doubled or unexpected link; the two searches after it
		// check the start values.
		EXPECT_EQ(count(body, "Newer posts"), c.newer.empty() ? 0u : 1u) << c.query;
		EXPECT_EQ(count(body, "Older posts"), c.older.empty() ? 0u : 1u) << c.query;
		EXPECT_TRUE(c.newer.empty() || body.find(newer) != std::string::npos) << c.query;
		EXPECT_TRUE(c.older.empty() || body.find(older) != std::string::npos) << c.query;
		// The bar between the links belongs there only when both are shown.
		EXPECT_EQ(body.find("Newer posts</a>\n | <a href=\"/news?start=") != std::string::npos,
		          !c.newer.empty() && !c.older.empty())
		    << c.query;
	}

	const std::string first = site.get("/news").body;
	EXPECT_NE(first.find("<h2><a href=\"/news_post/12\">Title12</a></h2><div class=\"news-post-timestamp\">"),
	          std::string::npos);
	EXPECT_NE(first.find("<div class=\"news-post-content\">\n<p>Content12</p></div>\n<br/>\n"), std::string::npos);
	// Comparing the whole body shows that a bad number gives the bare error text with no page
	// around it.
	EXPECT_EQ(site.get("/news?start=abc").body, "Error: value for key 'start' could not be parsed as an int.");
}

TEST_F(NewsTest, APostPageParsesItsIdAndHidesDraftsFromAllButTheirCreator)
{
	const struct
	{
		std::string path, body;
	} errors[] = {
	    {"/news_post/abc", "Error: Failed to parse post id"},
	    {"/news_post/", "Error: Failed to parse post id"},
	    {"/news_post/99", "Error: Couldn't find news post"},
	};
	for(const auto& e : errors)
		EXPECT_EQ(site.get(e.path).body, e.body) << e.path;

	// The id is read from the leading digits and the rest is ignored, so 12abc opens post 12. The
	// request carries no key, hence no edit link.
	const std::string trailing = site.get("/news_post/12abc").body;
	EXPECT_NE(trailing.find("<title>Title12</title>"), std::string::npos);
	EXPECT_NE(trailing.find("<a href=\"/news\">See all news</a> &gt;"), std::string::npos);
	EXPECT_EQ(trailing.find("Edit post"), std::string::npos);

	// Post 11 is a draft of user 0. Everyone else gets a full "Post not found" page, unlike the
	// bare error for id 99, which does not exist.
	const struct
	{
		const char* who;
		std::string key;
		bool sees;
	} viewers[] = {{"creator", admin_key, true}, {"other user", other_key, false}, {"visitor", "", false}};
	for(const auto& v : viewers)
	{
		const std::string body = site.get("/news_post/11", v.key).body;
		if(v.sees)
		{
			EXPECT_NE(body.find("<title>Title11</title>"), std::string::npos) << v.who;
			EXPECT_NE(body.find("<b>State: Draft</b>"), std::string::npos) << v.who;
			EXPECT_NE(body.find("<p>Content11</p>"), std::string::npos) << v.who;
			EXPECT_NE(body.find("<div><a href=\"/edit_news_post?post_id=11\">Edit post</a></div>"), std::string::npos);
		}
		else
		{
			EXPECT_NE(body.find("<title>Post not found</title>"), std::string::npos) << v.who;
			EXPECT_NE(body.find("No such post found."), std::string::npos) << v.who;
			EXPECT_EQ(body.find("Content11"), std::string::npos) << v.who;
			EXPECT_EQ(body.find("Edit post"), std::string::npos) << v.who;
		}
	}

	// A published post shows the viewer's message once; a draft's page takes none.
	site.world_state->setUserWebMessage(0, "note");
	// These three requests depend on their order: the draft's page leaves the message waiting, the
	// first view of post 12 uses it up, and the second view finds none.
	EXPECT_EQ(site.get("/news_post/11", admin_key).body.find("class=\"msg\""), std::string::npos);
	EXPECT_NE(site.get("/news_post/12", admin_key).body.find("<div class=\"msg\">note</div>"), std::string::npos);
	EXPECT_EQ(site.get("/news_post/12", admin_key).body.find("class=\"msg\""), std::string::npos);
}

TEST_F(NewsTest, TheEditFormIsTheCreatorsAloneAndShowsTheTextsEscaped)
{
	// Each field starts with its own letter, so a text landing in another field's box would fail
	// the searches below.
	post(12).title = "T" + HOSTILE;
	post(12).content = "C" + HOSTILE;
	post(12).thumbnail_url = "U" + HOSTILE;
	const std::string form = site.get("/edit_news_post?post_id=12", admin_key).body;
	EXPECT_NE(form.find("<textarea rows=\"1\" cols=\"80\" name=\"title\" form=\"usrform\">T" + HOSTILE_ESCAPED +
	                    "</textarea>"),
	          std::string::npos);
	EXPECT_NE(form.find("name=\"content\" form=\"usrform\">C" + HOSTILE_ESCAPED + "</textarea>"), std::string::npos);
	EXPECT_NE(form.find("name=\"thumbnail-url\" form=\"usrform\">U" + HOSTILE_ESCAPED + "</textarea>"),
	          std::string::npos);
	EXPECT_NE(form.find("<input type=\"hidden\" name=\"post_id\" value=\"12\">"), std::string::npos);
	// The value attribute reads "checked" for both posts; only the bare attribute after it
	// differs, present for published post 12 and absent for draft 11.
	EXPECT_NE(form.find("value=\"checked\" checked><br/>"), std::string::npos);
	EXPECT_EQ(form.find("<script>"), std::string::npos);
	EXPECT_NE(site.get("/edit_news_post?post_id=11", admin_key).body.find("value=\"checked\" ><br/>"),
	          std::string::npos);

	EXPECT_EQ(site.get("/edit_news_post?post_id=12", other_key).body, "Error: Access forbidden");
	EXPECT_EQ(site.get("/edit_news_post?post_id=12").body, "Error: Access forbidden");
	// These two requests carry no key and still get the parameter error, so post_id is read before
	// the visitor's rights are looked at.
	EXPECT_EQ(site.get("/edit_news_post").body, "Error: value for key 'post_id' not found or empty");
	EXPECT_EQ(site.get("/edit_news_post?post_id=x").body,
	          "Error: value for key 'post_id' could not be parsed as an int.");
	// An unknown post gives the page frame without the form, not an error text.
	const std::string missing = site.get("/edit_news_post?post_id=99", admin_key).body;
	EXPECT_NE(missing.find("<title>Edit news post</title>"), std::string::npos);
	EXPECT_EQ(missing.find("<form action=\"/edit_news_post_post\""), std::string::npos);
}

TEST_F(NewsTest, EditsAndDeletionsChangeOnlyTheCreatorsPosts)
{
	addPost(13, PostState_Deleted);
	// In each row, id names the post to look at afterwards and msg the message its creator should
	// get; an empty msg marks a request that must change nothing. The row for post 99 watches post
	// 9, since post() needs a stored id. A published value other than "checked", here "yes",
	// counts as an unticked box. The refused deletion of post 7 must come before the one that
	// succeeds.
	const struct
	{
		std::string path, body, key;
		uint64_t id;
		uint32_t state;
		std::string msg;
	} cases[] = {
	    // Without the check box a published post becomes a draft, with it a draft is published.
	    {"/edit_news_post_post", "post_id=12&title=New&content=Body&thumbnail-url=", admin_key, 12, PostState_Draft,
	     "Updated news post contents."},
	    {"/edit_news_post_post", "post_id=11&title=New&content=Body&thumbnail-url=&published=checked", admin_key, 11,
	     PostState_Published, "Updated news post contents."},
	    {"/edit_news_post_post", "post_id=10&title=New&content=Body&published=yes", admin_key, 10, PostState_Draft,
	     "Updated news post contents."},
	    // Saving a deleted post makes it a draft again.
	    {"/edit_news_post_post", "post_id=13&title=New&content=Body", admin_key, 13, PostState_Draft,
	     "Updated news post contents."},
	    {"/edit_news_post_post", "post_id=9&title=New&published=checked", other_key, 9, PostState_Published, ""},
	    {"/edit_news_post_post", "post_id=9&title=New", "", 9, PostState_Published, ""},
	    {"/edit_news_post_post", "post_id=99&title=New", admin_key, 9, PostState_Published, ""},
	    {"/delete_news_post", "post_id=7", other_key, 7, PostState_Published, ""},
	    {"/delete_news_post", "post_id=7", admin_key, 7, PostState_Deleted, "Deleted post."},
	};
	for(const auto& c : cases)
	{
		// Messages and dirty marks are emptied for each row, so the checks below see only what
		// this request caused.
		site.world_state->user_web_messages.clear();
		site.world_state->db_dirty_news_posts.clear();
		const std::string title_before = post(c.id).title;
		const WebTest::Response r = site.post(c.path, c.body, c.key);
		// The id starts after the 8 characters of "post_id=". For "post_id=12&title=New" the
		// ampersand is at 10, so 2 characters are taken; with no ampersand the huge length takes
		// the rest of the body. Refused requests are redirected to the post's page as well.
		EXPECT_EQ(location(r), "/news_post/" + c.body.substr(8, c.body.find('&') - 8)) << c.body;
		EXPECT_EQ(post(c.id).state, c.state) << c.body;
		EXPECT_EQ(site.message(0), c.msg) << c.body;
		EXPECT_EQ(site.message(5), "") << c.body;
		const bool changed = !c.msg.empty();
		// One dirty entry means the edited post alone is marked for saving to the database.
		EXPECT_EQ(site.world_state->db_dirty_news_posts.size(), changed ? 1u : 0u) << c.body;
		if(c.path == "/edit_news_post_post")
		{
			EXPECT_EQ(post(c.id).title, changed ? "New" : title_before) << c.body;
			// The new modification time may lie up to 600 seconds back, which leaves room for a
			// slow run but not for a time that was never set.
			EXPECT_TRUE(!changed || post(c.id).last_modified_time.time + 600 >= TimeStamp::now().time) << c.body;
		}
	}
	EXPECT_EQ(post(12).content, "Body");
	EXPECT_EQ(post(12).thumbnail_url, "");

	// The draft leaves the list.
	EXPECT_EQ(site.get("/news").body.find("/news_post/12\""), std::string::npos);
}

TEST_F(NewsTest, OverlongTextsReadOnlyModeAndBadIdsFailWithoutChangingAnything)
{
	// The capture has to exist before the first request, or the handlers' log lines would be
	// missed.
	ConsoleCapture console;
	// One text exactly at the limit and one a single byte over it pin the boundary from both
	// sides.
	const std::string at_limit(100000, 'a'), over(100001, 'b');
	const struct
	{
		std::string path, body, handler, message;
	} cases[] = {
	    {"/edit_news_post_post", "post_id=12&title=" + over, "handleEditNewsPostPost",
	     "News post text is too long, must be at most 100000 bytes."},
	    {"/edit_news_post_post", "post_id=12&content=" + over, "handleEditNewsPostPost",
	     "News post text is too long, must be at most 100000 bytes."},
	    {"/edit_news_post_post", "post_id=12&thumbnail-url=" + over, "handleEditNewsPostPost",
	     "News post text is too long, must be at most 100000 bytes."},
	    {"/edit_news_post_post", "title=x", "handleEditNewsPostPost", "value for key 'post_id' not found or empty"},
	    {"/edit_news_post_post", "post_id=&title=x", "handleEditNewsPostPost",
	     "value for key 'post_id' not found or empty"},
	    {"/edit_news_post_post", "post_id=abc&title=x", "handleEditNewsPostPost",
	     "value for key 'post_id' could not be parsed as an int."},
	    {"/delete_news_post", "", "handleDeleteNewsPostPost", "value for key 'post_id' not found or empty"},
	    {"/delete_news_post", "post_id=", "handleDeleteNewsPostPost", "value for key 'post_id' not found or empty"},
	    {"/delete_news_post", "post_id=abc", "handleDeleteNewsPostPost",
	     "value for key 'post_id' could not be parsed as an int."},
	};
	for(const auto& c : cases)
	{
		// The administrator's key is sent, so these failures come from the input and not from
		// missing rights.
		const WebTest::Response r = site.post(c.path, c.body, admin_key);
		// Errors are answered with status 200, so only the body tells them from success.
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.handler << " " << c.message;
		EXPECT_EQ(r.body, "Error: " + c.message);
		EXPECT_TRUE(console.waitForLine(c.handler + " error: " + c.message, SiteTest::TIMEOUT_S)) << c.message;
	}
	EXPECT_EQ(post(12).title, "Title12");
	EXPECT_EQ(post(12).state, PostState_Published);
	// An empty dirty set covers every row above, including those that name no valid post.
	EXPECT_TRUE(site.world_state->db_dirty_news_posts.empty());

	EXPECT_EQ(location(site.post("/edit_news_post_post", "post_id=12&published=checked&title=" + at_limit, admin_key)),
	          "/news_post/12");
	EXPECT_EQ(post(12).title, at_limit);

	// Switched on only now, because the save just above has to succeed.
	site.world_state->read_only_mode = true;
	for(const auto& [path, handler] :
	    {std::pair<std::string, std::string>{"/edit_news_post_post", "handleEditNewsPostPost"},
	     {"/delete_news_post", "handleDeleteNewsPostPost"}})
	{
		const WebTest::Response r = site.post(path, "post_id=10&title=x", admin_key);
		EXPECT_EQ(r.body, "Error: Server is in read-only mode, editing disabled currently.");
		EXPECT_TRUE(console.waitForLine(handler + " error: Server is in read-only mode, editing disabled currently.",
		                                SiteTest::TIMEOUT_S));
	}
	// Post 10 is used here because post 12 no longer has its first title after the save at the
	// limit.
	EXPECT_EQ(post(10).title, "Title10");
	EXPECT_EQ(post(10).state, PostState_Published);
}
