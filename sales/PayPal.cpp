/*
 * Checks a PayPal payment against its stored order and, when the two agree, hands over the parcel.
 * A posted notification goes back to PayPal through postIPNValidation, checkIPNValidationReply
 * judges the answer, and only then may processVerifiedIPN be given the fields, since it makes no
 * such check itself. For a returning buyer, pdtQueryURL builds the query, getPDTReply fetches it
 * and parsePDTReply splits the text into fields. The order is read and changed under the store
 * mutex in processPayPalPayment, while the HTTP functions take no lock.
 */
#include "sales/PayPal.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/HTTPClient.h"
#include "networking/web/Escaping.h"
#include "sales/ParcelPurchase.h"
#include "sales/SalesSettings.h"
#include "world/Order.h"
#include "world/WorldStateStore.h"

namespace
{

// Makes an absent field look like an empty one, so that a notification without, say, mc_currency
// reaches the comparison with the order and fails there.
std::string valueOrEmpty(const std::map<std::string, std::string>& fields, const std::string& name)
{
	const auto it = fields.find(name);
	return it == fields.end() ? std::string() : it->second;
}

RefCountedPtr<HTTPClient> makeClient(const SalesSettings& settings, const std::string& user_agent)
{
	RefCountedPtr<HTTPClient> client = new HTTPClient();
	client->user_agent = user_agent;
	client->max_data_size = PayPal::MAX_REPLY_SIZE;
	client->tls_ca_file = settings.tlsCAFile();
	return client;
}

} // namespace

std::string getPayPalBusinessEmail(WorldStateStore& store)
{
	return store.getCredential("paypal_sandbox_business_email");
}

void processPayPalPayment(WorldStateStore& store, uint64_t order_id, const std::string& receiver_email,
                          const std::string& business, const std::string& mc_gross, const std::string& mc_currency,
                          const std::string& payer_email, const std::string& paypal_data, ParcelID& parcel_id_out)
{
	parcel_id_out = INVALID_PARCEL_ID;
	// Read before the order is looked up: a missing credential throws here with parcel_id_out
	// still INVALID_PARCEL_ID.
	const std::string expected_email = getPayPalBusinessEmail(store);

	WorldStateLock lock(store.mutex);
	const auto it = store.orders.find(order_id);
	if(it == store.orders.end()) throw quelm::Exception("Couldn't find order");
	const OrderRef order = it->second;
	parcel_id_out = order->parcel_id;

	// PayPal may report the same payment more than once, and both confirmation paths can reach one
	// order. Returning here keeps the parcel from being handed over twice; parcel_id_out is
	// already set for the caller.
	if(order->confirmed) return;

	if(receiver_email != expected_email) throw quelm::Exception("Invalid receiver_email.");
	if(business != expected_email) throw quelm::Exception("Invalid business email.");
	// The doubles are compared exactly, without a tolerance: "150.00" reads as 150 and matches a
	// price of 150, while "149.99" is refused.
	if(StringUtils::textToDouble(mc_gross) != order->gross_payment) throw quelm::Exception("Invalid payment.");
	if(mc_currency != order->currency) throw quelm::Exception("Invalid currency.");

	// Comes before the order is marked: if it throws, the order stays unconfirmed and a later
	// confirmation can try again.
	completeParcelPurchase(store, *order);

	order->payer_email = cutToOrderStringLimit(payer_email);
	order->paypal_data = cutToOrderStringLimit(paypal_data);
	order->confirmed = true;
	store.addOrderAsDBDirty(order);
	parcel_id_out = order->parcel_id;
}

namespace PayPal
{

uint64_t orderIDFromItemNumber(const std::string& item_number)
{
	// "order-12" and "12" both give 12.
	return StringUtils::textToUInt64(StringUtils::removePrefix(item_number, "order-"));
}

std::string ipnValidationURL(const SalesSettings& settings)
{
	return "https://" + settings.payPalIPNValidationHost() + "/cgi-bin/webscr";
}

std::string postIPNValidation(const SalesSettings& settings, const std::string& validation_message)
{
	RefCountedPtr<HTTPClient> client = makeClient(settings, "Morlevant IPN handler");
	std::string body;
	client->postToString(ipnValidationURL(settings), validation_message, "application/x-www-form-urlencoded", body);
	return body;
}

void checkIPNValidationReply(const std::string& body)
{
	// The whole body must match, so even "VERIFIED" followed by a line feed ends in the last
	// throw.
	if(body == "VERIFIED") return;
	if(body == "INVALID") throw quelm::Exception("IPN verification respone was INVALID");
	throw quelm::Exception("Unhandled response: '" + body + "'.");
}

void processVerifiedIPN(WorldStateStore& store, const std::map<std::string, std::string>& fields,
                        const std::string& validation_message)
{
	const auto item = fields.find("item_number");
	if(item == fields.end()) throw quelm::Exception("item_number was missing from post_fields.");
	// Read before the status is looked at, so a malformed item number throws even for a payment
	// that is not completed.
	const uint64_t order_id = orderIDFromItemNumber(item->second);

	if(valueOrEmpty(fields, "payment_status") != "Completed") return;

	ParcelID parcel_id;
	processPayPalPayment(store, order_id, valueOrEmpty(fields, "receiver_email"), valueOrEmpty(fields, "business"),
	                     valueOrEmpty(fields, "mc_gross"), valueOrEmpty(fields, "mc_currency"),
	                     valueOrEmpty(fields, "payer_email"), validation_message, parcel_id);
}

std::string pdtQueryURL(const std::string& pdt_host, const std::string& token, const std::string& tx)
{
	// Escaping keeps a character such as '&' inside its value; unescaped, it would start another
	// query parameter.
	return "https://" + pdt_host + "/cgi-bin/webscr?cmd=_notify-synch&at=" + web::urlEscape(token) +
	       "&tx=" + web::urlEscape(tx);
}

std::string pdtQueryURLForLog(const std::string& pdt_host, const std::string& tx)
{
	return pdtQueryURL(pdt_host, "", tx);
}

PDTReplyInfo getPDTReply(const SalesSettings& settings, const std::string& url)
{
	RefCountedPtr<HTTPClient> client = makeClient(settings, "Morlevant PDT handler");
	PDTReplyInfo info;
	info.response_code = client->getToString(url, info.body).response_code;
	return info;
}

PDTReply parsePDTReply(const std::string& body)
{
	PDTReply reply;
	if(!StringUtils::beginsWith(body, "SUCCESS")) return reply;
	reply.success = true;
	// 7 is the length of "SUCCESS". For "SUCCESS\nmc_gross=5.00" the remaining text is
	// "\nmc_gross=5.00", and the next step drops the line feed.
	reply.payment_data = body.substr(7);
	if(StringUtils::beginsWith(reply.payment_data, "\n")) reply.payment_data.erase(0, 1);

	for(const std::string& line : StringUtils::splitOnChar(reply.payment_data, '\n'))
	{
		if(StringUtils::isAllWhitespace(line)) continue;
		// Splitting comes before unescaping, so an escaped equals sign stays in its value:
		// "memo=a%3Db" gives memo the value "a=b", whereas "memo=a=b" makes three pieces and is
		// skipped.
		const std::vector<std::string> pieces = StringUtils::splitOnChar(line, '=');
		if(pieces.size() != 2) continue;
		reply.fields[web::urlUnescape(pieces[0])] = web::urlUnescape(pieces[1]);
	}
	return reply;
}

} // namespace PayPal
