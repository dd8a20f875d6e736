// A completed or pending parcel purchase.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <cstdint>
#include <string>

class InStream;
class OutStream;

inline constexpr size_t ORDER_MAX_STRING_LENGTH = 10000;

// A text cut to what the order reader takes back: a longer stored text would stop the next start.
inline std::string cutToOrderStringLimit(const std::string& s)
{
	return s.size() <= ORDER_MAX_STRING_LENGTH ? s : s.substr(0, ORDER_MAX_STRING_LENGTH);
}

class Order : public ThreadSafeRefCounted
{
public:
	Order();

	uint64_t id;        // set by the creator
	UserID user_id;     // the buyer
	ParcelID parcel_id; // the parcel bought
	TimeStamp created_time;
	std::string payer_email; // as reported by the payment service
	double gross_payment;    // set by the creator
	std::string currency;
	std::string paypal_data;
	std::string coinbase_charge_code;
	std::string coinbase_status;
	bool confirmed;           // set by the creator
	DatabaseKey database_key; // not stored
};

using OrderRef = RefCountedPtr<Order>;

// Stored form, version 3. The reader leaves fields its version lacks as they were; versions above
// 3 throw "Unsupported version N, expected 3.".
void readOrderFromStream(InStream& stream, Order& order);
void writeOrderToStream(const Order& order, OutStream& stream);
