/*
 * Runs EmailSender against a scripted mail server on the local machine, and calls its reply parser
 * and escaping directly. A dialogue test starts a ScriptedSMTPPeer with a certificate and a fixed
 * text of replies, points a sender from makeSender at the peer's port, and then compares what the
 * peer received or the text of the exception. The replies do not depend on what the sender writes,
 * so a case can pair any reply text with an ordinary mail.
 */
#include "networking/EmailSender.h"

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/ScriptedSMTPPeer.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace NetTest;

namespace
{

// SetUp must run before makeSender, which reads the CA file through certs. The fixture only points
// at the certificates and does not own them.
class EmailSenderTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		initNetworking();
		certs = &getTestCertificates();
	}

	// A sender for the scripted peer on port, verifying it against the test CA.
	EmailSender makeSender(int port)
	{
		EmailSender s;
		s.smtp_servername = "127.0.0.1";
		s.smtp_port = port;
		s.tls_ca_file = certs->ca_cert;
		s.smtp_username = "mailer";
		s.smtp_password = "s3cret pass";
		s.from_name = "Morlevant Site";
		s.from_email_addr = "noreply@morlevant.test";
		// The quotes and spaces make the To line show the escaping, and the bare newline in
		// contents below shows the conversion to CRLF.
		s.to_name = "Ann \"A\" Lee";
		s.to_email_addr = "ann@example.test";
		s.subject = "Hello there";
		s.contents = "Line one\nLine two";
		s.ehlo_hostname = "client.morlevant.test";
		return s;
	}

	// The received dialogue with its Date line replaced by "Date: *", after checking that line's form
	// ("Www, D Mon YYYY HH:MM:SS GMT").
	static std::string withDateMasked(const std::string& received)
	{
		// The leading line break makes the search match only at the start of a line. The 8 added
		// below is the length of the whole pattern, two bytes for the break and six for "Date: ".
		const size_t start = received.find("\r\nDate: ");
		EXPECT_NE(start, std::string::npos) << received;
		// EXPECT_NE does not stop the function, and the ASSERT forms cannot be used where a value
		// is returned, so the missing line needs its own way out.
		if(start == std::string::npos) return received;
		const size_t value_start = start + 8;
		const size_t end = received.find("\r\n", value_start);
		const std::string date = received.substr(value_start, end - value_start);
		// The length is 28 with a one-digit day, as in "Thu, 1 Jan 1970 00:00:00 GMT", and 29 with
		// two digits. It is tested first so that date[3] exists when it is read.
		EXPECT_TRUE(date.size() >= 28 && date.size() <= 29 && date[3] == ',' && date.ends_with(" GMT")) << date;
		bool known_day = false;
		for(int day = 0; day < 7; ++day)
			known_day = known_day || date.starts_with(Clock::dayOfWeekAbbreviation(day) + ", ");
		EXPECT_TRUE(known_day) << date;
		return received.substr(0, value_start) + "*" + received.substr(end);
	}

	const TestCertificates* certs = nullptr;
};

TEST_F(EmailSenderTest, SendsTheWholeDialogueAndAcceptsTheReplies)
{
	ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES);
	EmailSender sender = makeSender(peer.port);
	sender.sendEmail();

	// The whole client side is compared as one string, so an extra, missing or misplaced command
	// fails the test. Only the date varies between runs, hence the mask.
	const std::string expected = "EHLO client.morlevant.test\r\n"
	                             "AUTH LOGIN\r\n"
	                             "bWFpbGVy\r\n"         // mailer
	                             "czNjcmV0IHBhc3M=\r\n" // s3cret pass
	                             "MAIL FROM:<noreply@morlevant.test>\r\n"
	                             "RCPT TO:<ann@example.test>\r\n"
	                             "DATA\r\n"
	                             "From: \"Morlevant\\ Site\" <noreply@morlevant.test>\r\n"
	                             "To: \"Ann\\ \\\"A\\\"\\ Lee\" <ann@example.test>\r\n"
	                             "Date: *\r\n"
	                             "Subject: Hello there\r\n"
	                             "\r\n"
	                             "Line one\r\n"
	                             "Line two\r\n"
	                             ".\r\n"
	                             "QUIT\r\n";
	EXPECT_EQ(withDateMasked(peer.waitForReceived()), expected);
}

TEST_F(EmailSenderTest, BodyLinesStartingWithADotAreDotStuffedAfterLineEndsBecomeCRLF)
{
	struct Case
	{
		std::string contents;
		std::string sent_body; // between the empty line after the headers and ".\r\nQUIT\r\n"
	};
	// Line ends are converted before dots are doubled, so the dot in "a\n.\nb" starts a line and
	// is sent as "..". A lone carriage return counts as a line end too. The dot that ends "x." is
	// left alone, while the line ".." gains one, and empty contents still give one empty line.
	const Case cases[] = {
	    {".", "..\r\n"}, {"a\n.\nb", "a\r\n..\r\nb\r\n"}, {"a\r\n.b\rc", "a\r\n..b\r\nc\r\n"},
	    {"", "\r\n"},    {"x.\n..", "x.\r\n...\r\n"},
	};
	for(const Case& c : cases)
	{
		ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES);
		EmailSender sender = makeSender(peer.port);
		sender.contents = c.contents;
		sender.sendEmail();
		const std::string received = peer.waitForReceived();
		// The first empty line ends the headers; adding 4 skips its two line breaks.
		const size_t body_start = received.find("\r\n\r\n");
		ASSERT_NE(body_start, std::string::npos) << received;
		EXPECT_EQ(received.substr(body_start + 4), c.sent_body + ".\r\nQUIT\r\n") << "contents: " << c.contents;
	}
}

TEST_F(EmailSenderTest, ReplySequencesAreJudgedInOrder)
{
	struct Case
	{
		std::string replies;
		std::string error; // empty: success
	};
	// The replies up to DATA in order: greeting, EHLO, the two login prompts, login accepted,
	// sender, recipient, and the go-ahead for the data.
	const std::string before_data =
	    "220 hi\r\n250 ok\r\n334 u\r\n334 p\r\n235 auth ok\r\n250 ok\r\n250 ok\r\n354 go\r\n";
	// A reply text that stops early fails as a missing code, not as a wrong one: after "250
	// queued" a further reply is still expected, and without it the mail counts as failed.
	const Case cases[] = {
	    {SMTP_ACCEPTING_REPLIES, ""},
	    {before_data + "221 bye\r\n", ""}, // no 250 after the data, 221 in its place
	    {"220 hi\r\n250 ok\r\n334 u\r\n334 p\r\n535 5.7.8 Authentication failed\r\n",
	     "Expected code 235 from server, got code 535"},
	    {before_data + "554 rejected\r\n221 bye\r\n", "Received unexpected code 554"},
	    {before_data + "250 queued\r\n", "Failed to parse result code"},
	    {"220 hi\r\n250 ok\r\n334 u\r\n", "Failed to parse result code"},
	    {"421 busy\r\n", "Expected code 220 from server, got code 421"},
	};
	for(const Case& c : cases)
	{
		ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, c.replies);
		EmailSender sender = makeSender(peer.port);
		if(c.error.empty())
			EXPECT_NO_THROW(sender.sendEmail()) << c.replies;
		else
			EXPECT_EQ(exceptionText([&] { sender.sendEmail(); }), c.error) << c.replies;
	}
}

TEST_F(EmailSenderTest, AServerThatNeverClosesEndsTheReadingAfterTheTimeOut)
{
	// All replies sent, but no close after QUIT: the mail was accepted.
	{
		ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES,
		                      /*close_after_quit=*/false);
		EmailSender sender = makeSender(peer.port);
		// Long enough for a busy machine to deliver the replies, which the peer sends right after
		// the handshake, before the time-out ends the reading.
		sender.reply_timeout_seconds = 1.0;
		const auto start = std::chrono::steady_clock::now();
		EXPECT_NO_THROW(sender.sendEmail());
		// Finishing sooner than MAX_WAIT_S shows that the sender's own reply time-out ended the
		// reading.
		EXPECT_LT(std::chrono::steady_clock::now() - start,
		          std::chrono::duration<double>(ScriptedSMTPPeer::MAX_WAIT_S));
		EXPECT_NE(peer.waitForReceived().find("QUIT\r\n"), std::string::npos);
	}
	// Nothing at all sent back: the replies collected (none) fail the check.
	{
		// A short time-out is enough here, because no reply has to arrive in time.
		ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, "", /*close_after_quit=*/false);
		EmailSender sender = makeSender(peer.port);
		sender.reply_timeout_seconds = 0.3;
		EXPECT_EQ(exceptionText([&] { sender.sendEmail(); }), "Failed to parse result code");
	}
}

// Tries both line break characters in each of the five header fields. Sent unchanged, the break
// would make the appended text a line of its own in the dialogue.
TEST_F(EmailSenderTest, LineBreaksInHeaderFieldsAreRefusedBeforeConnecting)
{
	for(int field = 0; field < 5; ++field)
		for(const char* line_break : {"\r", "\n"})
		{
			ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES);
			EmailSender sender = makeSender(peer.port);
			// The pointers lead into this round's sender, so the array is built anew for each one.
			// Its length must match the limit of the field loop.
			std::string* targets[] = {&sender.from_name, &sender.from_email_addr, &sender.to_name,
			                          &sender.to_email_addr, &sender.subject};
			*targets[field] += std::string(line_break) + "RCPT TO:<victim@example.test>";
			const std::string error = exceptionText([&] { sender.sendEmail(); });
			EXPECT_NE(error.find("line break"), std::string::npos) << error;
			// No connection at all means that the check ran before any network traffic.
			EXPECT_EQ(peer.num_connections.load(), 0);
		}
}

TEST_F(EmailSenderTest, AServerWhoseCertificateIsNotFromTheConfiguredCAIsRefused)
{
	ScriptedSMTPPeer peer(certs->other_ca_server_cert, certs->other_ca_server_key, SMTP_ACCEPTING_REPLIES);
	EmailSender sender = makeSender(peer.port);
	EXPECT_THROW(sender.sendEmail(), MySocketExcep);
	// The handshake fails before the dialogue starts, so not even EHLO, let alone the login,
	// reaches this peer.
	EXPECT_EQ(peer.waitForReceived(), "");
}

TEST(EmailSenderReplyCodes, ParsesSingleAndMultiLineReplies)
{
	struct Case
	{
		std::string text;
		int32_t code;      // when error is empty
		std::string error; // empty: success
		uint64_t end_pos;  // cursor after success
	};
	// end_pos shows that the cursor stops just past the reply, where the next one begins: the
	// three lines of the second case take 11 + 12 + 10 = 33 bytes. A dash after the code promises
	// another line, so "250-first" alone fails while looking for the next code.
	const Case cases[] = {
	    {"250 ok\r\nrest", 250, "", 8},
	    {"250-first\r\n250-second\r\n250 last\r\n", 250, "", 33},
	    {"250-first\r\n999 last\r\n", 999, "", 21}, // continuation codes are not compared
	    {"220 no line end", 220, "", 15},
	    {"", 0, "Failed to parse result code", 0},
	    {"abc", 0, "Failed to parse result code", 0},
	    {"250", 0, "EOF after code.", 0},
	    {"250x\r\n", 0, "Failed to parse char after code.", 0},
	    {"250-first\r\n", 0, "Failed to parse result code", 0},
	};
	for(const Case& c : cases)
	{
		Parser parser(c.text);
		if(c.error.empty())
		{
			EXPECT_EQ(EmailSender::parseReplyCode(parser), c.code) << c.text;
			EXPECT_EQ(parser.pos, c.end_pos) << c.text;
		}
		else
			EXPECT_EQ(exceptionText([&] { EmailSender::parseReplyCode(parser); }), c.error) << c.text;
	}

	// A well-formed reply with another code must be reported with both numbers, unlike the parse
	// failures above.
	const std::string text = "235 ok\r\n";
	Parser parser(text);
	EXPECT_EQ(exceptionText([&] { EmailSender::expectReplyCode(parser, 250); }),
	          "Expected code 250 from server, got code 235");
}

TEST(EmailSenderEscaping, BackslashesExactlyTheSpecialCharacters)
{
	EXPECT_EQ(EmailSender::escapeSpecials("Ann Lee"), "Ann\\ Lee");
	EXPECT_EQ(EmailSender::escapeSpecials("a\"b"), "a\\\"b");
	EXPECT_EQ(EmailSender::escapeSpecials("()<>[]:;,\\"), "\\(\\)\\<\\>\\[\\]\\:\\;\\,\\\\");
	EXPECT_EQ(EmailSender::escapeSpecials(std::string("\x01\t\x7F", 3)), "\\\x01\\\t\\\x7F");
	// Both strings are built with an explicit length, since construction from a plain C string
	// would stop at the zero byte.
	EXPECT_EQ(EmailSender::escapeSpecials(std::string(1, '\0')), std::string("\\\0", 2));
	// Punctuation that must pass through untouched, including '@' and '.'.
	const std::string plain = "azAZ09!#$%&'*+-./=?@^_{|}~`";
	EXPECT_EQ(EmailSender::escapeSpecials(plain), plain);
	// Where char is signed these bytes are negative, so a simple comparison against the control
	// range would escape them by mistake.
	const std::string utf8 = "J\xC3\xBCrgen"; // UTF-8 is copied unchanged
	EXPECT_EQ(EmailSender::escapeSpecials(utf8), utf8);
}

} // namespace
