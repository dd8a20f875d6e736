// The administrator's record and form pages in a real browser: Debian's headless Chromium, driven
// by website/admin/tests/browser/record_pages_test.py, loads them over TLS with a hostile value in
// every text field they show and reads each back.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using PagesTest::HOSTILE;

// Unlike AdminPagesBrowserTest, this test leaves the site's clock running and takes no
// screenshots, so there is nothing to restore at the end.
TEST(AdminRecordPagesBrowserTest, PagesRunOnlyTheSitesScriptsAndReadHostileValuesBackUnchanged)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	const std::string webdata = std::string(MORLEVANT_SOURCE_DIR) + "/webdata/webserver_public_files/";
	PagesTest::Site site(/*tls=*/true);
	// Both files must be in the public directory before loadAndCompressFiles is called below.
	for(const char* file : {"confirm.js", "main.css"})
		SiteTest::WebDataDirs::write(site.dirs.store->public_files_dir, file,
		                             FileUtils::readEntireFile(webdata + file));
	site.dirs.store->loadAndCompressFiles();

	const std::string admin_key = site.addUser(0, "admin");
	// A letter goes in front of the hostile text in each field. Some letters are used twice, such
	// as "M" for the e-mail address and the mesh URL, so a letter alone does not name its field.
	site.addUser(5, "N" + HOSTILE);
	site.addParcel(10, 5);
	{
		// The server is already running, so the records are added under the world lock, which is
		// released at the end of the block, before the browser asks for pages.
		WorldStateLock lock(site.world_state->mutex);
		WorldStateStore& ws = *site.world_state;
		User& user = *ws.user_id_to_users.at(5);
		user.email_address = "M" + HOSTILE;
		user.controlled_eth_address = "A" + HOSTILE;
		user.avatar_settings.model_url = "V" + HOSTILE;

		// Here the hostile text is a map key: the world's name itself has to be shown escaped. The
		// chunk below must be stored under exactly the same key.
		ws.world_states["W" + HOSTILE] = new PerWorldState();
		LODChunkRef chunk = new LODChunk();
		chunk->coords = Vec3i(0, 0, 0);
		chunk->mesh_url = "M" + HOSTILE;
		chunk->combined_array_texture_url = "T" + HOSTILE;
		chunk->needs_rebuild = false;
		ws.world_states["W" + HOSTILE]->lod_chunks[chunk->coords] = chunk;

		NewsPostRef post = new NewsPost();
		post->id = 1;
		post->creator_id = 5;
		post->content = "C" + HOSTILE;
		ws.news_posts[1] = post;

		OrderRef order = new Order();
		order->id = 17;
		order->user_id = 5;
		order->payer_email = "P" + HOSTILE;
		order->currency = "C" + HOSTILE;
		order->paypal_data = "D" + HOSTILE;
		order->coinbase_charge_code = "K" + HOSTILE;
		order->coinbase_status = "S" + HOSTILE;
		ws.orders[17] = order;

		ParcelAuctionRef auction = new ParcelAuction();
		auction->id = 4;
		auction->parcel_id = 10;
		// Stamped with the current time because the clock is not fixed here. User 5 holds the
		// lock, so that user's hostile name belongs to the auction's record too.
		auction->auction_locks = {AuctionLock(TimeStamp::now(), 300, 5)};
		ws.parcel_auctions[4] = auction;

		OrvEthTransactionRef t = new OrvEthTransaction();
		t->id = 3;
		// A new transaction's page leaves out the error message, as AdminRecordPagesTest expects,
		// so the state has to be a later one for the hostile error_msg to be shown.
		t->state = OrvEthTransaction::State_Submitted;
		t->initiating_user_id = 5;
		t->user_eth_address = "A" + HOSTILE;
		t->error_msg = "R" + HOSTILE;
		ws.eth_transactions[3] = t;
	}

	std::string output;
	EXPECT_EQ(
	    NetTest::runProgram({"/usr/bin/python3",
	                         std::string(MORLEVANT_SOURCE_DIR) + "/website/admin/tests/browser/record_pages_test.py",
	                         "https://localhost:" + std::to_string(site.server->port),
	                         NetTest::getTestCertificates().server_cert, admin_key, HOSTILE},
	                        300.0, output),
	    0)
	    << output;
	// The script has to report PASS as well as exit with 0.
	EXPECT_NE(output.find("PASS"), std::string::npos) << output;
}
