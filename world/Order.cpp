/*
 * Turns purchase records into a versioned byte stream and back. The fields carry no tags or
 * offsets, so the reader must consume them in exactly the order and width in which the writer
 * emits them.
 */
#include "world/Order.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

namespace
{
// Raise this together with a new version test in the reader, or records already stored can no
// longer be parsed.
constexpr uint32_t ORDER_SERIALISATION_VERSION = 3;
}

Order::Order()
    : id(0), user_id(INVALID_USER_ID), parcel_id(INVALID_PARCEL_ID), created_time(0), gross_payment(0),
      confirmed(false), database_key(NOT_SAVED_DATABASE_KEY)
{
}

void readOrderFromStream(InStream& stream, Order& order)
{
	const uint32_t version = stream.readUInt32();
	if(version > ORDER_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(ORDER_SERIALISATION_VERSION) + ".");

	order.id = stream.readUInt64();
	stream.readData(&order.user_id, sizeof(order.user_id));
	stream.readData(&order.parcel_id, sizeof(order.parcel_id));
	order.created_time.readFromStream(stream);
	order.payer_email = stream.readLengthPrefixedString(ORDER_MAX_STRING_LENGTH);
	order.gross_payment = stream.readDouble();
	order.currency = stream.readLengthPrefixedString(ORDER_MAX_STRING_LENGTH);
	order.paypal_data = stream.readLengthPrefixedString(ORDER_MAX_STRING_LENGTH);
	// These two fields sit before confirmed, so reading them from a record that lacks them would
	// swallow its bytes. A version 1 record goes from paypal_data straight to confirmed; version 2
	// has the charge code between them.
	if(version >= 2) order.coinbase_charge_code = stream.readLengthPrefixedString(ORDER_MAX_STRING_LENGTH);
	if(version >= 3) order.coinbase_status = stream.readLengthPrefixedString(ORDER_MAX_STRING_LENGTH);
	order.confirmed = stream.readInt32() != 0;
}

// Strings are written at full length, so they must already be within ORDER_MAX_STRING_LENGTH for
// the reader to take them back.
void writeOrderToStream(const Order& order, OutStream& stream)
{
	stream.writeUInt32(ORDER_SERIALISATION_VERSION);
	stream.writeUInt64(order.id);
	stream.writeData(&order.user_id, sizeof(order.user_id));
	stream.writeData(&order.parcel_id, sizeof(order.parcel_id));
	order.created_time.writeToStream(stream);
	stream.writeLengthPrefixedString(order.payer_email);
	stream.writeDouble(order.gross_payment);
	stream.writeLengthPrefixedString(order.currency);
	stream.writeLengthPrefixedString(order.paypal_data);
	stream.writeLengthPrefixedString(order.coinbase_charge_code);
	stream.writeLengthPrefixedString(order.coinbase_status);
	stream.writeInt32(order.confirmed ? 1 : 0);
}
