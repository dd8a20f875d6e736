/*
 * Handles an account's password secrets and converts the account to and from its stored form.
 * Checking, setting and resetting a password all go through computePasswordHash, which mixes in a
 * process-wide pepper, so the pepper must be set before them. Reset tokens arrive here as hashes
 * and are matched against the pending resets. The stream functions write the newest version and
 * read older ones by skipping absent fields; each reset is nested as a record with a version of
 * its own.
 */
#include "world/User.h"

#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/Mutex.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"
#include "foundation/StringUtils.h"
#include "world/TimeAndRandomSource.h"

#include <openssl/crypto.h>

#include <cstring>

namespace
{

// Guards pepper and pepper_set.
Mutex& pepperMutex()
{
	static Mutex mutex;
	return mutex;
}
std::string pepper;
// Kept apart from the text, so that an empty pepper that was set differs from none at all.
bool pepper_set = false;

// Equal lengths and equal bytes, in time that does not depend on where they differ.
bool constantTimeEqual(const void* a, size_t a_len, const void* b, size_t b_len)
{
	// The length is no secret, as a hash has 32 bytes. Two empty ranges count as equal without
	// passing their possibly null pointers on.
	if(a_len != b_len) return false;
	return a_len == 0 || CRYPTO_memcmp(a, b, a_len) == 0;
}

constexpr uint32_t USER_SERIALISATION_VERSION = 5;
constexpr uint32_t PASSWORD_RESET_SERIALISATION_VERSION = 2;

} // namespace

void setPasswordHashPepper(const std::string& new_pepper)
{
	Lock lock(pepperMutex());
	pepper = new_pepper;
	pepper_set = true;
}

void clearPasswordHashPepperForTesting()
{
	Lock lock(pepperMutex());
	// Wiped before clear(), which need not erase the characters in the buffer.
	OPENSSL_cleanse(pepper.data(), pepper.size());
	pepper.clear();
	pepper_set = false;
}

bool isPasswordHashPepperSet()
{
	Lock lock(pepperMutex());
	return pepper_set;
}

std::string computePasswordHash(const std::string& password, const std::string& salt)
{
	std::string input;
	{
		Lock lock(pepperMutex());
		if(!pepper_set)
			throw quelm::Exception(std::string("Passwords cannot be checked or set: the server credentials have no '") +
			                       PASSWORD_HASH_PEPPER_CREDENTIALS_KEY + "' value.");
		// Only this copy needs the mutex; the hashing below works on a local string, so password
		// checks do not wait for one another.
		input = pepper;
	}
	input += "------";
	input += password;
	input += "------";
	input += salt;

	const std::vector<uint8_t> digest = CryptoHashes::sha256OfString(input);
	// The hashed text holds the pepper: do not leave it behind in freed memory.
	OPENSSL_cleanse(input.data(), input.size());
	// Built with an explicit length, since the digest may hold zero bytes that would end a C
	// string.
	return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

User::User() : id(INVALID_USER_ID), created_time(0), flags(0), database_key(NOT_SAVED_DATABASE_KEY) {}

bool User::isPasswordValid(const std::string& password) const
{
	// Throws instead of returning false when no pepper is set. An account with an empty
	// hashed_password accepts no password, because the lengths 32 and 0 differ.
	const std::string hash = computePasswordHash(password, password_hash_salt);
	return constantTimeEqual(hash.data(), hash.size(), hashed_password.data(), hashed_password.size());
}

void User::setNewPasswordAndSalt(const std::string& password)
{
	uint8_t salt_bytes[32];
	TimeAndRandomSource::fillRandomBytes(salt_bytes, sizeof(salt_bytes));
	std::string new_salt;
	Base64::encode(salt_bytes, sizeof(salt_bytes), new_salt);

	// All that can fail has run on locals by the end of this line; salt and hash are then replaced
	// together, since one is useless without the other.
	std::string new_hash = computePasswordHash(password, new_salt);
	password_hash_salt = std::move(new_salt);
	hashed_password = std::move(new_hash);
	// A link mailed for the old password must not reset the new one.
	password_resets.clear();
}

ptrdiff_t User::findValidReset(std::span<const uint8_t> token_hash) const
{
	const uint64_t now = TimeAndRandomSource::now().time;
	for(size_t i = 0; i < password_resets.size(); ++i)
	{
		const PasswordReset& reset = password_resets[i];
		// The signed cast makes an entry dated 10 seconds ahead -10 old instead of hugely old.
		// With now at 5000, a reset made at 1401 has age 3599 and passes, while one made at 1400
		// has age 3600 and does not.
		const int64_t age = (int64_t)(now - reset.created_time.time);
		if(constantTimeEqual(reset.token_hash.data(), reset.token_hash.size(), token_hash.data(), token_hash.size()) &&
		   age < PASSWORD_RESET_VALID_SECONDS)
			return (ptrdiff_t)i;
	}
	return -1;
}

bool User::isResetTokenValid(std::span<const uint8_t> token_hash) const
{
	return findValidReset(token_hash) >= 0;
}

bool User::resetPasswordWithToken(std::span<const uint8_t> token_hash, const std::string& new_password)
{
	const ptrdiff_t index = findValidReset(token_hash);
	if(index < 0) return false;

	// If this throws for want of a pepper, nothing has changed yet and the link can still be used.
	hashed_password = computePasswordHash(new_password, password_hash_salt);
	// Every pending link dies with the password it was meant to replace, used or not.
	password_resets.clear();
	return true;
}

void readPasswordResetFromStream(InStream& stream, PasswordReset& reset)
{
	const uint32_t version = stream.readUInt32();
	if(version > PASSWORD_RESET_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(PASSWORD_RESET_SERIALISATION_VERSION) + ".");

	reset.created_time.readFromStream(stream);
	// The old token must still be read, as that moves the stream on to whatever follows this
	// reset.
	if(version == 1)
	{
		// This version stored the token itself; such a reset is made unusable.
		stream.readLengthPrefixedString(USER_MAX_STRING_LENGTH);
		reset.token_hash.fill(0);
		// Time 0 lies far beyond the validity limit, so the entry fails the age test and goes when
		// expired resets are next removed.
		reset.created_time = TimeStamp(0);
	}
	else
		stream.readData(reset.token_hash.data(), reset.token_hash.size());
}

void writePasswordResetToStream(const PasswordReset& reset, OutStream& stream)
{
	stream.writeUInt32(PASSWORD_RESET_SERIALISATION_VERSION);
	reset.created_time.writeToStream(stream);
	stream.writeData(reset.token_hash.data(), reset.token_hash.size());
}

void readUserFromStream(RandomAccessInStream& stream, User& user)
{
	const uint32_t version = stream.readUInt32();
	if(version > USER_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(USER_SERIALISATION_VERSION) + ".");

	// Stored as the raw bytes of a UserID, so a change of that type's width would shift every
	// later field.
	stream.readData(&user.id, sizeof(user.id));
	user.created_time.readFromStream(stream);
	user.name = stream.readLengthPrefixedString(USER_MAX_STRING_LENGTH);
	user.email_address = stream.readLengthPrefixedString(USER_MAX_STRING_LENGTH);
	user.hashed_password = stream.readLengthPrefixedString(USER_MAX_STRING_LENGTH);
	user.password_hash_salt = stream.readLengthPrefixedString(USER_MAX_STRING_LENGTH);

	// Fields follow the order of the record, not of their versions: this one came with version 3
	// but stands before the resets of version 2.
	if(version >= 3) user.controlled_eth_address = stream.readLengthPrefixedString(USER_MAX_STRING_LENGTH);

	if(version >= 2)
	{
		const uint32_t num_resets = stream.readUInt32();
		if(num_resets > USER_MAX_NUM_PASSWORD_RESETS)
			throw quelm::Exception("Too many password resets: " + uint32ToString(num_resets));

		// Grown as entries are read, so a count larger than the data allocates nothing up front.
		std::vector<PasswordReset> resets;
		for(uint32_t i = 0; i < num_resets; ++i)
		{
			PasswordReset reset;
			readPasswordResetFromStream(stream, reset);
			resets.push_back(reset);
		}
		// Replaced only once every entry has been read, so a broken entry leaves the old list in
		// place, though the fields before it are already overwritten.
		user.password_resets = std::move(resets);
	}

	if(version >= 4) readAvatarSettingsFromStream(stream, user.avatar_settings);

	if(version >= 5) user.flags = stream.readUInt32();
}

void writeUserToStream(const User& user, RandomAccessOutStream& stream)
{
	stream.writeUInt32(USER_SERIALISATION_VERSION);
	stream.writeData(&user.id, sizeof(user.id));
	user.created_time.writeToStream(stream);
	stream.writeLengthPrefixedString(user.name);
	stream.writeLengthPrefixedString(user.email_address);
	stream.writeLengthPrefixedString(user.hashed_password);
	stream.writeLengthPrefixedString(user.password_hash_salt);
	stream.writeLengthPrefixedString(user.controlled_eth_address);
	// Must stay within USER_MAX_NUM_PASSWORD_RESETS or the reader refuses the record;
	// sendPasswordResetEmail keeps to that limit when it adds a reset.
	stream.writeUInt32((uint32_t)user.password_resets.size());
	for(const PasswordReset& reset : user.password_resets)
		writePasswordResetToStream(reset, stream);
	writeAvatarSettingsToStream(user.avatar_settings, stream);
	stream.writeUInt32(user.flags);
}
