/*
 * Builds the pages that sell parcels by auction and leads a buyer from an auction to payment. A
 * buy-now form posts an auction id, which is turned into the address of the chosen provider's buy
 * page; that page shows the price and posts on to a checkout. The PayPal checkout reserves the
 * auction, creates the order and answers with a form addressed to PayPal. The buy page and the
 * checkout each look the auction up and test its time again, because it can end between two
 * requests. Auctions, parcels and screenshots are read under the store's mutex.
 */
#include "website/AuctionHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "sales/ParcelPurchase.h"
#include "sales/PayPal.h"
#include "sales/SalesSettings.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/ParcelPage.h"
#include "world/Order.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace AuctionHandlers
{

namespace
{

std::string u32(uint32_t x)
{
	return StringUtils::formatUInt32(x);
}

std::string u64(uint64_t x)
{
	return StringUtils::formatUInt64(x);
}

// The pages' relative texts, against the store's clock rather than the machine's.
std::string timeAgoText(TimeStamp t, TimeStamp now)
{
	return TimeStamp::describeSecondsAgo((int64_t)(now.time - t.time));
}

// Chooses the wording by the sign of the difference. A time 90 seconds before now gives ahead =
// -90 and is described as 90 seconds ago; a time equal to now counts as still to come, with 0
// seconds left. Differences beyond INT32_MAX are held at that value, because the cast to 32 bits
// could otherwise turn a far future time into a negative one.
std::string relativeToNowText(TimeStamp t, TimeStamp now)
{
	const int64_t ahead = (int64_t)(t.time - now.time);
	if(ahead < 0) return TimeStamp::describeSecondsAgo(-ahead);
	return TimeStamp::describeTimeUntil(ahead > INT32_MAX ? INT32_MAX : (int32_t)ahead);
}

// Puts href into the markup unescaped, so callers pass paths built from literals and formatted
// numbers. The link target is the caller's choice: an auction page or a parcel page.
std::string thumbnailLink(const std::string& href, uint64_t screenshot_id)
{
	return "<a href=\"" + href + "\"><img src=\"/screenshot/" + u64(screenshot_id) +
	       "\" class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a>";
}

// Pointers to the sold auctions worth listing: 64 slots inside the handler, so that the common case
// allocates nothing; when full it grows to the larger of twice its capacity and one more than its size.
class SoldAuctionArray
{
public:
	// Appends in constant time until the storage is full, then moves to a larger heap block. The
	// array keeps bare pointers and owns no auction, so its contents are good only as long as the
	// store keeps those auctions, which here means while the mutex is held.
	void push_back(const ParcelAuction* a)
	{
		if(num == capacity)
		{
			// The 65th push finds num = capacity = 64 and takes the larger of 128 and 65, so the
			// capacity becomes 128.
			const size_t new_capacity = std::max(capacity * 2, num + 1);
			std::unique_ptr<const ParcelAuction*[]> grown(new const ParcelAuction*[new_capacity]);
			std::copy(data, data + num, grown.get());
			// The old pointers must be copied before this line: assigning to heap frees the block
			// that data points to after an earlier growth.
			heap = std::move(grown);
			data = heap.get();
			capacity = new_capacity;
		}
		data[num++] = a;
	}

	std::array<const ParcelAuction*, 64> slots;
	std::unique_ptr<const ParcelAuction*[]> heap;
	// Points at whichever storage is in use: slots at first, the heap block after the first
	// growth. While it points at slots it refers to this very object, so the object has to stay
	// where it was built.
	const ParcelAuction** data = slots.data();
	size_t capacity = slots.size();
	size_t num = 0;
};

// REQUIRES: the store mutex held. The blocks of up to max_shown of the latest sales of at least 10
// euros, newest first; a selected sale without screenshots is skipped without replacement.
std::string recentSalesBlocks(const WorldStateStore& world_state, size_t max_shown, bool with_parcel_link,
                              TimeStamp now)
{
	// Collects all qualifying sales first, since the map is not ordered by the time of sale and
	// the latest ones can be anywhere in it.
	SoldAuctionArray sold;
	for(const auto& [id, auction] : world_state.parcel_auctions)
		if(auction->auction_state == ParcelAuction::AuctionState_Sold && auction->sold_price >= 10)
			sold.push_back(auction.ptr());

	// Limits the sorted part to what exists; partial_sort must not be given a middle beyond the
	// end. With 30 sales and max_shown = 21 the newest 21 are put in order and the other 9 stay
	// unsorted; with 4 sales all 4 are sorted.
	const size_t shown = std::min(max_shown, sold.num);
	std::partial_sort(sold.data, sold.data + shown, sold.data + sold.num,
	                  [](const ParcelAuction* a, const ParcelAuction* b) { return a->sold_time > b->sold_time; });

	std::string s;
	for(size_t i = 0; i < shown; ++i)
	{
		const ParcelAuction& auction = *sold.data[i];
		if(auction.screenshot_ids.empty()) continue;
		const std::string parcel_href = "/parcel/" + u32((uint32_t)auction.parcel_id);
		s += "<div class=\"root-auction-div\">" + thumbnailLink(parcel_href, auction.screenshot_ids[0]) + "<br/>";
		if(with_parcel_link)
			s += "<a href=\"" + parcel_href + "\">Parcel " + u32((uint32_t)auction.parcel_id) + "</a><br/>";
		// A sale time of 0 would read as an age counted from the clock's zero point, so such a
		// sale shows its price without an age.
		if(auction.sold_time.time != 0) s += timeAgoText(auction.sold_time, now) + ": ";
		s += "&euro;" + StringUtils::formatDoubleFixed(auction.sold_price, 2) + "</div>\n";
	}
	return s;
}

// Builds both list pages, with the flag choosing between recent sales and parcels for sale. Each
// branch takes the mutex just for the parts that read auctions and parcels; the fixed links around
// them are added without it.
void sendListPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                  bool recent_sales_page)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		std::string page = pageHeader(world_state, request,
		                              recent_sales_page ? "Recent land parcel sales" : "Land parcels for sale", "");
		page += "<div class=\"main\">\n";
		if(recent_sales_page)
		{
			{
				WorldStateLock lock(world_state.mutex);
				page += "<div class=\"root-auction-list-container\">\n";
				page += recentSalesBlocks(world_state, 21, true, TimeAndRandomSource::now());
				page += "</div>\n";
			}
			page += "<p><a href=\"/about_parcel_sales\">About parcel sales</a></p>\n";
			page += "<a href=\"/parcel_auction_list\">&lt; Land parcels for sale</a><br/><br/><a href=\"/\">&lt; "
			        "Home</a>\n";
		}
		else
		{
			{
				WorldStateLock lock(world_state.mutex);
				const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
				// One reading of the clock serves the auction test, the prices and the ages of the
				// recent sales, so the parts of one page agree with each other.
				const TimeStamp now = TimeAndRandomSource::now();

				page += "<div class=\"root-auction-list-container\">\n";
				size_t num_for_sale = 0;
				for(const auto& [parcel_id, parcel] : root->parcels)
				{
					// Must come before back(), which is undefined on an empty list. Only the last
					// auction id of a parcel is looked at, so an earlier auction of the same
					// parcel does not appear here.
					if(parcel->parcel_auction_ids.empty()) continue;
					const auto found = world_state.parcel_auctions.find(parcel->parcel_auction_ids.back());
					if(found == world_state.parcel_auctions.end() || !found->second->isInAuctionAtTime(now)) continue;
					const ParcelAuction& auction = *found->second;
					// Counted before the screenshot test: the "no parcels for sale" text depends
					// on whether an auction is running, not on whether it has a picture to show.
					num_for_sale++;
					if(auction.screenshot_ids.empty()) continue;
					const std::string href = "/parcel_auction/" + u32(auction.id);
					const double price = auction.computeAuctionPrice(now);
					page += "<div class=\"root-auction-div\">" + thumbnailLink(href, auction.screenshot_ids[0]) +
					        "<br/><a href=\"" + href + "\">Parcel " + u32((uint32_t)parcel_id) +
					        "</a><br/>Current price: &euro;" + StringUtils::formatDoubleFixed(price, 2) + " / " +
					        StringUtils::formatDoubleSigFigs(price * world_state.ETH_per_EUR, 2) + "&nbsp;ETH</div>\n";
				}
				page += "</div>\n";
				if(num_for_sale == 0)
					page += "<p>Sorry, there are no parcels for sale here right now.  Please check back later!</p>\n";

				page += "<h2>New Parcel sales on OpenSea</h2>\n<div class=\"root-auction-list-container\">\n";
				size_t num_listed = 0;
				for(const ParcelID listed_id : world_state.listed_for_sale_parcel_ids)
				{
					// A listed id without a parcel in the root world is passed over and not
					// counted, so a list holding nothing but such ids still gives the "no new
					// parcels" text.
					const auto found = root->parcels.find(listed_id);
					if(found == root->parcels.end()) continue;
					num_listed++;
					const Parcel& parcel = *found->second;
					if(parcel.screenshot_ids.empty()) continue;
					const std::string href = "/parcel/" + u32((uint32_t)listed_id);
					page += "<div class=\"root-auction-div\">" + thumbnailLink(href, parcel.screenshot_ids[0]) +
					        "<br/><a href=\"" + href + "\">Parcel " + u32((uint32_t)listed_id) + "</a> <a href=\"" +
					        ParcelPage::marketplaceTokenURL((uint32_t)listed_id) +
					        "\">View&nbsp;on&nbsp;OpenSea</a></div>\n";
				}
				page += "</div>\n";
				if(num_listed == 0)
					page += "<p>Sorry, there are no new parcels sales on OpenSea right now.  Please check back "
					        "later!</p>\n";
				page += "<p>See all <a href=\"" + std::string(DeploymentConstants::marketplace_collection_page_url) +
				        "\">Morlevant Parcels on OpenSea</a>.</p>\n";

				page += "<h2>Recent Sales</h2>\n<div class=\"root-auction-list-container\">\n";
				page += recentSalesBlocks(world_state, 6, false, now);
				page += "</div>\n";
			}
			page += "<br/><a href=\"/recent_parcel_sales\">More recent parcel sales</a></p>\n";
			page += "<p><a href=\"/about_parcel_sales\">About parcel sales</a></p>\n<br/><br/><a href=\"/\">&lt; "
			        "Home</a>\n";
		}
		page += "</div>\n";
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(quelm::Exception& e)
	{
		conPrint("renderParcelAuctionListPage Error: " + std::string(e.what()));
	}
}

std::string trimmed1(double x)
{
	return StringUtils::formatDoubleTrimmed(x, 1);
}

// Writes its content into the page as it stands, without escaping. The callers pass numbers, lists
// of numbers and date texts, which hold no markup; other text would have to be escaped first.
std::string hiddenDiv(const char* id, const std::string& content)
{
	return "<div class=\"hidden\" id=\"" + std::string(id) + "\">" + content + "</div>\n";
}

// Makes a one-button form that posts only the auction id. No price is sent along, so the amount to
// pay does not come from the browser.
std::string buyNowForm(const char* action, int32_t auction_id, const char* button_text)
{
	return "<form action=\"" + std::string(action) +
	       "\" method=\"post\"><input type=\"hidden\" name=\"parcel_auction_id\" value=\"" +
	       StringUtils::formatInt32(auction_id) +
	       "\"><button type=\"submit\" id=\"button-buy-now\" "
	       "class=\"button-link\">" +
	       button_text + "</button></form>";
}

const char* const PAY_BY_CARD_IMAGES = "<img src=\"/files/visa.gif\" class=\"buy-visa-image\" alt=\"Visa\" /> with "
                                       "<img src=\"/files/paypal.gif\" class=\"buy-paypal-image\" alt=\"Paypal\" />";

// REQUIRES: the store mutex held; the auction in auction at now.
std::string runningAuctionBlocks(WorldStateStore& world_state, const ParcelAuction& auction, int32_t auction_id,
                                 TimeStamp now)
{
	// Uses find instead of the index operator, which would insert an empty world under the missing
	// key. A missing world or parcel throws, and the page that called this then shows the message
	// instead of the auction.
	const auto root_it = world_state.world_states.find("");
	if(root_it == world_state.world_states.end() || !root_it->second) throw quelm::Exception("Root world is NULL");
	const auto parcel_it = root_it->second->parcels.find(auction.parcel_id);
	if(parcel_it == root_it->second->parcels.end()) throw quelm::Exception("Couldn't find parcel");
	const Parcel& parcel = *parcel_it->second;
	const std::string p = u32((uint32_t)parcel.id);

	std::string s;
	const Vec3d visit = parcel.getVisitPosition();
	// Escaped because the URL joins its parameters with "&", which HTML wants as "&amp;". The
	// escaped text serves both as the link target and as the visible text. Each coordinate is
	// formatted with one decimal at most.
	const std::string orv_url =
	    web::htmlEscape("orv://" + std::string(DeploymentConstants::site_host_name) + "/?x=" + trimmed1(visit.x) +
	                    "&y=" + trimmed1(visit.y) + "&z=" + trimmed1(visit.z));
	s += "<div>Visit in Morlevant: <a href=\"" + orv_url + "\">" + orv_url +
	     "</a><br/>(Click or enter URL into location bar in Morlevant client)</div>\n";
	s += "<div><a href=\"/parcel/" + p + "#map\">View map</a></div><br/>\n";
	// Both ends belong to the range: parcels 430 and 726 get the note, 429 and 727 do not.
	if(parcel.id >= 430 && parcel.id <= 726)
		s += "<p><b>Please note that this is a small parcel in the market region. (e.g. a market stall)</b></p>\n";

	s += "<div>Auction started " + timeAgoText(auction.auction_start_time, now) + " (" +
	     auction.auction_start_time.toRFC822DateString() + ")</div>\n";
	s += "<div>Auction ends " + relativeToNowText(auction.auction_end_time, now) + " (" +
	     auction.auction_end_time.toRFC822DateString() + ")</div>\n";
	s += "<div>Start price: &euro;" + StringUtils::formatDoubleShortest(auction.auction_start_price) + "</div>\n";
	s += "<div>End price (reserve price): &euro;" + StringUtils::formatDoubleShortest(auction.auction_end_price) +
	     "</div>\n";

	// Computed once, so the amounts in euros, BTC and ETH all come from the same price. With a
	// rate of 0.0005 ETH per euro, a price of 200 euros would show as 0.1 ETH.
	const double price = auction.computeAuctionPrice(now);
	s += "<div><b>Current price &euro;" + StringUtils::formatDoubleFixed(price, 2) + " / " +
	     StringUtils::formatDoubleSigFigs(price * world_state.BTC_per_EUR, 2) + "&nbsp;BTC / " +
	     StringUtils::formatDoubleSigFigs(price * world_state.ETH_per_EUR, 2) + "&nbsp;ETH</b></div>\n";

	// 100 points from the start (j = 0) to the end (j = 99), times truncated to whole seconds.
	std::string curve;
	// Both times become doubles before the subtraction, so the steps in the loop keep their
	// fractions until each point is cut to whole seconds.
	const double start = (double)auction.auction_start_time.time;
	const double length = (double)auction.auction_end_time.time - start;
	for(int j = 0; j < 100; ++j)
	{
		// Dividing by 99 spreads 100 points over 99 gaps, so the last one falls on the end time.
		// For an auction of 990 seconds the points lie 10 seconds apart: j = 1 is start + 10 and j
		// = 99 is start + 990. Dividing by 100 would leave the end price out of the curve.
		const double t = start + length * j / 99;
		if(j > 0) curve += ", ";
		curve += StringUtils::formatDoubleSigFigs(auction.computeAuctionPrice(TimeStamp((uint64_t)t)), 6);
	}
	s += "<br/>\n";
	// This text must agree with the bound of the loop above, which decides how many values
	// price_data holds.
	s += hiddenDiv("NUM_DATAPOINTS", "100");
	s += hiddenDiv("price_data", curve);
	s += hiddenDiv("auction_start_time", u64(auction.auction_start_time.time));
	s += hiddenDiv("auction_end_time", u64(auction.auction_end_time.time));
	// The server's time goes into the page beside the start and end times, so all three values
	// come from the same clock and not from the visitor's machine.
	s += hiddenDiv("auction_cur_time", u64(now.time));
	s += hiddenDiv("auction_start_time_str", auction.auction_start_time.toRFC822DateString());
	s += hiddenDiv("auction_end_time_str", auction.auction_end_time.toRFC822DateString());
	s += "<canvas id=\"price-plot-canvas\" width=\"650\" height=\"280\"></canvas>\n";
	s += "<canvas id=\"tooltip-canvas\" width=\"350\" height=\"60\"></canvas>\n";
	s += "<canvas id=\"selection-point-canvas\" width=\"10\" height=\"10\"></canvas>\n";
	s += "<script src=\"/files/graphplotter.js\"></script>\n<br/>\n";

	// The cases are tested in this order: read-only mode hides the buttons even for an unlocked
	// auction, and a locked auction shows when its lock ends. The two buy buttons appear only when
	// neither applies.
	if(world_state.read_only_mode)
		s += "<div class=\"info-notify\"><p>Server is in read-only mode, sales are paused currently.</p></div>\n";
	else if(auction.isLocked())
		s += "<div class=\"info-notify\"><p>Auction is currently locked due to an unconfirmed bid.</p><p>The lock "
		     "will expire " +
		     relativeToNowText(auction.getLockExpiryTime(), now) + ".</p></div>\n";
	else
	{
		s += "<table class=\"buy-table\">\n";
		s += "<tr><td>Pay securely by " + std::string(PAY_BY_CARD_IMAGES) + "</td><td>" +
		     buyNowForm("/buy_parcel_now_paypal", auction_id, "Buy Now with PayPal") + "</td></tr>\n";
		s += "<tr><td>&nbsp;</td></tr>\n";
		s += "<tr><td>Pay by cryptocurrency</td><td>" +
		     buyNowForm("/buy_parcel_now_coinbase", auction_id, "Buy Now with Crypto") + "</td></tr>\n";
		s += "</table>\n";
	}
	return s;
}

// Does not check who is asking; renderParcelAuctionPage adds these forms only after isAdminRequest
// has said yes. Both forms carry the auction id in the same hidden field.
std::string adminTools(int32_t auction_id)
{
	const std::string id_field =
	    "<input type=\"hidden\" name=\"parcel_auction_id\" value=\"" + StringUtils::formatInt32(auction_id) + "\">";
	return "<h3>Admin tools</h3>\n<form action=\"/admin_regenerate_parcel_auction_screenshots\" method=\"post\">" +
	       id_field + "<input type=\"submit\" value=\"Regenerate screenshots\"></form>\n" +
	       "<form action=\"/admin_terminate_parcel_auction\" method=\"post\">" + id_field +
	       "<input type=\"submit\" value=\"Terminate auction\"></form>\n";
}

// What differs between the two providers' buy-now redirects and buy pages.
struct Provider
{
	const char* title;
	// Used in two directions: buyNowRedirect appends the auction id to it, and renderBuyPage
	// expects it at the start of the request path. It ends in a slash, so that the number can
	// follow directly.
	const char* prefix;
	const char* prefix_error;
	const char* heading_suffix;
	const char* form_target;
	// HTML that goes into the form unescaped. It is a std::string because the PayPal text is
	// joined from two pieces at start-up, while the other fields are plain literals.
	std::string form_text;
	const char* after_form;
};

// The values are matched to the fields by position, so a change to the order of Provider's fields
// has to be repeated in both tables.
const Provider PAYPAL = {"Buy Parcel with PayPal",
                         "/buy_parcel_with_paypal/",
                         "Failed to parse /buy_parcel_with_paypal/",
                         " with PayPal",
                         "/buy_parcel_with_paypal_post",
                         "Pay securely by " + std::string(PAY_BY_CARD_IMAGES),
                         ""};

const Provider COINBASE = {"Buy Parcel with Cryptocurrency",
                           "/buy_parcel_with_coinbase/",
                           "Failed to parse /buy_parcel_with_coinbase/",
                           " with Cryptocurrency",
                           "/buy_parcel_with_coinbase_post",
                           "Pay securely with Coinbase",
                           "<br/><br/><div>We use Coinbase for processing cryptocurrency payments.  A Coinbase account "
                           "is not required - you can pay with any wallet.</div>\n"};

// Puts the id text into a link without escaping, so it has to be a formatted number, as it is in
// both callers, and not text taken from the request.
std::string notActiveBlocks(const std::string& auction_id_text)
{
	return "<div>Parcel auction is not active.</div>\n<div><a href=\"/parcel_auction/" + auction_id_text +
	       "\">Back to parcel auction page.</a></div>\n";
}

// Needs neither the store nor a logged-in user: it only turns a posted id into an address. With
// PAYPAL and a posted id of 12 it redirects to /buy_parcel_with_paypal/12, where the log-in and
// the auction are checked.
void buyNowRedirect(const web::ParsedRequest& request, web::ReplyChannel& reply, const Provider& provider)
{
	try
	{
		const int auction_id = request.getPostIntField("parcel_auction_id");
		web::sendRedirect(reply, std::string(provider.prefix) + StringUtils::formatInt32(auction_id));
	}
	catch(quelm::Exception& e)
	{
		web::sendHTMLResponse(reply, "Error: " + std::string(e.what()));
	}
}

void renderBuyPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                   const Provider& provider)
{
	WorldStateStore& world_state = *context.world_state;
	// Declared outside the try so that the log-in redirect in the catch can still name the
	// auction. It is filled before the log-in check can throw.
	uint32_t auction_id = 0;
	try
	{
		std::string page = pageHeader(world_state, request, provider.title, "");
		page += "<div class=\"main\">\n";

		Parser parser(request.path);
		// The prefix has to match before the number is read, since the parser moves forward
		// through the path. The path "/buy_parcel_with_coinbase/7" with COINBASE leaves the parser
		// at the 7.
		if(!parser.matchString(provider.prefix)) throw quelm::Exception(provider.prefix_error);
		if(!parser.readUInt32(auction_id)) throw quelm::Exception("Failed to parse parcel_auction_id");
		// Formatted from the parsed number instead of copied from the path, so nothing but digits
		// gets into the links and the hidden field.
		const std::string id_text = u32(auction_id);
		{
			WorldStateLock lock(world_state.mutex);
			if(!LoginHandlers::findLoggedInUser(world_state, request)) throw MustBeLoggedInExcep();
			// A reference to the store's own auction, so it is used only inside this locked block;
			// an unknown id throws and becomes the error text.
			const ParcelAuction& auction = findParcelAuction(world_state, auction_id);

			const TimeStamp now = TimeAndRandomSource::now();
			// These tests decide only what the visitor sees. Nothing is reserved by opening the
			// page, so the auction can still end or be taken by somebody else before the form is
			// posted.
			if(!auction.isInAuctionAtTime(now))
				page += notActiveBlocks(id_text);
			else if(auction.isLocked())
				page += "<div>Auction is locked sorry, please try again later.</div>\n<div><a href=\"/parcel_auction/" +
				        id_text + "\">Back to parcel auction page.</a></div>\n";
			else
			{
				page += "<div>Buy Parcel " + u32((uint32_t)auction.parcel_id) + provider.heading_suffix + "</div>\n";
				// The price at the moment the page is built. It is shown but not put into the
				// form, so what the buyer pays is settled at the checkout.
				page += "<div>Current price: &euro;" +
				        StringUtils::formatDoubleShortest(auction.computeAuctionPrice(now)) + " </div>\n";
				page += "<form action=\"" + std::string(provider.form_target) +
				        "\" method=\"post\"><input type=\"hidden\" name=\"parcel_auction_id\" value=\"" + id_text +
				        "\"><div>" + provider.form_text +
				        " <input type=\"submit\" name=\"commit\" value=\"&gt; CONTINUE\"></div></form>\n";
				page += provider.after_form;
			}
		}
		page += "</div>\n";
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(MustBeLoggedInExcep&)
	{
		// Sends the visitor to log in with the way back attached, for example
		// /login?return=/buy_parcel_with_paypal/12.
		web::sendRedirect(reply, "/login?return=" + std::string(provider.prefix) + u32(auction_id));
	}
	catch(quelm::Exception& e)
	{
		web::sendHTMLResponse(reply, "Error: " + std::string(e.what()));
	}
}

// Escapes the value, which may come from settings, but not the name, for which the callers pass
// literals. An unescaped quote in a value would end the attribute early.
std::string hiddenInput(const char* name, const std::string& value)
{
	return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + web::htmlEscape(value) + "\">\n";
}

// What the PayPal form names besides the order: read before the auction is reserved, so that a
// missing setting fails the checkout with nothing changed.
struct PayPalFormSettings
{
	std::string action, business, site_base_url, notify_url;
};

// Reads from the store, and its caller holds the mutex. The braces fill the fields in their
// declared order: action, business, site_base_url, notify_url. All four are strings, so a swap
// would compile without complaint and send PayPal the wrong values.
PayPalFormSettings readPayPalFormSettings(WorldStateStore& world_state)
{
	const SalesSettings settings(world_state, std::string(DeploymentConstants::site_host_name));
	return {"https://" + settings.payPalPaymentHost() + "/cgi-bin/webscr", getPayPalBusinessEmail(world_state),
	        settings.siteBaseURL(), settings.payPalNotifyBaseURL() + "/ipn_listener"};
}

// The form that submit_paypal_form.js sends to PayPal as soon as the page has loaded.
std::string payPalForm(const PayPalFormSettings& settings, const Order& order, uint32_t auction_id)
{
	std::string s = "<form id=\"paypal_form\" method=\"post\" action=\"" + web::htmlEscape(settings.action) + "\">\n";
	s += "<h2>Loading PayPal payment page...</h2>\n";
	s += hiddenInput("cmd", "_xclick");
	s += hiddenInput("business", settings.business);
	s += hiddenInput("item_name", "Morlevant Parcel");
	// Ties the payment to the order: order 57 is sent as "order-57". The auction id appears only
	// in the address for a cancelled payment.
	s += hiddenInput("item_number", "order-" + u64(order.id));
	// Taken from the order and not computed again from the auction, so PayPal is asked for the
	// amount that the order records even if the auction's price has moved since.
	s += hiddenInput("amount", StringUtils::formatDoubleShortest(order.gross_payment));
	s += hiddenInput("currency_code", "EUR");
	s += hiddenInput("no_shipping", "1");
	// Three addresses with different purposes: cancel_return and return are where the buyer's
	// browser goes after giving up or paying, while PayPal's servers call notify_url themselves.
	// That one is built from its own base address, which the settings supply separately.
	s += hiddenInput("cancel_return", settings.site_base_url + "/parcel_auction/" + u32(auction_id));
	s += hiddenInput("return", settings.site_base_url + "/pdt_landing");
	s += hiddenInput("notify_url", settings.notify_url);
	s += hiddenInput("cbt", "Complete your order");
	s += "</form>\n<script src=\"/files/submit_paypal_form.js\"></script>\n";
	return s;
}

} // namespace

// Throws instead of returning null, so callers can use the result at once. The reference leads to
// the auction held by the store and not to a copy: hold the mutex for as long as it is used, and
// expect changes made through it to be seen by everyone.
ParcelAuction& findParcelAuction(WorldStateStore& world_state, uint32_t auction_id)
{
	const auto found = world_state.parcel_auctions.find(auction_id);
	if(found == world_state.parcel_auctions.end()) throw quelm::Exception("Couldn't find parcel auction");
	return *found->second;
}

void renderParcelAuctionListPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	sendListPage(context, request, reply, false);
}

void renderRecentParcelSalesPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	sendListPage(context, request, reply, true);
}

void renderParcelAuctionPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		Parser parser(request.path);
		if(!parser.matchString("/parcel_auction/")) throw quelm::Exception("Failed to parse /parcel_auction/");
		int32_t auction_id = 0;
		if(!parser.readInt32(auction_id)) throw quelm::Exception("Failed to parse parcel auction id");

		std::string page;
		{
			WorldStateLock lock(world_state.mutex);
			const ParcelAuction& auction = findParcelAuction(world_state, (uint32_t)auction_id);
			const std::string p = u32((uint32_t)auction.parcel_id);

			page = pageHeader(world_state, request, "Buy Parcel " + p, "");
			page += "<div class=\"main\">\n";
			page += "<div><a href=\"/parcel/" + p + "\">Parcel " + p + "</a></div><br/>\n";

			for(const uint64_t shot_id : auction.screenshot_ids)
			{
				// An id whose screenshot is gone from the store is skipped. One that is not
				// finished gets a text instead of an image, since there is no picture to link to
				// yet.
				const auto shot = world_state.screenshots.find(shot_id);
				if(shot == world_state.screenshots.end()) continue;
				if(shot->second->state == Screenshot::ScreenshotState_notdone)
					page += "<div class=\"inline-block\">Screenshot processing...</div>\n";
				else
				{
					const std::string src = "/screenshot/" + u64(shot_id);
					page += "<div class=\"inline-block\"><a href=\"" + src + "\"><img src=\"" + src +
					        "\" width=\"320px\" alt=\"screenshot\" /></a></div>\n";
				}
			}

			// The same reading of the clock decides the case and feeds the relative times, so the
			// page cannot call an auction running and then describe its end with a later clock.
			const TimeStamp now = TimeAndRandomSource::now();
			if(auction.isInAuctionAtTime(now))
				page += runningAuctionBlocks(world_state, auction, auction_id, now);
			else if(auction.auction_state == ParcelAuction::AuctionState_ForSale &&
			        now.time < auction.auction_start_time.time)
				// Not started yet: an "ended" text would read a negative age.
				page += "<p>This auction starts " + relativeToNowText(auction.auction_start_time, now) + " (" +
				        auction.auction_start_time.toRFC822DateString() + ").</p>\n";
			else
			{
				// Reached by auctions that are sold, even if their planned end lies ahead, and by
				// those that are over without a sale. The result line below tells the two apart by
				// the state.
				page += "<p>This auction ended " + timeAgoText(auction.getEndOrSoldTime(), now) + ".</p>\n";
				if(auction.auction_state == ParcelAuction::AuctionState_Sold)
					page += "<p>Auction result: sold for &euro;" +
					        StringUtils::formatDoubleFixed(auction.sold_price, 2) + ".</p>\n";
				else
					page += "<p>Auction result: did not sell.</p>\n";
			}
		}
		page += "<p><a href=\"/about_parcel_sales\">About parcel sales</a><br/><a href=\"/parcel_auction_list\">&lt; "
		        "Parcels for sale</a></p>\n";
		if(LoginHandlers::isAdminRequest(world_state, request)) page += adminTools(auction_id);
		page += "</div>\n";
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(quelm::Exception& e)
	{
		web::sendHTMLResponse(reply, "Error: " + std::string(e.what()));
	}
}

// The context goes unused because the redirect reads nothing from the store.
void handleBuyParcelNowPayPalPost(const RouteContext& /*context*/, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	buyNowRedirect(request, reply, PAYPAL);
}

void handleBuyParcelNowCoinbasePost(const RouteContext& /*context*/, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply)
{
	buyNowRedirect(request, reply, COINBASE);
}

void renderBuyParcelWithPayPalPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	renderBuyPage(context, request, reply, PAYPAL);
}

void renderBuyParcelWithCoinbasePage(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	renderBuyPage(context, request, reply, COINBASE);
}

// Turns a running auction into an order and a PayPal form. The checks for read-only mode, log-in
// and a known auction all come before the reservation, so a request that fails one of them
// reserves nothing.
void handleBuyParcelWithPayPalPost(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, sales disabled currently.");
		const int auction_id = request.getPostIntField("parcel_auction_id");
		std::string page = pageHeader(world_state, request, "Buy Parcel with PayPal", "");
		page += "<div class=\"main\">\n";
		{
			WorldStateLock lock(world_state.mutex);
			const User* buyer = LoginHandlers::findLoggedInUser(world_state, request);
			if(!buyer) throw MustBeLoggedInExcep();
			// Not const here, unlike in the page functions, because the reservation is given the
			// auction to change.
			ParcelAuction& auction = findParcelAuction(world_state, (uint32_t)auction_id);
			// Tested again although the buy page did so: the form may have been open for a while,
			// and a POST can arrive without that page having been visited.
			if(auction.isInAuctionAtTime(TimeAndRandomSource::now()))
			{
				const PayPalFormSettings settings = readPayPalFormSettings(world_state);
				// The look-up, the time test and the reservation happen under one lock, so no
				// other request that takes the mutex can change the auction between the test and
				// the order.
				const OrderRef order = reserveAuctionAndCreateOrder(world_state, request.client_ip_address.toString(),
				                                                    *buyer, auction, PaymentProvider::PayPal);
				page += payPalForm(settings, *order, auction.id);
			}
			else
				page += notActiveBlocks(StringUtils::formatInt32(auction_id));
		}
		world_state.setChanged();
		page += "</div>\n";
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(MustBeLoggedInExcep&)
	{
		// No auction is named here, unlike in renderBuyPage, so the buyer has to find the way back
		// to it after logging in.
		web::sendRedirect(reply, "/login");
	}
	catch(quelm::Exception& e)
	{
		web::sendHTMLResponse(reply, "Error: " + std::string(e.what()));
	}
}

} // namespace AuctionHandlers
