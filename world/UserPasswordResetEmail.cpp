/*
 * Issues password reset links by e-mail in three stages. Under the world-state mutex it checks for
 * room and copies the address; without the mutex it makes a token and sends the mail; under the
 * mutex again it records the token's hash, which User::resetPasswordWithToken later looks for.
 */
#include "world/User.h"

#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "networking/EmailSender.h"
#include "networking/web/Escaping.h"
#include "world/TimeAndRandomSource.h"

#include <openssl/crypto.h>

#include <algorithm>

void User::removeExpiredResets()
{
	// The exact opposite of the age test in findValidReset, so an entry is either still usable or
	// removed: age 3599 stays, 3600 goes.
	const uint64_t now = TimeAndRandomSource::now().time;
	std::erase_if(password_resets, [now](const PasswordReset& reset)
	              { return (int64_t)(now - reset.created_time.time) >= PASSWORD_RESET_VALID_SECONDS; });
}

void User::checkRoomForAnotherReset()
{
	removeExpiredResets();
	if(password_resets.size() >= USER_MAX_NUM_PASSWORD_RESETS)
		throw quelm::Exception("too many pending password resets");
}

void User::sendPasswordResetEmail(const PasswordResetEmailSettings& settings, Mutex& world_state_mutex)
{
	std::string recipient;
	{
		Lock lock(world_state_mutex);
		checkRoomForAnotherReset();
		// Copied while locked, because the mail is sent after the mutex is released.
		recipient = email_address;
	}

	uint8_t random_bytes[32];
	TimeAndRandomSource::fillRandomBytes(random_bytes, sizeof(random_bytes));
	std::string encoded;
	Base64::encode(random_bytes, sizeof(random_bytes), encoded);
	OPENSSL_cleanse(random_bytes, sizeof(random_bytes));
	// Base64's alphabet, so the token may hold '+' and '/': the link escapes them.
	const std::string token = encoded.substr(0, 16);

	// Hashes the 16 characters as text, not the bytes they encode, so a token from a link must be
	// unescaped and hashed the same way to match.
	const std::vector<uint8_t> token_hash = CryptoHashes::sha256OfString(token);

	EmailSender sender;
	sender.smtp_servername = settings.smtp_servername;
	sender.smtp_username = settings.smtp_username;
	sender.smtp_password = settings.smtp_password;
	sender.from_name = settings.from_name;
	sender.from_email_addr = settings.from_email_addr;
	sender.to_name = "Morlevant user";
	sender.to_email_addr = recipient;
	sender.subject = "Password Reset";
	sender.contents = "To reset your Morlevant password, please visit the following URL: https://" +
	                  settings.reset_webserver_hostname + "/reset_password_email?token=" + web::urlEscape(token);
	sender.ehlo_hostname = settings.ehlo_hostname.empty() ? settings.reset_webserver_hostname : settings.ehlo_hostname;
	sender.smtp_port = settings.smtp_port;
	sender.tls_ca_file = settings.tls_ca_file;
	sender.sendEmail();

	PasswordReset reset;
	// Taken after the sending, so a slow mail server does not use up part of the hour.
	reset.created_time = TimeAndRandomSource::now();
	std::copy(token_hash.begin(), token_hash.end(), reset.token_hash.begin());
	Lock lock(world_state_mutex);
	// Another request may have filled the list while the mail went out.
	checkRoomForAnotherReset();
	password_resets.push_back(reset);
}
