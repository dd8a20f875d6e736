/*
 * Checks how login session keys are generated, hashed and stored. A session goes through written()
 * to become a byte record and through readBack() to become a session again, so tests can compare
 * exact bytes as well as loaded fields. The stored id is the hash of the key the cookie carries,
 * and a record that still holds a clear key has it hashed while loading.
 */
#include "world/WebSession.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "world/TimeAndRandomSource.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
std::string written(const WebSession& session)
{
	BufferOutStream out;
	writeWebSessionToStream(session, out);
	return std::string((const char*)out.buf.data(), out.buf.size());
}

WebSession readBack(std::string_view bytes)
{
	WebSession session;
	BufferViewInStream s(bytes);
	readWebSessionFromStream(s, session);
	// Leftover bytes would mean that reader and writer disagree about the record's length.
	EXPECT_TRUE(s.endOfStream());
	return session;
}
} // namespace

TEST(WebSessionTest, RandomKeyIs24Base64CharactersEndingInPadding)
{
	const std::string a = WebSession::generateRandomKey();
	const std::string b = WebSession::generateRandomKey();
	EXPECT_EQ(a.size(), 24u);
	EXPECT_EQ(a.substr(22), "==");
	EXPECT_NE(a, b);

	// Sixteen bytes of 0xFF are 128 one bits: 21 full groups of six give 21 slashes, the last two
	// bits padded to 110000 give 'w', and "==" fills up to 24 characters. The replacement source
	// stays in force until it is set back to nullptr, so the reset has to follow directly.
	TimeAndRandomSource::setRandomSourceForTesting([](void* buf, size_t len) { std::memset(buf, 0xFF, len); });
	const std::string fixed = WebSession::generateRandomKey();
	TimeAndRandomSource::setRandomSourceForTesting(nullptr);
	EXPECT_EQ(fixed, "/////////////////////w==");
}

TEST(WebSessionTest, KeyHashIsHexSha256)
{
	// printf '%s' 'Wc3f9xZ1a2B3c4D5e6F7gA==' | sha256sum
	EXPECT_EQ(WebSession::hashKey("Wc3f9xZ1a2B3c4D5e6F7gA=="),
	          "8ee3a9116a7d42acc5f936fda6b1613ade08cd2eaa22ed0e30e56652e4f4a341");
	EXPECT_TRUE(WebSession::isHashedKey(WebSession::hashKey("x")));
	EXPECT_FALSE(WebSession::isHashedKey("Wc3f9xZ1a2B3c4D5e6F7gA=="));
	EXPECT_FALSE(WebSession::isHashedKey(std::string(64, 'A'))); // upper case is not the stored form
	EXPECT_FALSE(WebSession::isHashedKey(std::string(63, 'a')));
}

TEST(WebSessionTest, SavedSessionHoldsNoCookieKeyAndStillLogsIn)
{
	const std::string cookie_key = WebSession::generateRandomKey();
	WebSession session;
	session.id = WebSession::hashKey(cookie_key);
	session.user_id = 12;
	session.created_time = TimeStamp(1234567);

	const std::string bytes = written(session);
	EXPECT_EQ(bytes.find(cookie_key), std::string::npos);

	// Layout of a record: version 1, length-prefixed id, user id, creation time.
	TestBytes expected;
	expected.u32(1).str(session.id).u32(12).timeStamp(1234567);
	EXPECT_EQ(bytes, expected.view());

	const WebSession loaded = readBack(bytes);
	EXPECT_EQ(loaded.id, WebSession::hashKey(cookie_key)); // the presented cookie finds it
	EXPECT_EQ(loaded.user_id, 12u);
	EXPECT_EQ(loaded.created_time.time, 1234567u);
	// A second save and load keeps the same stored key (no double hashing).
	EXPECT_EQ(readBack(written(loaded)).id, loaded.id);
}

TEST(WebSessionTest, OldClearKeyIsHashedOnLoad)
{
	// Version 1 occurs with hashed ids and, here, with a clear one, so the version number cannot
	// decide whether to hash; the form of the key has to.
	for(uint32_t version : {0u, 1u})
	{
		SCOPED_TRACE(version);
		TestBytes f;
		f.u32(version).str("Wc3f9xZ1a2B3c4D5e6F7gA==").u32(3).timeStamp(99);
		const WebSession loaded = readBack(f.view());
		EXPECT_EQ(loaded.id, "8ee3a9116a7d42acc5f936fda6b1613ade08cd2eaa22ed0e30e56652e4f4a341");
		EXPECT_EQ(written(loaded).find("Wc3f9xZ1a2B3c4D5e6F7gA=="), std::string::npos);
		EXPECT_EQ(loaded.user_id, 3u);
	}
}

TEST(WebSessionTest, ReaderLimits)
{
	TestBytes v2;
	v2.u32(2).str("k").u32(3).timeStamp(99);
	EXPECT_EQ(thrownMessage([&] { readBack(v2.view()); }), "Unsupported version 2, expected 1.");

	TestBytes at_limit;
	at_limit.u32(1).str(std::string(128, 'k')).u32(3).timeStamp(99);
	// The limit of 128 is inclusive. A string this long is not in the 64-character stored form, so
	// it is hashed like a clear key.
	EXPECT_EQ(readBack(at_limit.view()).id, WebSession::hashKey(std::string(128, 'k')));

	TestBytes over;
	over.u32(1).str(std::string(129, 'k')).u32(3).timeStamp(99);
	EXPECT_EQ(thrownMessage([&] { readBack(over.view()); }), "String length too long (length=129)");
}
