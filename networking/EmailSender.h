// Sending one plain-text e-mail through an SMTP server that speaks TLS from the first byte,
// logging in with AUTH LOGIN.
#pragma once

#include <cstdint>
#include <string>

class Parser;

inline constexpr int EMAIL_SENDER_DEFAULT_SMTP_PORT = 465;

// Fill the fields, then call sendEmail. The whole client side of the dialogue is written at once
// and the server's replies are checked afterwards: one connection, one write, one read loop.
// The password is never logged; on the wire it travels inside TLS, Base64-encoded.
class EmailSender
{
public:
	// Sends the message or throws: MySocketExcep for connection and TLS failures, quelm::Exception
	// for a refused reply or for a CR or LF in a name, an address or the subject (refused before
	// connecting).
	void sendEmail();

	// A copy with a backslash before every byte 0x00-0x20, 0x7F and each of " ( ) , : ; < > [ \ ].
	static std::string escapeSpecials(const std::string& text);
	// The code of the reply at the cursor, whose lines it consumes (continuation lines "NNN-" are
	// skipped). Throws quelm::Exception on text that is not a reply.
	static int32_t parseReplyCode(Parser& parser);
	// Throws "Expected code E from server, got code G" unless the next reply has code expected.
	static void expectReplyCode(Parser& parser, int32_t expected);

	std::string smtp_servername; // also the TLS server name
	std::string smtp_username;
	std::string smtp_password;
	std::string from_name;
	std::string from_email_addr;
	std::string to_name;
	std::string to_email_addr;
	std::string subject;
	std::string contents; // line ends are sent as CR LF whatever they are here

	std::string ehlo_hostname; // the client's name in EHLO
	int smtp_port = EMAIL_SENDER_DEFAULT_SMTP_PORT;
	// PEM file of the certificate authorities the server is verified against. Empty: the system's
	// bundle (libtls's default, Debian's ca-certificates).
	std::string tls_ca_file;
	// A wait for reply bytes longer than this closes the connection and ends the reading as if the
	// server had closed, so that a server that never closes after QUIT cannot hold the caller.
	double reply_timeout_seconds = 60.0;

private:
	// The whole text the client sends, from EHLO to QUIT, with the given Date value.
	std::string buildDialogue(const std::string& date) const;
};
