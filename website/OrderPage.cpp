/*
 * Shows one purchase order to a logged-in visitor who is entitled to see it. The order id is read
 * from the path, then the visitor and the order are looked up and the details formatted under the
 * store's mutex. Each refusal is an exception: a missing log-in becomes a redirect to the log-in
 * page, and other failures become a short error page. A confirmed order is also compared with the
 * parcel's auctions, to tell a buyer whose payment did not bring the parcel.
 */
#include "website/OrderPage.h"

#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

namespace OrderHandlers
{

namespace
{

// REQUIRES: the store mutex held. Whether an auction of the order's parcel records the sale to
// this order: a confirmed order without one paid for a parcel that went to someone else.
bool parcelWentToOrder(WorldStateStore& world_state, const Order& order)
{
	const auto root = world_state.world_states.find("");
	// A missing root world or parcel counts as not transferred, so a confirmed order then shows
	// the notice with the support address.
	if(root == world_state.world_states.end() || !root->second) return false;
	const auto parcel = root->second->parcels.find(order.parcel_id);
	if(parcel == root->second->parcels.end()) return false;
	// Looks at all of the parcel's auctions and not just the newest, so a later auction of the
	// same parcel does not hide an earlier sale to this order.
	for(const uint32_t auction_id : parcel->second->parcel_auction_ids)
	{
		const auto auction = world_state.parcel_auctions.find(auction_id);
		if(auction != world_state.parcel_auctions.end() && auction->second->order_id == order.id) return true;
	}
	return false;
}

} // namespace

void renderOrderPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	// Declared outside the try block because the log-in redirect needs it in the handler. The
	// log-in check comes after parsing, so the id has been read by then.
	uint32_t order_id = 0;
	try
	{
		std::string page = pageHeader(world_state, request, "Order details", "");
		page += "<div class=\"main\">   \n";

		Parser parser(request.path);
		if(!parser.matchString("/order/")) throw quelm::Exception("Failed to parse /order/");
		if(!parser.readUInt32(order_id)) throw quelm::Exception("Failed to parse order id");
		{
			WorldStateLock lock(world_state.mutex);
			const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			// Checked before the order is looked up, so a visitor who is not logged in gets the
			// same redirect whether or not the order exists.
			if(!user) throw MustBeLoggedInExcep();
			const auto found = world_state.orders.find(order_id);
			if(found == world_state.orders.end()) throw quelm::Exception("Couldn't find order");
			const Order& order = *found->second;
			if(order.user_id != user->id && !LoginHandlers::isAdminRequest(world_state, request))
				throw quelm::Exception("You cannot view this order sorry.");

			const std::string p = StringUtils::formatUInt32((uint32_t)order.parcel_id);
			page += "<div>Item: purchase of <a href=\"/parcel/" + p + "\">Morlevant parcel " + p + "</a></div>  \n";
			page += "<div>Date of order creation: " + order.created_time.toRFC822DateString() + "</div>  \n";
			page += "<div>payer email: " + web::htmlEscape(order.payer_email) + "</div>    \n";
			page += "<div>payment amount: " + StringUtils::formatDoubleShortest(order.gross_payment) + " " +
			        web::htmlEscape(order.currency) + "</div>    \n";
			page += "<div>payment confirmed: " + std::string(order.confirmed ? "true" : "false") + "</div>    \n";
			if(!order.coinbase_charge_code.empty())
			{
				// Both texts come from Coinbase: escaped like every outside text.
				page += "<div>Coinbase charge code: " + web::htmlEscape(order.coinbase_charge_code) + "</div>    \n";
				page += "<div>Coinbase charge status: " + web::htmlEscape(order.coinbase_status) + "</div>    \n";
			}
			// The notice concerns paid orders alone; an order still waiting for confirmation says
			// nothing about the transfer.
			if(order.confirmed && !parcelWentToOrder(world_state, order))
				page += "<div>Parcel not transferred.</div>\n<p>Please email " +
				        std::string(DeploymentConstants::support_email_address) + " if you need assistance.</p>\n";
		}
		page += "</div>   \n";
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(MustBeLoggedInExcep&)
	{
		// Brings the visitor back here after log-in. A path such as "/order/12" has only letters,
		// digits and slashes, so it meets the rule of isSafeReturnURL.
		web::sendRedirect(reply, "/login?return=/order/" + StringUtils::formatUInt32(order_id));
	}
	catch(quelm::Exception& e)
	{
		// The partly built page belongs to the try block and is gone by now, so none of the
		// order's details go out with the error.
		web::sendHTMLResponse(reply, "Error: " + std::string(e.what()));
	}
}

} // namespace OrderHandlers
