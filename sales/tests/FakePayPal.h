// A stand-in for PayPal on a loopback HTTPS port, for tests of the checkout form, the payment
// notification and the payment data transfer. Its certificate is the networking tests' test
// certificate for localhost and 127.0.0.1 (CA: caFile()), and it verifies the site's with the
// same CA.
//
// Use: start one with the seller address and PDT token the site's credentials carry, and point the
// site at it: "paypal_payment_host", "paypal_ipn_validation_host" and "paypal_pdt_host" = host(),
// "sales_tls_ca_file" = caFile(), "site_base_url" = the site's own "https://127.0.0.1:<port>".
//
// What it serves, all at "/cgi-bin/webscr" but the Pay button's "/pay":
// - POST "cmd=_xclick&...": the checkout form. It checks the eleven fields in order (names, the
//   fixed values, the seller address, "order-" item numbers, an amount of at most two decimals) and answers 400
//   with the fault, or a page with a Pay button (id "pay"). Pay posts the payment's IPN to the
//   form's notify_url and redirects the browser to return + "?tx=" + the transaction id.
// - POST "cmd=_notify-validate&" + message: "VERIFIED" when message is one it sent, else
//   "INVALID"; with setValidationDown(true) the connection is closed unanswered.
// - GET "?cmd=_notify-synch&at=<token>&tx=<id>": "SUCCESS\n" and the payment's fields as
//   URL-encoded name=value lines when token and id are known, else "FAIL".
// Tests that do not go through a browser make payments with makePayment and send them with sendIPN.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class MySocket;
class SocketInterface;
template <class T> class RefCountedPtr;
namespace NetTest
{
class TLSServerContext;
}

namespace FakePayPalTest
{

struct Request
{
	std::string head; // request line and headers, without the blank line
	std::string body;
};

struct Payment
{
	std::string tx;
	std::vector<std::pair<std::string, std::string>> fields; // in the IPN's order
	std::string ipn_body;                                    // the fields URL-encoded
	std::string notify_url;
	std::string return_url;
};

// Percent-encoding as a form would send it: unreserved characters kept, the rest %XX.
std::string formEncode(const std::string& s);
std::string formEncodeFields(const std::vector<std::pair<std::string, std::string>>& fields);
// '+' as space, %XX as its byte; a bad escape is kept as it is.
std::string formDecode(const std::string& s);
std::vector<std::pair<std::string, std::string>> formDecodeFields(const std::string& body);

class FakePayPal
{
public:
	// port 0: one the kernel picks. A fixed port serves a site that must be told the host before
	// the fake can start (a whole server process reads it from its credentials at start-up).
	FakePayPal(std::string business_email, std::string pdt_token, int port = 0);
	~FakePayPal();
	FakePayPal(const FakePayPal&) = delete;
	FakePayPal& operator=(const FakePayPal&) = delete;

	int port() const { return port_; }
	std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
	const std::string& caFile() const { return ca_file; }

	// What the payments made from now on report.
	void setPayerEmail(const std::string& email);
	void setPaymentStatus(const std::string& status);
	void setValidationDown(bool down);
	// The CA that the site's certificate is verified with when a notification is posted (caFile()
	// until set): for a site whose certificate is not the test CA's.
	void setNotificationCAFile(const std::string& path);

	// A payment of amount (decimal text; reported with two decimals as mc_gross) for the item,
	// as the Pay button makes it. Known to the PDT query at once; validated once sent.
	Payment makePayment(const std::string& item_number, const std::string& amount, const std::string& notify_url,
	                    const std::string& return_url = "");
	// Posts the payment's IPN to its notify_url and gives the reply's status code. Throws on a
	// failed request.
	int sendIPN(const Payment& payment);
	// Counts the payment's IPN (as it is now) as sent without posting it: for tests that hand it
	// to the site's handler themselves.
	void recordAsSent(const Payment& payment);
	// Changes (or adds) a field of a payment made: later PDT replies report the new value.
	void changeField(const std::string& tx, const std::string& name, const std::string& value);

	// The requests received so far.
	std::vector<Request> requests();
	// Waits up to 30 s until at least n validation requests arrived; gives how many did.
	size_t waitForValidations(size_t n);

private:
	void acceptLoop();
	void serve(RefCountedPtr<SocketInterface> conn);
	// The reply for one request; empty: close without answering.
	std::string answer(const Request& request);
	std::string answerCheckout(const std::string& body);
	std::string answerPay(const std::string& body);

	int port_ = 0;
	std::string ca_file;
	std::string notification_ca_file; // guarded by mutex
	std::string business_email;
	std::string pdt_token;
	std::unique_ptr<NetTest::TLSServerContext> tls;
	std::unique_ptr<RefCountedPtr<MySocket>> listener;
	std::thread accept_thread;

	std::mutex mutex; // guards everything below
	std::condition_variable cond;
	std::vector<std::thread> connection_threads;
	std::vector<RefCountedPtr<SocketInterface>> open_connections;
	std::vector<Request> received;
	std::vector<Payment> payments;
	std::vector<std::string> sent_ipn_bodies;
	std::string payer_email = "buyer@example.com";
	std::string payment_status = "Completed";
	size_t validations = 0;
	uint64_t next_tx = 1;
	bool validation_down = false;
	bool stopping = false;
};

} // namespace FakePayPalTest
