/*
 * Takes in PayPal payments by two routes: a notification PayPal posts itself, and the buyer's
 * browser coming back with a transaction id. Neither request is acted on directly: the posted body
 * goes back to PayPal for validation, and the id is used to fetch the payment's details from
 * PayPal. Only then does processVerifiedIPN or processPayPalPayment get the fields. Each handler
 * catches quelm::Exception itself, one logging it and the other also showing an error page.
 */
#include "website/PayPalHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "sales/ParcelPurchase.h"
#include "sales/PayPal.h"
#include "sales/SalesSettings.h"
#include "website/DeploymentConstants.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

#include <map>

namespace PayPalHandlers
{

namespace
{

const std::string MAIN_OPEN = "<div class=\"main\">   \n";
const std::string MAIN_CLOSE = "</div>   \n";

std::string emailParagraph()
{
	return "<p>Please email " + web::htmlEscape(DeploymentConstants::support_email_address) +
	       " if you need assistance.</p>";
}

std::string errorParagraphs()
{
	return "<p>There was an error while handling your payment.</p>"
	       "<p>They payment may still have succeeded, please vist your <a href=\"/account\">account page</a> to "
	       "view your parcels</a>" +
	       emailParagraph();
}

SalesSettings salesSettings(WorldStateStore& store)
{
	return SalesSettings(store, std::string(DeploymentConstants::site_host_name));
}

// A missing field and an empty one look the same to the caller. The lookup uses find because
// operator[] would insert and cannot be called on a const map.
std::string valueOrEmpty(const std::map<std::string, std::string>& fields, const std::string& name)
{
	const auto it = fields.find(name);
	return it == fields.end() ? std::string() : it->second;
}

// The PDT page's paragraphs after the header, for a reply that began with "SUCCESS".
std::string paymentParagraphs(WorldStateStore& store, const PayPal::PDTReply& pdt)
{
	const uint64_t order_id = PayPal::orderIDFromItemNumber(valueOrEmpty(pdt.fields, "item_number"));
	const std::string mc_gross = valueOrEmpty(pdt.fields, "mc_gross");
	const std::string mc_currency = valueOrEmpty(pdt.fields, "mc_currency");
	const std::string amount =
	    "<p>Payment amount: " + web::htmlEscape(mc_gross) + " " + web::htmlEscape(mc_currency) + "</p>";
	const std::string order_id_text = uint64ToString(order_id);

	// The match is exact and case-sensitive. A missing status reads as empty and so counts as
	// pending, and the return leaves the order unprocessed.
	if(valueOrEmpty(pdt.fields, "payment_status") != "Completed")
		return "<p>Payment is still pending.</p>" + amount + "<p><a href=\"/order/" + order_id_text +
		       "\">View your order.  Order will be updated when payment succeeds.</a></p>";

	ParcelID parcel_id;
	// Called before this function takes store.mutex. It gets the raw amount and currency; the
	// escaped forms are for the page alone. parcel_id is filled in here for the link below.
	processPayPalPayment(store, order_id, valueOrEmpty(pdt.fields, "receiver_email"),
	                     valueOrEmpty(pdt.fields, "business"), mc_gross, mc_currency,
	                     valueOrEmpty(pdt.fields, "payer_email"), pdt.payment_data, parcel_id);

	std::string page = amount + "<p><a href=\"/order/" + order_id_text + "\">View your order.</a></p>";
	bool transferred;
	{
		// Guards the order lookup and the parcel check; the braces release it before the rest of
		// the page is built.
		WorldStateLock lock(store.mutex);
		const auto it = store.orders.find(order_id); // found by processPayPalPayment just now
		transferred = it != store.orders.end() && parcelWasSoldToOrder(store, *it->second);
	}
	if(transferred)
		page += "<p><a href=\"/parcel/" + uint32ToString(parcel_id) + "\">View parcel details.</a></p>";
	else
		page += "<p>Your payment was received, but the parcel could not be transferred to you.</p>" + emailParagraph();
	return page;
}

} // namespace

void handleIPNPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& store = *context.world_state;
	conPrint("handleIPNPost()");
	try
	{
		// Must come before the reply: with no answer, PayPal sends the notification again later,
		// when the server may accept writes.
		if(store.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, handleIPNPost() disabled currently.");

		// PayPal only needs to hear that the message arrived; it resends until it does.
		web::sendHTMLResponse(reply, "");

		// The body goes back byte for byte behind the prefix, not rebuilt from the parsed fields,
		// since PayPal compares it with what it sent.
		const std::string validation_message =
		    PayPal::IPN_VALIDATION_PREFIX +
		    std::string((const char*)request.post_content.data(), request.post_content.size());

		const SalesSettings settings = salesSettings(store);
		conPrint("Making HTTP post to '" + PayPal::ipnValidationURL(settings) + "'...");
		// The check returns nothing, so a refusal has to arrive as an exception, which skips the
		// processing below.
		PayPal::checkIPNValidationReply(PayPal::postIPNValidation(settings, validation_message));
		conPrint("IPN VERIFIED!");

		// For a repeated key the last value wins: a=1&a=2 leaves 2.
		std::map<std::string, std::string> fields;
		for(const web::FormField& field : request.post_fields)
			fields[field.key] = field.value.str();
		PayPal::processVerifiedIPN(store, fields, validation_message);
	}
	catch(quelm::Exception& e)
	{
		conPrint("Error while handling IPN post: " + std::string(e.what()));
	}
}

void handlePayPalPDTOrderLanding(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	WorldStateStore& store = *context.world_state;
	const std::string head = pageHeader(store, request, "Thank you for your payment", "") + MAIN_OPEN;
	std::string body;
	try
	{
		const std::string tx = request.getURLParam("tx").str();
		if(tx.empty()) throw quelm::Exception("tx was empty or missing.");

		const SalesSettings settings = salesSettings(store);
		const std::string host = settings.payPalPDTHost();
		const std::string url = PayPal::pdtQueryURL(host, store.getCredential("paypal_sandbox_PDT_token"), tx);
		// The real URL carries the credential, so the log line uses pdtQueryURLForLog, which is
		// given just the host and tx.
		conPrint("handlePayPalPDTOrderLanding(): Making request to '" + PayPal::pdtQueryURLForLog(host, tx) + "'...");

		const PayPal::PDTReplyInfo info = PayPal::getPDTReply(settings, url);
		conPrint("handlePayPalPDTOrderLanding(): Response data from paypal (code: " +
		         int32ToString(info.response_code) + "): " + info.body);

		const PayPal::PDTReply pdt = PayPal::parsePDTReply(info.body);
		if(!pdt.success)
		{
			conPrint("Did not find SUCCESS in response from PayPal");
			body = errorParagraphs();
		}
		else
			body = paymentParagraphs(store, pdt);
	}
	catch(quelm::Exception& e)
	{
		conPrint("Error while handling PDT landing: " + std::string(e.what()));
		body = errorParagraphs();
	}
	// Outside the try, so a failed write is not followed by a second page. head opened the div
	// that MAIN_CLOSE ends, whichever body was chosen.
	web::sendHTMLResponse(reply, head + body + MAIN_CLOSE + pageFooter());
}

} // namespace PayPalHandlers
