// The administration pages in a real browser: Debian's headless Chromium, driven over its DevTools
// protocol by website/admin/tests/browser/admin_pages_test.py, loads them over TLS as the
// administrator with hostile values in every text field they show, and answers the main page's
// confirmations. The screenshots of "/admin" and "/admin_orders" stay in the test's directory.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/tests/PublicPagesTestSupport.h"
#include "world/TimeAndRandomSource.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using PagesTest::HOSTILE;

namespace
{
// Built from the source directory, so the script and the site's files are found whatever directory
// the test runs in.
const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/admin/tests/browser";
const std::string WEBDATA_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/webdata";
const TimeStamp NOW(1800000000);
} // namespace

TEST(AdminPagesBrowserTest, PagesRunOnlyTheSitesScriptsShowHostileTextAsTextAndAskBeforeTheSwitches)
{
	// Skips before the clock is replaced, so leaving here has nothing to restore.
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	// The clock is shared by the whole process, so the last line of the test puts it back. The
	// checks between are EXPECTs, which carry on after a failure and still reach that line.
	TimeAndRandomSource::setClockForTesting([] { return NOW; });
	PagesTest::Site site(/*tls=*/true);
	// The site's real script, style sheet and logo go into the temporary public directory before
	// loadAndCompressFiles, so that the load finds them there.
	for(const char* file : {"confirm.js", "main.css", "logo_small.png"})
		SiteTest::WebDataDirs::write(site.dirs.store->public_files_dir, file,
		                             FileUtils::readEntireFile(WEBDATA_DIR + "/webserver_public_files/" + file));
	site.dirs.store->loadAndCompressFiles();

	const std::string admin_key = site.addUser(0, "admin");
	site.addUser(7, "U" + HOSTILE);
	{
		// The server is already running, so the records are changed under the world lock. The
		// block ends before the browser starts, because this thread then waits in runProgram while
		// the server answers from the same state.
		WorldStateStore& ws = *site.world_state;
		WorldStateLock lock(ws.mutex);
		User& user = *ws.user_id_to_users.at(7);
		user.email_address = "E" + HOSTILE;
		user.controlled_eth_address = "A" + HOSTILE;
		user.created_time = TimeStamp(NOW.time - 3600);
		ParcelRef parcel = site.addParcel(12, 7);
		parcel->description = "D" + HOSTILE;
		ws.server_admin_message = "M" + HOSTILE;

		OrderRef order = new Order();
		order->id = 17;
		order->user_id = 7;
		order->parcel_id = 12;
		order->payer_email = "E" + HOSTILE;
		order->currency = "X" + HOSTILE;
		order->paypal_data = "P" + HOSTILE + std::string(60, 'p');
		order->coinbase_charge_code = "C" + HOSTILE;
		order->coinbase_status = "S" + HOSTILE;
		ws.orders[17] = order;

		OrvEthTransactionRef txn = new OrvEthTransaction();
		txn->id = 3;
		txn->state = OrvEthTransaction::State_Submitted;
		txn->initiating_user_id = 7;
		txn->parcel_id = 12;
		txn->error_msg = "R" + HOSTILE;
		txn->user_eth_address = "A" + HOSTILE;
		// 32 repeats of "ab" make the 64 hex digits of a 32-byte hash.
		std::string hex;
		for(int i = 0; i < 32; ++i)
			hex += "ab";
		txn->txn_hash = EthHash::parseFromHexString(hex);
		ws.eth_transactions[3] = txn;
	}

	const std::string out_dir = std::filesystem::current_path().string();
	std::string output;
	// HOSTILE is handed to the script so that both sides work with the same text. Its output is
	// captured and shown when the exit code is not 0.
	EXPECT_EQ(NetTest::runProgram({"/usr/bin/python3", BROWSER_DIR + "/admin_pages_test.py",
	                               "https://localhost:" + std::to_string(site.server->port),
	                               NetTest::getTestCertificates().server_cert, admin_key, HOSTILE, out_dir},
	                              300.0, output),
	          0)
	    << output;
	// Exit code 0 is not enough on its own: the script must also have printed PASS.
	EXPECT_NE(output.find("PASS"), std::string::npos) << output;
	{
		// Nothing above sets these two values, so they show that the confirmed switches reached
		// the server. 6 is binary 110: two flags on, the lowest one off.
		WorldStateLock lock(site.world_state->mutex);
		EXPECT_TRUE(site.world_state->read_only_mode);
		EXPECT_EQ(site.world_state->feature_flag_info.feature_flags, 6u);
	}
	EXPECT_TRUE(std::filesystem::exists(out_dir + "/admin_main.png"));
	EXPECT_TRUE(std::filesystem::exists(out_dir + "/admin_orders.png"));
	TimeAndRandomSource::setClockForTesting({});
}
