/*
 * Shows one root-world parcel to any visitor, with extra controls for its owner and for
 * administrators. renderParcelPage reads the id from the path, builds the page top, then holds the
 * world-state mutex while pageBody writes the parcel's details, and adds the footer last. A
 * quelm::Exception on the way replaces the whole page with an error text. pageBody leaves the
 * parcel itself unchanged; its links and forms lead to the handlers that edit it.
 */
#include "website/ParcelPage.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

#include <cmath>

namespace ParcelPage
{

namespace
{

// The result is already escaped, so callers add it to the page as it is.
std::string userNameOrNotFound(const WorldStateStore& world_state, UserID id)
{
	const auto it = world_state.user_id_to_users.find(id);
	return it == world_state.user_id_to_users.end() ? std::string("[No user found]")
	                                                : web::htmlEscape(it->second->name);
}

std::string trimmed1(double x)
{
	return StringUtils::formatDoubleTrimmed(x, 1);
}

// One form posting only the parcel id; confirm_question, when not empty, is asked by
// "/files/confirm.js" before the form goes (the page's policy allows no inline handler).
std::string parcelIDForm(const std::string& action, const std::string& p, const std::string& button,
                         const std::string& confirm_question)
{
	// action, p and button go in unescaped, so pass only fixed text or digits; confirm_question is
	// escaped here.
	std::string s = "<form action=\"" + action + "\" method=\"post\">\n";
	s += "<input type=\"hidden\" name=\"parcel_id\" value=\"" + p + "\">\n";
	s += "<input type=\"submit\" value=\"" + button + "\"";
	if(!confirm_question.empty()) s += " data-confirm=\"" + web::htmlEscape(confirm_question) + "\"";
	s += ">\n</form>\n";
	return s;
}

// The caller must hold the mutex throughout: the parcel, users, screenshots, transactions and
// auctions are read in place, not copied first.
std::string pageBody(WorldStateStore& world_state, const web::ParsedRequest& request, const Parcel& parcel)
{
	const std::string p = StringUtils::formatUInt32((uint32_t)parcel.id);
	const User* viewer = LoginHandlers::findLoggedInUser(world_state, request);
	const bool owner_viewer = viewer && viewer->id == parcel.owner_id;

	std::string s;
	// Taking the message removes it, so the outcome of an edit action is shown once, on the first
	// page that takes it.
	if(viewer) s += webMessageDivision(world_state.takeUserWebMessage(viewer->id));

	for(const uint64_t shot_id : parcel.screenshot_ids)
	{
		const auto shot = world_state.screenshots.find(shot_id);
		if(shot == world_state.screenshots.end()) continue;
		if(shot->second->state != Screenshot::ScreenshotState_notdone)
		{
			const std::string src = "/screenshot/" + StringUtils::formatUInt64(shot_id);
			s += "<div class=\"inline-block\"><a href=\"" + src + "\"><img src=\"" + src +
			     "\" width=\"320px\" alt=\"screenshot\" /></a></div>\n";
		}
		else
			s += "<div class=\"inline-block\">Screenshot processing...</div>\n";
	}

	const Vec3d visit = parcel.getVisitPosition();
	const std::string coords = "x=" + trimmed1(visit.x) + "&y=" + trimmed1(visit.y) + "&z=" + trimmed1(visit.z);
	// coords keeps bare ampersands, as in x=10.5&y=20&z=2, and is escaped once for each use. The
	// orv address below starts again from coords, because building it from escaped_coords would
	// escape the ampersands twice.
	const std::string escaped_coords = web::htmlEscape(coords);
	s += "<p><a href=\"/webclient?" + escaped_coords + "\">Visit in web browser</a></p>\n";
	const std::string orv_url =
	    web::htmlEscape("orv://" + std::string(DeploymentConstants::site_host_name) + "/?" + coords);
	s += "<p>Visit in Morlevant: <a href=\"" + orv_url + "\">" + orv_url +
	     "</a><br/>(Click or enter URL into location bar in Morlevant client)</p>\n";

	s += "<p>Owner: " + userNameOrNotFound(world_state, parcel.owner_id) + "</p>\n";

	s += "<p>Writers: ";
	for(size_t i = 0; i < parcel.writer_ids.size(); ++i)
	{
		const UserID w = parcel.writer_ids[i];
		s += userNameOrNotFound(world_state, w);
		// Leaving the link out is only a matter of display; handleRemoveParcelWriterPost checks
		// ownership itself.
		if(owner_viewer)
			s += " <a href=\"/remove_parcel_writer?parcel_id=" + p +
			     "&amp;writer_id=" + StringUtils::formatUInt32((uint32_t)w) + "\"><small>[Remove]</small></a>";
		if(i + 1 < parcel.writer_ids.size()) s += ", ";
	}
	s += "</p>\n";
	if(owner_viewer) s += "<a href=\"/add_parcel_writer?parcel_id=" + p + "\">Add writer</a>\n";

	s += "<p>Description: " + web::htmlEscape(parcel.description) + "</p>\n";
	if(owner_viewer) s += "<a href=\"/edit_parcel_description?parcel_id=" + p + "\">Edit description</a>\n";

	// All sizes come from the axis-aligned bounding box: 10 m by 20.5 m gives an area of 205.
	const double width = parcel.aabb_max.x - parcel.aabb_min.x;
	const double depth = parcel.aabb_max.y - parcel.aabb_min.y;
	const double height = parcel.aabb_max.z - parcel.aabb_min.z;
	s += "<p>Dimensions: " + trimmed1(width) + " m x " + trimmed1(depth) +
	     " m (area: " + StringUtils::formatDoubleSigFigs(width * depth, 3) +
	     " m<sup>2</sup>), height: " + trimmed1(height) + " m.</p>\n";

	// Both ends count, so 430 and 726 get the note and 429 and 727 do not.
	if(parcel.id >= 430 && parcel.id <= 726)
		s += "<p><b>This is a small parcel in the market region. (e.g. a market stall)</b></p>\n";
	if(parcel.id >= 1320 && parcel.id <= 1385) s += "<p>This is single level in a tower.</p>\n";

	const Vec3d centre = (parcel.aabb_min + parcel.aabb_max) * 0.5;
	// trunc cuts toward zero, so -7.8 is shown as -7. The distance includes the height: a centre
	// at (3, 4, 12) is 13 m from the origin.
	s += "<p>Location: x: " + StringUtils::formatInt32(clampedDoubleToInt32(std::trunc(centre.x))) +
	     ", y: " + StringUtils::formatInt32(clampedDoubleToInt32(std::trunc(centre.y))) + " (" +
	     StringUtils::formatDoubleSigFigs(centre.length(), 2) + " m from the origin), " + trimmed1(parcel.aabb_min.z) +
	     " m above ground level</p>\n";

	// Takes the mutex again while it is already held, which works because it is re-entrant. The
	// style sheet the map needs comes from the mapHeadTags text that renderParcelPage put in the
	// head.
	s += mapEmbedHTML(world_state, (int32_t)parcel.id);

	s += "<h2>NFT status</h2>\n";
	switch(parcel.nft_status)
	{
	case Parcel::NFTStatus_NotNFT:
		s += "<p>This parcel has not been minted as an NFT.</p>\n";
		if(owner_viewer) s += "<p><a href=\"/make_parcel_into_nft?parcel_id=" + p + "\">Mint as a NFT</a></p>\n";
		break;
	case Parcel::NFTStatus_MintingNFT:
		s += "<p>This parcel is being minted as an Ethereum NFT...</p>\n";
		break;
	case Parcel::NFTStatus_MintedNFT:
	{
		// A missing transaction record costs only the explorer link; the marketplace link needs
		// just the parcel id and is shown either way.
		const auto txn = world_state.eth_transactions.find(parcel.minting_transaction_id);
		if(txn != world_state.eth_transactions.end())
			s += "<p>This parcel has been minted as an Ethereum NFT.</p>\n<p><a href=\"" +
			     explorerTransactionURL(txn->second->txn_hash.toHexString()) +
			     "\">View minting transaction on Etherscan</a></p>\n";
		else
			s += "<p>This parcel has been minted as an Ethereum NFT.  (Could not find minting transaction hash)</p>\n";
		s += "<p><a href=\"" + marketplaceTokenURL((uint32_t)parcel.id) + "\">View on OpenSea</a></p>\n";
		break;
	}
	default:
		break;
	}

	s += "<h2>Current auction</h2>\n<p>";
	const TimeStamp now = TimeStamp::now();
	bool shown_auction = false;
	// Ids without a stored auction and auctions not running at this moment are skipped; if none is
	// left, the sentence after the loop is shown instead.
	for(const uint32_t auction_id : parcel.parcel_auction_ids)
	{
		const auto auction = world_state.parcel_auctions.find(auction_id);
		if(auction == world_state.parcel_auctions.end() || !auction->second->isInAuctionAtTime(now)) continue;
		s += " <a href=\"/parcel_auction/" + StringUtils::formatUInt32(auction_id) +
		     "\">Parcel for sale, auction ends " + auction->second->auction_end_time.describeRelativeToNow() + "</a>";
		shown_auction = true;
	}
	if(!shown_auction) s += "This parcel is not up for auction on this site.";
	s += "</p>\n";

	if(owner_viewer)
	{
		s += "<h2>Parcel owner tools</h2>\n";
		s += "<form action=\"/regenerate_parcel_screenshots\" method=\"post\">\n";
		s += "<input type=\"hidden\" name=\"parcel_id\" value=\"" + p + "\">\n";
		s += "<input type=\"submit\" value=\"Regenerate screenshots\"> (Screenshot generation may take several "
		     "minutes)\n</form>\n";
	}

	// Tested apart from ownership, so an administrator sees these tools on any parcel, and an
	// owner who is not an administrator does not.
	if(LoginHandlers::isAdminRequest(world_state, request))
	{
		s += "<h2>Admin tools</h2>\n";
		s += "<p><a href=\"/admin_set_parcel_owner/" + p + "\">Set parcel owner</a></p>\n";
		s += parcelIDForm("/admin_regenerate_parcel_screenshots", p, "Regenerate screenshots", "");
		s += parcelIDForm("/admin_mark_parcel_as_nft_minted_post", p, "Mark parcel as NFT-minted",
		                  "Are you sure you want to mark this parcel as NFT-minted?");
		s += parcelIDForm("/admin_mark_parcel_as_not_nft_post", p, "Mark parcel as not an NFT",
		                  "Are you sure you want to mark this parcel as not an NFT?");
		s += parcelIDForm("/admin_retry_parcel_mint_post", p, "Retry parcel minting",
		                  "Are you sure you want to retry minting?");
		// Loaded after the forms, so they are in the document when it runs. The first form has an
		// empty question and so no data-confirm; the other three carry one.
		s += "<script src=\"/files/confirm.js\"></script>\n";
	}
	return s;
}

} // namespace

// The id is added straight after the base, so the base has to include whatever separates the two.
std::string marketplaceTokenURL(uint32_t parcel_id)
{
	return std::string(DeploymentConstants::marketplace_token_page_base) + StringUtils::formatUInt32(parcel_id);
}

// Pass the hash without its 0x prefix, which is added here.
std::string explorerTransactionURL(const std::string& hash_hex)
{
	return std::string(DeploymentConstants::explorer_base) + "/tx/0x" + hash_hex;
}

void renderParcelPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	try
	{
		Parser parser(request.path);
		if(!parser.matchString("/parcel/")) throw quelm::Exception("Failed to parse /parcel/");
		uint32_t id = 0;
		// What follows the number is not checked, so /parcel/12/x shows parcel 12.
		if(!parser.readUInt32(id)) throw quelm::Exception("Failed to parse parcel id");

		page = pageHeader(world_state, request, "Parcel #" + StringUtils::formatUInt32(id), mapHeadTags());
		page += "<div class=\"main\">\n";
		{
			WorldStateLock lock(world_state.mutex);
			const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
			const auto parcel = root->parcels.find(ParcelID(id));
			if(parcel == root->parcels.end()) throw quelm::Exception("Couldn't find parcel");
			page += pageBody(world_state, request, *parcel->second);
		}
		page += "</div>\n";
		page += pageFooter();
	}
	catch(quelm::Exception& e)
	{
		// Assigned, not appended, so the page top built before the parcel was looked up is
		// dropped.
		page = "Error: " + std::string(e.what());
	}
	web::sendHTMLResponse(reply, page);
}

} // namespace ParcelPage
