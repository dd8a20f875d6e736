// The fake PayPal's own behaviour, which the browser purchase relies on: the checkout form's
// check, the Pay button's notification and redirect, validation and payment data.
#include "sales/tests/FakePayPal.h"

#include "foundation/Exception.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using FakePayPalTest::FakePayPal;
using FakePayPalTest::formEncodeFields;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace
{

// Used twice over: the fake is built with this address and goodForm puts it in the "business"
// field, so a valid form matches. It must also come back as receiver_email and business in the
// notification.
constexpr const char* SELLER = "seller@shop.test";
constexpr const char* TOKEN = "tok";

// One request over TLS to the fake; the whole reply (it closes after each).
std::string roundTrip(const FakePayPal& paypal, const std::string& request)
{
	// The TCP connection comes first and TLS is layered on it. The fake's certificate is checked
	// against its own CA file, so a request also shows that caFile() fits the certificate served.
	RefCountedPtr<MySocket> plain = new MySocket("127.0.0.1", paypal.port());
	RefCountedPtr<TLSSocket> tls = NetTest::connectTLSClient(plain, paypal.caFile(), "127.0.0.1");
	tls->writeData(request.data(), request.size());
	// Up to the end of the Content-Length body: the fake closes without a TLS close notice.
	std::string reply;
	char buf[4096];
	// The bound keeps a peer that trickles bytes from holding the test in this loop without end; a
	// normal reply leaves by one of the breaks.
	for(int i = 0; i < 10000; ++i)
	{
		const size_t head_end = reply.find("\r\n\r\n");
		if(head_end != std::string::npos)
		{
			// The header counts only when it lies before the blank line, so the same text in a
			// body is ignored. 18 is the length of "\r\nContent-Length: ", and stoul stops at the
			// line end. With head_end 60 and a length of 8, the reply is complete at 60 + 4 + 8 =
			// 72 bytes.
			const size_t cl = reply.find("\r\nContent-Length: ");
			if(cl != std::string::npos && cl < head_end &&
			   reply.size() >= head_end + 4 + std::stoul(reply.substr(cl + 18)))
				break;
		}
		// A silence of 30 seconds or an end of stream gives back whatever has arrived, and the
		// caller's checks then fail on the partial text.
		if(!tls->isReadable(30.0)) break;
		const size_t n = tls->readSomeBytes(buf, sizeof(buf));
		if(n == 0) break;
		reply.append(buf, n);
	}
	return reply;
}

// The body is sent as it is, so the caller must have encoded it already.
std::string post(const FakePayPal& paypal, const std::string& path, const std::string& body)
{
	return roundTrip(paypal, "POST " + path +
	                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
	                            "application/x-www-form-urlencoded\r\nContent-Length: " +
	                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string get(const FakePayPal& paypal, const std::string& target)
{
	return roundTrip(paypal, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string bodyOf(const std::string& reply)
{
	const size_t end = reply.find("\r\n\r\n");
	// The check is needed because npos + 4 wraps round to 3: a reply without a blank line would
	// otherwise pass its own header text off as a body.
	return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The order matters twice: the fake checks fields by position, and BadCheckoutFormsAreRefused
// changes them by index (1 business, 3 item_number, 4 amount, 5 currency_code, 8 return). A field
// inserted here shifts those indices.
Fields goodForm(const std::string& notify_url)
{
	return {{"cmd", "_xclick"},
	        {"business", SELLER},
	        {"item_name", "Morlevant Parcel"},
	        {"item_number", "order-7"},
	        {"amount", "964.67"},
	        {"currency_code", "EUR"},
	        {"no_shipping", "1"},
	        {"cancel_return", "https://127.0.0.1:1/parcel_auction/3"},
	        {"return", "https://127.0.0.1:1/pdt_landing"},
	        {"notify_url", notify_url},
	        {"cbt", "Complete your order"}};
}

TEST(FakePayPalTest, CheckoutPayNotifyAndReturn)
{
	NetTest::initNetworking();
	FakePayPal paypal(SELLER, TOKEN);
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	NetTest::TestHTTPServer site(
	    [](const NetTest::ReceivedRequest&, SocketInterface& conn)
	    {
		    // The site's whole part is to accept the notification with an empty 200; what it
		    // received is read back later through site.requests().
		    const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
		    conn.writeData(r.data(), r.size());
	    },
	    certs.server_cert, certs.server_key);

	const std::string page = post(paypal, "/cgi-bin/webscr", formEncodeFields(goodForm(site.url("/ipn_listener"))));
	ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
	EXPECT_NE(page.find("id=\"pay\""), std::string::npos);
	const size_t tx_at = page.find("name=\"tx\" value=\"");
	ASSERT_NE(tx_at, std::string::npos);
	// 17 is the length of the searched text up to and including the opening quote, so the id
	// starts at tx_at + 17 and ends before the next quote.
	const std::string tx = page.substr(tx_at + 17, page.find('"', tx_at + 17) - tx_at - 17);

	const std::string paid = post(paypal, "/pay", "tx=" + tx);
	EXPECT_EQ(paid.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << paid;
	// Nothing has to listen on port 1: roundTrip doesn't follow redirects, so only the header's
	// text counts.
	EXPECT_NE(paid.find("\r\nLocation: https://127.0.0.1:1/pdt_landing?tx=" + tx + "\r\n"), std::string::npos) << paid;

	// Read without waiting, so the test relies on Pay having delivered the notification before it
	// answers with the redirect.
	const auto notified = site.requests();
	ASSERT_EQ(notified.size(), 1u);
	EXPECT_EQ(notified[0].head.rfind("POST /ipn_listener HTTP/1.1\r\n", 0), 0u);
	const Fields ipn = FakePayPalTest::formDecodeFields(notified[0].body);
	const Fields expected = {{"mc_gross", "964.67"},
	                         {"item_number", "order-7"},
	                         {"payer_email", "buyer@example.com"},
	                         {"receiver_email", SELLER},
	                         {"business", SELLER},
	                         {"mc_currency", "EUR"},
	                         {"payment_status", "Completed"},
	                         {"txn_id", tx}};
	// Comparing the vectors checks the order of the fields as well as their names and values.
	EXPECT_EQ(ipn, expected);

	// Validation accepts what it sent, byte for byte, and nothing else.
	EXPECT_EQ(bodyOf(post(paypal, "/cgi-bin/webscr", "cmd=_notify-validate&" + notified[0].body)), "VERIFIED");
	// The genuine message is kept whole and only extended, so a check that compared just the
	// beginning would wrongly answer VERIFIED.
	EXPECT_EQ(bodyOf(post(paypal, "/cgi-bin/webscr", "cmd=_notify-validate&" + notified[0].body + "&x=1")), "INVALID");
	// Payment data for the token and a known transaction.
	const std::string data = bodyOf(get(paypal, "/cgi-bin/webscr?cmd=_notify-synch&at=tok&tx=" + tx));
	EXPECT_EQ(data.rfind("SUCCESS\nmc_gross=964.67\nitem_number=order-7\n", 0), 0u) << data;
	// Here only the token is wrong, and in the next query only the transaction id, so each has to
	// be enough for FAIL by itself.
	EXPECT_EQ(bodyOf(get(paypal, "/cgi-bin/webscr?cmd=_notify-synch&at=other&tx=" + tx)), "FAIL");
	EXPECT_EQ(bodyOf(get(paypal, "/cgi-bin/webscr?cmd=_notify-synch&at=tok&tx=nope")), "FAIL");
}

TEST(FakePayPalTest, BadCheckoutFormsAreRefused)
{
	NetTest::initNetworking();
	FakePayPal paypal(SELLER, TOKEN);
	struct Case
	{
		const char* what;
		std::function<void(Fields&)> change;
		// Text expected after "Bad checkout: ", as it stands in the HTML page (hence &lt; and
		// &gt;). Empty means that the form must be accepted.
		std::string fault;
	};
	// Each case makes one change to a valid form. Positions in the fault texts count from 0:
	// swapping f[4] and f[5] puts currency_code where amount belongs, reported as field 4. For the
	// amount, 150 and 150.5 pass, while 964.6700000000001 has too many decimals.
	const Case cases[] = {
	    {"a field missing", [](Fields& f) { f.pop_back(); }, "expected 11 fields, got 10"},
	    {"a field too many", [](Fields& f) { f.emplace_back("x", "y"); }, "expected 11 fields, got 12"},
	    {"two fields swapped", [](Fields& f) { std::swap(f[4], f[5]); },
	     "field 4 is 'currency_code', expected 'amount'"},
	    {"another seller", [](Fields& f) { f[1].second = "x@shop.test"; }, "business is not the seller account"},
	    {"item number without order-", [](Fields& f) { f[3].second = "7"; }, "item_number is not order-&lt;id&gt;"},
	    {"whole amount", [](Fields& f) { f[4].second = "150"; }, ""},
	    {"one decimal", [](Fields& f) { f[4].second = "150.5"; }, ""},
	    {"float noise", [](Fields& f) { f[4].second = "964.6700000000001"; },
	     "amount is not a decimal number of at most two decimals"},
	    {"amount with a comma", [](Fields& f) { f[4].second = "964,67"; },
	     "amount is not a decimal number of at most two decimals"},
	    {"other currency", [](Fields& f) { f[5].second = "USD"; }, "currency_code is not EUR"},
	    {"plain http return", [](Fields& f) { f[8].second = "http://127.0.0.1:1/pdt_landing"; }, "return is not https"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Built anew for each case, so that one case's change can't carry over into the next. Pay
		// is never pressed here, so the notify address is not contacted.
		Fields f = goodForm("https://127.0.0.1:1/ipn_listener");
		c.change(f);
		const std::string reply = post(paypal, "/cgi-bin/webscr", formEncodeFields(f));
		if(c.fault.empty())
		{
			EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
		}
		else
		{
			EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
			// The closing "<" is the start of the tag after the fault and pins its end: without
			// it, an expected "got 1" would also match "got 10".
			EXPECT_NE(reply.find("Bad checkout: " + c.fault + "<"), std::string::npos) << reply;
		}
	}
}

} // namespace
