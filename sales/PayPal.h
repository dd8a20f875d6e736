// PayPal's two confirmations of a payment: the notification PayPal posts to the site (checked by
// sending it back for validation) and the payment data fetched when the buyer's browser returns.
// Both end in processPayPalPayment, which checks the payment against its order and completes the
// purchase.
#pragma once

#include "world/UID.h"

#include <cstdint>
#include <map>
#include <string>

class SalesSettings;
class WorldStateStore;

// The credential "paypal_sandbox_business_email". Throws the store's credentials message.
std::string getPayPalBusinessEmail(WorldStateStore& store);

// Checks one PayPal payment against order order_id and completes the purchase. Takes the store
// mutex. An order already confirmed is left as it is. Otherwise receiver_email and business must
// equal the business e-mail, mc_gross (read with StringUtils::textToDouble) the order's price and
// mc_currency its currency; then the parcel is handed over (completeParcelPurchase) and the order
// confirmed with payer_email and paypal_data, each cut to ORDER_MAX_STRING_LENGTH. Throws
// quelm::Exception at the first failed check, changing nothing. parcel_id_out is
// INVALID_PARCEL_ID until the order is found, then the order's parcel.
void processPayPalPayment(WorldStateStore& store, uint64_t order_id, const std::string& receiver_email,
                          const std::string& business, const std::string& mc_gross, const std::string& mc_currency,
                          const std::string& payer_email, const std::string& paypal_data, ParcelID& parcel_id_out);

namespace PayPal
{

// Replies of PayPal larger than this fail the request.
inline constexpr size_t MAX_REPLY_SIZE = 1 << 20;

inline constexpr const char* IPN_VALIDATION_PREFIX = "cmd=_notify-validate&";

// The order id of an item number: "order-" + decimal, or the decimal alone. Throws
// StringUtilsExcep for anything else.
uint64_t orderIDFromItemNumber(const std::string& item_number);

// "https://" + the IPN validation host + "/cgi-bin/webscr".
std::string ipnValidationURL(const SalesSettings& settings);

// POSTs the validation message to PayPal and gives the reply's body. Throws on any failure of the
// request (the reply's status is not examined).
std::string postIPNValidation(const SalesSettings& settings, const std::string& validation_message);

// Returns for "VERIFIED"; throws "IPN verification respone was INVALID" for "INVALID" and
// "Unhandled response: '<body>'." for anything else.
void checkIPNValidationReply(const std::string& body);

// After a verified notification: the order named by fields' "item_number" is confirmed through
// processPayPalPayment when payment_status is "Completed", with the validation message as its
// payment data; any other status changes nothing. Throws "item_number was missing from
// post_fields." and the failures of the number reader and of processPayPalPayment.
void processVerifiedIPN(WorldStateStore& store, const std::map<std::string, std::string>& fields,
                        const std::string& validation_message);

// The payment data query for a transaction: "https://" + PDT host +
// "/cgi-bin/webscr?cmd=_notify-synch&at=" + token + "&tx=" + URL-escaped tx.
std::string pdtQueryURL(const std::string& pdt_host, const std::string& token, const std::string& tx);
// The same without the token, for the log.
std::string pdtQueryURLForLog(const std::string& pdt_host, const std::string& tx);

struct PDTReplyInfo
{
	int32_t response_code = 0;
	std::string body;
};
// GETs the URL (redirects followed) and gives the reply. Throws on any failure of the request.
PDTReplyInfo getPDTReply(const SalesSettings& settings, const std::string& url);

struct PDTReply
{
	bool success = false;                      // the body began with "SUCCESS"
	std::string payment_data;                  // the body after "SUCCESS" and one line feed
	std::map<std::string, std::string> fields; // URL-unescaped; a later line replaces an earlier
};
// Reads a payment data reply. Lines that are blank, or do not split on '=' into exactly two
// pieces, are skipped.
PDTReply parsePDTReply(const std::string& body);

} // namespace PayPal
