/*
 * Feeds fixed inputs to the functions that build Coinbase requests and read Coinbase replies and
 * webhooks, without a store or a connection. The tests are tables: each row holds an input and
 * either the expected value or the text of the expected exception, and both are gathered into one
 * string for comparison. Together they fix the exact request body, the accepted status range and
 * charge codes, and the rules for signatures and events.
 */
#include "sales/Coinbase.h"

#include "foundation/Exception.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/tests/CoinbaseTestServer.h"
#include "sales/tests/CoinbaseTestStore.h"
#include "server/tests/support/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Coinbase;
using namespace CoinbaseTest;

namespace
{

// Kept from `openssl dgst -sha256 -hmac whsec-test-1` and Python's hmac.new(..., hashlib.sha256)
// over the body's bytes.
const std::string VECTOR_BODY = R"({"id":1,"event":{"type":"charge:confirmed","data":{"code":"66BEOV2A"}}})";
// An HMAC-SHA256 has 32 bytes, hence 64 hex digits. It holds for the exact bytes of VECTOR_BODY,
// so changing even a space there requires a new value here.
const std::string VECTOR_SIGNATURE = "bf2cb024fa1053d58f03a1122abc70c5db923afd70d13562fad0464a21d25a9d";

// Changes only a to z and leaves digits alone, so an upper-cased signature still spells the same
// bytes.
std::string upper(std::string s)
{
	for(char& c : s)
		if(c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
	return s;
}

} // namespace

TEST(CoinbaseChargeTest, RequestBodyHasMembersInOrderWithTwoDecimals)
{
	struct Case
	{
		double price;
		std::string amount;
	};
	// The amount is text with two decimals whatever the price: 150 becomes "150.00" and 150.5
	// becomes "150.50".
	for(const Case& c : std::vector<Case>{{964.67, "964.67"}, {150, "150.00"}, {150.5, "150.50"}, {50, "50.00"}})
	{
		ChargeRequest request;
		request.parcel_id = 412;
		request.order_id = 7;
		request.auction_id = 3;
		request.gross_payment = c.price;
		request.site_base_url = "https://site.test";
		// Comparing the entire text fixes the order of the members as well as their values. The
		// order id is sent as a string in the metadata, while the order and auction ids also end
		// the two return URLs.
		EXPECT_EQ(chargeRequestBody(request),
		          "{\"name\":\"Morlevant parcel #412\",\"description\":\"Morlevant parcel #412\",\"pricing_type\":"
		          "\"fixed_price\",\"local_price\":{\"amount\":\"" +
		              c.amount +
		              "\",\"currency\":\"EUR\"},\"metadata\":{\"order_id\":\"7\"},\"redirect_url\":\"https://site.test/"
		              "order/7\",\"cancel_url\":\"https://site.test/parcel_auction/3\"}")
		    << c.price;
	}
}

TEST(CoinbaseChargeTest, ChargeReplyReader)
{
	struct Case
	{
		int status;
		std::string body;
		std::string expected; // "url code" or the failure
	};
	const std::string page = "https://commerce.test/pay/66BEOV2A";
	// 199 and 300 lie just outside the accepted status range, and codes of 64 and 65 characters
	// lie on either side of the length limit. An empty code, or one with a slash or a space, is
	// refused even though the reply is otherwise well formed.
	const std::vector<Case> cases = {
	    {201, Server::chargeBody(page, "66BEOV2A"), page + " 66BEOV2A"},
	    {200, Server::chargeBody(page, std::string(64, 'z')), page + " " + std::string(64, 'z')},
	    {401, R"({"error":{"type":"authorization_error"}})", "HTTP error code was not in 200 range: 401"},
	    {199, Server::chargeBody(page, "66BEOV2A"), "HTTP error code was not in 200 range: 199"},
	    {300, Server::chargeBody(page, "66BEOV2A"), "HTTP error code was not in 200 range: 300"},
	    {200, Server::chargeBody(page, "AB/../x"), "Invalid charge code from Coinbase."},
	    {200, Server::chargeBody(page, std::string(65, 'A')), "Invalid charge code from Coinbase."},
	    {200, Server::chargeBody(page, ""), "Invalid charge code from Coinbase."},
	    {200, Server::chargeBody(page, "66BE OV2A"), "Invalid charge code from Coinbase."},
	    {200, R"({"data":{"code":"66BEOV2A"}})", "Failed to find child name/value pair with name 'hosted_url'."},
	    {200, R"({"data":{"hosted_url":"x","code":5}})", "Expected type String - type was"},
	    {200, R"({"charge":{}})", "Failed to find child name/value pair with name 'data'."},
	};
	for(const Case& c : cases)
	{
		std::string got;
		try
		{
			const Charge charge = parseChargeReply(c.status, c.body);
			got = charge.hosted_url + " " + charge.code;
		}
		catch(quelm::Exception& e)
		{
			got = e.what();
		}
		// Only the beginning is compared, because some messages continue with details after the
		// listed text, such as the type that was found.
		EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.status << " " << c.body;
	}
}

TEST(CoinbasePollerReadersTest, ChargeStatusIsThatOfTheLastTimelineEntry)
{
	struct Case
	{
		int status;
		std::string body;
		std::string expected;
	};
	// The position in the list decides, not how far a status has advanced: COMPLETED followed by
	// NEW gives NEW. An entry without a status is an error even when it is not the last one, and
	// an empty list is not an error but gives an empty status.
	const std::vector<Case> cases = {
	    {200, Server::timelineBody({"NEW", "PENDING"}), "PENDING"},
	    {200, Server::timelineBody({"NEW", "PENDING", "COMPLETED"}), "COMPLETED"},
	    {200, Server::timelineBody({"COMPLETED", "NEW"}), "NEW"},
	    {200, Server::timelineBody({}), ""},
	    {404, "{}", "Coinbase::updateChargeInfo(): HTTP error code was not in 200 range: 404"},
	    {200, R"({"data":{"timeline":[{"status":"NEW"},{"time":"t"},{"status":"PENDING"}]}})",
	     "Failed to find child name/value pair with name 'status'."},
	    {200, R"({"data":{"timeline":{}}})", "Expected child to have type Array"},
	    {200, R"({"data":{"timeline":[1]}})", "Expected type object."},
	    {200, R"({"data":[]})", "Expected child with name 'data' to have type object"},
	    {200, "not json", "Expected 'null'"},
	};
	for(const Case& c : cases)
	{
		std::string got;
		try
		{
			got = parseChargeStatusReply(c.status, c.body);
		}
		catch(quelm::Exception& e)
		{
			got = e.what();
		}
		EXPECT_NE(got.find(c.expected), std::string::npos) << c.body << " gave " << got;
		// An empty text is found in every string, so the check above proves nothing for the empty
		// timeline; this one does.
		if(c.expected.empty())
		{
			EXPECT_EQ(got, "");
		}
	}
}

TEST(CoinbasePollerReadersTest, ExchangeRatesReader)
{
	ExchangeRates rates;
	// A fatal check, since the rates mean nothing if the reply was not read.
	ASSERT_TRUE(parseExchangeRatesReply(200, Server::ratesBody("0.0000251", "0.000412"), rates));
	// Exact comparison works here because the text and the literal have the same digits and so
	// give the same double.
	EXPECT_EQ(rates.BTC_per_EUR, 0.0000251);
	EXPECT_EQ(rates.ETH_per_EUR, 0.000412);

	struct Case
	{
		int status;
		std::string body;
		std::string expected; // the failure, or "false" when the reply is passed over
	};
	// The status is checked before the body is read: "garbage" with a 404 gives false, not a parse
	// error. With a good status, both rates must be present, be strings and be numbers, so an
	// empty string or a bare 1 throws.
	const std::vector<Case> cases = {
	    {500, Server::ratesBody("1", "2"), "false"},
	    {404, "garbage", "false"},
	    {200, Server::ratesBody("abc", "2"), "Failed to convert 'abc' to a double."},
	    {200, Server::ratesBody("1", ""), "Failed to convert '' to a double."},
	    {200, R"({"data":{"rates":{"BTC":"1"}}})", "Failed to find child name/value pair with name 'ETH'."},
	    {200, R"({"data":{"rates":{"BTC":1,"ETH":"2"}}})", "Expected type String - type was"},
	    {200, R"({"data":{}})", "Failed to find child name/value pair with name 'rates'."},
	};
	for(const Case& c : cases)
	{
		std::string got;
		try
		{
			ExchangeRates r;
			got = parseExchangeRatesReply(c.status, c.body, r) ? "true" : "false";
		}
		catch(quelm::Exception& e)
		{
			got = e.what();
		}
		EXPECT_NE(got.find(c.expected), std::string::npos) << c.body << " gave " << got;
	}
}

TEST(CoinbaseWebhookCheckTest, SignatureTable)
{
	std::string changed_body = VECTOR_BODY;
	// Replaces the first character of the code, '6', with '7'. The length and the JSON structure
	// stay the same, so only the hash can reveal the change.
	changed_body[changed_body.find("66BEOV2A")] = '7';

	const std::string missing = "Could not verify webhook post - could not find X-CC-Webhook-Signature header.";
	const std::string mismatch = "HMAC hash did not match.";
	struct Case
	{
		std::string name;
		std::vector<std::pair<std::string, std::string>> headers;
		std::string body;
		std::string expected; // "" when accepted
	};
	// Every signature header must match, so one wrong value fails the post whether it comes before
	// or after a right one. The header name is compared with its exact letter case, and another
	// case counts as no header at all. The value must be the full 64 lower-case digits: 63, 65 or
	// none is a mismatch.
	const std::vector<Case> cases = {
	    {"the vector", {{"X-CC-Webhook-Signature", VECTOR_SIGNATURE}}, VECTOR_BODY, ""},
	    {"among other headers",
	     {{"Host", "x"}, {"X-CC-Webhook-Signature", VECTOR_SIGNATURE}, {"A", "b"}},
	     VECTOR_BODY,
	     ""},
	    {"two right headers",
	     {{"X-CC-Webhook-Signature", VECTOR_SIGNATURE}, {"X-CC-Webhook-Signature", VECTOR_SIGNATURE}},
	     VECTOR_BODY,
	     ""},
	    {"one body byte changed", {{"X-CC-Webhook-Signature", VECTOR_SIGNATURE}}, changed_body, mismatch},
	    {"no header", {{"Content-Type", "application/json"}}, VECTOR_BODY, missing},
	    {"other letter case of the name", {{"x-cc-webhook-signature", VECTOR_SIGNATURE}}, VECTOR_BODY, missing},
	    {"upper-case hex", {{"X-CC-Webhook-Signature", upper(VECTOR_SIGNATURE)}}, VECTOR_BODY, mismatch},
	    {"a shorter value", {{"X-CC-Webhook-Signature", VECTOR_SIGNATURE.substr(0, 63)}}, VECTOR_BODY, mismatch},
	    {"a longer value", {{"X-CC-Webhook-Signature", VECTOR_SIGNATURE + "0"}}, VECTOR_BODY, mismatch},
	    {"an empty value", {{"X-CC-Webhook-Signature", ""}}, VECTOR_BODY, mismatch},
	    {"a second wrong header",
	     {{"X-CC-Webhook-Signature", VECTOR_SIGNATURE}, {"X-CC-Webhook-Signature", std::string(64, '0')}},
	     VECTOR_BODY,
	     mismatch},
	    {"a wrong header first",
	     {{"X-CC-Webhook-Signature", std::string(64, '0')}, {"X-CC-Webhook-Signature", VECTOR_SIGNATURE}},
	     VECTOR_BODY,
	     mismatch},
	};
	for(const Case& c : cases)
	{
		std::vector<web::HeaderField> headers;
		for(const auto& [name, value] : c.headers)
			headers.push_back({name, value});
		// The helper gives "[no exception]" when the call returns normally, which stands for an
		// accepted signature.
		EXPECT_EQ(NetTest::exceptionText([&] { checkWebhookSignature(headers, c.body, SHARED_SECRET); }),
		          c.expected.empty() ? "[no exception]" : c.expected)
		    << c.name;
	}
}

TEST(CoinbaseWebhookCheckTest, EventReader)
{
	struct Case
	{
		std::string body;
		std::string expected; // "type|code" or the failure
	};
	// Only "charge:confirmed" needs the data object; a pending event without it is read with an
	// empty code. An empty code in a confirmed event is passed on as it is, but a code that is not
	// a string throws.
	const std::vector<Case> cases = {
	    {VECTOR_BODY, "charge:confirmed|66BEOV2A"},
	    {R"({"event":{"type":"charge:pending","data":{}}})", "charge:pending|"},
	    {R"({"event":{"type":"charge:pending"}})", "charge:pending|"},
	    {R"({"event":{"type":"charge:confirmed","data":{"code":""}}})", "charge:confirmed|"},
	    {R"({"event":{"type":"charge:confirmed"}})", "Failed to find child name/value pair with name 'data'."},
	    {R"({"event":{"type":"charge:confirmed","data":{"code":1}}})", "Expected type String - type was"},
	    {R"({"event":{"type":7}})", "Expected type String - type was"},
	    {R"({"id":1})", "Failed to find child name/value pair with name 'event'."},
	    {R"([1,2])", "Expected type object."},
	    {"{", "Expected"},
	};
	for(const Case& c : cases)
	{
		std::string got;
		try
		{
			const WebhookEvent e = parseWebhookEvent(c.body);
			// The separator keeps an empty code visible: a pending event without data gives
			// "charge:pending|".
			got = e.type + "|" + e.charge_code;
		}
		catch(quelm::Exception& e)
		{
			got = e.what();
		}
		EXPECT_NE(got.find(c.expected), std::string::npos) << c.body << " gave " << got;
	}
}
