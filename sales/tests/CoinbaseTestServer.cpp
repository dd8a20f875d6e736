/*
 * Answers a client's charge and exchange-rate requests on a loopback port with replies that a test
 * chose beforehand. A request comes in through handle(), which records it, wakes waiting tests and
 * picks the reply: the payment pages first once playPayments() was called, then the preset
 * replies, else a 404. The test's thread and the serving thread share the replies, the flags and
 * the recorded requests, so both sides go through one mutex. A reply has to be set before the
 * client sends the request that should get it.
 */
#include "sales/tests/CoinbaseTestServer.h"

#include "foundation/CryptoHashes.h"
#include "foundation/JSONParser.h"
#include "foundation/StringUtils.h"
#include "networking/HTTPClient.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <chrono>

namespace CoinbaseTest
{

Server::Server()
{
	NetTest::initNetworking();
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	server = std::make_unique<NetTest::TestHTTPServer>([this](const NetTest::ReceivedRequest& r, SocketInterface& c)
	                                                   { handle(r, c); },
	                                                   certs.server_cert, certs.server_key);
}

Server::~Server()
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Set under the mutex so that a held handle() cannot check the flag, miss the change and
		// then sleep through the notification.
		stopping = true;
	}
	cond.notify_all(); // frees a held request, so the server thread can end
	// Runs after the lock is released: a held handle() must take the mutex again to leave its
	// wait, so stopping the server with the mutex held would block.
	server.reset();
}

std::string Server::host() const
{
	return "127.0.0.1:" + std::to_string(server->port);
}

std::string Server::caFile()
{
	return NetTest::getTestCertificates().ca_cert;
}

void Server::setChargeReply(const Reply& reply)
{
	// Until a reply is set, a charge request gets the default one: status 200 with an empty body.
	std::lock_guard<std::mutex> lock(mutex);
	charge_reply = reply;
}

void Server::setChargeStatusReply(const std::string& code, const Reply& reply)
{
	std::lock_guard<std::mutex> lock(mutex);
	status_replies[code] = reply;
}

void Server::setRatesReply(const Reply& reply)
{
	std::lock_guard<std::mutex> lock(mutex);
	rates_reply = reply;
}

void Server::holdRequests()
{
	std::lock_guard<std::mutex> lock(mutex);
	hold = true;
}

void Server::playPayments(const std::string& code, const std::string& webhook_url, const std::string& shared_secret,
                          const std::string& ca_file)
{
	std::lock_guard<std::mutex> lock(mutex);
	// From here on handlePayment() sees requests before the preset replies do, so the reply of
	// setChargeReply() is no longer used. A hold still comes first.
	payments.on = true;
	payments.code = code;
	payments.webhook_url = webhook_url;
	payments.shared_secret = shared_secret;
	payments.ca_file = ca_file;
}

int Server::lastWebhookStatus()
{
	std::lock_guard<std::mutex> lock(mutex);
	return payments.last_webhook_status;
}

bool Server::handlePayment(const Request& request, Reply& reply, std::string& location)
{
	// The caller holds the mutex throughout, also while the event is posted below, so
	// lastWebhookStatus() and requests() block until the site has answered.
	const std::string page_path = "/pay/" + payments.code;
	if(request.method == "POST" && request.target == "/charges/")
	{
		JSONParser parser;
		const uint32_t root = parser.parseBuffer(request.body.data(), (uint32_t)request.body.size());
		// Kept for the Pay step, which redirects there. If no charge was made first it is empty,
		// and handle() then sends no Location header.
		payments.redirect_url = parser.nodes[root].getChildStringValue(parser, "redirect_url");
		reply = {201, chargeBody("https://" + host() + page_path, payments.code, 12000)};
		// Replaces a status reply that the test set for the same code, so queries show NEW until
		// Pay is pressed.
		status_replies[payments.code] = {200, timelineBody({"NEW"})};
		return true;
	}
	if(request.method == "GET" && request.target == page_path)
	{
		reply = {200, "<!DOCTYPE html><html><head><title>Pay</title></head><body><h1>Charge " + payments.code +
		                  "</h1><form method=\"post\" action=\"" + page_path +
		                  "\"><button id=\"pay\" type=\"submit\">Pay</button></form></body></html>"};
		return true;
	}
	if(request.method == "POST" && request.target == page_path)
	{
		// Changed before the event goes out, so a charge query that the event sets off finds
		// COMPLETED.
		status_replies[payments.code] = {200, timelineBody({"NEW", "PENDING", "COMPLETED"})};
		const std::string event =
		    "{\"id\":1,\"event\":{\"type\":\"charge:confirmed\",\"data\":{\"code\":\"" + payments.code + "\"}}}";
		std::vector<uint8_t> digest;
		// The signature covers the exact bytes of the event, so the same string must be signed and
		// posted.
		CryptoHashes::hmacSha256(payments.shared_secret, event, digest);
		RefCountedPtr<HTTPClient> client = new HTTPClient();
		client->tls_ca_file = payments.ca_file;
		client->additional_headers.push_back("X-CC-Webhook-Signature: " +
		                                     StringUtils::bytesToLowerHex(digest.data(), digest.size()));
		std::string answer;
		try
		{
			payments.last_webhook_status =
			    client->postToString(payments.webhook_url, event, "application/json", answer).response_code;
		}
		catch(quelm::Exception&)
		{
			// Tells a post that threw, such as on a failed connection, from an HTTP status and
			// from the 0 that stands before any event. The browser is redirected in either case.
			payments.last_webhook_status = -1;
		}
		reply = {302, ""};
		location = payments.redirect_url;
		return true;
	}
	return false;
}

std::vector<Request> Server::requests()
{
	std::lock_guard<std::mutex> lock(mutex);
	return received;
}

std::vector<Request> Server::waitForRequests(size_t count)
{
	std::unique_lock<std::mutex> lock(mutex);
	// After 30 s the wait just ends, so the result can hold fewer than count requests and the
	// caller has to check its size.
	cond.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() >= count; });
	return received;
}

std::string Server::chargeBody(const std::string& hosted_url, const std::string& code, size_t padding)
{
	// Coinbase's charge documents carry much more than the two members read; padding stands for it.
	return "{\"data\":{\"id\":\"f0e1d2c3\",\"code\":\"" + code + "\",\"hosted_url\":\"" + hosted_url +
	       "\",\"description\":\"" + std::string(padding, 'x') + "\",\"timeline\":[{\"status\":\"NEW\"}]}}";
}

// The statuses stand in the order given and share one time, so only their position tells which is
// latest. {"NEW", "PENDING"} gives two entries with a comma between them; an empty list gives an
// empty timeline. The texts go in unescaped and must hold no quotes or backslashes.
std::string Server::timelineBody(const std::vector<std::string>& statuses)
{
	std::string entries;
	for(const std::string& s : statuses)
		entries +=
		    (entries.empty() ? "" : ",") + std::string("{\"time\":\"2023-11-14T22:13:20Z\",\"status\":\"") + s + "\"}";
	return "{\"data\":{\"code\":\"X\",\"timeline\":[" + entries + "]}}";
}

std::string Server::ratesBody(const std::string& btc, const std::string& eth)
{
	return "{\"data\":{\"currency\":\"EUR\",\"rates\":{\"AED\":\"3.98\",\"BTC\":\"" + btc + "\",\"ETH\":\"" + eth +
	       "\"}}}";
}

void Server::handle(const NetTest::ReceivedRequest& r, SocketInterface& conn)
{
	Request request;
	request.head = r.head;
	request.body = r.body;
	// For "GET /charges/AB HTTP/1.1", sp1 is 3 and sp2 is 15, so the target is the 11 characters
	// from index 4, "/charges/AB".
	const size_t sp1 = r.head.find(' ');
	const size_t sp2 = r.head.find(' ', sp1 + 1);
	request.method = r.head.substr(0, sp1);
	request.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);

	Reply reply{404, "{\"error\":{\"type\":\"not_found\",\"message\":\"Not found\"}}"};
	std::string location;
	{
		std::unique_lock<std::mutex> lock(mutex);
		// Recorded before a reply is chosen, so held requests and those that get a 404 count for
		// waitForRequests() too.
		received.push_back(request);
		cond.notify_all();
		if(hold)
		{
			// Bounded like every wait: the client under test must give up long before.
			cond.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
			// Returns without writing anything, so the client gets no HTTP reply. The wait above
			// gives up the mutex, which lets the test read the requests meanwhile.
			return;
		}
		if(payments.on && handlePayment(request, reply, location))
		{
			// Coinbase's part of a payment.
		}
		else if(request.method == "POST" && request.target == "/charges/")
			reply = charge_reply;
		else if(request.method == "GET" && request.target == "/v2/exchange-rates?currency=EUR")
			reply = rates_reply;
		else if(request.method == "GET" && request.target.starts_with("/charges/"))
		{
			// Skips the 9 characters of "/charges/", leaving the code. An unknown code keeps the
			// 404 set above.
			const auto it = status_replies.find(request.target.substr(9));
			if(it != status_replies.end()) reply = it->second;
		}
	}

	// Only the pay page starts with a doctype; the other bodies built here go out as JSON.
	const bool html = reply.body.starts_with("<!DOCTYPE");
	const std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n" +
	                             (location.empty() ? "" : "Location: " + location + "\r\n") +
	                             "Content-Type: " + (html ? "text/html" : "application/json") +
	                             "\r\nContent-Length: " + std::to_string(reply.body.size()) +
	                             "\r\nConnection: close\r\n\r\n" + reply.body;
	conn.writeData(response.data(), response.size());
}

} // namespace CoinbaseTest
