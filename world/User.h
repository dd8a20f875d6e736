// The user account record: name, e-mail address, the salted and peppered password hash, pending
// password resets, the linked Ethereum address, avatar appearance and flags.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/AvatarSettings.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class InStream;
class OutStream;
class RandomAccessInStream;
class RandomAccessOutStream;

// Key of the credentials file that holds the password-hash pepper.
inline constexpr const char* PASSWORD_HASH_PEPPER_CREDENTIALS_KEY = "password_hash_pepper";

// A reset token is valid for ages (in seconds) below this.
inline constexpr int64_t PASSWORD_RESET_VALID_SECONDS = 3600;

inline constexpr size_t USER_MAX_STRING_LENGTH = 10000;
inline constexpr uint32_t USER_MAX_NUM_PASSWORD_RESETS = 100000;

// Sets the pepper that computePasswordHash puts before every password, once at start-up (tests set
// their own). It must equal the text the stored hashes were made with. Never logged.
void setPasswordHashPepper(const std::string& pepper);
bool isPasswordHashPepperSet();
// Back to the unset state of a fresh process.
void clearPasswordHashPepperForTesting();

// SHA-256 of pepper + "------" + password + "------" + salt, as a string of 32 raw bytes. Throws
// quelm::Exception naming the credentials key when no pepper has been set.
std::string computePasswordHash(const std::string& password, const std::string& salt);

// What User::sendPasswordResetEmail needs to send its e-mail. The web site fills it from the
// credentials keys "email_sending_smtp_servername", "email_sending_smtp_username",
// "email_sending_smtp_password", "email_sending_from_name", "email_sending_from_email_addr",
// "email_sending_reset_webserver_hostname" and "email_sending_ehlo_hostname".
struct PasswordResetEmailSettings
{
	std::string smtp_servername;
	std::string smtp_username;
	std::string smtp_password; // never logged
	std::string from_name;
	std::string from_email_addr;
	std::string reset_webserver_hostname; // host of the link in the e-mail
	std::string ehlo_hostname;            // the name given in EHLO; empty: reset_webserver_hostname
	int smtp_port = 465;
	std::string tls_ca_file; // CA bundle the SMTP server is verified against; empty: the system's
};

// A pending password reset. The token itself is never stored, only its SHA-256.
struct PasswordReset
{
	TimeStamp created_time;
	std::array<uint8_t, 32> token_hash{};
};

class User : public ThreadSafeRefCounted
{
public:
	static constexpr uint32_t WORLD_GARDENER = 1;
	static constexpr uint32_t ALLOW_DYN_TEX_UPDATE_CHECKING = 2;

	User();

	// Constant-time comparison of the password's hash with hashed_password.
	bool isPasswordValid(const std::string& password) const;

	// A new random salt, then the new hash; every pending reset is removed. On failure (no pepper,
	// random source) nothing changes.
	void setNewPasswordAndSalt(const std::string& password);

	// True when some pending reset has exactly this hash and is younger than
	// PASSWORD_RESET_VALID_SECONDS (an entry dated in the future passes too).
	bool isResetTokenValid(std::span<const uint8_t> token_hash) const;

	// When some valid reset matches: sets the password (keeping the salt), removes every pending
	// reset and returns true. Returns false and changes nothing when no reset matches.
	bool resetPasswordWithToken(std::span<const uint8_t> token_hash, const std::string& new_password);

	// E-mails a new reset link to email_address and, only once the mail was accepted, records the
	// reset. A sending failure is thrown (the e-mail sender's exception) and nothing is recorded.
	// The mail goes out without world_state_mutex (it may take seconds); the resets are read and
	// changed only under it. Expired resets are dropped first; while USER_MAX_NUM_PASSWORD_RESETS
	// valid ones remain, nothing is sent and "too many pending password resets" is thrown.
	// REQUIRES: world_state_mutex not held by the caller.
	void sendPasswordResetEmail(const PasswordResetEmailSettings& settings, Mutex& world_state_mutex);

	UserID id;
	TimeStamp created_time;
	std::string name;
	std::string email_address;
	std::string hashed_password;           // 32 raw bytes
	std::string password_hash_salt;        // Base64 text of 32 random bytes
	std::string current_eth_signing_nonce; // not stored
	std::string controlled_eth_address;
	std::vector<PasswordReset> password_resets; // oldest first
	AvatarSettings avatar_settings;
	uint32_t flags;
	DatabaseKey database_key; // not stored

private:
	// Removes the resets that are no longer valid (age at least PASSWORD_RESET_VALID_SECONDS).
	void removeExpiredResets();
	// Throws when no further reset may be recorded.
	void checkRoomForAnotherReset();

	// Index of the first valid reset matching token_hash, or -1.
	ptrdiff_t findValidReset(std::span<const uint8_t> token_hash) const;
};

using UserRef = RefCountedPtr<User>;

// Stored form, version 5. The reader fills the given user and leaves fields its version lacks as
// they were; versions above 5 throw "Unsupported version N, expected 5.".
void readUserFromStream(RandomAccessInStream& stream, User& user);
void writeUserToStream(const User& user, RandomAccessOutStream& stream);

// Stored form, version 2. A version 1 reset reads as a zero hash of time 0, which nothing matches.
void readPasswordResetFromStream(InStream& stream, PasswordReset& reset);
void writePasswordResetToStream(const PasswordReset& reset, OutStream& stream);
