/*
 * Makes web session keys, turns them into the form kept in session records, and reads and writes
 * those records. generateRandomKey gives the clear key for the browser, while hashKey gives the id
 * that a record holds. The reader passes a clear-text id through the same hashKey, so a session
 * saved that way still matches the key its browser presents.
 */
#include "world/WebSession.h"

#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"
#include "world/TimeAndRandomSource.h"

namespace
{
constexpr uint32_t WEB_SESSION_SERIALISATION_VERSION = 1;
}

WebSession::WebSession() : user_id(INVALID_USER_ID), created_time(0), database_key(NOT_SAVED_DATABASE_KEY) {}

std::string WebSession::generateRandomKey()
{
	uint8_t bytes[16];
	TimeAndRandomSource::fillRandomBytes(bytes, sizeof(bytes));
	std::string key;
	Base64::encode(bytes, sizeof(bytes), key);
	return key;
}

std::string WebSession::hashKey(const std::string& key)
{
	const std::vector<uint8_t> digest = CryptoHashes::sha256OfString(key);
	return StringUtils::bytesToLowerHex(digest.data(), digest.size());
}

bool WebSession::isHashedKey(const std::string& id)
{
	// SHA-256 gives 32 bytes at two hex digits each, hence 64. Upper-case digits are refused
	// because hashKey writes lower case.
	if(id.size() != 64) return false;
	for(char c : id)
		if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
	return true;
}

void readWebSessionFromStream(InStream& stream, WebSession& session)
{
	const uint32_t version = stream.readUInt32();
	if(version > WEB_SESSION_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(WEB_SESSION_SERIALISATION_VERSION) + ".");

	std::string id = stream.readLengthPrefixedString(WEB_SESSION_MAX_ID_LENGTH);
	// Older servers stored the cookie's key itself (24 Base64 characters). No Base64 key of theirs
	// has the hashed form's 64 hex digits, so anything else is such a key.
	session.stored_key_was_in_clear = !id.empty() && !WebSession::isHashedKey(id);
	// The flag above is set before id is replaced, since the hashed text would pass isHashedKey.
	// An empty id is neither hashed nor flagged.
	if(session.stored_key_was_in_clear) id = WebSession::hashKey(id);
	session.id = std::move(id);

	stream.readData(&session.user_id, sizeof(session.user_id));
	session.created_time.readFromStream(stream);
}

void writeWebSessionToStream(const WebSession& session, OutStream& stream)
{
	stream.writeUInt32(WEB_SESSION_SERIALISATION_VERSION);
	stream.writeLengthPrefixedString(session.id);
	stream.writeData(&session.user_id, sizeof(session.user_id));
	session.created_time.writeToStream(stream);
}
