// A web log-in session: the browser's "site-b" cookie carries the key, the record only its hash.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <string>

class InStream;
class OutStream;

inline constexpr size_t WEB_SESSION_MAX_ID_LENGTH = 128;

class WebSession : public ThreadSafeRefCounted
{
public:
	WebSession();

	// A new session key for the cookie: Base64 of 16 secure random bytes (24 characters, ending in
	// "=="). Never store it: store hashKey(key) in id.
	static std::string generateRandomKey();

	// The form in which a key is stored and looked up: the lower-case hex SHA-256 of its bytes
	// (64 characters). The store's session map is keyed by it, so a look-up hashes the key that a
	// cookie presents first.
	static std::string hashKey(const std::string& key);

	// True for text of the stored form (64 lower-case hex digits).
	static bool isHashedKey(const std::string& id);

	// hashKey of the session key; the key itself is a bearer secret and is not kept.
	std::string id;
	UserID user_id;
	TimeStamp created_time;
	DatabaseKey database_key; // not stored
	// Set by the reader when the record held the key itself (older servers): the record must be
	// written again so that the file no longer holds it. Not stored.
	bool stored_key_was_in_clear = false;
};

using WebSessionRef = RefCountedPtr<WebSession>;

// Stored form, version 1: id (a string of at most 128 bytes), user id, created time. A key stored
// in the clear by older servers is hashed as it is read.
void readWebSessionFromStream(InStream& stream, WebSession& session);
void writeWebSessionToStream(const WebSession& session, OutStream& stream);
