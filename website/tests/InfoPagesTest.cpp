// The information pages through the site's real handler over loopback, and the bot status at
// the edges of its limits.
#include "website/InfoPages.h"

#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

// Fetches the information pages from a site over loopback and checks status, title and a piece of
// content, then tests the bot status page alone. The first test takes the whole path: the site
// gets fragments when it is built, a GET goes through its handler and the body is searched. The
// second skips HTTP and calls botStatusHTML with a store and a "now" of its own, so that ages can
// be set to the exact second.
TEST(InfoPagesTest, EachPageHasItsTitleAndItsFragmentOrFixedText)
{
	// Only two of the pages get a fragment here. /running_your_own_server gets none, which the
	// check after the loop relies on.
	PagesTest::Site site(false, {{"about_scripting.htmlfrag", "<p>Scripts <b>here</b></p>"},
	                             {"about_morlevant.htmlfrag", "<p>Vision</p>"}});
	const struct
	{
		std::string path, title, content;
	} cases[] = {
	    {"/about_parcel_sales", "Parcel sales in Morlevant", "<h2>Dutch Auctions</h2>"},
	    {"/about_scripting", "Scripting in Morlevant", "<p>Scripts <b>here</b></p>"},
	    {"/about_morlevant", "Our vision for Morlevant", "<p>Vision</p>"},
	    {"/running_your_own_server", "Running your own Morlevant Server", ""},
	    {"/faq", "General questions about Morlevant", "href=\"/prove_parcel_owner_by_nft\""},
	    {"/terms", "Morlevant", "<h2>Governing law</h2>"},
	    {"/bot_status", "Bot Status", "<h3>Screenshot bot</h3>"},
	};
	for(const auto& c : cases)
	{
		const WebTest::Response r = site.get(c.path);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.path;
		EXPECT_NE(r.body.find("<title>" + c.title + "</title>"), std::string::npos) << c.path;
		// An empty content string is found at position 0 of whatever body comes back, so the row
		// for /running_your_own_server tests only the status and the title.
		EXPECT_NE(r.body.find(c.content), std::string::npos) << c.path;
	}

	// A missing fragment leaves the header and the footer alone.
	const std::string bare = site.get("/running_your_own_server").body;
	// The rule follows directly after the header, which shows that nothing was put between the two
	// in place of the fragment.
	EXPECT_NE(bare.find("</header>\n\t<hr/>"), std::string::npos);

	const std::string faq = site.get("/faq").body;
	for(const char* link : {"/about_scripting", "/terms", "/account", "/prove_parcel_owner_by_nft", "/bot_status"})
		EXPECT_NE(faq.find(std::string("href=\"") + link + "\""), std::string::npos) << link;
	for(const char* group : {"Buying, selling and sharing ownership of", "Building and creating in", "Troubleshooting"})
		EXPECT_NE(faq.find(group), std::string::npos) << group;
	const std::string sales = site.get("/about_parcel_sales").body;
	for(const char* part :
	    {"<h2>Payments and Currencies</h2>", "<h3>PayPal</h3>", "<h3>Coinbase</h3>",
	     "<h2>Building on your recently purchased Parcel</h2>", "<h2>Reselling Parcels and NFTs</h2>",
	     "<p>See the <a href=\"/faq\">FAQ</a> for more details.</p>", "<a href=\"/\">&lt; Home</a>"})
		EXPECT_NE(sales.find(part), std::string::npos) << part;
	const std::string terms = site.get("/terms").body;
	EXPECT_NE(terms.find("<h1>Terms of Service</h1>"), std::string::npos);
	EXPECT_NE(terms.find("the law of the operator's country"), std::string::npos);

	// Right after the start no bot has been in contact.
	const std::string bots = site.get("/bot_status").body;
	for(const char* text : {"No contact from screenshot bot since last server start.",
	                        "No contact from lightmapper bot since last server start.",
	                        "No contact from eth bot since last server start."})
		EXPECT_NE(bots.find(text), std::string::npos) << text;
}

TEST(InfoPagesTest, BotsCountAsRunningOnlyWhileTheirLastContactIsYoungerThanTheirLimit)
{
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	const uint64_t now = 1767225600;
	// The limits are 60 seconds for the screenshot bot and 600 for the other two, and an age equal
	// to the limit is already too old: 59 runs, 60 does not. The last row mixes the states, so one
	// bot's result cannot come from another's time.
	const struct
	{
		uint64_t screenshot, lightmapper, eth; // seconds ago; 0 for none
		bool shots_running, light_running, eth_running;
	} cases[] = {
	    {59, 599, 599, true, true, true},
	    {60, 600, 600, false, false, false},
	    {1, 0, 3600, true, false, false},
	};
	for(const auto& c : cases)
	{
		// An age of 0 becomes TimeStamp(0), the value that stands for no contact, and not a
		// contact made at this moment. The store is shared by the rows, so all three times are set
		// again in each.
		world_state->last_screenshot_bot_contact_time = TimeStamp(c.screenshot ? now - c.screenshot : 0);
		world_state->last_lightmapper_bot_contact_time = TimeStamp(c.lightmapper ? now - c.lightmapper : 0);
		world_state->last_eth_parcel_minting_bot_contact_time = TimeStamp(c.eth ? now - c.eth : 0);
		const std::string s = InfoPages::botStatusHTML(*world_state, TimeStamp(now));
		EXPECT_EQ(s.find("Screenshot bot is running.  ") != std::string::npos, c.shots_running) << c.screenshot;
		EXPECT_EQ(s.find("Lightmapper bot is running.  ") != std::string::npos, c.light_running) << c.lightmapper;
		EXPECT_EQ(s.find("Eth bot is running.  ") != std::string::npos, c.eth_running) << c.eth;
		// No row has 0 for the screenshot bot, so its last contact is expected every time, running
		// or not. The lightmapper bot has a 0 in the last row and must then show the "No contact"
		// sentence instead.
		EXPECT_NE(s.find("Last contact from screenshot bot "), std::string::npos);
		EXPECT_EQ(s.find("Last contact from lightmapper bot ") != std::string::npos, c.lightmapper != 0);
		EXPECT_EQ(s.find("No contact from lightmapper bot since last server start.") != std::string::npos,
		          c.lightmapper == 0);
		EXPECT_LT(s.find("<h3>Screenshot bot</h3>"), s.find("<h3>Lightmapper bot</h3>"));
		EXPECT_LT(s.find("<h3>Lightmapper bot</h3>"), s.find("<h3>Ethereum parcel minting bot</h3>"));
	}

	// A contact "in the future" is never running.
	world_state->last_screenshot_bot_contact_time = TimeStamp(now + 5);
	EXPECT_EQ(InfoPages::botStatusHTML(*world_state, TimeStamp(now)).find("Screenshot bot is running."),
	          std::string::npos);
}
