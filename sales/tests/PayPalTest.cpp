/*
 * Tests PayPal payments from the inside out: the checks that turn a payment into a confirmed
 * order, the reading of verified notifications, the text parsers and URL builders, and lastly the
 * two HTTPS requests. Payment cases each build a PaymentStore with one unconfirmed order, whose
 * serialised bytes are compared before and after to show that a failure changed nothing. The
 * request tests run against a loopback server, reached by putting its address into the credentials
 * from which SalesSettings is built.
 */
#include "sales/PayPal.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/TestHTTPServer.h"
#include "sales/ParcelPurchase.h"
#include "sales/SalesSettings.h"
#include "sales/tests/SalesTestStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>

using namespace SalesTest;
using NetTest::exceptionText;

namespace
{

constexpr const char* SELLER_EMAIL = "seller@shop.test";
constexpr UserID SELLER = 0;
constexpr UserID BUYER = 5;
constexpr ParcelID PARCEL = 10;
constexpr uint64_t ORDER = 17;

// A store holding order 17 of parcel 10 at 10 euros, unconfirmed, and the parcel's running auction.
struct PaymentStore
{
	PaymentStore() : clock(T0 + 3600)
	{
		store = new WorldStateStore();
		store->credentials["paypal_sandbox_business_email"] = SELLER_EMAIL;
		addUser(*store, SELLER, "seller");
		addUser(*store, BUYER, "buyer");
		parcel = addParcel(*store, PARCEL, SELLER);
		auction = addAuction(*store, 3, parcel);
		order = new Order();
		order->id = ORDER;
		order->user_id = BUYER;
		order->parcel_id = PARCEL;
		order->gross_payment = 10.0;
		order->currency = "EUR";
		order->confirmed = false;
		// Placed straight into the map and not into db_dirty_orders, so a count of 1 there later
		// must come from the payment.
		store->orders[ORDER] = order;
	}

	// One comparison of these bytes covers all the order fields that writeOrderToStream saves,
	// without naming them in the test.
	std::string orderBytes() const
	{
		BufferOutStream out;
		writeOrderToStream(*order, out);
		return std::string((const char*)out.buf.data(), out.buf.size());
	}

	TestClock clock;
	RefCountedPtr<WorldStateStore> store;
	ParcelRef parcel;
	ParcelAuctionRef auction;
	OrderRef order;
};

// The defaults describe a payment that is accepted, so a case needs to change only what it is
// about.
struct PaymentFields
{
	uint64_t order_id = ORDER;
	std::string receiver_email = SELLER_EMAIL;
	std::string business = SELLER_EMAIL;
	std::string mc_gross = "10";
	std::string mc_currency = "EUR";
};

TEST(PayPalPaymentTest, ChecksInOrderAndChangesNothingOnFailure)
{
	struct Case
	{
		const char* what;
		// Receives the store too, because some failures come from missing records or credentials
		// and not from the payment's fields.
		std::function<void(PaymentFields&, WorldStateStore&)> change;
		std::string error; // empty: accepted
		// PARCEL as soon as the order has been found, even if a later check fails.
		// INVALID_PARCEL_ID when the failure comes earlier, as with an unknown order or a missing
		// business credential.
		ParcelID parcel_out;
	};
	// Amounts are compared as numbers, so "10" and "10.00" both match 10.0, while emails and
	// currency must match in letter case. Two cases break two fields at once to fix the order of
	// the checks: receiver before business, amount before currency.
	const Case cases[] = {
	    {"10 for 10.0", [](PaymentFields&, WorldStateStore&) {}, "", PARCEL},
	    {"10.00 for 10.0", [](PaymentFields& f, WorldStateStore&) { f.mc_gross = "10.00"; }, "", PARCEL},
	    {"10.01", [](PaymentFields& f, WorldStateStore&) { f.mc_gross = "10.01"; }, "Invalid payment.", PARCEL},
	    {"not a number", [](PaymentFields& f, WorldStateStore&) { f.mc_gross = "ten"; },
	     "Failed to convert 'ten' to a double.", PARCEL},
	    {"empty amount", [](PaymentFields& f, WorldStateStore&) { f.mc_gross = ""; },
	     "Failed to convert '' to a double.", PARCEL},
	    {"receiver differs", [](PaymentFields& f, WorldStateStore&) { f.receiver_email = "Seller@shop.test"; },
	     "Invalid receiver_email.", PARCEL},
	    {"receiver right, business differs", [](PaymentFields& f, WorldStateStore&) { f.business = "x@shop.test"; },
	     "Invalid business email.", PARCEL},
	    {"both differ: receiver first",
	     [](PaymentFields& f, WorldStateStore&)
	     {
		     f.receiver_email = "x";
		     f.business = "y";
	     },
	     "Invalid receiver_email.", PARCEL},
	    {"currency differs", [](PaymentFields& f, WorldStateStore&) { f.mc_currency = "eur"; }, "Invalid currency.",
	     PARCEL},
	    {"amount checked before currency",
	     [](PaymentFields& f, WorldStateStore&)
	     {
		     f.mc_gross = "9";
		     f.mc_currency = "USD";
	     },
	     "Invalid payment.", PARCEL},
	    {"no such order", [](PaymentFields& f, WorldStateStore&) { f.order_id = 18; }, "Couldn't find order",
	     INVALID_PARCEL_ID},
	    {"parcel missing", [](PaymentFields&, WorldStateStore& s) { s.getRootWorldState()->parcels.clear(); },
	     "Couldn't find parcel", PARCEL},
	    {"no business credential", [](PaymentFields&, WorldStateStore& s) { s.credentials.clear(); },
	     "Couldn't find 'paypal_sandbox_business_email' in credentials.", INVALID_PARCEL_ID},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		PaymentStore t;
		PaymentFields f;
		c.change(f, *t.store);
		// Taken after the case's change, so any difference found later is the payment's doing.
		const std::string before = t.orderBytes();
		// Differs from PARCEL, so the expected value can only appear if the call writes it,
		// including when it then throws.
		ParcelID parcel_out = 12345;
		const std::string error = exceptionText(
		    [&]
		    {
			    processPayPalPayment(*t.store, f.order_id, f.receiver_email, f.business, f.mc_gross, f.mc_currency,
			                         "payer@example.com", "data", parcel_out);
		    });
		EXPECT_EQ(parcel_out, c.parcel_out);
		if(c.error.empty())
		{
			EXPECT_EQ(error, "[no exception]");
			EXPECT_TRUE(t.order->confirmed);
			EXPECT_EQ(t.order->payer_email, "payer@example.com");
			EXPECT_EQ(t.order->paypal_data, "data");
			EXPECT_EQ(t.store->db_dirty_orders.count(t.order), 1u);
			// An accepted payment also completes the purchase: the parcel changes hands and the
			// auction records order 17.
			EXPECT_EQ(t.parcel->owner_id, BUYER);
			EXPECT_EQ(t.auction->order_id, ORDER);
		}
		else
		{
			EXPECT_EQ(error, c.error);
			EXPECT_EQ(t.orderBytes(), before);
			EXPECT_EQ(t.store->db_dirty_orders.count(t.order), 0u);
			EXPECT_EQ(t.auction->auction_state, ParcelAuction::AuctionState_ForSale);
			EXPECT_EQ(t.parcel->owner_id, SELLER);
		}
	}
}

TEST(PayPalPaymentTest, AConfirmedOrderIsLeftAsItIs)
{
	PaymentStore t;
	// Set by hand without completing a purchase, so the auction is still for sale and a second
	// completion would show.
	t.order->confirmed = true;
	t.order->payer_email = "first@example.com";
	const std::string before = t.orderBytes();
	ParcelID parcel_out = 0;
	// Nothing is checked any more: even a wrong amount passes silently.
	processPayPalPayment(*t.store, ORDER, SELLER_EMAIL, SELLER_EMAIL, "1", "EUR", "second@example.com", "x",
	                     parcel_out);
	// The parcel is reported even though the payment was not processed again.
	EXPECT_EQ(parcel_out, PARCEL);
	EXPECT_EQ(t.orderBytes(), before);
	// Still for sale: a confirmed order ends the processing before the purchase is completed.
	EXPECT_EQ(t.auction->auction_state, ParcelAuction::AuctionState_ForSale);
}

TEST(PayPalPaymentTest, StoredTextsAreCutToWhatTheReaderAccepts)
{
	PaymentStore t;
	// 10 << 20 is 10,485,760 characters, far beyond the limit, while the email below exceeds it by
	// a single one.
	const std::string huge_data(10 << 20, 'd');
	const std::string long_email(ORDER_MAX_STRING_LENGTH + 1, 'e');
	ParcelID parcel_out;
	processPayPalPayment(*t.store, ORDER, SELLER_EMAIL, SELLER_EMAIL, "10", "EUR", long_email, huge_data, parcel_out);
	EXPECT_EQ(t.order->paypal_data, huge_data.substr(0, ORDER_MAX_STRING_LENGTH));
	EXPECT_EQ(t.order->payer_email, long_email.substr(0, ORDER_MAX_STRING_LENGTH));

	// Writes the order and reads it back, since the cut serves its purpose only if the stored
	// record can be loaded again.
	const std::string bytes = t.orderBytes();
	BufferViewInStream in(bytes);
	Order reread;
	readOrderFromStream(in, reread);
	EXPECT_EQ(reread.paypal_data, t.order->paypal_data);
	EXPECT_TRUE(reread.confirmed);
}

TEST(PayPalPaymentTest, VerifiedNotifications)
{
	struct Case
	{
		const char* what;
		std::map<std::string, std::string> fields;
		std::string error;
		// Can be false with an empty error: a notification that is not "Completed" is passed over
		// silently and the order stays unconfirmed.
		bool confirmed;
	};
	const std::map<std::string, std::string> completed = {
	    {"item_number", "order-17"},     {"receiver_email", SELLER_EMAIL},
	    {"business", SELLER_EMAIL},      {"mc_gross", "10"},
	    {"mc_currency", "EUR"},          {"payment_status", "Completed"},
	    {"payer_email", "p@example.com"}};
	// Works on a copy of the completed notification, as does without, so cases do not affect one
	// another.
	auto withField = [&](const std::string& k, const std::string& v)
	{
		auto f = completed;
		f[k] = v;
		return f;
	};
	auto without = [&](const std::string& k)
	{
		auto f = completed;
		f.erase(k);
		return f;
	};
	// The prefix is optional, so "order-17" and "17" name the same order, while "order-" leaves an
	// empty number. A missing item_number has its own error, but a missing receiver_email is taken
	// as "" and fails the ordinary comparison.
	const Case cases[] = {
	    {"completed", completed, "", true},
	    {"item number without prefix", withField("item_number", "17"), "", true},
	    {"pending", withField("payment_status", "Pending"), "", false},
	    {"status compared exactly", withField("payment_status", "completed"), "", false},
	    {"no item number", without("item_number"), "item_number was missing from post_fields.", false},
	    {"prefix alone", withField("item_number", "order-"), "Failed to convert empty string to an uint64.", false},
	    {"no order of that id", withField("item_number", "order-18"), "Couldn't find order", false},
	    {"absent receiver reads as empty", without("receiver_email"), "Invalid receiver_email.", false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		PaymentStore t;
		const std::string error =
		    exceptionText([&] { PayPal::processVerifiedIPN(*t.store, c.fields, "cmd=_notify-validate&a=b"); });
		EXPECT_EQ(error, c.error.empty() ? "[no exception]" : c.error);
		EXPECT_EQ(t.order->confirmed, c.confirmed);
		if(c.confirmed)
		{
			// The raw message is kept as it was passed in, not rebuilt from the fields.
			EXPECT_EQ(t.order->paypal_data, "cmd=_notify-validate&a=b");
			EXPECT_EQ(t.order->payer_email, "p@example.com");
		}
	}
}

TEST(PayPalTest, ItemNumbers)
{
	struct Case
	{
		const char* item_number;
		// When empty, a StringUtilsExcep with any text is expected.
		std::string result; // the id, or the error
	};
	// 18446744073709551615 is 2^64 - 1, the largest uint64, and the next number must fail rather
	// than wrap to 0. "order--1" leaves "-1", which must not wrap either. "Order-1" fails because
	// the prefix is matched in lower case, so the whole text is read as a number.
	const Case cases[] = {
	    {"order-17", "17"},
	    {"17", "17"},
	    {"order-18446744073709551615", "18446744073709551615"},
	    {"order-", "Failed to convert empty string to an uint64."},
	    {"", "Failed to convert empty string to an uint64."},
	    {"order-18446744073709551616", ""},
	    {"order--1", ""},
	    {"order-1x", ""},
	    {"Order-1", ""},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.item_number);
		std::string got;
		try
		{
			got = std::to_string(PayPal::orderIDFromItemNumber(c.item_number));
		}
		catch(const StringUtilsExcep& e)
		{
			// The message replaces this placeholder only when the case names one, so cases with an
			// empty result accept any wording.
			got = "error";
			if(!c.result.empty()) got = e.what();
		}
		EXPECT_EQ(got, c.result.empty() ? "error" : c.result);
	}
}

TEST(PayPalTest, ValidationReplies)
{
	struct Case
	{
		std::string body;
		std::string error;
	};
	// The whole body must equal the word, so even a trailing CR LF or lower-case letters make it
	// an unhandled reply, which the error quotes.
	const Case cases[] = {
	    {"VERIFIED", "[no exception]"},
	    {"INVALID", "IPN verification respone was INVALID"},
	    {"VERIFIED\r\n", "Unhandled response: 'VERIFIED\r\n'."},
	    {"verified", "Unhandled response: 'verified'."},
	    {"", "Unhandled response: ''."},
	};
	for(const Case& c : cases)
		EXPECT_EQ(exceptionText([&] { PayPal::checkIPNValidationReply(c.body); }), c.error) << c.body;
}

TEST(PayPalTest, PaymentDataReplies)
{
	struct Case
	{
		const char* what;
		std::string body;
		bool success;
		// The text after SUCCESS and at most one line feed, still escaped; the fields hold the
		// decoded values.
		std::string payment_data;
		std::map<std::string, std::string> fields;
	};
	// Lines are split at line feeds only, which leaves a CR in the value "EUR\r". A line counts as
	// a field only with exactly one '=', judged before unescaping: "custom=a=b" is dropped.
	// "a%2Bb" decodes to "a+b", but "a+b" to "a b". With "SUCCESSFUL" the leftover "FUL" has no
	// '=' and disappears from the fields, though not from payment_data.
	const Case cases[] = {
	    {"fail", "FAIL\nError: 4003", false, "", {}},
	    {"success without data", "SUCCESS", true, "", {}},
	    {"one line feed removed", "SUCCESS\n\na=1", true, "\na=1", {{"a", "1"}}},
	    {"escapes and plus",
	     "SUCCESS\nitem_name=Land%20parcel\npayer_email=a%2Bb%40c.d\nx=a+b",
	     true,
	     "item_name=Land%20parcel\npayer_email=a%2Bb%40c.d\nx=a+b",
	     {{"item_name", "Land parcel"}, {"payer_email", "a+b@c.d"}, {"x", "a b"}}},
	    {"value holding '=' ignored",
	     "SUCCESS\ncustom=a=b\nmc_gross=1.00",
	     true,
	     "custom=a=b\nmc_gross=1.00",
	     {{"mc_gross", "1.00"}}},
	    {"no '=' ignored, blank skipped, CR kept in value",
	     "SUCCESS\nlonely\n \t\r\nmc_currency=EUR\r\n",
	     true,
	     "lonely\n \t\r\nmc_currency=EUR\r\n",
	     {{"mc_currency", "EUR\r"}}},
	    {"later line wins", "SUCCESS\na=1\na=2", true, "a=1\na=2", {{"a", "2"}}},
	    {"empty name and value", "SUCCESS\n=", true, "=", {{"", ""}}},
	    {"SUCCESS as a prefix only", "SUCCESSFUL\nb=2", true, "FUL\nb=2", {{"b", "2"}}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const PayPal::PDTReply r = PayPal::parsePDTReply(c.body);
		EXPECT_EQ(r.success, c.success);
		EXPECT_EQ(r.payment_data, c.payment_data);
		EXPECT_EQ(r.fields, c.fields);
	}
	// A bad escape is the unescaper's error.
	EXPECT_EQ(exceptionText([] { PayPal::parsePDTReply("SUCCESS\na=%4"); }),
	          "End of string while parsing escape sequence");
}

TEST(PayPalTest, PaymentDataQuery)
{
	// '&' and '=' arrive as %26 and %3D, so this transaction id cannot supply a second at
	// parameter. The space becomes '+'.
	EXPECT_EQ(PayPal::pdtQueryURL("h:1", "TOK", "A B&at=x"),
	          "https://h:1/cgi-bin/webscr?cmd=_notify-synch&at=TOK&tx=A+B%26at%3Dx");
	// The token comes from the credentials file: its characters must not change the query either.
	EXPECT_EQ(PayPal::pdtQueryURL("h:1", "T K&tx=x#", "T1"),
	          "https://h:1/cgi-bin/webscr?cmd=_notify-synch&at=T+K%26tx%3Dx%23&tx=T1");
	// The form for logs takes no token and leaves at= empty, so the token does not end up in the
	// log.
	EXPECT_EQ(PayPal::pdtQueryURLForLog("h:1", "T1"), "https://h:1/cgi-bin/webscr?cmd=_notify-synch&at=&tx=T1");
}

// The two requests over real TLS to a loopback server with the test certificate.
class PayPalRequestTest : public ::testing::Test
{
public:
	PayPalRequestTest()
	{
		NetTest::initNetworking();
		store = new WorldStateStore();
	}

	// May be called again within a test: the new server replaces the old one and the credentials
	// follow its port. The reply is captured by value because the handler outlives this call.
	void startServer(const std::string& reply_body)
	{
		const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
		server = std::make_unique<NetTest::TestHTTPServer>(
		    [reply_body](const NetTest::ReceivedRequest&, SocketInterface& conn)
		    {
			    const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_body.size()) +
			                          "\r\nConnection: close\r\n\r\n" + reply_body;
			    conn.writeData(r.data(), r.size());
		    },
		    certs.server_cert, certs.server_key);
		const std::string host = "127.0.0.1:" + std::to_string(server->port);
		// Assigns the whole map, so earlier credentials are gone. It comes after the server is
		// made because the port is known only then.
		store->credentials = {
		    {"paypal_ipn_validation_host", host}, {"paypal_pdt_host", host}, {"sales_tls_ca_file", certs.ca_cert}};
	}

	RefCountedPtr<WorldStateStore> store;
	std::unique_ptr<NetTest::TestHTTPServer> server;
};

TEST_F(PayPalRequestTest, ValidationPostsTheMessageAsItCame)
{
	startServer("VERIFIED");
	const SalesSettings settings(*store, "shop.test");
	// Re-encoding would alter this text: %2b is in lower-case hex, a bare plus follows it, and the
	// names are not sorted. Comparing the received body shows that it was sent byte for byte.
	const std::string message = "cmd=_notify-validate&b=%2b+&a=1";
	EXPECT_EQ(PayPal::postIPNValidation(settings, message), "VERIFIED");
	const auto requests = server->requests();
	ASSERT_EQ(requests.size(), 1u);
	// rfind with position 0 can match only at the start, so this checks that the request begins
	// with the line.
	EXPECT_EQ(requests[0].head.rfind("POST /cgi-bin/webscr HTTP/1.1\r\n", 0), 0u) << requests[0].head;
	EXPECT_NE(requests[0].head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
	EXPECT_NE(requests[0].head.find("User-Agent: Morlevant IPN handler\r\n"), std::string::npos);
	EXPECT_EQ(requests[0].body, message);
}

TEST_F(PayPalRequestTest, PaymentDataQueryGetsTheReply)
{
	startServer("SUCCESS\na=1");
	const SalesSettings settings(*store, "shop.test");
	const PayPal::PDTReplyInfo info =
	    PayPal::getPDTReply(settings, PayPal::pdtQueryURL(settings.payPalPDTHost(), "TOK", "T 1"));
	// The body comes back unparsed next to the status code; reading it is left to parsePDTReply.
	EXPECT_EQ(info.response_code, 200);
	EXPECT_EQ(info.body, "SUCCESS\na=1");
	const auto requests = server->requests();
	ASSERT_EQ(requests.size(), 1u);
	// The space in "T 1" was encoded by pdtQueryURL and reaches the server as T+1.
	EXPECT_EQ(requests[0].head.rfind("GET /cgi-bin/webscr?cmd=_notify-synch&at=TOK&tx=T+1 HTTP/1.1\r\n", 0), 0u)
	    << requests[0].head;
}

TEST_F(PayPalRequestTest, RepliesOverOneMegabyteFail)
{
	struct Case
	{
		size_t size;
		bool fails;
	};
	// The limit is inclusive: a body of exactly MAX_REPLY_SIZE passes and one more byte fails, for
	// both requests.
	for(const Case& c : {Case{PayPal::MAX_REPLY_SIZE, false}, Case{PayPal::MAX_REPLY_SIZE + 1, true}})
	{
		SCOPED_TRACE(c.size);
		// The content can be plain filler because neither request function judges it;
		// checkIPNValidationReply and parsePDTReply are separate steps.
		startServer(std::string(c.size, 'x'));
		const SalesSettings settings(*store, "shop.test");
		const std::string validation = exceptionText([&] { PayPal::postIPNValidation(settings, "m"); });
		const std::string pdt = exceptionText(
		    [&] { PayPal::getPDTReply(settings, PayPal::pdtQueryURL(settings.payPalPDTHost(), "T", "x")); });
		EXPECT_EQ(validation != "[no exception]", c.fails) << validation;
		EXPECT_EQ(pdt != "[no exception]", c.fails) << pdt;
	}
}

TEST_F(PayPalRequestTest, AnUntrustedCertificateFails)
{
	startServer("VERIFIED");
	store->credentials.erase("sales_tls_ca_file"); // the system bundle does not know the test CA
	const SalesSettings settings(*store, "shop.test");
	EXPECT_NE(exceptionText([&] { PayPal::postIPNValidation(settings, "m"); }), "[no exception]");
	// The TLS handshake fails before any HTTP is sent, so the server has no request to record and
	// the message never leaves the client.
	EXPECT_TRUE(server->requests().empty());
}

} // namespace
