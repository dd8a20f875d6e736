// The event pages in a real browser: Debian's headless Chromium, driven over its DevTools protocol
// by website/tests/browser/events_test.py, creates an event through the form and reads hostile
// values back from the pages.
#include "networking/tests/NetworkingTestSupport.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using PagesTest::HOSTILE;

TEST(EventsBrowserTest, TheFormSendsTheBrowsersDateTimesAndHostileTextStaysText)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	PagesTest::Site site(/*tls=*/true);
	const std::string user_key = site.addUser(4, "browser user");
	const std::string hostile_key = site.addUser(9, "U" + HOSTILE);
	site.addUser(10, "A" + HOSTILE);
	{
		WorldStateLock lock(site.world_state->mutex);
		OrvEventRef e = new OrvEvent();
		e->id = 1;
		e->creator_id = 9;
		e->state = PostState_Published;
		e->title = "T" + HOSTILE;
		e->description = "D" + HOSTILE;
		e->world_name = "W" + HOSTILE;
		e->attendee_ids = {10};
		e->start_time = TimeStamp(1767225600);
		e->end_time = TimeStamp(1767229200);
		site.world_state->events[1] = e;
	}

	std::string output;
	EXPECT_EQ(NetTest::runProgram({"/usr/bin/python3",
	                               std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser/events_test.py",
	                               "https://localhost:" + std::to_string(site.server->port),
	                               NetTest::getTestCertificates().server_cert, user_key, hostile_key, HOSTILE},
	                              300.0, output),
	          0)
	    << output;
	EXPECT_NE(output.find("PASS"), std::string::npos) << output;

	// The event the browser made holds what the browser sent.
	WorldStateLock lock(site.world_state->mutex);
	ASSERT_EQ(site.world_state->events.count(2), 1u);
	const OrvEvent& made = *site.world_state->events[2];
	EXPECT_EQ(made.start_time.toDateTimeLocalString(), "2026-07-04T21:15");
	EXPECT_EQ(made.end_time.toDateTimeLocalString(), "2026-07-04T23:45");
	EXPECT_EQ(made.parcel_id, 12u);
	EXPECT_EQ(made.creator_id, 4u);
}
