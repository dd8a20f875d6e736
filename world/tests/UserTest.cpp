/*
 * Pins down how a password is hashed and checked, how a mailed token replaces it, and how user
 * records of versions 0 to 5 are read and written. Hashing depends on the pepper, new salts on the
 * random source and token expiry on the clock, so the fixture fixes all three before each test.
 * Tests age a token by moving `now`, never by waiting. Record tests build the stored bytes by
 * hand, read them, and for the newest form compare the writer's output with the same bytes.
 */
#include "world/User.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/CryptoHashes.h"
#include "foundation/StringUtils.h"
#include "world/TimeAndRandomSource.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace
{

const std::string TEST_PEPPER = "Pq7#xZ!m2Lw9Rt"; // 14 characters, like the pepper of existing data

// Sets the pepper, a fixed clock and a counting random source for each test; restores the real
// sources afterwards.
class UserTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Set again for each test, so one that clears the pepper cannot affect the next.
		setPasswordHashPepper(TEST_PEPPER);
		// The lambda reads `now` at each call, so a test moves the clock just by assigning to that
		// member.
		TimeAndRandomSource::setClockForTesting([this]() { return TimeStamp(now); });
		TimeAndRandomSource::setRandomSourceForTesting(
		    [this](void* buf, size_t len)
		    {
			    // The counter carries on from call to call and wraps from 255 to 0, so the bytes
			    // are repeatable but two successive salts still differ.
			    for(size_t i = 0; i < len; ++i)
				    static_cast<uint8_t*>(buf)[i] = next_random_byte++;
		    });
	}
	void TearDown() override
	{
		// Both lambdas hold a pointer to this fixture, which is destroyed after the test. Left in
		// place, they would be called on a dead object.
		TimeAndRandomSource::setClockForTesting(nullptr);
		TimeAndRandomSource::setRandomSourceForTesting(nullptr);
	}

	uint64_t now = 1700000000;
	uint8_t next_random_byte = 0;
};

// User works with the SHA-256 of a token, not with the token, so tests must pass tokens through
// here before checking or redeeming them.
std::vector<uint8_t> hashOf(const std::string& token)
{
	return CryptoHashes::sha256OfString(token);
}

// Builds a reset as it is stored: creation time and hash, with the token itself nowhere in it.
PasswordReset resetFor(const std::string& token, uint64_t created)
{
	PasswordReset reset;
	reset.created_time = TimeStamp(created);
	const std::vector<uint8_t> h = hashOf(token);
	// A SHA-256 digest is 32 bytes long and fills token_hash exactly.
	std::memcpy(reset.token_hash.data(), h.data(), 32);
	return reset;
}

// The settings form with no materials: model URL, count 0, 16 floats.
TestBytes& avatarSettingsForm(TestBytes& f, const std::string& model_url)
{
	f.str(model_url).u32(0);
	for(int i = 0; i < 16; ++i)
	{
		// i % 5 == 0 holds for 0, 5, 10 and 15, the diagonal of a 4 by 4 matrix. A diagonal of 2
		// also tells the stored matrix from an identity matrix.
		const float v = (i % 5 == 0) ? 2.0f : 0.0f;
		f.raw(&v, 4);
	}
	return f;
}

} // namespace

TEST_F(UserTest, PasswordHashMatchesDigestComputedOutside)
{
	// printf '%s' 'Pq7#xZ!m2Lw9Rt------correct horse------VGhpcyBpcyBhIHNhbHQgb2YgdGhpcnR5LXR3byBieXRlcyE=' | sha256sum
	const std::string expected = "957b8ba31f07854eab078b1e91a3eb5724dd548034d8cdaf3dc9864f637ca8d4";
	// The digest covers pepper, password and salt text joined by six dashes. Changing that order
	// or the separators would make every stored password hash fail to verify.
	const std::string hash = computePasswordHash("correct horse", "VGrstcHxcbGtYWPgaMPxs3CkhKvkmbH7QCY3xeInnXRhxpT=");
	ASSERT_EQ(hash.size(), 32u);
	// The hash is kept as 32 raw bytes, not as hex, so it is converted before it is compared with
	// the printed digest.
	EXPECT_EQ(StringUtils::bytesToLowerHex((const uint8_t*)hash.data(), hash.size()), expected);
}

TEST_F(UserTest, MissingPepperRefusesWithMessageNamingTheKey)
{
	User user;
	// This has to happen while the pepper is still set, since setting a password is itself refused
	// without it.
	user.setNewPasswordAndSalt("pw");
	user.password_resets.push_back(resetFor("token-0000000001", now));
	const User before = user;

	clearPasswordHashPepperForTesting();
	EXPECT_FALSE(isPasswordHashPepperSet());
	const std::string message = thrownMessage([] { computePasswordHash("pw", "salt"); });
	EXPECT_NE(message.find("'password_hash_pepper'"), std::string::npos) << message;

	// Checking, changing and resetting a password must all pass on the same exception. Returning
	// false instead would make a missing setting look like a wrong password.
	EXPECT_EQ(thrownMessage([&] { user.isPasswordValid("pw"); }), message);
	EXPECT_EQ(thrownMessage([&] { user.setNewPasswordAndSalt("new"); }), message);
	EXPECT_EQ(thrownMessage([&] { user.resetPasswordWithToken(hashOf("token-0000000001"), "new"); }), message);
	// Nothing changed on the refusals.
	EXPECT_EQ(user.hashed_password, before.hashed_password);
	// A new salt stored before the hash step failed would no longer fit the old hash and would
	// lock the user out.
	EXPECT_EQ(user.password_hash_salt, before.password_hash_salt);
	// The refused reset must not use up the token.
	EXPECT_EQ(user.password_resets.size(), 1u);

	setPasswordHashPepper(TEST_PEPPER);
	EXPECT_TRUE(user.isPasswordValid("pw"));
}

TEST_F(UserTest, NewPasswordAndSaltVerifyOnlyThatPassword)
{
	User user;
	user.setNewPasswordAndSalt("s3cret pass");
	// 32 bytes in base64 give 44 characters: ten full groups of three bytes, then two bytes that
	// need one `=`. So index 43 is a pad and index 42 is not; two pads would mean 31 bytes.
	EXPECT_EQ(user.password_hash_salt.size(), 44u);
	EXPECT_EQ(user.password_hash_salt.back(), '=');
	EXPECT_NE(user.password_hash_salt[42], '=');
	EXPECT_EQ(user.hashed_password, computePasswordHash("s3cret pass", user.password_hash_salt));

	EXPECT_TRUE(user.isPasswordValid("s3cret pass"));
	// A shortened password, a trailing space and an empty string are all wrong: the input is
	// neither trimmed nor compared as a prefix.
	EXPECT_FALSE(user.isPasswordValid("s3cret pas"));
	EXPECT_FALSE(user.isPasswordValid("s3cret pass "));
	EXPECT_FALSE(user.isPasswordValid(""));

	// The salt comes from the random source: a second password gets a new salt.
	const std::string first_salt = user.password_hash_salt;
	user.setNewPasswordAndSalt("other");
	EXPECT_NE(user.password_hash_salt, first_salt);
	EXPECT_TRUE(user.isPasswordValid("other"));
	EXPECT_FALSE(user.isPasswordValid("s3cret pass"));
}

TEST_F(UserTest, StoredHashOfWrongLengthNeverVerifies)
{
	User user;
	user.setNewPasswordAndSalt("pw");
	// The remaining 16 bytes are still the right ones, so a comparison over the stored length
	// alone would accept them.
	user.hashed_password.resize(16);
	EXPECT_FALSE(user.isPasswordValid("pw"));
	// With an empty hash such a comparison would have nothing to compare and would accept any
	// password.
	user.hashed_password.clear();
	EXPECT_FALSE(user.isPasswordValid("pw"));
}

TEST_F(UserTest, ResetTokenValidUntil3599Seconds)
{
	User user;
	user.password_resets.push_back(resetFor("tokenABCDEFGHIJK", now));
	const std::vector<uint8_t> h = hashOf("tokenABCDEFGHIJK");

	struct Case
	{
		int64_t age;
		bool valid;
	};
	// A token is good for less than 3600 seconds, so 3600 itself is too old. Age -50 means the
	// clock was set back after the token was made; an unsigned difference would turn that into a
	// huge age and refuse it.
	for(const Case& c : {Case{0, true}, Case{3599, true}, Case{3600, false}, Case{100000, false}, Case{-50, true}})
	{
		SCOPED_TRACE(c.age);
		const uint64_t saved_now = now;
		// The sum is unsigned, so -50 wraps round and gives saved_now - 50 as intended.
		now = saved_now + c.age;
		EXPECT_EQ(user.isResetTokenValid(h), c.valid);
		now = saved_now;
	}
	EXPECT_FALSE(user.isResetTokenValid(hashOf("tokenABCDEFGHIJL")));
	// The first 31 bytes of the right hash are refused: the length has to match as well.
	EXPECT_FALSE(user.isResetTokenValid(std::span<const uint8_t>(h.data(), 31)));
}

TEST_F(UserTest, ResetWithTokenWorksOnceAndKeepsSalt)
{
	User user;
	user.setNewPasswordAndSalt("old password");
	const std::string salt = user.password_hash_salt;
	// After `now` moves on by 3589 below, the three resets are 10789, 3599 and 3594 seconds old:
	// one expired, one in its last valid second, one with time left.
	user.password_resets.push_back(resetFor("expired-token-01", now - 7200));
	user.password_resets.push_back(resetFor("good-token-00001", now - 10));
	user.password_resets.push_back(resetFor("later-token-0001", now - 5));

	now += 3589; // the good token is 3599 s old

	// Wrong hash: nothing changes.
	const std::string old_hash = user.hashed_password;
	EXPECT_FALSE(user.resetPasswordWithToken(hashOf("wrong-token-0001"), "new password"));
	EXPECT_EQ(user.hashed_password, old_hash);
	EXPECT_EQ(user.password_resets.size(), 3u);

	// Expired token: refused.
	EXPECT_FALSE(user.resetPasswordWithToken(hashOf("expired-token-01"), "new password"));
	// A refused attempt leaves the list alone, even the expired entry.
	EXPECT_EQ(user.password_resets.size(), 3u);

	EXPECT_TRUE(user.resetPasswordWithToken(hashOf("good-token-00001"), "new password"));
	// A reset by token hashes the new password with the existing salt, whereas
	// setNewPasswordAndSalt draws a new one.
	EXPECT_EQ(user.password_hash_salt, salt);
	EXPECT_TRUE(user.isPasswordValid("new password"));
	EXPECT_FALSE(user.isPasswordValid("old password"));

	// The clock has not moved, so this refusal comes from the token having been used, not from its
	// age.
	EXPECT_FALSE(user.resetPasswordWithToken(hashOf("good-token-00001"), "third password"));
	EXPECT_TRUE(user.isPasswordValid("new password"));
}

// A link mailed before the password was set again, by a change or by another link, is refused
// like any invalid token, even while it is young enough.
TEST_F(UserTest, PendingResetsDieWithThePassword)
{
	struct Case
	{
		const char* name;
		std::function<void(User&)> new_password;
	};
	const Case cases[] = {
	    {"change", [](User& u) { u.setNewPasswordAndSalt("changed password"); }},
	    {"reset",
	     [](User& u) { ASSERT_TRUE(u.resetPasswordWithToken(hashOf("used-token-00001"), "changed password")); }},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		User user;
		user.setNewPasswordAndSalt("old password");
		// One reset is older and one newer than the one redeemed, so removing just the used entry,
		// or just the earlier ones, would fail.
		user.password_resets.push_back(resetFor("older-token-0001", now - 60));
		user.password_resets.push_back(resetFor("used-token-00001", now - 30));
		user.password_resets.push_back(resetFor("newer-token-0001", now - 10));

		c.new_password(user);
		// A failed ASSERT inside the lambda returns from the lambda alone, so this check is what
		// stops the test.
		ASSERT_TRUE(user.isPasswordValid("changed password"));
		EXPECT_TRUE(user.password_resets.empty());
		for(const char* token : {"older-token-0001", "used-token-00001", "newer-token-0001"})
		{
			SCOPED_TRACE(token);
			EXPECT_FALSE(user.isResetTokenValid(hashOf(token)));
			EXPECT_FALSE(user.resetPasswordWithToken(hashOf(token), "attacker's password"));
			EXPECT_TRUE(user.isPasswordValid("changed password"));
		}

		// A link mailed after the new password works.
		user.password_resets.push_back(resetFor("after-token-0001", now));
		EXPECT_TRUE(user.resetPasswordWithToken(hashOf("after-token-0001"), "third password"));
		EXPECT_TRUE(user.isPasswordValid("third password"));
	}
}

TEST_F(UserTest, ReadsVersion1WithoutResetsSettingsOrFlags)
{
	TestBytes f;
	f.u32(1).u32(42).timeStamp(1600000000).str("alice").str("a@example.com").str(std::string(32, 'h')).str("salt");

	User user;
	// Version 1 stores no flags, address or resets. They are set beforehand to show that the
	// reader leaves such fields untouched and does not clear them.
	user.flags = 2;
	user.controlled_eth_address = "0xkept";
	user.password_resets.push_back(resetFor("x", 5));
	BufferViewInStream s = f.stream();
	readUserFromStream(s, user);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_EQ(user.id, 42u);
	EXPECT_EQ(user.created_time.time, 1600000000u);
	EXPECT_EQ(user.name, "alice");
	EXPECT_EQ(user.email_address, "a@example.com");
	EXPECT_EQ(user.hashed_password, std::string(32, 'h'));
	EXPECT_EQ(user.password_hash_salt, "salt");
	EXPECT_EQ(user.flags, 2u);
	EXPECT_EQ(user.controlled_eth_address, "0xkept");
	EXPECT_EQ(user.password_resets.size(), 1u);
	EXPECT_TRUE(user.avatar_settings.model_url.empty());

	// Version 0 has the same layout.
	TestBytes v0 = f;
	// Overwrites the low byte of the little-endian version, turning 1 into 0.
	v0.data[0] = 0;
	User user0;
	BufferViewInStream s0 = v0.stream();
	readUserFromStream(s0, user0);
	EXPECT_TRUE(s0.endOfStream());
	EXPECT_EQ(user0.name, "alice");
	EXPECT_EQ(user0.password_hash_salt, "salt");
}

TEST_F(UserTest, ReadsVersion2WithResetsButNoEthAddress)
{
	uint8_t token_hash[32];
	for(int i = 0; i < 32; ++i)
		token_hash[i] = (uint8_t)(i + 1);
	TestBytes f;
	f.u32(2).u32(7).timeStamp(5).str("bob").str("b@x").str("H").str("S");
	// The list is a count followed by resets that each carry a version of their own, independent
	// of the user record's version 2.
	f.u32(2);
	f.u32(2).timeStamp(1000).raw(token_hash, 32); // reset version 2
	f.u32(0).timeStamp(2000).raw(token_hash, 32); // reset version 0: same layout

	User user;
	BufferViewInStream s = f.stream();
	readUserFromStream(s, user);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_EQ(user.controlled_eth_address, "");
	ASSERT_EQ(user.password_resets.size(), 2u);
	EXPECT_EQ(user.password_resets[0].created_time.time, 1000u);
	EXPECT_EQ(user.password_resets[1].created_time.time, 2000u);
	// The second hash is compared because it is in the right place only if the first reset was
	// read at its exact length.
	EXPECT_EQ(std::memcmp(user.password_resets[1].token_hash.data(), token_hash, 32), 0);
}

TEST_F(UserTest, ReadsVersion3And4)
{
	TestBytes v3;
	// The address comes before the reset count, not at the end of the record, so version 3 is not
	// version 2 with a field appended.
	v3.u32(3).u32(8).timeStamp(6).str("carol").str("c@x").str("H").str("S").str("0xabc").u32(0);
	User user3;
	BufferViewInStream s3 = v3.stream();
	readUserFromStream(s3, user3);
	EXPECT_TRUE(s3.endOfStream());
	EXPECT_EQ(user3.controlled_eth_address, "0xabc");

	TestBytes v4;
	// An empty address still takes up its length field.
	v4.u32(4).u32(9).timeStamp(6).str("dave").str("d@x").str("H").str("S").str("").u32(0);
	avatarSettingsForm(v4, "avatar.glb");
	User user4;
	user4.flags = 3;
	BufferViewInStream s4 = v4.stream();
	readUserFromStream(s4, user4);
	EXPECT_TRUE(s4.endOfStream());
	EXPECT_EQ(user4.avatar_settings.model_url, "avatar.glb");
	EXPECT_EQ(user4.avatar_settings.pre_ob_to_world_matrix.elem(0, 0), 2.0f);
	EXPECT_EQ(user4.avatar_settings.pre_ob_to_world_matrix.elem(3, 3), 2.0f);
	EXPECT_EQ(user4.avatar_settings.pre_ob_to_world_matrix.elem(1, 0), 0.0f);
	EXPECT_EQ(user4.flags, 3u); // version 4 has no flags
}

TEST_F(UserTest, Version5FixtureReadsAndRoundTrips)
{
	uint8_t token_hash[32];
	std::memset(token_hash, 0x5A, 32);
	TestBytes f;
	// The four bytes of the id all differ, so a wrong byte order would change the value checked
	// below.
	f.u32(5).u32(0x01020304).timeStamp(77).str("erin").str("e@x").str(std::string(32, '\x01')).str("SALT").str("0xdef");
	f.u32(1).u32(2).timeStamp(123).raw(token_hash, 32);
	avatarSettingsForm(f, "m.bmesh");
	f.u32(User::WORLD_GARDENER | User::ALLOW_DYN_TEX_UPDATE_CHECKING);

	User user;
	BufferViewInStream s = f.stream();
	readUserFromStream(s, user);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_EQ(user.id, 0x01020304u);
	EXPECT_EQ(user.flags, 3u);
	ASSERT_EQ(user.password_resets.size(), 1u);

	// The writer gives back exactly the fixture's bytes.
	BufferOutStream out;
	// The fixture uses user version 5 and reset version 2, the forms the writer produces; an older
	// one would read well but could not come back identical.
	writeUserToStream(user, out);
	EXPECT_EQ(std::string((const char*)out.buf.data(), out.buf.size()), f.view());
}

TEST_F(UserTest, ReaderLimitsAndVersions)
{
	// Gives the version, id and creation time, leaving each case to append the strings it needs.
	auto header = [](uint32_t version)
	{
		TestBytes f;
		f.u32(version).u32(1).timeStamp(0);
		return f;
	};

	// The message of reading a user from b, or "<no exception>".
	auto readError = [](const TestBytes& b)
	{
		return thrownMessage(
		    [&]
		    {
			    User u;
			    BufferViewInStream s = b.stream();
			    readUserFromStream(s, u);
		    });
	};

	EXPECT_EQ(readError(header(6)), "Unsupported version 6, expected 5.");

	// A name of 10000 bytes is accepted, 10001 refused.
	TestBytes at_limit = header(1);
	// Name, email address, hash and salt: a version 1 record ends after these four strings, so
	// this one is complete.
	at_limit.str(std::string(10000, 'n')).str("").str("").str("");
	EXPECT_EQ(readError(at_limit), "<no exception>");
	TestBytes over = header(1);
	over.str(std::string(10001, 'n')).str("").str("").str("");
	EXPECT_EQ(readError(over), "String length too long (length=10001)");

	// 100000 resets are allowed (here the data ends first), 100001 refused before reading any.
	TestBytes many = header(2);
	many.str("").str("").str("").str("").u32(100000);
	EXPECT_EQ(readError(many), "Read past end of buffer.");
	TestBytes too_many = header(2);
	// No reset follows the count. The message about the count, not about the buffer's end, shows
	// the limit is checked first.
	too_many.str("").str("").str("").str("").u32(100001);
	EXPECT_EQ(readError(too_many), "Too many password resets: 100001");
}

TEST_F(UserTest, PasswordResetVersions)
{
	// Version 1 stored the token itself: reads as an unusable reset.
	TestBytes v1;
	v1.u32(1).timeStamp(999).str("the-token");
	PasswordReset r1;
	// Filled with 7 so that the zeros checked below must come from the reader.
	r1.token_hash.fill(7);
	BufferViewInStream s1 = v1.stream();
	readPasswordResetFromStream(s1, r1);
	EXPECT_TRUE(s1.endOfStream());
	// The stream holds 999, but the reader drops it along with the token. Time 0 makes the reset
	// count as expired.
	EXPECT_EQ(r1.created_time.time, 0u);
	for(uint8_t b : r1.token_hash)
		EXPECT_EQ(b, 0);

	User user;
	user.password_resets.push_back(r1);
	EXPECT_FALSE(user.isResetTokenValid(hashOf("the-token")));
	EXPECT_FALSE(user.isResetTokenValid(std::vector<uint8_t>(32, 0))); // time 0 is long expired

	TestBytes v3;
	v3.u32(3).timeStamp(1);
	EXPECT_EQ(thrownMessage(
	              [&]
	              {
		              PasswordReset r;
		              BufferViewInStream s = v3.stream();
		              readPasswordResetFromStream(s, r);
	              }),
	          "Unsupported version 3, expected 2.");

	// The writer writes version 2 with the raw hash.
	PasswordReset r = resetFor("abc", 0x1122334455667788ull);
	BufferOutStream out;
	writePasswordResetToStream(r, out);
	TestBytes expected;
	// The eight bytes of the time all differ, which fixes their order, and the hash follows
	// without a length.
	expected.u32(2).timeStamp(0x1122334455667788ull).raw(r.token_hash.data(), 32);
	EXPECT_EQ(std::string((const char*)out.buf.data(), out.buf.size()), expected.view());
}
