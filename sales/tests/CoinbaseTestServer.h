// A loopback HTTPS stand-in for Coinbase Commerce and Coinbase's exchange-rate service: charges,
// charge queries and rates, each answered with the reply set for it. It keeps the requests it got.
// Used by the sales and website tests.
#pragma once

#include "networking/tests/TestHTTPServer.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CoinbaseTest
{

struct Reply
{
	int status = 200;
	std::string body;
};

struct Request
{
	std::string method; // "GET" or "POST"
	std::string target; // path and query
	std::string head;   // request line and header lines, up to the blank line
	std::string body;
};

class Server
{
public:
	Server(); // listens on a free loopback port with the test certificate for 127.0.0.1
	~Server();

	// "127.0.0.1:" + port: the value of both host settings.
	std::string host() const;
	static std::string caFile();

	// POST "/charges/".
	void setChargeReply(const Reply& reply);
	// GET "/charges/" + code; a code without a reply gets 404.
	void setChargeStatusReply(const std::string& code, const Reply& reply);
	// GET "/v2/exchange-rates?currency=EUR".
	void setRatesReply(const Reply& reply);
	// Every later request is read and never answered until the server ends.
	void holdRequests();

	// Plays Coinbase's part of a payment from here on: POST "/charges/" makes the charge `code`
	// (about 12 KB, timeline NEW) whose hosted_url is this server's page "/pay/" + code. That page's
	// Pay button (POST to the same path) sets the timeline to NEW, PENDING, COMPLETED, posts a
	// "charge:confirmed" event signed with the secret to webhook_url (verified against ca_file) and
	// redirects to the charge's redirect_url.
	void playPayments(const std::string& code, const std::string& webhook_url, const std::string& shared_secret,
	                  const std::string& ca_file);
	// The status code the site answered the last event with; 0 before any.
	int lastWebhookStatus();

	std::vector<Request> requests();
	// The requests so far, waiting up to 30 s for at least `count` of them.
	std::vector<Request> waitForRequests(size_t count);

	// Reply bodies of Coinbase's form.
	static std::string chargeBody(const std::string& hosted_url, const std::string& code, size_t padding = 0);
	static std::string timelineBody(const std::vector<std::string>& statuses);
	static std::string ratesBody(const std::string& btc, const std::string& eth);

private:
	// Answers a request of the payment pages; false when it is not one. REQUIRES mutex held.
	bool handlePayment(const Request& request, Reply& reply, std::string& location);
	void handle(const NetTest::ReceivedRequest& request, SocketInterface& conn);

	std::mutex mutex; // guards the members below
	std::condition_variable cond;
	std::vector<Request> received;
	Reply charge_reply;
	std::map<std::string, Reply> status_replies;
	Reply rates_reply;
	bool hold = false;
	bool stopping = false;
	struct Payments
	{
		bool on = false;
		std::string code;
		std::string webhook_url;
		std::string shared_secret;
		std::string ca_file;
		std::string redirect_url; // from the charge request
		int last_webhook_status = 0;
	} payments;

	std::unique_ptr<NetTest::TestHTTPServer> server; // last: stops before the members above go
};

} // namespace CoinbaseTest
