// The Coinbase checkout and webhook through the site's real TLS listener, over a store with a
// database file, with the fake Coinbase on another loopback port.
#include "website/CoinbaseHandlers.h"

#include "foundation/CryptoHashes.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/CoinbasePollerThread.h"
#include "sales/tests/CoinbaseTestServer.h"
#include "sales/tests/CoinbaseTestStore.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/AccountSiteFixture.h"
#include "world/ResourceManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace CoinbaseTest;
using SiteTest::formBody;

namespace
{

constexpr UserID BUYER = 5;
constexpr uint32_t AUCTION = 3;
// The expected charge bodies, log lines and page paths below spell out 412, 3 and user 5 as text,
// so changing one of these constants means changing those strings too.
constexpr ParcelID PARCEL = 412;
// Checkout has to pass this address on as its redirect target. The tests that use it compare the
// text and never open it.
const std::string HOSTED_URL = "https://commerce.test/pay/66BEOV2A";
constexpr double REPLY_TIMEOUT_S = 60;

// Kept from `openssl dgst -sha256 -hmac whsec-test-1` and Python's hmac.new(..., hashlib.sha256)
// over the body's bytes.
const std::string VECTOR_BODY = R"({"id":1,"event":{"type":"charge:confirmed","data":{"code":"66BEOV2A"}}})";
// Computed outside this program, so an error in its own HMAC code cannot cancel itself out. It
// fits these exact body bytes and this secret: changing either calls for a new value.
const std::string VECTOR_SIGNATURE = "bf2cb024fa1053d58f03a1122abc70c5db923afd70d13562fad0464a21d25a9d";

// A site with a logged-in buyer, one parcel and one running auction, whose Coinbase calls go to
// the fake. The member order matters: `t` is built from the fake's address and the site's world
// state, so both must be declared before it, and it is destroyed before them. The site and `t`
// share one store, so what a test changes through `t` is what the handlers see.
struct CoinbaseSite
{
	CoinbaseSite()
	{
		t.store->resource_manager = new ResourceManager(site.dirs.root + "/resources");
		db_path = site.dirs.root + "/state.bin";
		// The file gives the tests something real to save to, so they can reload the store and
		// check what was written or see which records are still marked dirty.
		t.store->createNewDatabase(db_path);
		t.store->credentials["site_base_url"] = "https://site.test";
		buyer_key = site.addUser(BUYER, "buyer", "buyer password");
		t.addParcel(PARCEL);
		t.addAuction(AUCTION, PARCEL);
		// The default answer is a successful charge. Tests of other replies replace it before they
		// check out.
		fake.setChargeReply({201, Server::chargeBody(HOSTED_URL, "66BEOV2A")});
	}

	// An empty key stands for a visitor who is not logged in.
	WebTest::Response checkout(const std::string& key, uint32_t auction_id = AUCTION)
	{
		return site.post("/buy_parcel_with_coinbase_post",
		                 formBody({{"parcel_auction_id", std::to_string(auction_id)}}), key);
	}

	// Header lines are sent exactly as given, without line ends, so a test can vary the letter
	// case of a name, leave the signature out or send it twice. Reading can throw, which callers
	// catch to name the failure.
	WebTest::Response webhook(const std::string& body, const std::vector<std::string>& header_lines)
	{
		std::string request =
		    "POST /coinbase_webhook HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
		for(const std::string& line : header_lines)
			request += line + "\r\n";
		request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
		// The handler answers before it acts on the event. A connection's requests are handled in
		// turn, so a second one answered shows the first done.
		RefCountedPtr<SocketInterface> c = site.server->connect();
		WebTest::writeString(*c, request);
		// Carries bytes read past the end of the first reply over to the second read, so both
		// reads must share it.
		std::string pending;
		const WebTest::Response r = WebTest::readResponse(*c, pending, REPLY_TIMEOUT_S);
		WebTest::writeString(*c, "GET /about_parcel_sales HTTP/1.1\r\nHost: localhost\r\n\r\n");
		WebTest::readResponse(*c, pending, REPLY_TIMEOUT_S);
		return r;
	}

	// The references are copied under the lock and keep the orders alive after it is released, but
	// the fields themselves are then read without it.
	std::vector<OrderRef> orders()
	{
		WorldStateLock lock(t.store->mutex);
		std::vector<OrderRef> result;
		for(const auto& [id, order] : t.store->orders)
			result.push_back(order);
		return result;
	}

	// Takes no lock, so a caller that needs one must hold it. A missing id throws, since `at` does
	// not create an entry.
	ParcelAuction& auction(uint32_t id) { return *t.store->parcel_auctions.at(id); }
	Parcel& parcel() { return *t.store->getRootWorldState()->parcels.at(PARCEL); }

	Server fake;
	SiteTest::AccountSite site;
	TestStore t{&fake, T0 + 3600, site.world_state};
	std::string db_path;
	std::string buyer_key;
};

// The result is compared as a string, so the order of the keys and the two decimals of the amount
// are part of what is checked. The order id appears twice, in the metadata and in the return
// address.
std::string expectedChargeBody(const std::string& amount, uint64_t order_id)
{
	const std::string id = std::to_string(order_id);
	return "{\"name\":\"Morlevant parcel #412\",\"description\":\"Morlevant parcel #412\",\"pricing_type\":\"fixed_"
	       "price\",\"local_price\":{\"amount\":\"" +
	       amount + "\",\"currency\":\"EUR\"},\"metadata\":{\"order_id\":\"" + id +
	       "\"},\"redirect_url\":\"https://site.test/order/" + id +
	       "\",\"cancel_url\":\"https://site.test/parcel_auction/3\"}";
}

} // namespace

TEST(CoinbaseCheckoutTest, ChargeMadeAndBuyerSentToItsPage)
{
	ConsoleCapture console;
	CoinbaseSite s;
	// A charge document longer than an order may store.
	const std::string reply = Server::chargeBody(HOSTED_URL, "66BEOV2A", 12000);
	s.fake.setChargeReply({201, reply});

	const WebTest::Response r = s.checkout(s.buyer_key);
	EXPECT_EQ(r.status_line, "HTTP/1.1 302 Redirect");
	EXPECT_EQ(SiteTest::headerValue(r, "Location"), HOSTED_URL);

	const std::vector<Request> requests = s.fake.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].method, "POST");
	EXPECT_EQ(requests[0].target, "/charges/");
	// The line ends on both sides make the match cover a whole header line, so a longer key or a
	// name with a prefix would not pass.
	EXPECT_NE(requests[0].head.find("\r\nX-CC-Api-Key: cb-api-key-1\r\n"), std::string::npos) << requests[0].head;
	EXPECT_NE(requests[0].head.find("\r\nX-CC-Version: 2018-03-22\r\n"), std::string::npos);
	EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);

	const std::vector<OrderRef> orders = s.orders();
	ASSERT_EQ(orders.size(), 1u);
	EXPECT_EQ(requests[0].body, expectedChargeBody("964.67", orders[0]->id));
	EXPECT_EQ(orders[0]->coinbase_charge_code, "66BEOV2A");
	// The reply is over 12000 characters long and the order keeps the first 10000. The cut text is
	// no longer a whole JSON document, which is why the charge code must be found in its own
	// field.
	EXPECT_EQ(orders[0]->paypal_data, reply.substr(0, 10000));
	EXPECT_FALSE(orders[0]->confirmed);
	EXPECT_EQ(orders[0]->gross_payment, 964.67);
	EXPECT_TRUE(console.waitForLine("post_json: ", 10));
	EXPECT_TRUE(console.waitForLine(requests[0].body, 10));
	EXPECT_TRUE(console.waitForLineStart("Locking auction 3 for Coinbase bid. User id: 5", 10));

	// Reading the file into a second store shows that the charge code, the cut document and the
	// auction lock were really written, not just held in memory.
	RefCountedPtr<WorldStateStore> reloaded = SiteTest::saveAndReload(*s.t.store, s.db_path);
	ASSERT_EQ(reloaded->orders.size(), 1u);
	const Order& stored = *reloaded->orders.begin()->second;
	EXPECT_EQ(stored.coinbase_charge_code, "66BEOV2A");
	EXPECT_EQ(stored.paypal_data, reply.substr(0, 10000));
	EXPECT_EQ(reloaded->parcel_auctions.at(AUCTION)->auction_locks.size(), 1u);
}

// The cases fall into two groups. Those refused before the call to Coinbase leave no order. Those
// that fail during the call leave one order, without charge code or charge document, because the
// order is made first: its id has to go into the charge.
TEST(CoinbaseCheckoutTest, Failures)
{
	struct Case
	{
		std::string name;
		std::function<void(CoinbaseSite&)> prepare;
		bool logged_in;
		std::string body; // "" for the redirect to the log-in page
		// How many orders must exist afterwards: 0 if checkout stopped before making one, 1 if the
		// charge itself failed.
		size_t orders;
		std::vector<std::string> log;
	};
	const std::string api_error = "Error while making Coinbase API call: ";
	const std::vector<Case> cases = {
	    {"an ended auction",
	     [](CoinbaseSite& s) { s.t.clock.now = T0 + 259141; },
	     true,
	     "Error: Parcel not currently for sale (auction not valid)",
	     0,
	     {}},
	    {"a sold auction",
	     [](CoinbaseSite& s) { s.auction(AUCTION).auction_state = ParcelAuction::AuctionState_Sold; },
	     true,
	     "Error: Parcel not currently for sale (auction not valid)",
	     0,
	     {}},
	    {"no such auction",
	     [](CoinbaseSite& s) { s.t.store->parcel_auctions.erase(AUCTION); },
	     true,
	     "Error: Couldn't find parcel auction",
	     0,
	     {}},
	    {"read-only",
	     [](CoinbaseSite& s) { s.t.store->read_only_mode = true; },
	     true,
	     "Error: Server is in read-only mode, sales disabled currently.",
	     0,
	     {}},
	    {"not logged in", [](CoinbaseSite&) {}, false, "", 0, {}},
	    {"a 401",
	     [](CoinbaseSite& s) {
		     // The buyer sees just the status code, while the log must also hold the reply's body
		     // for whoever looks into the failure.
		     s.fake.setChargeReply({401, R"({"error":{"type":"authorization_error"}})"});
	     },
	     true,
	     "Error: HTTP error code was not in 200 range: 401",
	     1,
	     {"post_json: ", "response_data: ", R"({"error":{"type":"authorization_error"}})",
	      api_error + "HTTP error code was not in 200 range: 401"}},
	    {"a code with a path in it",
	     [](CoinbaseSite& s) {
		     // The status is a success, so this case reaches the check of the code itself, which
		     // must refuse slashes and dots.
		     s.fake.setChargeReply({201, Server::chargeBody(HOSTED_URL, "AB/../x")});
	     },
	     true,
	     "Error: Invalid charge code from Coinbase.",
	     1,
	     {api_error + "Invalid charge code from Coinbase."}},
	    {"a code of 65 letters",
	     [](CoinbaseSite& s) {
		     // The letter A also occurs in the accepted code 66BEOV2A, so it is the length that
		     // gets this one refused.
		     s.fake.setChargeReply({201, Server::chargeBody(HOSTED_URL, std::string(65, 'A'))});
	     },
	     true,
	     "Error: Invalid charge code from Coinbase.",
	     1,
	     {api_error + "Invalid charge code from Coinbase."}},
	    {"no API key",
	     [](CoinbaseSite& s) { s.t.store->credentials.erase("coinbase_api_key"); },
	     true,
	     "Error: Couldn't find 'coinbase_api_key' in credentials.",
	     1,
	     {api_error + "Couldn't find 'coinbase_api_key' in credentials."}},
	    {"a reply that is not JSON",
	     [](CoinbaseSite& s) {
		     // The parser's message quotes the offending character. The page must show it escaped
		     // as &lt; while the log keeps the plain character, hence the two different expected
		     // texts.
		     s.fake.setChargeReply({201, "<b>down</b>"});
	     },
	     true,
	     "Error: Unexpected character '&lt;'",
	     1,
	     {api_error + "Unexpected character '<'"}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConsoleCapture console;
		// A fresh site for each case, so that an erased auction, a changed clock or read-only mode
		// does not reach the next one.
		CoinbaseSite s;
		c.prepare(s);
		const WebTest::Response r = s.checkout(c.logged_in ? s.buyer_key : "");
		if(c.body.empty())
		{
			EXPECT_EQ(r.status_line, "HTTP/1.1 302 Redirect");
			EXPECT_EQ(SiteTest::headerValue(r, "Location"), "/login");
		}
		else
		{
			EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
			// Compares just the beginning, so text after the message does not matter. A body
			// shorter than the message fails the comparison rather than throwing.
			EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
		}
		const std::vector<OrderRef> orders = s.orders();
		EXPECT_EQ(orders.size(), c.orders);
		for(const OrderRef& order : orders)
		{
			// A failed charge must not leave half a result: an order with a code would look to the
			// webhook like one that can be paid.
			EXPECT_EQ(order->coinbase_charge_code, "");
			EXPECT_EQ(order->paypal_data, "");
		}
		for(const std::string& line : c.log)
			EXPECT_TRUE(console.waitForLineStart(line, 10)) << line;
	}
}

TEST(CoinbaseCheckoutTest, PriceOf150IsSentWithTwoDecimals)
{
	CoinbaseSite s;
	// Equal start and end prices keep the price at 150 whatever the clock reads. The amount must
	// then be sent as "150.00", not "150".
	s.auction(AUCTION).auction_start_price = 150;
	s.auction(AUCTION).auction_end_price = 150;
	s.checkout(s.buyer_key);
	const std::vector<Request> requests = s.fake.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].body, expectedChargeBody("150.00", s.orders().at(0)->id));
}

// An auction takes two locks here. The third checkout gets none, but still makes an order and a
// charge, so the test ends with three orders and two locks. The clock does not move between the
// checkouts.
TEST(CoinbaseCheckoutTest, ThirdCheckoutIsNotLockedButStillCharged)
{
	ConsoleCapture console;
	CoinbaseSite s;
	for(int i = 0; i < 3; ++i)
		EXPECT_EQ(SiteTest::headerValue(s.checkout(s.buyer_key), "Location"), HOSTED_URL) << i;
	EXPECT_TRUE(console.waitForLineStart("Did not lock auction 3 for Coinbase bid. User id: 5", 10));
	EXPECT_EQ(s.orders().size(), 3u);
	EXPECT_EQ(s.fake.requests().size(), 3u);
	for(const OrderRef& order : s.orders())
		EXPECT_EQ(order->coinbase_charge_code, "66BEOV2A");
	EXPECT_EQ(s.auction(AUCTION).auction_locks.size(), 2u);
}

namespace
{

// Signs with the program's own HMAC, for bodies that have no signature worked out elsewhere. The
// fixed vector is what shows that this HMAC is right.
std::string signatureOf(const std::string& body)
{
	std::vector<uint8_t> digest;
	CryptoHashes::hmacSha256(SHARED_SECRET, body, digest);
	return StringUtils::bytesToLowerHex(digest.data(), digest.size());
}

// Gives the line without its line end, which webhook() adds; a test that builds its own request
// must add it.
std::string signatureLine(const std::string& value)
{
	return "X-CC-Webhook-Signature: " + value;
}

std::string upperCase(std::string s)
{
	// Digits stay as they are, so "bf2c" becomes "BF2C": the same hash value in different text.
	for(char& c : s)
		if(c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
	return s;
}

// Records as the last save left them: dirty sets empty.
void save(CoinbaseSite& s)
{
	WorldStateLock lock(s.t.store->mutex);
	try
	{
		s.t.store->serialiseToDisk();
	}
	catch(quelm::Exception& e)
	{
		// FAIL returns from this function alone, so the caller carries on, with the failure
		// recorded.
		FAIL() << e.what();
	}
}

} // namespace

// Each case posts an event to a store with two unconfirmed orders and checks which auction, if
// any, was sold. The reply is the same 200 with an empty body whether the event was accepted or
// refused, so the outcome is read from the log and the store.
TEST(CoinbaseWebhookTest, Events)
{
	std::string changed_body = VECTOR_BODY;
	// Turns 66BEOV2A into 76BEOV2A. The body keeps its length and stays valid JSON, so the
	// signature is what must give the change away.
	changed_body[changed_body.find("66BEOV2A")] = '7';
	// Order 2 below has an empty charge code. Matching an empty code from an event against the
	// orders would find it and hand over the parcel, so such an event must change nothing even
	// when correctly signed.
	const std::string empty_code = R"({"id":2,"event":{"type":"charge:confirmed","data":{"code":""}}})";
	const std::string pending = R"({"id":3,"event":{"type":"charge:pending","data":{"code":"66BEOV2A"}}})";
	const std::string mismatch = "Error while handling Coinbase webhook post: HMAC hash did not match.";
	const std::string missing = "Error while handling Coinbase webhook post: Could not verify webhook post - could not "
	                            "find X-CC-Webhook-Signature header.";

	enum Result
	{
		Unchanged,
		OrderAuctionSold, // auction 3 sold to order 1, the parcel the buyer's
		NewerAuctionSold  // auction 4, made after the order, sold to it
	};
	struct Case
	{
		std::string name;
		// Changes the site after its orders are in place and before the save; nullptr leaves it
		// alone.
		std::function<void(CoinbaseSite&)> prepare;
		std::string body;
		std::vector<std::string> headers;
		Result result;
		std::string log; // a line the post must log
		int deliveries = 1;
	};
	// Besides plain mismatches, the table fixes how the header is read: its name must match in
	// letter case, its value must be the full lower-case hash, and a right signature followed by a
	// wrong one is refused.
	const std::vector<Case> cases = {
	    {"the vector",
	     nullptr,
	     VECTOR_BODY,
	     {signatureLine(VECTOR_SIGNATURE)},
	     OrderAuctionSold,
	     "Coinbase webhook event type: charge:confirmed"},
	    {"one body byte changed", nullptr, changed_body, {signatureLine(VECTOR_SIGNATURE)}, Unchanged, mismatch},
	    {"no header", nullptr, VECTOR_BODY, {}, Unchanged, missing},
	    {"the name in other letter case",
	     nullptr,
	     VECTOR_BODY,
	     {"x-cc-webhook-signature: " + VECTOR_SIGNATURE},
	     Unchanged,
	     missing},
	    {"upper-case hex", nullptr, VECTOR_BODY, {signatureLine(upperCase(VECTOR_SIGNATURE))}, Unchanged, mismatch},
	    {"a shorter value", nullptr, VECTOR_BODY, {signatureLine(VECTOR_SIGNATURE.substr(0, 32))}, Unchanged, mismatch},
	    {"a second wrong header",
	     nullptr,
	     VECTOR_BODY,
	     {signatureLine(VECTOR_SIGNATURE), signatureLine(signatureOf("other"))},
	     Unchanged,
	     mismatch},
	    {"an empty code",
	     nullptr,
	     empty_code,
	     {signatureLine(signatureOf(empty_code))},
	     Unchanged,
	     "Coinbase webhook event type: charge:confirmed"},
	    {"another event type",
	     nullptr,
	     pending,
	     {signatureLine(signatureOf(pending))},
	     Unchanged,
	     "Coinbase webhook event type: charge:pending"},
	    {"no shared secret",
	     [](CoinbaseSite& s) { s.t.store->credentials.erase("coinbase_shared_secret_key"); },
	     VECTOR_BODY,
	     {signatureLine(VECTOR_SIGNATURE)},
	     Unchanged,
	     "Error while handling Coinbase webhook post: Couldn't find 'coinbase_shared_secret_key' in credentials."},
	    {"a newer auction of the parcel",
	     [](CoinbaseSite& s) { s.t.addAuction(4, PARCEL); },
	     VECTOR_BODY,
	     {signatureLine(VECTOR_SIGNATURE)},
	     NewerAuctionSold,
	     "Coinbase webhook event type: charge:confirmed"},
	    {"the same event again",
	     nullptr,
	     VECTOR_BODY,
	     {signatureLine(VECTOR_SIGNATURE)},
	     OrderAuctionSold,
	     "Coinbase webhook event type: charge:confirmed",
	     2},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConsoleCapture console;
		CoinbaseSite s;
		// The order the vector's code belongs to. It is made at T0 + 3000, before the site's
		// current time of T0 + 3600.
		s.t.addOrder(1, BUYER, PARCEL, "66BEOV2A", T0 + 3000);
		s.t.addOrder(2, 6, PARCEL, "", T0 + 3100); // a PayPal order, unconfirmed
		if(c.prepare) c.prepare(s);
		// Comes after prepare, so that whatever is marked dirty at the end was marked by the
		// webhook and not by the setup.
		save(s);

		for(int i = 0; i < c.deliveries; ++i)
		{
			// Saves the sale made by the first delivery, which clears its dirty marks. Any mark
			// found after the second delivery then shows that the repeated event changed something
			// again.
			if(i == 1) save(s);
			WebTest::Response r;
			try
			{
				r = s.webhook(c.body, c.headers);
			}
			catch(quelm::Exception& e)
			{
				FAIL() << e.what();
			}
			EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
			EXPECT_EQ(r.body, "");
			EXPECT_TRUE(console.waitForLine(c.log, 10));
		}

		// With a newer auction on the parcel, auction 4 is the one sold and auction 3 stays for
		// sale, even though the order is older than auction 4. The loop below visits the unsold
		// auctions too, so selling both would fail.
		const uint32_t sold_auction = c.result == NewerAuctionSold ? 4 : AUCTION;
		WorldStateLock lock(s.t.store->mutex);
		for(const auto& [id, auction] : s.t.store->parcel_auctions)
		{
			const bool sold = c.result != Unchanged && id == sold_auction;
			EXPECT_EQ(auction->auction_state,
			          sold ? ParcelAuction::AuctionState_Sold : ParcelAuction::AuctionState_ForSale)
			    << id;
			if(sold)
			{
				EXPECT_EQ(auction->order_id, 1u);
				EXPECT_EQ(auction->sold_price, 964.67);
			}
		}
		// Owner 0 is what the parcel starts with, so it shows that no sale took place.
		EXPECT_EQ(s.parcel().owner_id, c.result == Unchanged ? 0u : BUYER);
		// The webhook leaves the orders as they were.
		EXPECT_TRUE(s.t.store->db_dirty_orders.empty());
		EXPECT_FALSE(s.t.store->orders.at(1)->confirmed);
		EXPECT_FALSE(s.t.store->orders.at(2)->confirmed);
		// A first successful delivery is left out, because a sale has to mark the auction and the
		// parcel for saving.
		if(c.deliveries > 1 || c.result == Unchanged)
		{
			// Nothing (more) to save.
			EXPECT_TRUE(s.t.store->db_dirty_parcel_auctions.empty());
			EXPECT_TRUE(s.t.store->getRootWorldState()->db_dirty_parcels.empty());
		}
	}
}

// The event is correctly signed and matches an order, so read-only mode is the one thing that can
// stop it. The handler then sends no reply at all, which the test shows without waiting for a
// timeout.
TEST(CoinbaseWebhookTest, ReadOnlyModeAnswersNothing)
{
	ConsoleCapture console;
	CoinbaseSite s;
	s.t.addOrder(1, BUYER, PARCEL, "66BEOV2A", T0 + 3000);
	s.t.store->read_only_mode = true;
	std::string request = "POST /coinbase_webhook HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
	                      signatureLine(VECTOR_SIGNATURE) +
	                      "\r\nContent-Length: " + std::to_string(VECTOR_BODY.size()) + "\r\n\r\n" + VECTOR_BODY;
	// A second request on the same connection: the first reply that comes is its own.
	RefCountedPtr<SocketInterface> c = s.site.server->connect();
	// Both requests go out together. Had the webhook answered, its empty body would be read first;
	// getting "Unknown post URL" instead means that the first request was passed over in silence.
	WebTest::writeString(*c, request + "POST /no_such_post HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
	std::string pending;
	EXPECT_EQ(WebTest::readResponse(*c, pending, SiteTest::TIMEOUT_S).body, "Unknown post URL");
	EXPECT_TRUE(
	    console.waitForLine("Server is in read-only mode, handleCoinbaseWebhookPost() disabled currently.", 10));
	EXPECT_EQ(s.auction(AUCTION).auction_state, ParcelAuction::AuctionState_ForSale);
	EXPECT_EQ(s.parcel().owner_id, 0u);
}

namespace
{

// One request to the fake Coinbase over TLS, as the buyer's browser would make it.
WebTest::Response browse(Server& fake, const std::string& method, const std::string& url)
{
	// The path is cut out of the URL by the length of this prefix, so a URL on another host would
	// give a meaningless request. The check reports that case.
	const std::string prefix = "https://" + fake.host();
	EXPECT_TRUE(url.starts_with(prefix)) << url;
	RefCountedPtr<MySocket> plain = new MySocket();
	plain->connect(NetTest::parseIP("127.0.0.1"), "", std::stoi(fake.host().substr(10)));
	RefCountedPtr<TLSSocket> tls = NetTest::connectTLSClient(plain, Server::caFile(), "127.0.0.1");
	WebTest::writeString(*tls, method + " " + url.substr(prefix.size()) + " HTTP/1.1\r\nHost: " + fake.host() +
	                               "\r\nContent-Length: 0\r\n\r\n");
	std::string pending;
	return WebTest::readResponse(*tls, pending, SiteTest::TIMEOUT_S);
}

} // namespace

// The buyer's way through a crypto purchase, without a browser: checkout, Coinbase's payment page
// and its Pay button, whose signed event hands the parcel over; then one poller pass.
TEST(CoinbasePurchaseTest, PaidChargeHandsTheParcelOverAndThePollerConfirmsTheOrder)
{
	CoinbaseSite s;
	const std::string webhook_url = "https://127.0.0.1:" + std::to_string(s.site.server->port) + "/coinbase_webhook";
	// Replaces the charge reply set by the fixture, so the payment page is now on the fake itself.
	// The secret must be the one in the store's credentials.
	s.fake.playPayments("66BEOV2A", webhook_url, SHARED_SECRET, NetTest::getTestCertificates().ca_cert);
	// The poller pass reads exchange rates as well as charges; the first figure is expected in
	// BTC_per_EUR at the end.
	s.fake.setRatesReply({200, Server::ratesBody("0.0000251", "0.000412")});

	const WebTest::Response checkout = s.checkout(s.buyer_key);
	const std::string page_url = SiteTest::headerValue(checkout, "Location");
	EXPECT_EQ(page_url, "https://" + s.fake.host() + "/pay/66BEOV2A");
	ASSERT_EQ(s.orders().size(), 1u);
	// This is the store's own order, not a copy, so the checks after the poller pass see its
	// changes through the same reference.
	const OrderRef order = s.orders()[0];
	EXPECT_EQ(order->coinbase_charge_code, "66BEOV2A");
	EXPECT_EQ(order->paypal_data.size(), 10000u); // the 12 KB charge document, cut

	const WebTest::Response page = browse(s.fake, "GET", page_url);
	EXPECT_NE(page.body.find("<button id=\"pay\" type=\"submit\">Pay</button>"), std::string::npos) << page.body;

	// Posting to the page's own address is what the Pay button does. The fake sends the signed
	// event to the site as part of it, so the webhook status can be checked next.
	const WebTest::Response paid = browse(s.fake, "POST", page_url);
	EXPECT_EQ(s.fake.lastWebhookStatus(), 200);
	EXPECT_EQ(SiteTest::headerValue(paid, "Location"), "https://site.test/order/" + std::to_string(order->id));
	EXPECT_NE(s.site.get("/parcel/412").body.find("<p>Owner: buyer</p>"), std::string::npos);
	{
		WorldStateLock lock(s.t.store->mutex);
		EXPECT_EQ(s.parcel().owner_id, BUYER);
		EXPECT_EQ(s.auction(AUCTION).auction_state, ParcelAuction::AuctionState_Sold);
		EXPECT_EQ(s.auction(AUCTION).order_id, order->id);
		EXPECT_FALSE(order->confirmed); // the event leaves the order to the poller
	}

	s.t.clock.now = T0 + 3660; // a later sold time would show the auction changed again
	RefCountedPtr<CoinbasePollerThread> poller = new CoinbasePollerThread(s.t.store);
	poller->runPass();
	{
		WorldStateLock lock(s.t.store->mutex);
		EXPECT_EQ(order->coinbase_status, "COMPLETED");
		EXPECT_TRUE(order->confirmed);
		// The sale keeps the time of the payment although the clock now reads T0 + 3660, so the
		// poller confirmed the order without selling the auction again.
		EXPECT_EQ(s.auction(AUCTION).sold_time.time, T0 + 3600);
		EXPECT_EQ(s.auction(AUCTION).order_id, order->id);
		EXPECT_EQ(s.t.store->BTC_per_EUR, 0.0000251);
	}

	// Shows that the confirmation and the sale reach the file: a change that was not marked for
	// saving would be missing from the reloaded store.
	RefCountedPtr<WorldStateStore> reloaded = SiteTest::saveAndReload(*s.t.store, s.db_path);
	const Order& stored = *reloaded->orders.at(order->id);
	EXPECT_TRUE(stored.confirmed);
	EXPECT_EQ(stored.coinbase_status, "COMPLETED");
	EXPECT_EQ(stored.paypal_data, order->paypal_data);
	EXPECT_EQ(reloaded->parcel_auctions.at(AUCTION)->auction_state, ParcelAuction::AuctionState_Sold);
}
