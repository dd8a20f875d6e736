/*
 * Renders the administrator's lists of users, root-world parcels, parcel auctions, orders and
 * Ethereum transactions. Each page supplies only a body function; renderListPage puts the
 * navigation bar in front, reads the clock once and holds the world-state mutex while the body
 * walks its map and appends to the shared string. Since one lock spans the whole body, names and
 * auctions looked up in other maps match the records being listed. Stored free text such as names,
 * e-mail addresses and descriptions is escaped as it is appended, while ids are written as plain
 * digits.
 */
#include "website/admin/AdminListPages.h"

#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "website/ParcelPage.h"
#include "website/admin/AdminPageFrame.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

namespace AdminPages
{

namespace
{

// Counts bytes of the stored text, before escaping, so the HTML can be longer. Shorter data is
// shown whole, because substr stops at the end: 200 bytes are cut to 60, while 12 bytes stay 12.
// The dots follow in both cases.
constexpr size_t PAYPAL_DATA_SHOWN_BYTES = 60;

// The nav bar, then body(world_state, now, page) under one hold of the world-state mutex.
template <class Body>
void renderListPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                    Body&& body)
{
	// The body receives the string by reference and adds to it; whatever it appends follows the
	// navigation bar.
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                std::string s = adminNavBar(world_state, request);
		                // Every age and relative time in the list is measured from this one value,
		                // so rows can be compared with each other.
		                const TimeStamp now = TimeAndRandomSource::now();
		                // Taken after the navigation bar is built and kept until the text is
		                // complete. The bodies rely on it and take no lock themselves, so a new
		                // body must not be run outside this function.
		                WorldStateLock lock(world_state.mutex);
		                body(world_state, now, s);
		                return s;
	                });
}

std::string parcelLink(ParcelID id)
{
	// The digits serve as both the path and the visible text, and need no escaping in either
	// place.
	const std::string p = StringUtils::formatUInt32(id);
	return "<a href=\"/parcel/" + p + "\">" + p + "</a>";
}

} // namespace

void renderAdminUsersPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderListPage(context, request, reply,
	               [](WorldStateStore& world_state, TimeStamp now, std::string& s)
	               {
		               s += "<h2>Users</h2>\n";
		               // The pointer is used without a null test here and in the other lists, so a
		               // record map must not hold null entries.
		               for(const auto& [id, user] : world_state.user_id_to_users)
		               {
			               const std::string u = StringUtils::formatUInt32(id);
			               s += "<div><a href=\"/admin_user/" + u + "\">id: " + u + "</a>";
			               s += ",       username: " + web::htmlEscape(user->name);
			               s += ",       email: " + web::htmlEscape(user->email_address);
			               s += ",      joined " + describeTimeAgo(user->created_time, now);
			               s += "  linked eth address: <span class=\"eth-address\">" +
			                    web::htmlEscape(user->controlled_eth_address) + "</span></div>\n";
		               }
	               });
}

void renderAdminParcelsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderListPage(context, request, reply,
	               [](WorldStateStore& world_state, TimeStamp now, std::string& s)
	               {
		               s += "<h2>Root world Parcels</h2>\n<hr/>\n";
		               // This form stands apart from the list: its two ids are typed in by hand,
		               // starting at 0 and 10, and do not depend on which parcels exist.
		               s += "<form action=\"/admin_regenerate_multiple_parcel_screenshots\" method=\"post\">\n";
		               s += "start parcel id: <input type=\"number\" name=\"start_parcel_id\" value=\"0\"><br/>\n";
		               s += "end parcel id: <input type=\"number\" name=\"end_parcel_id\" value=\"10\"><br/>\n";
		               s += submitButton("Regenerate/recreate parcel screenshots",
		                                 "Are you sure you want to recreate parcel screenshots?") +
		                    "\n";
		               s += "</form>\n<hr/>\n";
		               // Keeping the pointer in a local holds a reference to the root world for as
		               // long as the loop walks its parcels.
		               const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
		               for(const auto& [id, parcel] : root->parcels)
		               {
			               const std::string p = StringUtils::formatUInt32(id);
			               s += "<p>\n";
			               s += "<a href=\"/parcel/" + p + "\">Parcel " + p + "</a><br/>\n";
			               // The parcel stores only the owner's id, so the name is looked up among
			               // the users on each row, under the lock already held.
			               s += "owner: " + userNameOrNotFound(world_state, parcel->owner_id) + "<br/>\n";
			               s += "description: " + web::htmlEscape(parcel->description) + "<br/>\n";
			               s += "created " + describeTimeAgo(parcel->created_time, now) + "<br/>\n";
			               s += "<div>\n";
			               // A parcel lists its auctions by id, and the records live in a separate
			               // map. With ids 3 (sold), 4 (no record) and 5 (some other state), only
			               // auction 3 gets a link.
			               for(const uint32_t auction_id : parcel->parcel_auction_ids)
			               {
				               const auto it = world_state.parcel_auctions.find(auction_id);
				               // An id without a record is passed over, so one stale entry does
				               // not stop the page.
				               if(it == world_state.parcel_auctions.end()) continue;
				               const uint32_t state = it->second->auction_state;
				               // Only these two states go on, which lets the label below choose
				               // with a single test: what is not for sale must be sold. Letting
				               // another state through would label it as sold.
				               if(state != ParcelAuction::AuctionState_ForSale &&
				                  state != ParcelAuction::AuctionState_Sold)
					               continue;
				               const std::string a = StringUtils::formatUInt32(auction_id);
				               s += " <a href=\"/parcel_auction/" + a + "\">Auction " + a +
				                    (state == ParcelAuction::AuctionState_ForSale ? ": For sale" : ": Parcel sold.") +
				                    "</a><br/>\n";
			               }
			               s += "</div>\n";
			               // Offered for every parcel, including one that already has an auction
			               // for sale.
			               s += " <a href=\"/admin_create_parcel_auction/" + p + "\">Create auction</a>\n";
			               s += "</p><br/>\n";
		               }
		               // Goes with the confirmation question on the screenshot button at the top.
		               // The lists whose forms ask nothing leave it out.
		               s += CONFIRM_SCRIPT;
	               });
}

void renderAdminParcelAuctionsPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	renderListPage(context, request, reply,
	               [](WorldStateStore& world_state, TimeStamp now, std::string& s)
	               {
		               s += "<h2>Parcel auctions</h2>\n";
		               for(const auto& [id, auction] : world_state.parcel_auctions)
		               {
			               const std::string a = StringUtils::formatUInt32(id);
			               s += "<p>\n";
			               s += "<a href=\"/admin_parcel_auction/" + a + "\">Parcel Auction " + a + "</a><br/>\n";
			               s += "parcel: " + parcelLink(auction->parcel_id) + "<br/>\n";
			               s += "state: ";
			               // The text comes from the stored state, and one that is neither for
			               // sale nor sold leaves the field blank.
			               if(auction->auction_state == ParcelAuction::AuctionState_ForSale)
			               {
				               s += "for-sale";
				               // Worked out from the current time while the page is built. The
				               // stored state is not touched, so the auction still reads as
				               // for-sale with the tag behind it.
				               if(!auction->isInAuctionAtTime(now)) s += " [Expired]";
			               }
			               else if(auction->auction_state == ParcelAuction::AuctionState_Sold)
				               s += "sold";
			               s += "<br/>\n";
			               s += "start time: " + timeWithRelative(auction->auction_start_time, now) + "<br/>\n";
			               s += "end time: " + timeWithRelative(auction->auction_end_time, now) + "<br/>\n";
			               s += "start price: " + StringUtils::formatDoubleShortest(auction->auction_start_price) +
			                    ", end price: " + StringUtils::formatDoubleShortest(auction->auction_end_price) +
			                    "<br/>\n";
			               // The sale fields are printed in every state, so for an auction that
			               // has not been sold they show whatever the record holds.
			               s += "sold_price: " + StringUtils::formatDoubleShortest(auction->sold_price) + "<br/>\n";
			               s += "sold time: " + timeWithRelative(auction->sold_time, now) + "<br/>\n";
			               // The largest 64-bit value marks an auction without an order. It is
			               // tested first, since otherwise the page would link to order
			               // 18446744073709551615.
			               if(auction->order_id == UINT64_MAX)
				               s += "order: invalid (not set)<br/>\n";
			               else
			               {
				               const std::string o = StringUtils::formatUInt64(auction->order_id);
				               s += "order#: <a href=\"/admin_order/" + o + "\">" + o + "</a><br/>\n";
			               }
			               // This is the number of locks stored with the auction; their times are
			               // not looked at.
			               s += "num locks: " + StringUtils::formatUInt64(auction->auction_locks.size()) + "\n";
			               s += "</p>\n";
		               }
	               });
}

void renderAdminOrdersPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderListPage(context, request, reply,
	               [](WorldStateStore& world_state, TimeStamp now, std::string& s)
	               {
		               s += "<h2>Orders</h2>\n";
		               for(const auto& [id, order] : world_state.orders)
		               {
			               // Order ids are 64 bits wide, unlike user, parcel and auction ids, so
			               // they need the 64-bit formatter to be printed in full.
			               const std::string o = StringUtils::formatUInt64(id);
			               s += "<p>\n";
			               s += "<a href=\"/admin_order/" + o + "\">Order " + o +
			                    "</a>, orderer: " + userNameOrNotFound(world_state, order->user_id) + "<br/>\n";
			               s += "parcel: " + parcelLink(order->parcel_id) + ", <br/>\n";
			               s += "created_time: " + timeWithAgo(order->created_time, now) + "<br/>\n";
			               s += "payer_email: " + web::htmlEscape(order->payer_email) + "<br/>\n";
			               s += "gross_payment: " + StringUtils::formatDoubleShortest(order->gross_payment) + "<br/>\n";
			               // Cut before escaping, so that no entity is cut in half.
			               s += "paypal_data: " +
			                    web::htmlEscape(
			                        std::string_view(order->paypal_data).substr(0, PAYPAL_DATA_SHOWN_BYTES)) +
			                    "...<br/>\n";
			               // The charge code and status are stored as text and go through the same
			               // escaping as the payer's address. An empty one leaves just its label.
			               s += "coinbase charge code: " + web::htmlEscape(order->coinbase_charge_code) + "<br/>\n";
			               s += "coinbase charge status: " + web::htmlEscape(order->coinbase_status) + "<br/>\n";
			               s += "confirmed: " + StringUtils::formatBool(order->confirmed) + "\n";
			               s += "</p>\n";
		               }
	               });
}

void renderAdminEthTransactionsPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply)
{
	renderListPage(context, request, reply,
	               [](WorldStateStore& world_state, TimeStamp now, std::string& s)
	               {
		               // The field starts at the stored minimum, read under the same lock as the
		               // list, so posting it unedited sends the present value back.
		               s += "<form action=\"/admin_set_min_next_nonce_post\" method=\"post\">\n";
		               s += "<input type=\"number\" name=\"min_next_nonce\" value=\"" +
		                    StringUtils::formatInt32(world_state.eth_info.min_next_nonce) + "\">\n";
		               s += submitButton("Set min next nonce", "Are you sure you want set the min next nonce?") + "\n";
		               s += "</form>\n";
		               s += "<h2>Morlevant Ethereum Transactions</h2>\n";
		               for(const auto& [id, txn] : world_state.eth_transactions)
		               {
			               const std::string t = StringUtils::formatUInt64(id);
			               s += "<h3><a href=\"/admin_orv_eth_transaction/" + t + "\">Transaction " + t + "</a></h3>\n";
			               s += "<p>\n";
			               s += "initiating user: " + userNameOrNotFound(world_state, txn->initiating_user_id) +
			                    "<br/>\n";
			               // The escaped copy is for the visible text only. The link is built from
			               // the stored address, so that the URL function does not receive HTML
			               // entities.
			               const std::string address = web::htmlEscape(txn->user_eth_address);
			               s += "user_eth_address: <a href=\"" + explorerAddressURL(txn->user_eth_address) + "\">" +
			                    address + "</a><br/>\n";
			               s += "parcel: " + parcelLink(txn->parcel_id) + ", <br/>\n";
			               s += "created_time: " + timeWithAgo(txn->created_time, now) + "<br/>\n";
			               s += "state: " + web::htmlEscape(OrvEthTransaction::stateToString(txn->state)) + "<br/>\n";
			               // A transaction still in State_New shows no submission time, hash or
			               // error. Every other state shows all three, and the error line appears
			               // even when its message is empty.
			               if(txn->state != OrvEthTransaction::State_New)
			               {
				               // Hex digits can stand unescaped in the link text, and the same
				               // string is handed to the function that builds the URL.
				               const std::string hash = txn->txn_hash.toHexString();
				               s += "submitted_time: " + timeWithAgo(txn->submitted_time, now) + "<br/>\n";
				               s += "txn hash: <a href=\"" + ParcelPage::explorerTransactionURL(hash) + "\">" + hash +
				                    "</a><br/>\n";
				               s += "error msg: " + web::htmlEscape(txn->error_msg) + "<br/>\n";
			               }
			               // Printed for new transactions as well, since it lies outside the state
			               // test.
			               s += "nonce: " + StringUtils::formatUInt64(txn->nonce) + "\n";
			               s += "</p><br/>\n";
		               }
		               // Needed for the question on the nonce button, which is this page's only
		               // form.
		               s += CONFIRM_SCRIPT;
	               });
}

} // namespace AdminPages
