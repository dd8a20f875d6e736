// The front page and the map page: the three lists at a fixed time, and the whole page through
// the site's real handler over loopback, with and without its fragment, with hostile text.
#include "website/MainPageHandlers.h"

#include "website/DeploymentConstants.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::count;
using PagesTest::HOSTILE;
using PagesTest::HOSTILE_ESCAPED;

namespace
{

// Checks the front page's lists of parcels, news and events, first one by one and then as parts of
// the whole page, and ends with the map page. The fixture's helpers put records straight into the
// store's maps, and parcels(), news() and events() then take the lock and return the HTML for what
// is there. The event list is given its time by the test, while the parcel list is made for the
// present moment. The HTTP tests build their own sites, because the fragment has to be given when
// a site is built.
const std::string EMPTY_CONTAINER = "<div class=\"root-auction-list-container\">\n</div>\n";
const std::string SORRY = "<p>Sorry, there are no parcels for sale here right now.  Please check back later!</p>";

// Each test gets a new fixture and so a new site with an empty store, which is why ids can be used
// again from one test to the next.
struct RootPageTest : public ::testing::Test
{
	std::string parcels()
	{
		WorldStateLock lock(site.world_state->mutex);
		return MainPageHandlers::parcelListHTML(*site.world_state, TimeStamp::now());
	}
	std::string news()
	{
		WorldStateLock lock(site.world_state->mutex);
		return MainPageHandlers::newsListHTML(*site.world_state);
	}
	std::string events(TimeStamp now)
	{
		WorldStateLock lock(site.world_state->mutex);
		return MainPageHandlers::eventListHTML(*site.world_state, now);
	}

	// The title holds markup on purpose: the news list must print it as stored, unlike event
	// titles, which are escaped.
	void addPost(uint64_t id, uint32_t state, const std::string& thumb = "")
	{
		NewsPostRef post = new NewsPost();
		post->id = id;
		post->state = state;
		post->title = "<i>T" + std::to_string(id) + "</i>";
		post->thumbnail_url = thumb;
		site.world_state->news_posts[id] = post;
	}

	// Returns the same object that is in the store, so a test can still change its title or
	// description afterwards. The start is fixed, which makes the printed time predictable; the
	// list goes by the end time.
	OrvEventRef addEvent(uint64_t id, uint64_t end, uint32_t state = PostState_Published)
	{
		OrvEventRef e = new OrvEvent();
		e->id = id;
		e->end_time = TimeStamp(end);
		e->start_time = TimeStamp(1767225600); // 1 Jan 2026, 00:00 UTC
		e->state = state;
		e->title = "E" + std::to_string(id);
		e->description = "d";
		site.world_state->events[id] = e;
		return e;
	}

	// A running auction of parcel id, with a screenshot when shot is not 0.
	void runningAuction(ParcelID parcel_id, uint32_t auction_id, uint64_t shot)
	{
		ParcelRef p = site.addParcel(parcel_id, 0, parcel_id * 30.0);
		ParcelAuctionRef a = site.addAuction(auction_id, parcel_id, true);
		if(shot) a->screenshot_ids = {shot};
		// The parcel has to name its auction, because the list goes from parcels to their auctions
		// and takes the last id as the newest.
		p->parcel_auction_ids.push_back(auction_id);
	}

	PagesTest::Site site;
};

} // namespace

// The list tries running auctions first, then parcels listed on the marketplace, then the apology.
// Falling back adds a second container, so two empty containers and the apology mean that both
// sources were empty, while a single container means that auctions were found.
TEST_F(RootPageTest, ParcelListShowsUpToThreeRunningAuctionsElseTheMarketplaceElseAnApology)
{
	EXPECT_EQ(parcels(), EMPTY_CONTAINER + EMPTY_CONTAINER + SORRY);

	// A parcel whose newest auction ended does not count, even with an older one running.
	ParcelRef old = site.addParcel(1, 0);
	site.addAuction(1, 1, true)->screenshot_ids = {5};
	site.addAuction(2, 1, false)->screenshot_ids = {5};
	// Auction 2 is last and therefore the newest, and it has ended. Auction 1 still runs and has a
	// screenshot, but is not looked at.
	old->parcel_auction_ids = {1, 2};
	EXPECT_EQ(parcels(), EMPTY_CONTAINER + EMPTY_CONTAINER + SORRY);

	// A running auction without screenshots counts and shows nothing.
	runningAuction(2, 3, 0);
	// One container and no apology: the auction was counted, which stops the fallback, although it
	// has no picture to show.
	EXPECT_EQ(parcels(), EMPTY_CONTAINER);

	runningAuction(3, 4, 30);
	runningAuction(4, 5, 40);
	runningAuction(5, 6, 50);
	site.world_state->BTC_per_EUR = 0.00003;
	site.world_state->ETH_per_EUR = 0.0005;
	// Equal start and end prices keep the current price at 1234.5 however far the auction has run.
	// At the rates above this is 0.037035 BTC, shown as 0.037, and 0.61725 ETH, shown as 0.62.
	for(const uint32_t id : {4u, 5u, 6u})
	{
		site.world_state->parcel_auctions[id]->auction_start_price = 1234.5;
		site.world_state->parcel_auctions[id]->auction_end_price = 1234.5;
	}
	const std::string list = parcels();
	EXPECT_EQ(count(list, "class=\"root-auction-div\""), 2u); // parcel 2's auction took the first place
	EXPECT_NE(list.find("<div class=\"root-auction-div\"><a href=\"/parcel_auction/4\"><img src=\"/screenshot/30\" "
	                    "class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a>  <br/>&euro;1234.50 / "
	                    "0.037&nbsp;BTC / 0.62&nbsp;ETH</div>"),
	          std::string::npos);
	EXPECT_NE(list.find("/parcel_auction/5\""), std::string::npos);
	// Parcels 2, 3 and 4 have used up the three places, so the auction of parcel 5 is left out.
	EXPECT_EQ(list.find("/parcel_auction/6\""), std::string::npos);
	EXPECT_EQ(count(list, "root-auction-list-container"), 1u);
}

TEST_F(RootPageTest, MarketplaceListFollowsTheStoredOrderAndCountsParcelsWithoutScreenshots)
{
	// The screenshot id is ten times the parcel id, so parcel 22 must show /screenshot/220 and a
	// mix-up between parcels would be seen.
	for(const ParcelID id : {20u, 21u, 22u, 23u})
		site.addParcel(id, 0, id * 30.0)->screenshot_ids = {id * 10ull};
	site.world_state->getRootWorldState()->parcels[21]->screenshot_ids.clear();
	// Parcel 99 does not exist and takes no place. 22, 21 and 20 then fill the three places, with
	// 21 showing nothing because it has no screenshot, and 23 comes too late.
	site.world_state->listed_for_sale_parcel_ids = {99, 22, 21, 20, 23};
	const std::string list = parcels();
	// Position 0 means that the text starts with the empty auction container and that the
	// marketplace container follows it at once.
	EXPECT_EQ(list.find(EMPTY_CONTAINER + "<div class=\"root-auction-list-container\">\n"), 0u);
	const std::string item22 = "<div class=\"root-auction-div\"><a href=\"/parcel/22\"><img src=\"/screenshot/220\" "
	                           "class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a>  <br/><a "
	                           "href=\"/parcel/22\">Parcel 22</a> <a href=\"" +
	                           std::string(DeploymentConstants::marketplace_token_page_base) +
	                           "22\">View&nbsp;on&nbsp;OpenSea</a></div>";
	EXPECT_NE(list.find(item22), std::string::npos);
	// The stored order decides, not the id: 22 is listed before 20 and must appear before it.
	EXPECT_LT(list.find("/parcel/22\""), list.find("/parcel/20\""));
	EXPECT_EQ(list.find("/parcel/21\""), std::string::npos);
	EXPECT_EQ(list.find("/parcel/23\""), std::string::npos);
	EXPECT_EQ(list.find("Sorry"), std::string::npos);

	// Ids without a parcel are as good as an empty list, so the apology returns.
	site.world_state->listed_for_sale_parcel_ids = {99, 98};
	EXPECT_EQ(parcels(), EMPTY_CONTAINER + EMPTY_CONTAINER + SORRY);
}

TEST_F(RootPageTest, NewsListShowsTheFourNewestPublishedPostsAsStored)
{
	addPost(1, PostState_Published);
	addPost(2, PostState_Published, "/files/mine.jpg");
	addPost(3, PostState_Draft);
	addPost(4, PostState_Published);
	addPost(5, PostState_Deleted);
	addPost(6, PostState_Published);
	addPost(7, PostState_Published);
	addPost(8, PostState_Published);
	const std::string list = news();
	EXPECT_EQ(count(list, "<div class=\"root-news-div\">"), 4u);
	size_t last = 0;
	// Published are 1, 2, 4, 6, 7 and 8. The four highest ids are shown from the newest down, so 4
	// moves up past the draft and the deleted post, and each link must stand further on than the
	// one before.
	for(const int id : {8, 7, 6, 4})
	{
		const size_t at =
		    list.find("<a href=\"/news_post/" + std::to_string(id) + "\"><i>T" + std::to_string(id) + "</i></a>");
		ASSERT_NE(at, std::string::npos) << id;
		EXPECT_GT(at, last) << id;
		last = at;
	}
	// Post 8 was added without a thumbnail URL, so the default picture takes its place.
	EXPECT_NE(list.find("<div class=\"root-news-thumb-div\"><a href=\"/news_post/8\"><img "
	                    "src=\"/files/default_thumb.jpg\" class=\"root-news-thumbnail\" /></a></div>"),
	          std::string::npos);
	// The new post takes the first place and pushes post 4 off the list. It is also the first one
	// shown with a thumbnail of its own, as post 2 was too old to appear.
	addPost(9, PostState_Published, "/files/mine.jpg");
	EXPECT_NE(news().find("<img src=\"/files/mine.jpg\""), std::string::npos);
	EXPECT_EQ(news().find("/news_post/4\""), std::string::npos);
}

TEST_F(RootPageTest, EventListKeepsEventsUpToADayAfterTheirEndAndCutsDescriptions)
{
	// Ten days after the start time that addEvent gives, so the events made here have all started
	// and only their end times differ.
	const uint64_t now = 1767225600 + 10 * 86400;
	EXPECT_EQ(events(TimeStamp(now)),
	          "<div class=\"root-events-div-container\">\nThere are no upcoming events.  Create one!</div>\n");

	// The limit is a day of 86400 seconds and includes the last one: an event that ended 86401
	// seconds ago is gone, one that ended 86400 seconds ago is still listed.
	addEvent(1, now - 86401);
	addEvent(2, now - 86400);
	addEvent(3, now - 86399);
	// These two end in the future, so only their state can keep them out.
	addEvent(4, now + 3600, PostState_Draft);
	addEvent(5, now + 3600, PostState_Deleted);
	std::string list = events(TimeStamp(now));
	EXPECT_EQ(list.find("/event/1\""), std::string::npos);
	EXPECT_NE(list.find("/event/2\""), std::string::npos);
	EXPECT_NE(list.find("<div class=\"root-event-title\"><a href=\"/event/3\">E3</a></div>"), std::string::npos);
	EXPECT_EQ(list.find("/event/4\""), std::string::npos);
	EXPECT_EQ(list.find("/event/5\""), std::string::npos);
	EXPECT_NE(list.find("<div class=\"root-event-time\">1 Jan 2026, 00:00</div>"), std::string::npos);
	EXPECT_EQ(list.find("There are no upcoming events"), std::string::npos);

	// Exactly 80 characters are shown whole. Event 7 has 81, so its last character is cut and
	// "..." added.
	const std::string eighty(80, 'x');
	addEvent(6, now)->description = eighty;
	addEvent(7, now)->description = eighty + "y";
	addEvent(8, now)->description = HOSTILE + std::string(80, 'z');
	addEvent(9, now)->title = HOSTILE;
	list = events(TimeStamp(now));
	EXPECT_EQ(count(list, "<div class=\"root-event-div\">"), 4u);
	EXPECT_EQ(list.find("/event/3\""), std::string::npos); // only the four highest ids
	EXPECT_NE(list.find("<div class=\"root-event-description\">" + eighty + "</div>"), std::string::npos);
	EXPECT_NE(list.find("<div class=\"root-event-description\">" + eighty + "...</div>"), std::string::npos);
	// The cut is made on the raw text and the escaping comes after it: HOSTILE and the z's that
	// follow make 80 characters before escaping. Cutting afterwards would count the longer escaped
	// text and could split an entity in the middle.
	EXPECT_NE(list.find("<div class=\"root-event-description\">" + HOSTILE_ESCAPED +
	                    std::string(80 - HOSTILE.size(), 'z') + "...</div>"),
	          std::string::npos);
	EXPECT_NE(list.find("<a href=\"/event/9\">" + HOSTILE_ESCAPED + "</a>"), std::string::npos);
}

TEST(RootPageHTTPTest, PlaceholdersAreFilledOnceAndAMissingFragmentLeavesOnlyTheFrame)
{
	// Two of the placeholders appear twice. Only the first of each is filled, and the second must
	// come out as plain text.
	const std::string fragment = "<main>A LATEST_NEWS_HTML B LAND_PARCELS_FOR_SALE_HTML C EVENTS_HTML D "
	                             "LATEST_NEWS_HTML EVENTS_HTML</main>";
	PagesTest::Site with(false, {{"root_page.htmlfrag", fragment}});
	// The user's name contains a placeholder too. It is printed in the page header, outside the
	// fragment, and must not be replaced by the news list.
	const std::string key = with.addUser(0, "LATEST_NEWS_HTML" + HOSTILE);
	{
		WorldStateLock lock(with.world_state->mutex);
		OrvEventRef e = new OrvEvent();
		e->id = 1;
		e->state = PostState_Published;
		// The handler uses the real clock here, so the end is set an hour from now to keep the
		// event on the list.
		e->end_time = TimeStamp(TimeStamp::now().time + 3600);
		e->title = HOSTILE;
		e->description = HOSTILE;
		with.world_state->events[1] = e;
	}
	const WebTest::Response r = with.get("/", key);
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	const std::string& body = r.body;
	EXPECT_NE(body.find("<title>Morlevant</title>"), std::string::npos);
	EXPECT_NE(body.find("<body class=\"root-body\">"), std::string::npos);
	EXPECT_NE(body.find("You are logged in as <a href=\"/account\">LATEST_NEWS_HTML" + HOSTILE_ESCAPED + "</a>"),
	          std::string::npos);
	EXPECT_EQ(body.find("/admin\""), std::string::npos); // no administrator link on this page
	EXPECT_NE(body.find("<main>A <div class=\"root-news-div-container\">"), std::string::npos);
	EXPECT_NE(body.find(" B <div class=\"root-auction-list-container\">"), std::string::npos);
	EXPECT_NE(body.find(" C <div class=\"root-events-div-container\">"), std::string::npos);
	EXPECT_NE(body.find(" D LATEST_NEWS_HTML EVENTS_HTML</main>"), std::string::npos);
	EXPECT_EQ(count(body, "root-events-div-container"), 1u);
	EXPECT_NE(body.find("<a href=\"/event/1\">" + HOSTILE_ESCAPED + "</a>"), std::string::npos);
	// The page's own script tag has a src attribute, so this search does not match it and finds
	// only a bare tag such as unescaped text could bring in.
	EXPECT_EQ(body.find("<script>"), std::string::npos);
	EXPECT_LT(body.find("</main>"), body.find("<script src=\"/files/root-page.js\"></script>"));
	EXPECT_LT(body.find("/files/root-page.js"), body.find("<div class=\"footer\">"));

	// This site has no fragment. The lists are only ever put in place of placeholders, so none of
	// them appears, while the header, the script and the end of the page still do.
	PagesTest::Site without;
	const std::string bare = without.get("/").body;
	EXPECT_NE(bare.find("<a href=\"/login\">log in</a>"), std::string::npos);
	EXPECT_NE(bare.find("<script src=\"/files/root-page.js\"></script>"), std::string::npos);
	EXPECT_NE(bare.find("</html>"), std::string::npos);
	for(const char* list : {"root-news-div-container", "root-auction-list-container", "root-events-div-container"})
		EXPECT_EQ(bare.find(list), std::string::npos) << list;
}

TEST(RootPageHTTPTest, MapPageEmbedsTheMapWithNoParcelHighlighted)
{
	PagesTest::Site site;
	site.addParcel(3, 0);
	const std::string body = site.get("/map").body;
	EXPECT_NE(body.find("<title>Map</title>"), std::string::npos);
	EXPECT_NE(body.find("<link rel=\"stylesheet\" href=\"/files/leaflet.css\" />"), std::string::npos);
	EXPECT_NE(body.find("<div class=\"hidden\" id=\"rect_parcel_ids\">3</div>"), std::string::npos);
	// 4294967295 is 2^32 - 1, the largest 32-bit unsigned number, used here as the id that means
	// no parcel. Parcel 3 is on the map but is not highlighted.
	EXPECT_NE(body.find("<div class=\"hidden\" id=\"highlight_parcel_id\">4294967295</div>"), std::string::npos);
}
