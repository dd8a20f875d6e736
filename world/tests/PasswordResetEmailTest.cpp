/*
 * Runs sendPasswordResetEmail against a scripted SMTP peer on the local machine and checks both
 * the bytes the peer received and the resets recorded on the user. The fixture replaces the random
 * source and the clock, which makes the token, its hash and the expiry times predictable. A reset
 * is expected in the user's list after an accepted mail, and none after a refused one. Tests
 * create the peer before the settings, because the settings need its port.
 */
#include "world/User.h"

#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "world/TimeAndRandomSource.h"

#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/ScriptedSMTPPeer.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NetTest;

namespace
{

class PasswordResetEmailTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		initNetworking();
		certs = &getTestCertificates();
		// Random bytes whose Base64 begins "++++////": the token holds both '+' and '/'.
		TimeAndRandomSource::setRandomSourceForTesting(
		    [](void* buf, size_t len)
		    {
			    static const uint8_t start[6] = {0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF};
			    uint8_t* p = static_cast<uint8_t*>(buf);
			    // After the six fixed bytes come the index values 6, 7, 8 and so on. Twelve bytes
			    // encode to 16 Base64 characters, and bytes 6 to 11 give the "BgcICQoL" at the
			    // token's end.
			    for(size_t i = 0; i < len; ++i)
				    p[i] = i < 6 ? start[i] : (uint8_t)i;
		    });
		TimeAndRandomSource::setClockForTesting([] { return TimeStamp(1700000000); });

		user = new User();
		user->email_address = "player@example.test";
	}

	void TearDown() override
	{
		// The replaced sources are shared by the whole process, so they are cleared here to keep
		// the fixed bytes and time out of later tests.
		TimeAndRandomSource::setRandomSourceForTesting({});
		TimeAndRandomSource::setClockForTesting({});
	}

	PasswordResetEmailSettings settingsFor(int port)
	{
		// ehlo_hostname is left unset, in which case the client introduces itself with
		// reset_webserver_hostname.
		PasswordResetEmailSettings s;
		s.smtp_servername = "127.0.0.1";
		s.smtp_port = port;
		// The peer presents a certificate from the test set, so the client is given that set's CA
		// to check it against.
		s.tls_ca_file = certs->ca_cert;
		s.smtp_username = "mailer";
		s.smtp_password = "pw";
		s.from_name = "Morlevant";
		s.from_email_addr = "noreply@morlevant.test";
		s.reset_webserver_hostname = "www.morlevant.test";
		return s;
	}

	const TestCertificates* certs = nullptr;
	UserRef user;
	// Passed to sendPasswordResetEmail, and not held by the tests when they call it.
	Mutex mutex;
};

// The token the fixed random bytes give: the first 16 characters of their Base64 text.
const std::string EXPECTED_TOKEN = "++++////BgcICQoL";

TEST_F(PasswordResetEmailTest, TheMailCarriesTheEscapedTokenAndTheResetIsRecorded)
{
	ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES);
	user->sendPasswordResetEmail(settingsFor(peer.port), mutex);

	const std::string received = peer.waitForReceived();
	EXPECT_NE(received.find("EHLO www.morlevant.test\r\n"), std::string::npos) << received; // no EHLO setting
	EXPECT_NE(received.find("RCPT TO:<player@example.test>\r\n"), std::string::npos);
	EXPECT_NE(received.find("To: \"Morlevant\\ user\" <player@example.test>\r\n"), std::string::npos);
	EXPECT_NE(received.find("Subject: Password Reset\r\n"), std::string::npos);
	// In the URL '+' becomes %2B and '/' becomes %2F, as a bare '+' in a query is commonly decoded
	// as a space. The lone dot ends the message, and QUIT follows it.
	EXPECT_NE(
	    received.find("\r\n\r\nTo reset your Morlevant password, please visit the following URL: "
	                  "https://www.morlevant.test/reset_password_email?token=%2B%2B%2B%2B%2F%2F%2F%2FBgcICQoL\r\n."
	                  "\r\nQUIT\r\n"),
	    std::string::npos)
	    << received;

	ASSERT_EQ(user->password_resets.size(), 1u);
	const std::vector<uint8_t> expected_hash = CryptoHashes::sha256OfString(EXPECTED_TOKEN);
	// The user keeps the SHA-256 hash, 32 bytes, and not the token that was mailed.
	EXPECT_EQ(std::memcmp(user->password_resets[0].token_hash.data(), expected_hash.data(), 32), 0);
	EXPECT_EQ(user->password_resets[0].created_time.time, 1700000000u);
	EXPECT_TRUE(user->isResetTokenValid(expected_hash));
}

TEST_F(PasswordResetEmailTest, TheEhloSettingNamesTheClient)
{
	ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES);
	PasswordResetEmailSettings settings = settingsFor(peer.port);
	settings.ehlo_hostname = "mailer.morlevant.test";
	user->sendPasswordResetEmail(settings, mutex);
	// Searching backwards from position 0 can match only at the very start, so this also shows
	// that EHLO is the first thing sent.
	EXPECT_EQ(peer.waitForReceived().rfind("EHLO mailer.morlevant.test\r\n", 0), 0u);
}

TEST_F(PasswordResetEmailTest, ARefusedMailRecordsNoReset)
{
	ScriptedSMTPPeer peer(certs->server_cert, certs->server_key,
	                      "220 hi\r\n250 ok\r\n334 u\r\n334 p\r\n535 5.7.8 Authentication failed\r\n");
	try
	{
		user->sendPasswordResetEmail(settingsFor(peer.port), mutex);
		ADD_FAILURE() << "no exception";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "Expected code 235 from server, got code 535");
	}
	EXPECT_TRUE(user->password_resets.empty());
}

// With the list full of valid resets nothing is sent (port 1 has no listener, so an attempt would
// fail with a connection error instead); expired entries make room and are dropped.
TEST_F(PasswordResetEmailTest, AFullListOfValidResetsSendsNothingWhileExpiredOnesAreDropped)
{
	const std::vector<uint8_t> other_hash = CryptoHashes::sha256OfString("another token");
	const auto fill = [&](uint64_t created_time)
	{
		PasswordReset reset;
		reset.created_time = TimeStamp(created_time);
		std::copy(other_hash.begin(), other_hash.end(), reset.token_hash.begin());
		// Replaces the list with the maximum number of entries, all of the same age and with a
		// hash that does not belong to the expected token.
		user->password_resets.assign(USER_MAX_NUM_PASSWORD_RESETS, reset);
	};

	// A reset is valid for less than 3600 seconds: at an age of 3599 it still fills a place, while
	// at exactly 3600 it has expired.
	fill(1700000000 - 3599); // still valid
	try
	{
		user->sendPasswordResetEmail(settingsFor(1), mutex);
		ADD_FAILURE() << "no exception";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "too many pending password resets");
	}
	EXPECT_EQ(user->password_resets.size(), USER_MAX_NUM_PASSWORD_RESETS);

	fill(1700000000 - 3600); // all expired
	ScriptedSMTPPeer peer(certs->server_cert, certs->server_key, SMTP_ACCEPTING_REPLIES);
	user->sendPasswordResetEmail(settingsFor(peer.port), mutex);
	EXPECT_NE(peer.waitForReceived().find("RCPT TO:<player@example.test>"), std::string::npos);
	// The expired entries are gone and the new reset is the single one left.
	ASSERT_EQ(user->password_resets.size(), 1u);
	EXPECT_TRUE(user->isResetTokenValid(CryptoHashes::sha256OfString(EXPECTED_TOKEN)));
}

} // namespace
