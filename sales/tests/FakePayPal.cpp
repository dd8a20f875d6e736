/*
 * Plays the seller's payment provider over loopback HTTPS: it checks the posted checkout form,
 * shows a Pay page, notifies the site and then confirms the payment when asked. A checkout becomes
 * a stored payment, the Pay button sends its notification, and the site's validation and PDT
 * queries are answered from what was sent and stored. Each connection is served on a thread of its
 * own, because the site may come back with a validation while the notification to it is still
 * open. For the same reason the mutex guarding the shared state must not be held during a post to
 * the site.
 */
#include "sales/tests/FakePayPal.h"

#include "foundation/Exception.h"
#include "networking/HTTPClient.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace FakePayPalTest
{

namespace
{

// Limits one wait for data, not the whole request, so a slow client that keeps sending can take
// longer.
constexpr double READ_TIMEOUT_S = 30.0;
// Checked before each read and separately for head and body, so either can pass it by up to one
// 4096-byte buffer.
constexpr size_t MAX_REQUEST_SIZE = 1 << 20;
constexpr int MAX_CONNECTIONS = 500;

// answerCheckout() requires exactly these names in this order. Its message about the field count
// has the 11 written out, so it has to change along with this list.
const char* const FORM_FIELD_NAMES[] = {"cmd",    "business",      "item_name",   "item_number",
                                        "amount", "currency_code", "no_shipping", "cancel_return",
                                        "return", "notify_url",    "cbt"};

// extra_headers goes in as it is and must consist of whole lines, each ending in \r\n, or it would
// run into the Connection header.
std::string reply(const std::string& status, const std::string& content_type, const std::string& body,
                  const std::string& extra_headers = "")
{
	return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
	       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" +
	       body;
}

// Leaves the single quote as it is, so attributes filled with this text have to use double quotes.
std::string htmlText(const std::string& s)
{
	std::string out;
	for(char c : s)
	{
		if(c == '<')
			out += "&lt;";
		else if(c == '>')
			out += "&gt;";
		else if(c == '&')
			out += "&amp;";
		else if(c == '"')
			out += "&quot;";
		else
			out += c;
	}
	return out;
}

// Returns the first match. A missing field and an empty one both give "", so callers cannot tell
// them apart.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name)
{
	for(const auto& [k, v] : fields)
		if(k == name) return v;
	return "";
}

// Whether s is an amount PayPal takes: digits, optionally a point and one or two more.
bool isDecimalAmount(const std::string& s)
{
	// "12.5" passes with two digits and one decimal. "5." fails for want of decimals, ".5" for
	// want of leading digits and "1.234" for too many decimals. A sign, a space or an exponent
	// stops the scan before the end and fails too.
	size_t i = 0, digits = 0;
	while(i < s.size() && s[i] >= '0' && s[i] <= '9')
		++i, ++digits;
	if(i < s.size() && s[i] == '.')
	{
		++i;
		size_t decimals = 0;
		while(i < s.size() && s[i] >= '0' && s[i] <= '9')
			++i, ++decimals;
		if(decimals == 0 || decimals > 2) return false;
	}
	return digits > 0 && i == s.size();
}

// The request's target after the verb, up to the space before the version.
std::string requestTarget(const std::string& head)
{
	const size_t sp = head.find(' ');
	const size_t sp2 = head.find(' ', sp + 1);
	// For "POST /pay HTTP/1.1" the spaces are at 4 and 9, which gives the four characters "/pay".
	// A head without two spaces gives "", which matches no path in answer().
	if(sp == std::string::npos || sp2 == std::string::npos) return "";
	return head.substr(sp + 1, sp2 - sp - 1);
}

} // namespace

std::string formEncode(const std::string& s)
{
	static const char* hex = "0123456789ABCDEF";
	std::string out;
	// Unsigned, since a negative char would index outside the hex table. The byte 0xC3 becomes
	// "%C3"; a space becomes "%20", not "+".
	for(unsigned char c : s)
	{
		if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
		   c == '.' || c == '~')
			out += (char)c;
		else
		{
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

// Keeps the order of the fields. That matters because validation compares encoded bodies as text.
std::string formEncodeFields(const std::vector<std::pair<std::string, std::string>>& fields)
{
	std::string out;
	for(const auto& [k, v] : fields)
		out += (out.empty() ? "" : "&") + formEncode(k) + "=" + formEncode(v);
	return out;
}

std::string formDecode(const std::string& s)
{
	std::string out;
	for(size_t i = 0; i < s.size(); ++i)
	{
		if(s[i] == '+')
			out += ' ';
		else if(s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
		        std::isxdigit((unsigned char)s[i + 2]))
		{
			out += (char)std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
			i += 2;
		}
		else
			out += s[i];
	}
	return out;
}

std::vector<std::pair<std::string, std::string>> formDecodeFields(const std::string& body)
{
	std::vector<std::pair<std::string, std::string>> fields;
	size_t start = 0;
	// Runs once more when start equals the size, which covers an empty last part; after that part
	// start is past the end. "a=1&&b" gives a with "1" and b with "", and the empty part is
	// dropped.
	while(start <= body.size())
	{
		size_t end = body.find('&', start);
		if(end == std::string::npos) end = body.size();
		const std::string part = body.substr(start, end - start);
		if(!part.empty())
		{
			// Splits at the first "=" and decodes only afterwards, so "%3D" or "%26" inside a
			// value cannot split it.
			const size_t eq = part.find('=');
			if(eq == std::string::npos)
				fields.emplace_back(formDecode(part), "");
			else
				fields.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
		}
		start = end + 1;
	}
	return fields;
}

FakePayPal::FakePayPal(std::string business_email_, std::string pdt_token_, int port)
    : business_email(std::move(business_email_)), pdt_token(std::move(pdt_token_))
{
	NetTest::initNetworking();
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	ca_file = certs.ca_cert;
	notification_ca_file = ca_file;
	tls = std::make_unique<NetTest::TLSServerContext>(certs.server_cert, certs.server_key);
	RefCountedPtr<MySocket> socket(new MySocket());
	socket->bindAndListen(port, false);
	// Read back from the socket, because with port 0 the system picks the number.
	port_ = socket->getLocalPort();
	listener = std::make_unique<RefCountedPtr<MySocket>>(socket);
	// Started after the listener and the TLS context are in place, since acceptLoop() uses both.
	accept_thread = std::thread([this] { acceptLoop(); });
}

FakePayPal::~FakePayPal()
{
	{
		// Setting the flag and closing the connections under one lock leaves no gap: acceptLoop()
		// either has its connection in the list already or sees the flag and drops it.
		std::lock_guard<std::mutex> lock(mutex);
		stopping = true;
		for(const RefCountedPtr<SocketInterface>& conn : open_connections)
			conn->shutdownAndClose();
	}
	(*listener)->shutdownAndClose();
	// Once this thread has ended nothing adds to connection_threads, so the swap below takes them
	// all.
	accept_thread.join();
	std::vector<std::thread> threads;
	{
		std::lock_guard<std::mutex> lock(mutex);
		// The threads are moved out and joined without the mutex, since serve() may still need it
		// to finish.
		threads.swap(connection_threads);
	}
	for(std::thread& t : threads)
		t.join();
}

void FakePayPal::setNotificationCAFile(const std::string& path)
{
	std::lock_guard<std::mutex> lock(mutex);
	notification_ca_file = path;
}

void FakePayPal::setPayerEmail(const std::string& email)
{
	std::lock_guard<std::mutex> lock(mutex);
	payer_email = email;
}

void FakePayPal::setPaymentStatus(const std::string& status)
{
	// Applies to payments made from now on. changeField() alters one that already exists.
	std::lock_guard<std::mutex> lock(mutex);
	payment_status = status;
}

void FakePayPal::setValidationDown(bool down)
{
	std::lock_guard<std::mutex> lock(mutex);
	validation_down = down;
}

Payment FakePayPal::makePayment(const std::string& item_number, const std::string& amount,
                                const std::string& notify_url, const std::string& return_url)
{
	char gross[64];
	// Brings the amount to two decimals, so "964.6" is reported as "964.60". Text that is not a
	// number becomes "0.00".
	std::snprintf(gross, sizeof(gross), "%.2f", std::strtod(amount.c_str(), nullptr));

	std::lock_guard<std::mutex> lock(mutex);
	Payment p;
	p.tx = "FAKETX" + std::to_string(next_tx++);
	p.fields = {{"mc_gross", gross},
	            {"item_number", item_number},
	            {"payer_email", payer_email},
	            {"receiver_email", business_email},
	            {"business", business_email},
	            {"mc_currency", "EUR"},
	            {"payment_status", payment_status},
	            {"txn_id", p.tx}};
	p.ipn_body = formEncodeFields(p.fields);
	p.notify_url = notify_url;
	p.return_url = return_url;
	// The caller gets a copy. Later edits to it do not reach the stored payment, which PDT queries
	// and the Pay button use.
	payments.push_back(p);
	return p;
}

void FakePayPal::recordAsSent(const Payment& payment)
{
	std::lock_guard<std::mutex> lock(mutex);
	// Encodes the fields afresh instead of taking ipn_body, so changes the caller made to its copy
	// count. A later validation of this text gets VERIFIED, even if no notification was sent.
	sent_ipn_bodies.push_back(formEncodeFields(payment.fields));
}

void FakePayPal::changeField(const std::string& tx, const std::string& name, const std::string& value)
{
	// Changes the stored payment only: copies handed out and bodies recorded as sent keep the old
	// value. A name not yet present is added at the end, and an unknown tx changes nothing.
	std::lock_guard<std::mutex> lock(mutex);
	for(Payment& p : payments)
		if(p.tx == tx)
		{
			bool found = false;
			for(auto& [k, v] : p.fields)
				if(k == name) v = value, found = true;
			if(!found) p.fields.emplace_back(name, value);
			p.ipn_body = formEncodeFields(p.fields);
		}
}

int FakePayPal::sendIPN(const Payment& payment)
{
	// Recorded before the post, because the site may validate the notification before it answers
	// it.
	recordAsSent(payment);
	RefCountedPtr<HTTPClient> client = new HTTPClient();
	{
		// The lock ends before the post. A validation arriving meanwhile is served on another
		// thread that needs this mutex, so holding it would stall both sides.
		std::lock_guard<std::mutex> lock(mutex);
		client->tls_ca_file = notification_ca_file;
	}
	client->max_data_size = 1 << 20;
	std::string body;
	return client
	    ->postToString(payment.notify_url, formEncodeFields(payment.fields), "application/x-www-form-urlencoded", body)
	    .response_code;
}

std::vector<Request> FakePayPal::requests()
{
	std::lock_guard<std::mutex> lock(mutex);
	return received;
}

size_t FakePayPal::waitForValidations(size_t n)
{
	std::unique_lock<std::mutex> lock(mutex);
	// Gives up after 30 s, so the returned count can be below n. Validations left unanswered by
	// setValidationDown() are counted as well.
	cond.wait_for(lock, std::chrono::seconds(30), [&] { return validations >= n; });
	return validations;
}

void FakePayPal::acceptLoop()
{
	for(int i = 0; i < MAX_CONNECTIONS; ++i)
	{
		RefCountedPtr<MySocket> plain;
		try
		{
			plain = (*listener)->acceptConnection();
		}
		catch(quelm::Exception&)
		{
			return; // shut down
		}
		std::lock_guard<std::mutex> lock(mutex);
		if(stopping) return;
		RefCountedPtr<SocketInterface> conn = tls->accept(plain);
		open_connections.push_back(conn);
		connection_threads.emplace_back([this, conn] { serve(conn); });
	}
}

void FakePayPal::serve(RefCountedPtr<SocketInterface> conn)
{
	try
	{
		std::string data;
		char buf[4096];
		size_t head_end;
		while((head_end = data.find("\r\n\r\n")) == std::string::npos)
		{
			if(data.size() > MAX_REQUEST_SIZE || !conn->isReadable(READ_TIMEOUT_S))
				throw quelm::Exception("no request");
			const size_t n = conn->readSomeBytes(buf, sizeof(buf));
			if(n == 0) throw quelm::Exception("closed");
			data.append(buf, n);
		}
		Request request;
		request.head = data.substr(0, head_end);
		size_t content_length = 0;
		// The leading line break keeps the name from matching inside a longer header name, and the
		// text to skip is 18 characters in both spellings. Without either one the length stays 0.
		for(const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
		{
			const size_t cl = request.head.find(name);
			if(cl != std::string::npos) content_length = std::strtoul(request.head.c_str() + cl + 18, nullptr, 10);
		}
		request.body = data.substr(head_end + 4);
		while(request.body.size() < content_length)
		{
			if(request.body.size() > MAX_REQUEST_SIZE || !conn->isReadable(READ_TIMEOUT_S))
				throw quelm::Exception("no body");
			const size_t n = conn->readSomeBytes(buf, sizeof(buf));
			if(n == 0) throw quelm::Exception("closed");
			request.body.append(buf, n);
		}
		{
			std::lock_guard<std::mutex> lock(mutex);
			received.push_back(request);
		}
		const std::string r = answer(request);
		// An empty answer means closing the connection without a reply, which is how a validation
		// service that is down appears to the site.
		if(!r.empty()) conn->writeData(r.data(), r.size());
		conn->shutdownAndClose();
	}
	catch(quelm::Exception&)
	{
		// A browser's spare connection, or a client that gave up.
	}
}

std::string FakePayPal::answer(const Request& request)
{
	const std::string target = requestTarget(request.head);
	const bool is_post = request.head.compare(0, 5, "POST ") == 0;

	if(is_post && target == "/pay") return answerPay(request.body);

	if(is_post && target == "/cgi-bin/webscr")
	{
		const std::string prefix = "cmd=_notify-validate&";
		if(request.body.compare(0, prefix.size(), prefix) == 0)
		{
			std::lock_guard<std::mutex> lock(mutex);
			// Counted before the check for being down, so a test can wait for attempts that fail.
			validations++;
			cond.notify_all();
			if(validation_down) return "";
			const std::string message = request.body.substr(prefix.size());
			// The site has to send back the body byte for byte; the same fields in another order
			// or encoding get INVALID.
			for(const std::string& sent : sent_ipn_bodies)
				if(sent == message) return reply("200 OK", "text/plain", "VERIFIED");
			return reply("200 OK", "text/plain", "INVALID");
		}
		// Called without the mutex, as is answerPay() above: both take it themselves, and it
		// cannot be locked twice by one thread.
		return answerCheckout(request.body);
	}

	const std::string pdt_prefix = "/cgi-bin/webscr?";
	if(!is_post && target.compare(0, pdt_prefix.size(), pdt_prefix) == 0)
	{
		const auto query = formDecodeFields(target.substr(pdt_prefix.size()));
		std::lock_guard<std::mutex> lock(mutex);
		// A wrong command, a wrong token and an unknown tx all end in the same FAIL.
		if(field(query, "cmd") == "_notify-synch" && field(query, "at") == pdt_token)
			for(const Payment& p : payments)
				if(p.tx == field(query, "tx"))
				{
					std::string body = "SUCCESS\n";
					for(const auto& [k, v] : p.fields)
						body += formEncode(k) + "=" + formEncode(v) + "\n";
					return reply("200 OK", "text/plain", body);
				}
		return reply("200 OK", "text/plain", "FAIL");
	}
	return reply("404 Not Found", "text/plain", "not found");
}

std::string FakePayPal::answerCheckout(const std::string& body)
{
	const auto fields = formDecodeFields(body);
	std::string fault;
	// Checked first, so that the loop below stays within the list of names. Only the first fault
	// found is reported.
	if(fields.size() != std::size(FORM_FIELD_NAMES))
		fault = "expected 11 fields, got " + std::to_string(fields.size());
	else
		for(size_t i = 0; i < fields.size() && fault.empty(); ++i)
			if(fields[i].first != FORM_FIELD_NAMES[i])
				fault = "field " + std::to_string(i) + " is '" + fields[i].first + "', expected '" +
				        FORM_FIELD_NAMES[i] + "'";
	if(fault.empty())
	{
		// "order-" is 6 characters, so "order-7" passes and a bare "order-" does not. What follows
		// the dash is not checked to be a number.
		const std::string item = field(fields, "item_number");
		if(field(fields, "cmd") != "_xclick")
			fault = "cmd is not _xclick";
		else if(field(fields, "business") != business_email)
			fault = "business is not the seller account";
		else if(field(fields, "item_name") != "Morlevant Parcel")
			fault = "item_name is not Morlevant Parcel";
		else if(item.compare(0, 6, "order-") != 0 || item.size() == 6)
			fault = "item_number is not order-<id>";
		else if(!isDecimalAmount(field(fields, "amount")))
			fault = "amount is not a decimal number of at most two decimals";
		else if(field(fields, "currency_code") != "EUR")
			fault = "currency_code is not EUR";
		else if(field(fields, "no_shipping") != "1")
			fault = "no_shipping is not 1";
		else if(field(fields, "cbt") != "Complete your order")
			fault = "cbt is not Complete your order";
		else if(field(fields, "notify_url").compare(0, 8, "https://") != 0)
			fault = "notify_url is not https";
		else if(field(fields, "return").compare(0, 8, "https://") != 0)
			fault = "return is not https";
		else if(field(fields, "cancel_return").compare(0, 8, "https://") != 0)
			fault = "cancel_return is not https";
	}
	if(!fault.empty())
		return reply("400 Bad Request", "text/html",
		             "<html><body><p id=\"fault\">Bad checkout: " + htmlText(fault) + "</p></body></html>");

	// The payment exists from here, but the site hears of it only when Pay is pressed. The hidden
	// tx field carries it over to that request.
	const Payment p = makePayment(field(fields, "item_number"), field(fields, "amount"), field(fields, "notify_url"),
	                              field(fields, "return"));
	const std::string page = "<!DOCTYPE html><html><head><title>Fake PayPal</title></head><body>"
	                         "<h1>Pay " +
	                         htmlText(field(fields, "amount")) + " EUR for " + htmlText(field(fields, "item_name")) +
	                         "</h1><form method=\"post\" action=\"/pay\"><input type=\"hidden\" name=\"tx\" value=\"" +
	                         htmlText(p.tx) +
	                         "\"><input type=\"submit\" id=\"pay\" value=\"Pay\"></form></body></html>";
	return reply("200 OK", "text/html", page);
}

std::string FakePayPal::answerPay(const std::string& body)
{
	const std::string tx = field(formDecodeFields(body), "tx");
	Payment payment;
	{
		// Copies the payment and lets go of the mutex, since sendIPN() locks it again. With no
		// match the copy keeps its empty tx, which is the test for an unknown payment.
		std::lock_guard<std::mutex> lock(mutex);
		for(const Payment& p : payments)
			if(p.tx == tx) payment = p;
	}
	if(payment.tx.empty()) return reply("400 Bad Request", "text/plain", "unknown payment");
	try
	{
		// The status the site answers with is ignored, so the buyer is sent back even after an
		// error reply. Only a post that throws leads to the 502 page.
		sendIPN(payment);
	}
	catch(quelm::Exception& e)
	{
		return reply("502 Bad Gateway", "text/html",
		             "<html><body><p id=\"fault\">IPN failed: " + htmlText(e.what()) + "</p></body></html>");
	}
	// The tx is appended with "?", so the return address must not have a query of its own.
	return reply("302 Found", "text/html", "", "Location: " + payment.return_url + "?tx=" + formEncode(tx) + "\r\n");
}

} // namespace FakePayPalTest
