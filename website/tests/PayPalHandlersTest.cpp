/*
 * Runs the PayPal notification handler and the payment landing page against a fake PayPal, then
 * checks the order, parcel, auction, page and console log. PayPalSite ties the two sides together:
 * its credentials send the site's requests to the fake, and the fake's payments name the site's
 * orders. A test checks out an order, has the fake make a payment for it, then posts the
 * notification or fetches the landing page. Both handlers ask the fake about the payment while
 * they run, so whatever the fake is to answer must be set up before the delivery.
 */
#include "website/PayPalHandlers.h"

#include "foundation/BufferOutStream.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/RequestParsing.h"
#include "sales/ParcelPurchase.h"
#include "sales/tests/FakePayPal.h"
#include "sales/tests/SalesTestStore.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/AccountSiteFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace SalesTest;
using FakePayPalTest::FakePayPal;
using FakePayPalTest::Payment;

namespace
{

constexpr const char* SELLER_EMAIL = "seller@shop.test";
// The landing page tests search the whole console text for this value, so it must not turn up in
// log lines for other reasons.
constexpr const char* PDT_TOKEN = "pdt-token-of-the-tests";
constexpr UserID SELLER = 0;
constexpr UserID BUYER = 5;
constexpr UserID SECOND_BUYER = 6;
constexpr ParcelID PARCEL = 10;
constexpr uint32_t AUCTION = 3;
constexpr double LOG_WAIT_S = 30.0;

template <class F> std::string storedBytes(F write)
{
	BufferOutStream out;
	write(out);
	// The size is passed along, so zero bytes in the binary form do not cut the string short.
	return std::string((const char*)out.buf.data(), out.buf.size());
}

// The payment with one field changed, as a forger would send it.
Payment with(Payment p, const std::string& name, const std::string& value)
{
	// A name that the payment does not have changes nothing. The payment is taken by value, so the
	// caller's copy keeps its genuine fields.
	for(auto& [k, v] : p.fields)
		if(k == name) v = value;
	// The body is what gets posted, so it is encoded again from the changed fields; changing the
	// fields alone would have no effect on the handler.
	p.ipn_body = FakePayPalTest::formEncodeFields(p.fields);
	return p;
}

// A site with a running auction of parcel 10 (964.67 euros at the test clock) and a fake PayPal
// that the site's settings point at.
struct PayPalSite
{
	PayPalSite() : clock(T0 + 3600), paypal(SELLER_EMAIL, PDT_TOKEN)
	{
		WorldStateStore& store = *site.world_state;
		// Filled in here and not earlier because the ports of the site and of the fake are known
		// once both have been constructed. The three PayPal hosts are the same fake, and its CA
		// file lets the site's TLS connections to it succeed.
		store.credentials = {{"paypal_sandbox_business_email", SELLER_EMAIL},
		                     {"paypal_sandbox_PDT_token", PDT_TOKEN},
		                     {"site_base_url", "https://127.0.0.1:" + std::to_string(site.server->port)},
		                     {"paypal_ipn_validation_host", paypal.host()},
		                     {"paypal_pdt_host", paypal.host()},
		                     {"paypal_payment_host", paypal.host()},
		                     {"sales_tls_ca_file", paypal.caFile()}};
		WorldStateLock lock(store.mutex);
		// Orders count up from 1, and the expected pages and log lines rely on that, as in
		// /order/1.
		store.next_order_id = 1;
		addUser(store, SELLER, "seller");
		buyer = addUser(store, BUYER, "buyer");
		second_buyer = addUser(store, SECOND_BUYER, "second");
		parcel = addParcel(store, PARCEL, SELLER);
		auction = addAuction(store, AUCTION, parcel);
	}

	OrderRef checkout(const UserRef& user)
	{
		// Held over the reservation and the creation of the order, which change the auction and
		// the order table together.
		WorldStateLock lock(site.world_state->mutex);
		return reserveAuctionAndCreateOrder(*site.world_state, "127.0.0.1", *user, *auction, PaymentProvider::PayPal);
	}

	std::string notifyURL() const { return "https://127.0.0.1:" + std::to_string(site.server->port) + "/ipn_listener"; }

	// A payment of the order's price, or of amount when given.
	Payment pay(const OrderRef& order, const std::string& amount = "")
	{
		// The item number is how a payment finds its order: the handlers take the id from the text
		// after "order-". An empty amount stands for the order's own price, written in its
		// shortest form, such as 964.67.
		return paypal.makePayment("order-" + std::to_string(order->id),
		                          amount.empty() ? StringUtils::formatDoubleShortest(order->gross_payment) : amount,
		                          notifyURL());
	}

	// Runs the notification handler on this thread, as the router would for a POST of body, and
	// gives what it wrote.
	std::string postIPN(const std::string& body)
	{
		// A direct call returns when the handler has finished, so a test can look at the order
		// straight away. Over a connection the reply may arrive while the notification is still
		// being validated.
		web::ParsedRequest request;
		request.verb = "POST";
		request.path = "/ipn_listener";
		// Both forms are needed: the handler sends the raw body back to PayPal for validation, and
		// the parsed fields give it the single values.
		request.post_content.assign(body.begin(), body.end());
		web::parseFormFields(body, request.post_fields);
		BufferOutStream out;
		web::ReplyChannel reply(&out);
		const RouteContext context{site.world_state.ptr(), site.dirs.store.ptr(), false};
		PayPalHandlers::handleIPNPost(context, request, reply);
		return std::string((const char*)out.buf.data(), out.buf.size());
	}

	// The payment's IPN as PayPal sends it (so that it validates), through the handler.
	std::string deliverIPN(const Payment& p)
	{
		// Must come before the post, because the handler asks the fake for its verdict during that
		// call.
		paypal.recordAsSent(p);
		return postIPN(p.ipn_body);
	}

	WebTest::Response landing(const std::string& tx) { return site.get("/pdt_landing?tx=" + web::urlEscape(tx)); }

	OrderRef order(uint64_t id)
	{
		WorldStateLock lock(site.world_state->mutex);
		// An id that is not in the table makes at() throw, which fails the test.
		return site.world_state->orders.at(id);
	}

	// The stored form of the order, to see that nothing changed.
	std::string orderBytes(const OrderRef& order)
	{
		WorldStateLock lock(site.world_state->mutex);
		return storedBytes([&](OutStream& out) { writeOrderToStream(*order, out); });
	}

	// Members are constructed in this order, so the clock is set before the site starts, and
	// destroyed in reverse, so the fake goes before the site that it serves.
	TestClock clock;
	SiteTest::AccountSite site;
	FakePayPal paypal;
	UserRef buyer, second_buyer;
	ParcelRef parcel;
	ParcelAuctionRef auction;
};

// GoogleTest makes a new fixture, and so a new site and fake, for each TEST_F. Cases in a loop
// inside one test share them and need a reset in between.
class PayPalHandlersTest : public ::testing::Test, public PayPalSite
{
};

bool contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

// The cases share one site, which the loop below resets before each. A case delivers its
// notifications and returns the order to look at; the loop then compares that order, the parcel's
// owner and the log with the table.
TEST_F(PayPalHandlersTest, ReplayedAndForgedNotifications)
{
	struct Case
	{
		const char* what;
		// Runs the deliveries; returns the order whose state the case checks.
		std::function<OrderRef(PayPalSite&, ConsoleCapture&)> run;
		// Kept apart from parcel_to_buyer because a payment can be good while the parcel has
		// already gone to someone else, as in the last case.
		bool confirmed;
		// Whether the parcel ends up with the user of the returned order.
		bool parcel_to_buyer;
		// Starts of lines, not whole lines, so a message may end in details that vary.
		std::vector<std::string> log_lines;
	};
	const Case cases[] = {
	    {"the same IPN again",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     const Payment p = t.pay(order);
		     t.deliverIPN(p);
		     const std::string saved = t.orderBytes(order);
		     // The repeat is genuine and validates again, yet the stored bytes of the order must
		     // stay as the first delivery left them.
		     t.deliverIPN(p);
		     EXPECT_EQ(t.orderBytes(order), saved);
		     return order;
	     },
	     true,
	     true,
	     {"IPN VERIFIED!"}},
	    {"PDT after IPN",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     const Payment p = t.pay(order);
		     t.deliverIPN(p);
		     const std::string saved = t.orderBytes(order);
		     const WebTest::Response r = t.landing(p.tx);
		     EXPECT_TRUE(contains(r.body, "<p><a href=\"/order/" + std::to_string(order->id) +
		                                      "\">View your order.</a></p><p><a href=\"/parcel/10\">View parcel "
		                                      "details.</a></p>"))
		         << r.body;
		     EXPECT_EQ(t.orderBytes(order), saved);
		     return order;
	     },
	     true,
	     true,
	     {}},
	    {"IPN after PDT",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     const Payment p = t.pay(order);
		     // The landing page confirms the order and hands over the parcel by itself, without
		     // waiting for a notification.
		     EXPECT_TRUE(contains(t.landing(p.tx).body, "View parcel details."));
		     const std::string saved = t.orderBytes(order);
		     t.deliverIPN(p);
		     EXPECT_EQ(t.orderBytes(order), saved);
		     // The PDT's payment data, not the IPN's validation message.
		     EXPECT_FALSE(contains(order->paypal_data, "cmd=_notify-validate"));
		     return order;
	     },
	     true,
	     true,
	     {"IPN VERIFIED!"}},
	    {"mc_gross altered",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // A payment of one cent is made and the posted body then claims 964.67, the order's
		     // real price. The amount check would accept that, so the refusal has to come from the
		     // validation.
		     const Payment p = t.pay(order, "0.01");
		     // Records the genuine payment and not the altered one, so the fake does not recognise
		     // the posted body and answers INVALID.
		     t.paypal.recordAsSent(p);
		     t.postIPN(with(p, "mc_gross", "964.67").ipn_body);
		     return order;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: IPN verification respone was INVALID"}},
	    {"item_number altered",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef paid = t.checkout(t.buyer);
		     const OrderRef other = t.checkout(t.second_buyer);
		     const Payment p = t.pay(paid);
		     t.paypal.recordAsSent(p);
		     // Tries to use the first buyer's payment for the second buyer's order, which is why
		     // the second order is the one returned and checked.
		     t.postIPN(with(p, "item_number", "order-" + std::to_string(other->id)).ipn_body);
		     return other;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: IPN verification respone was INVALID"}},
	    {"unknown tx",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // The fake does hold a payment, so the failure comes from the unknown transaction id
		     // and not from an empty fake.
		     t.pay(order);
		     const WebTest::Response r = t.landing("FAKETX999");
		     EXPECT_TRUE(contains(r.body, "<p>There was an error while handling your payment.</p>")) << r.body;
		     return order;
	     },
	     false,
	     false,
	     {"Did not find SUCCESS in response from PayPal"}},
	    {"validator down",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // Stays set until the loop clears it before the next case. The expected log line
		     // stops after its prefix, since the rest depends on how the request fails.
		     t.paypal.setValidationDown(true);
		     t.deliverIPN(t.pay(order));
		     return order;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: "}},
	    {"wrong receiver",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // Changes the site's setting instead of the payment: the payment still names the old
		     // address as its receiver. The loop puts the setting back before the next case.
		     t.site.world_state->credentials["paypal_sandbox_business_email"] = "other@shop.test";
		     t.deliverIPN(t.pay(order));
		     return order;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: Invalid receiver_email."}},
	    {"wrong business",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // The field is changed before deliverIPN records the payment, so the fake vouches for
		     // the changed body and the handler's own check must catch it. The altered cases above
		     // record the genuine body instead and fail at validation.
		     t.deliverIPN(with(t.pay(order), "business", "other@shop.test"));
		     return order;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: Invalid business email."}},
	    {"wrong amount",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // One cent below the price of 964.67 is enough for a refusal.
		     t.deliverIPN(t.pay(order, "964.66"));
		     return order;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: Invalid payment."}},
	    {"wrong currency",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     t.deliverIPN(with(t.pay(order), "mc_currency", "USD"));
		     return order;
	     },
	     false,
	     false,
	     {"Error while handling IPN post: Invalid currency."}},
	    {"pending",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef order = t.checkout(t.buyer);
		     // A pending payment passes validation, hence the VERIFIED line, but must not confirm
		     // the order.
		     const std::string reply = t.deliverIPN(with(t.pay(order), "payment_status", "Pending"));
		     // rfind with position 0 tests whether the reply starts with this text. PayPal gets
		     // the same empty 200 whether or not the payment has completed.
		     EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
		     EXPECT_TRUE(contains(reply, "\r\nContent-Length: 0\r\n\r\n")) << reply;
		     return order;
	     },
	     false,
	     false,
	     {"IPN VERIFIED!"}},
	    {"a second buyer's paid order",
	     [](PayPalSite& t, ConsoleCapture&)
	     {
		     const OrderRef first = t.checkout(t.buyer);
		     // Both orders are made before either is paid, so two buyers can be paying for one
		     // auction at the same time.
		     const OrderRef second = t.checkout(t.second_buyer);
		     // Sells the auction to the first buyer. The second payment is then still recorded as
		     // confirmed, but the parcel and the auction must stay with the first order.
		     t.deliverIPN(t.pay(first));
		     const Payment p = t.pay(second);
		     const WebTest::Response r = t.landing(p.tx);
		     EXPECT_TRUE(contains(r.body, "<p><a href=\"/order/" + std::to_string(second->id) +
		                                      "\">View your order.</a></p><p>Your payment was received, but the parcel "
		                                      "could not be transferred to you.</p><p>Please email "))
		         << r.body;
		     EXPECT_FALSE(contains(r.body, "View parcel details."));
		     EXPECT_EQ(t.parcel->owner_id, BUYER);
		     EXPECT_EQ(t.auction->order_id, first->id);
		     return second;
	     },
	     true,
	     false,
	     {"Payment for order 2 received, but parcel 10 was not transferred: its auction 3 was already sold"}},
	};

	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A fresh auction state for each case.
		{
			// Undoes what earlier cases leave behind: their orders, the auction's locks and sale,
			// the parcel's new owner and the changed receiver address. Starting again at order 1
			// also makes the second buyer's order number 2, as the last log line expects.
			WorldStateLock lock(site.world_state->mutex);
			site.world_state->credentials["paypal_sandbox_business_email"] = SELLER_EMAIL;
			site.world_state->orders.clear();
			site.world_state->next_order_id = 1;
			auction->auction_state = ParcelAuction::AuctionState_ForSale;
			// The largest uint64 is an id that no order here gets, so it stands for an auction
			// without a buyer.
			auction->order_id = std::numeric_limits<uint64_t>::max();
			auction->auction_locks.clear();
			auction->last_locked_time = TimeStamp(0);
			parcel->owner_id = SELLER;
		}
		paypal.setValidationDown(false);

		// A new capture for each case, since several of them wait for the same text and an earlier
		// line must not satisfy a later case.
		ConsoleCapture console;
		const OrderRef order = c.run(*this, console);
		EXPECT_EQ(order->confirmed, c.confirmed);
		// Compares two booleans, so a case that expects no transfer fails if the buyer does get
		// the parcel.
		EXPECT_EQ(parcel->owner_id == order->user_id, c.parcel_to_buyer);
		if(!c.confirmed)
		{
			// A refused or pending payment must leave no trace: no payer, no payment data, and no
			// claim on the auction.
			EXPECT_EQ(order->payer_email, "");
			EXPECT_EQ(order->paypal_data, "");
			EXPECT_NE(auction->order_id, order->id);
		}
		for(const std::string& line : c.log_lines)
			EXPECT_TRUE(console.waitForLineStart(line, LOG_WAIT_S)) << line;
	}
}

// The spaces before the line break are part of the page, as the text is compared byte for byte.
const std::string MAIN_OPEN = "<div class=\"main\">   \n";
const std::string MAIN_CLOSE = "</div>   \n";
const std::string ERROR_PARAGRAPHS =
    "<p>There was an error while handling your payment.</p><p>They payment may still have succeeded, please vist your "
    "<a href=\"/account\">account page</a> to view your parcels</a><p>Please email support@localhost if you need "
    "assistance.</p>";

// Each case builds its own PayPalSite, so erased credentials, read-only mode and changed payment
// fields cannot reach the next one. The request goes through the site's server, and the handler
// fetches the payment data from the fake.
TEST(PayPalHandlersTableTest, PaymentDataLandingPages)
{
	struct Case
	{
		const char* what;
		// Prepares the case; returns the request's query.
		std::function<std::string(PayPalSite&)> arrange;
		// Joined with both tags before the search, so any additional text in the division fails
		// the case.
		std::string main_content; // between the main division's tags
		// Empty where no particular line is checked.
		std::string log_line;     // a whole line the handler logs
		bool confirmed;
	};
	const Case cases[] = {
	    {"completed", [](PayPalSite& t) { return "?tx=" + t.pay(t.checkout(t.buyer)).tx; },
	     "<p>Payment amount: 964.67 EUR</p><p><a href=\"/order/1\">View your order.</a></p><p><a "
	     "href=\"/parcel/10\">View parcel details.</a></p>",
	     "", true},
	    {"pending",
	     [](PayPalSite& t)
	     {
		     t.paypal.setPaymentStatus("Pending");
		     return "?tx=" + t.pay(t.checkout(t.buyer)).tx;
	     },
	     "<p>Payment is still pending.</p><p>Payment amount: 964.67 EUR</p><p><a href=\"/order/1\">View your order.  "
	     "Order will be updated when payment succeeds.</a></p>",
	     "", false},
	    {"texts from PayPal escaped",
	     [](PayPalSite& t)
	     {
		     t.paypal.setPaymentStatus("Pending");
		     t.paypal.setPayerEmail("<script>alert(1)</script>");
		     const Payment p = t.pay(t.checkout(t.buyer));
		     // The payment is pending, so these values reach the page. With a completed payment a
		     // wrong mc_gross ends in the error page, as in the wrong amount case.
		     t.paypal.changeField(p.tx, "mc_gross", "<script>");
		     // Text that already looks escaped is escaped once more: &amp; must come out as
		     // &amp;amp;.
		     t.paypal.changeField(p.tx, "mc_currency", "&amp;");
		     return "?tx=" + p.tx;
	     },
	     "<p>Payment is still pending.</p><p>Payment amount: &lt;script&gt; &amp;amp;</p><p><a href=\"/order/1\">View "
	     "your order.  Order will be updated when payment succeeds.</a></p>",
	     "", false},
	    {"no tx",
	     [](PayPalSite& t)
	     {
		     // The order is needed by the check after each case, which expects exactly one order
		     // and here an unconfirmed one.
		     t.checkout(t.buyer);
		     return std::string();
	     },
	     ERROR_PARAGRAPHS, "Error while handling PDT landing: tx was empty or missing.", false},
	    {"empty tx",
	     [](PayPalSite& t)
	     {
		     t.checkout(t.buyer);
		     return std::string("?tx=");
	     },
	     ERROR_PARAGRAPHS, "Error while handling PDT landing: tx was empty or missing.", false},
	    {"unknown tx",
	     [](PayPalSite& t)
	     {
		     t.pay(t.checkout(t.buyer));
		     return std::string("?tx=NOPE");
	     },
	     ERROR_PARAGRAPHS, "Did not find SUCCESS in response from PayPal", false},
	    {"no PDT token",
	     [](PayPalSite& t)
	     {
		     const std::string tx = t.pay(t.checkout(t.buyer)).tx;
		     t.site.world_state->credentials.erase("paypal_sandbox_PDT_token");
		     return "?tx=" + tx;
	     },
	     ERROR_PARAGRAPHS, "Error while handling PDT landing: Couldn't find 'paypal_sandbox_PDT_token' in credentials.",
	     false},
	    {"wrong amount",
	     [](PayPalSite& t)
	     {
		     const Payment p = t.pay(t.checkout(t.buyer));
		     t.paypal.changeField(p.tx, "mc_gross", "964.66");
		     return "?tx=" + p.tx;
	     },
	     ERROR_PARAGRAPHS, "Error while handling PDT landing: Invalid payment.", false},
	    {"item number prefix alone",
	     [](PayPalSite& t)
	     {
		     const Payment p = t.pay(t.checkout(t.buyer));
		     // With nothing after the prefix the id is an empty string, which must be reported as
		     // an error and not be read as order 0.
		     t.paypal.changeField(p.tx, "item_number", "order-");
		     return "?tx=" + p.tx;
	     },
	     ERROR_PARAGRAPHS, "Error while handling PDT landing: Failed to convert empty string to an uint64.", false},
	    {"PayPal unreachable",
	     [](PayPalSite& t)
	     {
		     const std::string tx = t.pay(t.checkout(t.buyer)).tx;
		     int port;
		     { // a port nobody listens on any more
			     // Listening for a moment yields a free port number. The listener goes with its
			     // last reference at the end of the block, so connections to that port are then
			     // refused.
			     RefCountedPtr<MySocket> closed = NetTest::makeListener(port);
		     }
		     t.site.world_state->credentials["paypal_pdt_host"] = "127.0.0.1:" + std::to_string(port);
		     return "?tx=" + tx;
	     },
	     ERROR_PARAGRAPHS, "", false},
	    {"read-only mode does not stop it",
	     [](PayPalSite& t)
	     {
		     const std::string tx = t.pay(t.checkout(t.buyer)).tx;
		     // Set after the checkout, so the landing alone runs in this mode. The landing still
		     // confirms the order, whereas the notification handler refuses to work then.
		     t.site.world_state->read_only_mode = true;
		     return "?tx=" + tx;
	     },
	     "<p>Payment amount: 964.67 EUR</p><p><a href=\"/order/1\">View your order.</a></p><p><a "
	     "href=\"/parcel/10\">View parcel details.</a></p>",
	     "", true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		PayPalSite t;
		// Runs before the capture starts, so that log lines from the preparation are not taken for
		// the handler's.
		const std::string query = c.arrange(t);
		ConsoleCapture console;
		const WebTest::Response r = t.site.get("/pdt_landing" + query);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
		EXPECT_TRUE(contains(r.body, "<title>Thank you for your payment"));
		EXPECT_TRUE(contains(r.body, MAIN_OPEN + c.main_content + MAIN_CLOSE)) << r.body;
		EXPECT_FALSE(contains(r.body, "<script>"));
		if(!c.log_line.empty())
		{
			EXPECT_TRUE(console.waitForLine(c.log_line, LOG_WAIT_S)) << c.log_line;
		}
		// A marker printed after the request. Once it has come through, the lines logged before it
		// have too, so the search for the token below does not look at half the output.
		printLineToConsole("end of case");
		EXPECT_TRUE(console.waitForLine("end of case", LOG_WAIT_S));
		EXPECT_FALSE(contains(console.text(), PDT_TOKEN)) << "the token is logged";
		// An assertion that stops the test, because the next line reads the first order and must
		// not do so on an empty table.
		ASSERT_EQ(t.site.world_state->orders.size(), 1u);
		EXPECT_EQ(t.site.world_state->orders.begin()->second->confirmed, c.confirmed);
	}
}

TEST_F(PayPalHandlersTest, PaymentDataRequestIsLoggedWithoutTheToken)
{
	const Payment p = pay(checkout(buyer));
	ConsoleCapture console;
	landing(p.tx);
	// The logged address has an empty at= where the token belongs; the request that the fake
	// received, checked below, carries the real one.
	EXPECT_TRUE(console.waitForLine("handlePayPalPDTOrderLanding(): Making request to 'https://" + paypal.host() +
	                                    "/cgi-bin/webscr?cmd=_notify-synch&at=&tx=" + p.tx + "'...",
	                                LOG_WAIT_S));
	EXPECT_TRUE(console.waitForLineStart(
	    "handlePayPalPDTOrderLanding(): Response data from paypal (code: 200): SUCCESS", LOG_WAIT_S));
	// The fake answers only the right token, so the query carried it.
	const auto requests = paypal.requests();
	// Stops here if nothing arrived, since back() needs at least one request.
	ASSERT_FALSE(requests.empty());
	EXPECT_TRUE(contains(requests.back().head, "at=" + std::string(PDT_TOKEN) + "&tx=" + p.tx));
	EXPECT_TRUE(order(1)->confirmed);
}

TEST_F(PayPalHandlersTest, NotificationIsAnsweredAtOnceWithAnEmptyPage)
{
	ConsoleCapture console;
	const OrderRef order = checkout(buyer);
	const Payment p = pay(order);
	// Through the listener, as PayPal would; the fake has not sent it, so it does not validate.
	const WebTest::Response r = site.post("/ipn_listener", p.ipn_body);
	// The answer is 200 although the validation fails, so the sender learns nothing of the outcome
	// from the reply.
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	EXPECT_EQ(r.body, "");
	EXPECT_TRUE(console.waitForLine("handleIPNPost()", LOG_WAIT_S));
	EXPECT_TRUE(
	    console.waitForLine("Making HTTP post to 'https://" + paypal.host() + "/cgi-bin/webscr'...", LOG_WAIT_S));
	// The reply can arrive before the handler is done. Waiting for this line makes sure that the
	// fake has been asked, so the request count and the order can be checked below.
	EXPECT_TRUE(console.waitForLine("Error while handling IPN post: IPN verification respone was INVALID", LOG_WAIT_S));
	const auto requests = paypal.requests();
	ASSERT_EQ(requests.size(), 1u);
	// The body goes back exactly as it was received, with the validation command put in front of
	// it.
	EXPECT_EQ(requests[0].body, "cmd=_notify-validate&" + p.ipn_body);
	EXPECT_FALSE(order->confirmed);
}

TEST_F(PayPalHandlersTest, ReadOnlyNotificationGetsNoReply)
{
	site.world_state->read_only_mode = true;
	// The checkout helper calls the sales code directly, so read-only mode does not stop it.
	const OrderRef order = checkout(buyer);
	const Payment p = pay(order);
	// The payment would validate, so nothing but read-only mode can be what keeps the order
	// unconfirmed.
	paypal.recordAsSent(p);
	ConsoleCapture console;
	// A second request after it on the same connection: its reply is the first to come back.
	const std::string request = "POST /ipn_listener HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
	                            "application/x-www-form-urlencoded\r\nContent-Length: " +
	                            std::to_string(p.ipn_body.size()) + "\r\n\r\n" + p.ipn_body +
	                            "GET /pdt_landing HTTP/1.1\r\nHost: localhost\r\n\r\n";
	RefCountedPtr<SocketInterface> conn = site.server->connect();
	conn->writeData(request.data(), request.size());
	std::string pending;
	const WebTest::Response r = WebTest::readResponse(*conn, pending, SiteTest::TIMEOUT_S);
	// An answer to the notification would have come first and had an empty body, so finding the
	// landing page's title shows that there was none.
	EXPECT_TRUE(contains(r.body, "<title>Thank you for your payment")) << r.header_block << r.body;
	EXPECT_TRUE(console.waitForLine("Error while handling IPN post: Server is in read-only mode, handleIPNPost() "
	                                "disabled currently.",
	                                LOG_WAIT_S));
	// The handler has to give up before it contacts PayPal at all.
	EXPECT_TRUE(paypal.requests().empty());
	EXPECT_FALSE(order->confirmed);
}

} // namespace
