/*
 * Renders the administrator's pages for LOD chunks, news posts, and a single order, parcel auction
 * or Ethereum transaction. Each page is a lambda run by renderAdminPage after the access check. A
 * single-record page first reads the id from the path, then each page builds the navigation bar
 * and afterwards takes the world-state mutex, which it holds until the lambda returns, so its
 * records come from one snapshot. The pages only read; changes go through the forms, which post to
 * other routes.
 */
#include "website/admin/AdminRecordPages.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "website/ParcelPage.h"
#include "website/admin/AdminPageFrame.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

namespace AdminPages
{

using StringUtils::formatUInt32;
using StringUtils::formatUInt64;
using web::htmlEscape;

// Matches the prefix at the start of the path and reads the number from where the prefix ended, so
// "/admin_order/12" with prefix "/admin_order/" gives 12. Either failure throws with the caller's
// own message. The pages call this inside their build lambda, so a request that is not from the
// administrator is refused before its path can cause an exception.
uint32_t readPathId(std::string_view path, std::string_view prefix, const char* prefix_error, const char* number_error)
{
	Parser parser(path.data(), path.size());
	if(!parser.matchString(prefix)) throw quelm::Exception(prefix_error);
	uint32_t id = 0;
	if(!parser.readUInt32(id)) throw quelm::Exception(number_error);
	return id;
}

namespace
{

// A form posting one transaction's id, then extra_inputs, then its button.
std::string transactionForm(std::string_view action, const std::string& id, const std::string& extra_inputs,
                            std::string_view label, std::string_view question)
{
	// The action, id and extra inputs are joined in unescaped, so a caller must pass literals,
	// formatted numbers or text it has already escaped. Only the label and question are escaped,
	// by submitButton.
	return "<form action=\"" + std::string(action) + "\" method=\"post\">" +
	       "<input type=\"hidden\" name=\"transaction_id\" value=\"" + id + "\">" + extra_inputs +
	       submitButton(label, question) + "</form>";
}

} // namespace

// Lists the chunks of each world together with a form that asks for a rebuild by world name. The
// name is typed by hand, so the form does not depend on the world having any chunks listed below
// it.
void renderAdminLODChunksPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderAdminPage(
	    context, request, reply,
	    [&](WorldStateStore& world_state)
	    {
		    // The bar comes before the lock because pageHeader takes the same mutex. The pages
		    // below keep this order too.
		    std::string page = adminNavBar(world_state, request);
		    WorldStateLock lock(world_state.mutex);
		    page += "<h2>LOD Chunks</h2>\n";
		    page += "<hr/>";
		    page += "<form action=\"/admin_rebuild_world_lod_chunks\" method=\"post\">";
		    page += "world name: <input type=\"text\" name=\"world_name\"><br>";
		    // This button has no confirmation question, which is why the page does not end with
		    // CONFIRM_SCRIPT.
		    page += submitButton("Rebuild world LOD chunks");
		    page += "</form>";
		    page += "<hr/>";
		    for(const auto& [name, world] : world_state.world_states)
		    {
			    // A world without chunks is skipped before its heading, so no empty section
			    // appears.
			    if(world->lod_chunks.empty()) continue;
			    page += "<h3>World: '" + htmlEscape(name) + "'</h3>";
			    // The two URLs are shown as escaped text, not as links. The material info is given
			    // only by its size, so 2048 stored bytes appear as "2048 B".
			    for(const auto& [coords, chunk] : world->lod_chunks)
				    page += "<div>Coords: " + chunk->coords.toString() +
				            ", <br/> mesh_url: " + htmlEscape(chunk->mesh_url) +
				            ", <br/> combined_array_texture_url: " + htmlEscape(chunk->combined_array_texture_url) +
				            "<br/> compressed_mat_info: " + formatUInt64(chunk->compressed_mat_info.size()) +
				            " B, <br/> needs_rebuild: " + StringUtils::formatBool(chunk->needs_rebuild) + "</div><br/>";
		    }
		    return page;
	    });
}

// Lists the stored news posts without filtering by state; the state is printed with each one, so a
// reader can tell them apart.
void renderAdminNewsPostsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                std::string page = adminNavBar(world_state, request);
		                // The clock is read once, so the ages on the page are all measured from
		                // the same moment.
		                const TimeStamp now = TimeAndRandomSource::now();
		                WorldStateLock lock(world_state.mutex);
		                page += "<h2>News Posts</h2>\n";
		                page += "<hr/>";
		                page += "<form action=\"/admin_new_news_post\" method=\"post\">";
		                page += submitButton("New news post");
		                page += "</form>";
		                page += "<hr/>";
		                for(const auto& [id, post] : world_state.news_posts)
		                {
			                const std::string id_text = formatUInt64(id);
			                page += "<p>\n";
			                page += "<a href=\"/news_post/" + id_text + "\">News Post " + id_text + "</a><br/>";
			                // This lookup needs the mutex held, so the lock must stay in place for
			                // the whole loop.
			                page += "creator: " + userNameOrNotFound(world_state, post->creator_id) + "<br/>";
			                // Escaping makes any markup in a post appear as its source text
			                // instead of being rendered inside the admin page.
			                page += "content: " + htmlEscape(post->content) + "<br/>";
			                page += "created " + describeTimeAgo(post->created_time, now) + "<br/>";
			                page += "last modified " + describeTimeAgo(post->last_modified_time, now) + "<br/>";
			                page += "State: " + htmlEscape(postStateToString(post->state)) + "<br/>";
			                page += "</p>\n";
			                page += "<br/>  \n";
		                }
		                return page;
	                });
}

// Shows the fields of one order, looked up by the id in the path. It has no forms, so nothing on
// it can be submitted.
void renderAdminOrderPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                // Parsing comes first, so a malformed path throws before the bar is built
		                // or the mutex is taken.
		                const uint32_t id = readPathId(request.path, "/admin_order/", "Failed to parse /admin_order/",
		                                               "Failed to parse order id");
		                std::string page = adminNavBar(world_state, request);
		                const TimeStamp now = TimeAndRandomSource::now();
		                WorldStateLock lock(world_state.mutex);
		                page += "<h2>Order " + formatUInt32(id) + "</h2>\n";
		                const auto found = world_state.orders.find(id);
		                // An id with no order still gets a normal page: the bar, the heading with
		                // the requested id and this message.
		                if(found == world_state.orders.end())
		                {
			                page += "No order with that id found.";
			                return page;
		                }
		                // This is a reference to the stored record, not a copy, so it may be used
		                // only while the lock is held.
		                const Order& order = *found->second;
		                const std::string order_id = formatUInt64(order.id);
		                const std::string parcel_id = formatUInt32(order.parcel_id);
		                page += "<p>\n";
		                page += "<a href=\"/admin_order/" + order_id + "\">Order " + order_id + "</a>, ";
		                page += "orderer: " + userNameOrNotFound(world_state, order.user_id) + "<br/>";
		                page += "parcel: <a href=\"/parcel/" + parcel_id + "\">" + parcel_id + "</a>, ";
		                page += "<br/>";
		                page += "created_time: " + timeWithAgo(order.created_time, now) + "<br/>";
		                page += "payer_email: " + htmlEscape(order.payer_email) + "<br/>";
		                page += "gross_payment: " + StringUtils::formatDoubleShortest(order.gross_payment) + "<br/>";
		                page += "currency: " + htmlEscape(order.currency) + "<br/>";
		                // The payment data is shown whole here, whereas the orders list cuts it to
		                // 60 bytes. It is escaped like the other stored texts.
		                page += "paypal/coinbase data: " + htmlEscape(order.paypal_data) + "</br>";
		                page += "coinbase charge code: " + htmlEscape(order.coinbase_charge_code) + "</br>";
		                page += "coinbase charge status: " + htmlEscape(order.coinbase_status) + "</br>";
		                page += "confirmed: " + StringUtils::formatBool(order.confirmed);
		                page += "</p>    \n";
		                return page;
	                });
}

// Shows one auction with its times, prices, sale details and locks. The times use the relative
// form that works in both directions, since a start or end may lie ahead of now or behind it.
void renderAdminParcelAuctionPage(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                const uint32_t id =
		                    readPathId(request.path, "/admin_parcel_auction/", "Failed to parse /admin_parcel_auction/",
		                               "Failed to parse auction id");
		                std::string page = adminNavBar(world_state, request);
		                const TimeStamp now = TimeAndRandomSource::now();
		                WorldStateLock lock(world_state.mutex);
		                const auto found = world_state.parcel_auctions.find(id);
		                // The heading is added only after the lookup, so an unknown id yields the
		                // navigation bar alone.
		                if(found == world_state.parcel_auctions.end()) return page;
		                const ParcelAuction& auction = *found->second;
		                const std::string id_text = formatUInt32(id);
		                const std::string parcel_id = formatUInt32(auction.parcel_id);
		                const std::string order_id = formatUInt64(auction.order_id);
		                page += "<h2>Parcel Auction " + id_text + "</h2>\n";
		                page += "<p>\n";
		                page += "<a href=\"/parcel_auction/" + id_text + "\">Parcel Auction " + id_text + "</a><br/>";
		                page += "parcel: <a href=\"/parcel/" + parcel_id + "\">" + parcel_id + "</a><br/>";
		                page += "state: ";
		                // The stored state decides the word, and a value other than these two
		                // leaves the text after "state: " empty. The "[Expired]" mark is worked
		                // out from now each time the page is built and is not written back to the
		                // auction.
		                if(auction.auction_state == ParcelAuction::AuctionState_ForSale)
		                {
			                page += "for-sale";
			                if(!auction.isInAuctionAtTime(now)) page += " [Expired]";
		                }
		                else if(auction.auction_state == ParcelAuction::AuctionState_Sold)
			                page += "sold";
		                page += "<br/>";
		                page += "start time: " + timeWithRelative(auction.auction_start_time, now) + "<br/>";
		                page += "end time: " + timeWithRelative(auction.auction_end_time, now) + "<br/>";
		                page += "start price: " + StringUtils::formatDoubleShortest(auction.auction_start_price) +
		                        ", end price: " + StringUtils::formatDoubleShortest(auction.auction_end_price) +
		                        "<br/>";
		                // The sale price, sale time and order link are printed whatever the state,
		                // so for an auction still for sale they show just what the record holds.
		                page += "sold_price: " + StringUtils::formatDoubleShortest(auction.sold_price) + "<br/>";
		                page += "sold time: " + timeWithRelative(auction.sold_time, now) + "<br/>";
		                page += "order#: <a href=\"/admin_order/" + order_id + "\">" + order_id + "</a><br/>";
		                page += auction.isLocked() ? "Locked<br/>" : "Not locked<br/>";
		                page += "<h3>Locks</h3>";
		                // The stored locks are listed without testing whether they are still in
		                // force; the line above the heading gives the result of isLocked for the
		                // auction as a whole.
		                for(const AuctionLock& l : auction.auction_locks)
		                {
			                page += "<p>";
			                page += "created_time: " + describeTimeAgo(l.lock_start_time, now) + "</br>";
			                page += "lock_duration: " + formatUInt64((uint64_t)l.lock_duration) + " s</br>";
			                // The id is printed beside the name so that a lock can still be traced
			                // when the user is not found, as in "7 ([No user found])".
			                page += "locking_user_id: " + formatUInt32(l.locking_user_id) + " (" +
			                        userNameOrNotFound(world_state, l.locking_user_id) + ")</br>";
			                page += "</p>";
		                }
		                page += "</p>\n";
		                return page;
	                });
}

// Shows one minting transaction, followed by the forms that act on it. Which state forms appear
// depends on the current state, while the hash and nonce forms appear for any transaction that is
// found.
void renderAdminEthTransactionPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                // The prefix message names the list's path: operators know it by that text.
		                const uint32_t id = readPathId(request.path, "/admin_orv_eth_transaction/",
		                                               "Failed to parse /admin_orv_eth_transactions/",
		                                               "Failed to parse transaction_id");
		                std::string page = adminNavBar(world_state, request);
		                const TimeStamp now = TimeAndRandomSource::now();
		                WorldStateLock lock(world_state.mutex);
		                const std::string id_text = formatUInt32(id);
		                page += "<h2>Eth transaction " + id_text + "</h2>\n";
		                const auto found = world_state.eth_transactions.find(id);
		                // Returning here leaves out the forms as well, so no form is offered for
		                // an id that has no transaction.
		                if(found == world_state.eth_transactions.end())
		                {
			                page += "No transaction with that id found.";
			                return page;
		                }
		                const OrvEthTransaction& t = *found->second;
		                const std::string address = htmlEscape(t.user_eth_address);
		                const std::string parcel_id = formatUInt32(t.parcel_id);
		                // Escaped once and used twice, as the link's text and as the starting
		                // value of the hash input.
		                const std::string hash = htmlEscape(t.txn_hash.toHexString());
		                page += "<h3>Transaction " + id_text + "</h3>";
		                page += "<p>\n";
		                page += "initiating user: " + userNameOrNotFound(world_state, t.initiating_user_id) + "<br/>";
		                // explorerAddressURL has already escaped the address for the attribute, so
		                // it goes in directly; the transaction URL further down is escaped at the
		                // point of use.
		                page += "user_eth_address: <a href=\"" + explorerAddressURL(t.user_eth_address) + "\">" +
		                        address + "</a><br/>";
		                page += "parcel: <a href=\"/parcel/" + parcel_id + "\">" + parcel_id + "</a>, ";
		                page += "<br/>";
		                page += "created_time: " + timeWithAgo(t.created_time, now) + "<br/>";
		                page += "state: " + htmlEscape(OrvEthTransaction::stateToString(t.state)) + "<br/>";
		                // The submission time, hash link and error message are left out while the
		                // transaction is in the New state. The hash can still be seen then, in the
		                // input of the form below.
		                if(t.state != OrvEthTransaction::State_New)
		                {
			                page += "submitted_time: " + timeWithAgo(t.submitted_time, now) + "<br/>";
			                page += "txn hash: <a href=\"" +
			                        htmlEscape(ParcelPage::explorerTransactionURL(t.txn_hash.toHexString())) + "\">" +
			                        hash + "</a><br/>";
			                page += "error msg: " + htmlEscape(t.error_msg) + "<br/>";
		                }
		                const std::string nonce = formatUInt64(t.nonce);
		                page += "nonce: " + nonce + "<br/>";
		                page += "</p>    \n";

		                // The three tests decide the buttons together. A New transaction gets
		                // delete and set to completed, a Completed one gets only set to new, and
		                // one in another state gets both set to new and set to completed.
		                if(t.state == OrvEthTransaction::State_New)
			                page += transactionForm("/admin_delete_transaction_post", id_text, "", "Delete transaction",
			                                        "Are you sure you want to delete the transaction?");
		                if(t.state != OrvEthTransaction::State_New)
			                page += transactionForm("/admin_set_transaction_state_to_new_post", id_text, "",
			                                        "Set transaction state to new",
			                                        "Are you sure you want to set the transaction state to new?");
		                if(t.state != OrvEthTransaction::State_Completed)
			                page += transactionForm("/admin_set_transaction_state_to_completed_post", id_text, "",
			                                        "Set transaction state to completed",
			                                        "Are you sure you want to set the transaction state to completed?");
		                page += "<br/>";
		                // The input starts with the current hash, so submitting it unedited posts
		                // the same text back.
		                page += transactionForm("/admin_set_transaction_state_hash", id_text,
		                                        "<input type=\"text\" name=\"hash\" value=\"" + hash + "\">",
		                                        "Set hash", "Are you sure you want to update the transaction hash?");
		                page += "<br/>";
		                // The nonce works the same way: a stored nonce of 12 is shown above and
		                // also fills the input as 12.
		                page += transactionForm("/admin_set_transaction_nonce", id_text,
		                                        "<input type=\"number\" name=\"nonce\" value=\"" + nonce + "\">",
		                                        "Set nonce", "Are you sure you want to update the transaction nonce?");
		                page += "<br/>";
		                // Every form above has a confirmation question in its button's
		                // data-confirm attribute, and this script is what asks it.
		                page += CONFIRM_SCRIPT;
		                return page;
	                });
}

} // namespace AdminPages
