/*
 * Stores and restores minting transactions as an untagged, versioned sequence of fields, and names
 * their states for display. The reader's version tests decide which fields are present; the writer
 * emits the newest layout.
 */
#include "world/OrvEthTransaction.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

namespace
{
constexpr uint32_t ORV_ETH_TRANSACTION_SERIALISATION_VERSION = 3;
}

OrvEthTransaction::OrvEthTransaction()
    : id(0), created_time(0), state(State_New), initiating_user_id(INVALID_USER_ID), nonce(0), submitted_time(0),
      parcel_id(INVALID_PARCEL_ID), database_key(NOT_SAVED_DATABASE_KEY)
{
}

// Takes a plain integer because the reader stores the state without a range check; a stored 7, for
// example, gives "[Unknown]".
std::string OrvEthTransaction::stateToString(uint32_t state)
{
	switch(state)
	{
	case State_New:
		return "New";
	case State_Submitted:
		return "Submitted";
	case State_Completed:
		return "Completed";
	default:
		return "[Unknown]";
	}
}

void readOrvEthTransactionFromStream(InStream& stream, OrvEthTransaction& txn)
{
	const uint32_t version = stream.readUInt32();
	if(version > ORV_ETH_TRANSACTION_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(ORV_ETH_TRANSACTION_SERIALISATION_VERSION) + ".");

	txn.id = stream.readUInt64();
	txn.created_time.readFromStream(stream);
	txn.state = stream.readUInt32();
	stream.readData(&txn.initiating_user_id, sizeof(txn.initiating_user_id));
	if(version >= 2) txn.nonce = stream.readUInt64();
	// Version 3 placed this time between two fields of version 2, which is why the version 2 test
	// appears twice. Version 2 holds nonce, error_msg, hash; version 3 holds nonce,
	// submitted_time, error_msg, hash. Merging the two tests would misread one of them.
	if(version >= 3) txn.submitted_time.readFromStream(stream);
	if(version >= 2)
	{
		txn.error_msg = stream.readLengthPrefixedString(ORV_ETH_TRANSACTION_MAX_STRING_LENGTH);
		// The hash has a fixed size and no length prefix, so its byte count is part of the format.
		stream.readData(txn.txn_hash.data.data(), txn.txn_hash.data.size());
	}
	stream.readData(&txn.parcel_id, sizeof(txn.parcel_id));
	txn.user_eth_address = stream.readLengthPrefixedString(ORV_ETH_TRANSACTION_MAX_STRING_LENGTH);
}

// Fields follow the reader's order for version 3; database_key is left out, so a record that is
// read back keeps whatever key its object already had.
void writeOrvEthTransactionToStream(const OrvEthTransaction& txn, OutStream& stream)
{
	stream.writeUInt32(ORV_ETH_TRANSACTION_SERIALISATION_VERSION);
	stream.writeUInt64(txn.id);
	txn.created_time.writeToStream(stream);
	stream.writeUInt32(txn.state);
	stream.writeData(&txn.initiating_user_id, sizeof(txn.initiating_user_id));
	stream.writeUInt64(txn.nonce);
	txn.submitted_time.writeToStream(stream);
	stream.writeLengthPrefixedString(txn.error_msg);
	stream.writeData(txn.txn_hash.data.data(), txn.txn_hash.data.size());
	stream.writeData(&txn.parcel_id, sizeof(txn.parcel_id));
	stream.writeLengthPrefixedString(txn.user_eth_address);
}
