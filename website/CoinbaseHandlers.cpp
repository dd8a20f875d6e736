/*
 * Starts a Coinbase purchase and takes in Coinbase's later report on it. The checkout runs in two
 * stages: under the world-state mutex it checks the buyer and the auction, reserves the auction
 * and creates the order; after that block it asks for a charge and redirects the buyer to the URL
 * it gets back. The webhook handler passes the request's headers and body on to
 * Coinbase::processWebhookPost. Both handlers test read-only mode before doing anything else that
 * matters.
 */
#include "website/CoinbaseHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "sales/Coinbase.h"
#include "sales/ParcelPurchase.h"
#include "sales/SalesSettings.h"
#include "website/AuctionHandlers.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "world/ParcelAuction.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <string_view>

namespace AuctionHandlers
{

void handleBuyParcelWithCoinbasePost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		// Tested before the reservation, so a refusal leaves neither a reserved auction nor an
		// order behind.
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, sales disabled currently.");

		const int auction_id = request.getPostIntField("parcel_auction_id");

		// Carries copies of the ids and the amount out of the locked block, so creating the charge
		// needs no access to the order or auction once other threads may change them.
		Coinbase::ChargeRequest charge;
		{
			WorldStateLock lock(world_state.mutex);
			const User* buyer = LoginHandlers::findLoggedInUser(world_state, request);
			if(!buyer) throw MustBeLoggedInExcep();
			ParcelAuction& auction = findParcelAuction(world_state, (uint32_t)auction_id);
			// Checked under the same hold of the mutex as the reservation below, so the auction
			// cannot change in between.
			if(!auction.isInAuctionAtTime(TimeAndRandomSource::now()))
				throw quelm::Exception("Parcel not currently for sale (auction not valid)");

			const OrderRef order = reserveAuctionAndCreateOrder(world_state, request.client_ip_address.toString(),
			                                                    *buyer, auction, PaymentProvider::Coinbase);
			charge.order_id = order->id;
			charge.parcel_id = order->parcel_id;
			charge.gross_payment = order->gross_payment;
			charge.auction_id = auction.id;
		}
		world_state.setChanged();

		const SalesSettings settings(world_state, std::string(DeploymentConstants::site_host_name));
		charge.site_base_url = settings.siteBaseURL();
		const std::string hosted_url =
		    Coinbase::createChargeForOrder(world_state, Coinbase::endpointsFromSettings(world_state), charge);
		web::sendRedirect(reply, hosted_url);
	}
	catch(MustBeLoggedInExcep&)
	{
		// This catch has to stand before the quelm::Exception one: MustBeLoggedInExcep derives
		// from it, and the base handler would show an error page instead.
		web::sendRedirect(reply, "/login");
	}
	catch(quelm::Exception& e)
	{
		// The message can hold text of Coinbase's reply.
		web::sendHTMLResponse(reply, "Error: " + web::htmlEscape(e.what()));
	}
}

void handleCoinbaseWebhookPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	printLineToConsole("handleCoinbaseWebhookPost()");
	if(world_state.isInReadOnlyMode())
	{
		printLineToConsole("Server is in read-only mode, handleCoinbaseWebhookPost() disabled currently.");
		return;
	}

	web::sendHTMLResponse(reply, "");
	try
	{
		// A view of the posted bytes exactly as received, without a copy; it is valid only as long
		// as the request is.
		const std::string_view body((const char*)request.post_content.data(), request.post_content.size());
		Coinbase::processWebhookPost(world_state, request.headers, body);
	}
	catch(quelm::Exception& e)
	{
		printLineToConsole("Error while handling Coinbase webhook post: " + e.what());
	}
}

} // namespace AuctionHandlers
