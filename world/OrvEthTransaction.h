// An Ethereum transaction that mints a parcel as a token for its owner. The game client submits
// records in this stored form too.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/DatabaseKey.h"
#include "world/EthHash.h"
#include "world/UID.h"

#include <cstdint>
#include <string>

class InStream;
class OutStream;

inline constexpr size_t ORV_ETH_TRANSACTION_MAX_STRING_LENGTH = 10000;

class OrvEthTransaction : public ThreadSafeRefCounted
{
public:
	enum State : uint32_t
	{
		State_New = 0,
		State_Submitted = 1,
		State_Completed = 2
	};

	OrvEthTransaction();

	// "New", "Submitted", "Completed", or "[Unknown]" for any other value.
	static std::string stateToString(uint32_t state);

	uint64_t id; // set by the creator
	TimeStamp created_time;
	uint32_t state; // set by the creator
	UserID initiating_user_id;
	uint64_t nonce; // Ethereum transaction nonce
	TimeStamp submitted_time;
	std::string error_msg; // of a failed submission
	EthHash txn_hash;
	ParcelID parcel_id;
	std::string user_eth_address; // receives the token
	DatabaseKey database_key;     // not stored
};

using OrvEthTransactionRef = RefCountedPtr<OrvEthTransaction>;

// Stored form, version 3. The reader leaves fields its version lacks as they were; versions above
// 3 throw "Unsupported version N, expected 3.".
void readOrvEthTransactionFromStream(InStream& stream, OrvEthTransaction& txn);
void writeOrvEthTransactionToStream(const OrvEthTransaction& txn, OutStream& stream);
