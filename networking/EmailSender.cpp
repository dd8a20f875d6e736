#include "networking/EmailSender.h"

#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/MyThread.h"
#include "foundation/Parser.h"
#include "foundation/RefCountedPtr.h"
#include "networking/MySocket.h"
#include "networking/TLSConfig.h"
#include "networking/TLSSocket.h"

#include <openssl/crypto.h>
#include <tls.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

// Ten short replies fit many times over; a server sending more than this is not speaking SMTP.
constexpr size_t MAX_REPLIES_SIZE_B = 1024 * 1024;
constexpr size_t REPLY_READ_SIZE_B = 512;

void refuseLineBreaks(const std::string& value, const char* field_name)
{
	if(value.find_first_of("\r\n") != std::string::npos)
		throw quelm::Exception(std::string("The e-mail's ") + field_name + " contains a line break (CR or LF).");
}

std::string base64(const std::string& s)
{
	std::string out;
	Base64::encode(s.data(), s.size(), out);
	return out;
}

// Every line end (CR LF, a lone CR or a lone LF) as CR LF, and a '.' put before every line that
// starts with '.', so that no line of the body can end the message.
std::string bodyForTransmission(const std::string& contents)
{
	std::string out;
	out.reserve(contents.size() + contents.size() / 16 + 8);
	bool at_line_start = true;
	for(size_t i = 0; i < contents.size(); ++i)
	{
		const char c = contents[i];
		if(c == '\r' || c == '\n')
		{
			if(c == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') ++i;
			out += "\r\n";
			at_line_start = true;
			continue;
		}
		if(at_line_start && c == '.') out += '.';
		out += c;
		at_line_start = false;
	}
	return out;
}

// Closes the connection when no read has completed for timeout_s, waking a read blocked on it.
class ReadWatchdog
{
public:
	ReadWatchdog(const RefCountedPtr<TLSSocket>& socket_, double timeout_s_)
	    : socket(socket_), timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
	                           std::chrono::duration<double>(std::max(0.0, timeout_s_)))),
	      deadline(std::chrono::steady_clock::now() + timeout)
	{
		const StopSignalsBlockedScope blocked; // the stop signals are the main thread's
		thread = std::thread([this] { run(); });
	}

	~ReadWatchdog()
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			stopping = true;
		}
		cond.notify_all();
		thread.join();
	}

	void rearm()
	{
		std::lock_guard<std::mutex> lock(mutex);
		deadline = std::chrono::steady_clock::now() + timeout;
	}

	bool hasFired()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return fired;
	}

private:
	void run()
	{
		std::unique_lock<std::mutex> lock(mutex);
		while(!stopping)
		{
			if(std::chrono::steady_clock::now() >= deadline)
			{
				fired = true;
				lock.unlock();
				socket->shutdownAndClose();
				return;
			}
			cond.wait_until(lock, deadline);
		}
	}

	RefCountedPtr<TLSSocket> socket;
	const std::chrono::steady_clock::duration timeout;
	std::mutex mutex; // guards deadline, stopping and fired
	std::condition_variable cond;
	std::chrono::steady_clock::time_point deadline;
	bool stopping = false;
	bool fired = false;
	std::thread thread;
};

} // namespace

std::string EmailSender::escapeSpecials(const std::string& text)
{
	std::string out;
	out.reserve(text.size());
	for(char c : text)
	{
		const uint8_t b = (uint8_t)c;
		bool special = b <= 0x20 || b == 0x7F;
		switch(c)
		{
		case '"':
		case '(':
		case ')':
		case ',':
		case ':':
		case ';':
		case '<':
		case '>':
		case '[':
		case '\\':
		case ']':
			special = true;
			break;
		default:
			break;
		}
		if(special) out += '\\';
		out += c;
	}
	return out;
}

int32_t EmailSender::parseReplyCode(Parser& parser)
{
	while(true)
	{
		int32_t code;
		if(!parser.readInt32(code)) throw quelm::Exception("Failed to parse result code");
		if(parser.eof()) throw quelm::Exception("EOF after code.");
		const char separator = parser.currentChar();
		if(separator != '-' && separator != ' ') throw quelm::Exception("Failed to parse char after code.");

		// To just after the next CR LF, or to the end.
		while(parser.notEOF() && !parser.matchLiteral("\r\n"))
			parser.pos++;

		if(separator == ' ') return code;
	}
}

void EmailSender::expectReplyCode(Parser& parser, int32_t expected)
{
	const int32_t got = parseReplyCode(parser);
	if(got != expected)
		throw quelm::Exception("Expected code " + std::to_string(expected) + " from server, got code " +
		                       std::to_string(got));
}

std::string EmailSender::buildDialogue(const std::string& date) const
{
	const std::string Q = "\"";
	std::string d;
	d += "EHLO " + ehlo_hostname + "\r\n";
	d += "AUTH LOGIN\r\n";
	d += base64(smtp_username) + "\r\n";
	d += base64(smtp_password) + "\r\n";
	d += "MAIL FROM:<" + escapeSpecials(from_email_addr) + ">\r\n";
	d += "RCPT TO:<" + escapeSpecials(to_email_addr) + ">\r\n";
	d += "DATA\r\n";
	d += "From: " + Q + escapeSpecials(from_name) + Q + " <" + escapeSpecials(from_email_addr) + ">\r\n";
	d += "To: " + Q + escapeSpecials(to_name) + Q + " <" + escapeSpecials(to_email_addr) + ">\r\n";
	d += "Date: " + date + "\r\n";
	d += "Subject: " + subject + "\r\n";
	d += "\r\n";
	d += bodyForTransmission(contents) + "\r\n";
	d += ".\r\n";
	d += "QUIT\r\n";
	return d;
}

void EmailSender::sendEmail()
{
	refuseLineBreaks(from_name, "sender name");
	refuseLineBreaks(from_email_addr, "sender address");
	refuseLineBreaks(to_name, "recipient name");
	refuseLineBreaks(to_email_addr, "recipient address");
	refuseLineBreaks(subject, "subject");

	RefCountedPtr<MySocket> plain(new MySocket(smtp_servername, smtp_port));
	RefCountedPtr<TLSSocket> tls_socket;
	{
		TLSConfig config;
		if(!tls_ca_file.empty() && tls_config_set_ca_file(config.getConfig(), tls_ca_file.c_str()) != 0)
			throw MySocketExcep("Failed to load the CA file '" + tls_ca_file +
			                        "': " + getTLSConfigErrorString(config.getConfig()),
			                    MySocketExcep::ConnectionFailed);
		tls_socket = new TLSSocket(plain, config.getConfig(), smtp_servername);
	}

	std::string dialogue = buildDialogue(Clock::currentRFC822DateString());
	tls_socket->writeData(dialogue.data(), dialogue.size());
	OPENSSL_cleanse(dialogue.data(), dialogue.size()); // it holds the password

	// Every reply, until the server closes (after QUIT) or a read waits longer than the time-out.
	// isReadable alone cannot bound the wait: bytes that are not reply data (a TLS session ticket)
	// make the socket readable and the read then blocks, so a watchdog closes the connection.
	std::string replies;
	replies.reserve(1024);
	{
		ReadWatchdog watchdog(tls_socket, reply_timeout_seconds);
		char buf[REPLY_READ_SIZE_B];
		while(true)
		{
			size_t n;
			try
			{
				n = tls_socket->readSomeBytes(buf, sizeof(buf));
			}
			catch(MySocketExcep&)
			{
				if(watchdog.hasFired()) break; // the time-out ends the replies as a close would
				throw;
			}
			if(n == 0) break;
			if(replies.size() + n > MAX_REPLIES_SIZE_B)
				throw quelm::Exception("The SMTP server's replies exceeded " + std::to_string(MAX_REPLIES_SIZE_B) +
				                       " B.");
			replies.append(buf, n);
			watchdog.rearm();
		}
	}

	Parser parser(replies);
	expectReplyCode(parser, 220); // greeting
	expectReplyCode(parser, 250); // EHLO
	expectReplyCode(parser, 334); // user-name prompt
	expectReplyCode(parser, 334); // password prompt
	expectReplyCode(parser, 235); // authenticated
	expectReplyCode(parser, 250); // MAIL FROM
	expectReplyCode(parser, 250); // RCPT TO
	expectReplyCode(parser, 354); // start mail input
	const int32_t code = parseReplyCode(parser);
	if(code == 250)
		expectReplyCode(parser, 221); // QUIT
	else if(code != 221)
		throw quelm::Exception("Received unexpected code " + std::to_string(code));
}
