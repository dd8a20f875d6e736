/*
 * Applies the administrator's changes to root-world parcels, their auctions and their screenshots.
 * Each handler gives runAdminAction a lambda that reads the form, locks the world state, finds the
 * records by id, edits and queues them for the database, and returns the page to redirect to. No
 * picture is taken here: a screenshot record is aimed and set back to not done, and the bot does
 * the rest. Parcels and auctions refer to screenshots by id, so a reset made through one also
 * shows in the other.
 */
#include "website/admin/ParcelAdminActions.h"

#include "foundation/StringUtils.h"
#include "website/admin/AdminActionFrame.h"

#include <cmath>

namespace AdminActions
{

namespace
{

// 3001-01-01 00:00:00 UTC: TimeStamp formats nothing later.
constexpr double END_OF_YEAR_3000 = 32535216000.0;

constexpr const char* INVALID_TIME_OR_PRICE = "Invalid auction time or price.";

std::string parcelPath(uint32_t parcel_id)
{
	return "/parcel/" + StringUtils::formatUInt32(parcel_id);
}
std::string auctionPath(uint32_t auction_id)
{
	return "/parcel_auction/" + StringUtils::formatUInt32(auction_id);
}

// Call this after the edit, with the mutex still held. The reference is turned back into a counted
// pointer, so the parcel must be one that the world's map already owns, not a local copy.
void markParcelChanged(WorldStateStore& world_state, Parcel& parcel)
{
	world_state.getRootWorldState()->addParcelAsDBDirty(ParcelRef(&parcel));
	world_state.setChanged();
}

// Now + hours, in whole seconds. Throws unless hours is finite and the result lies in TimeStamp's
// range: the cast below is undefined for values out of range, and negative ones would wrap.
TimeStamp auctionTime(uint64_t now, double hours)
{
	// With now = 1700000000, 1.5 hours gives 1700005400, and -1 hour gives 1699996400, which is
	// accepted: a time in the past is allowed. A billion hours lands beyond the year 3000 and
	// throws.
	const double t = (double)now + hours * 3600.0;
	if(!std::isfinite(t) || !(t >= 0.0 && t < END_OF_YEAR_3000)) throw quelm::Exception(INVALID_TIME_OR_PRICE);
	return TimeStamp((uint64_t)t);
}

// Rejects NaN and infinity and hands back any other price unchanged. createParcelAuctionPost
// ignores the result and calls it only for the exception.
double auctionPrice(double price)
{
	if(!std::isfinite(price)) throw quelm::Exception(INVALID_TIME_OR_PRICE);
	return price;
}

// The bot retakes a screenshot in state 0. The first of a list is the perspective view.
void aimScreenshot(const Parcel& parcel, Screenshot& shot, size_t index)
{
	// Only the camera is written; the caller sets the state and queues the save. In a list of
	// three, index 0 gets the perspective view and both 1 and 2 the top-down view.
	if(index == 0)
		parcel.getPerspectiveScreenshotCamera(shot.cam_pos, shot.cam_angles);
	else
		parcel.getTopDownScreenshotCamera(shot.cam_pos, shot.cam_angles);
}

// Whether the screenshot with the id exists (and was reset). index: its place in the list walked.
bool resetScreenshot(WorldStateStore& world_state, const Parcel& parcel, uint64_t id, size_t index, bool reframe)
{
	// An id without a record is skipped, but the caller's index still counts it. If the first of
	// two ids is missing, the second is still index 1 and keeps its top-down view.
	const auto it = world_state.screenshots.find(id);
	if(it == world_state.screenshots.end()) return false;
	Screenshot& shot = *it->second;
	aimScreenshot(parcel, shot, index);
	// Reframing also restores the size, the highlighted parcel and the non-tile flag of a parcel
	// picture. Without it those three fields keep their stored values, which is what the auction
	// action asks for.
	if(reframe)
	{
		shot.is_map_tile = false;
		shot.width_px = 650;
		shot.highlight_parcel_id = (int32_t)parcel.id;
	}
	// The state is reset only after the camera is set. Both happen under the caller's lock, so a
	// reader holding the mutex cannot meet a pending screenshot with its old camera.
	shot.state = Screenshot::ScreenshotState_notdone;
	world_state.addScreenshotAsDBDirty(it->second);
	return true;
}

// Shared body of the two NFT status actions. It changes the status field of the parcel and nothing
// else: no minting transaction is created, altered or removed.
void setNFTStatus(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                  const char* log_name, uint32_t status)
{
	runAdminAction(log_name, context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint32_t parcel_id = (uint32_t)request.getPostIntField("parcel_id");
		               WorldStateLock lock(world_state.mutex);
		               Parcel& parcel = findRootParcelOrThrow(world_state, parcel_id);
		               parcel.nft_status = status;
		               markParcelChanged(world_state, parcel);
		               return parcelPath(parcel_id);
	               });
}

} // namespace

// Creates an auction for a root-world parcel. Start and end times are entered as hours from now,
// and the parcel must already have two screenshots. The new auction and the parcel's list of
// auctions are changed under one lock, and both records are queued for saving.
void createParcelAuctionPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction(
	    "createParcelAuctionPost", context, request, reply,
	    [&](WorldStateStore& world_state)
	    {
		    const uint64_t parcel_id = StringUtils::textToUInt64(request.getPostField("parcel_id").str());
		    const double start_hours = StringUtils::textToDouble(request.getPostField("auction_start_time").str());
		    const double end_hours = StringUtils::textToDouble(request.getPostField("auction_end_time").str());
		    const double start_price = StringUtils::textToDouble(request.getPostField("auction_start_price").str());
		    const double end_price = StringUtils::textToDouble(request.getPostField("auction_end_price").str());
		    // Read once, so that both times count from the same instant: 0 and 24 hours lie
		    // exactly 86400 seconds apart.
		    const uint64_t now = TimeStamp::now().time;
		    const TimeStamp start_time = auctionTime(now, start_hours);
		    const TimeStamp end_time = auctionTime(now, end_hours);
		    // Times and prices are checked before the lock, so bad input neither holds up other
		    // users of the world state nor leaves a half-made auction.
		    auctionPrice(start_price);
		    auctionPrice(end_price);

		    WorldStateLock lock(world_state.mutex);
		    Parcel& parcel = findRootParcelOrThrow(world_state, parcel_id);
		    if(parcel.screenshot_ids.size() < 2)
			    throw quelm::Exception("Parcel does not have at least 2 screenshots already");

		    // The largest id + 1, never count + 1: with a gap in the ids that would name a stored auction.
		    const uint32_t id =
		        world_state.parcel_auctions.empty() ? 1 : world_state.parcel_auctions.rbegin()->first + 1;
		    ParcelAuctionRef auction = new ParcelAuction();
		    auction->id = id;
		    auction->parcel_id = parcel.id;
		    auction->auction_state = ParcelAuction::AuctionState_ForSale;
		    auction->auction_start_time = start_time;
		    auction->auction_end_time = end_time;
		    auction->auction_start_price = start_price;
		    auction->auction_end_price = end_price;
		    // Copies the list of ids, not the screenshots. Ids added to the parcel later do not
		    // appear in the auction, while a retake of a listed screenshot is seen by both.
		    auction->screenshot_ids = parcel.screenshot_ids;
		    world_state.parcel_auctions[id] = auction;
		    // The link is kept on both sides, the parcel's id in the auction and the auction's id
		    // in the parcel, which is why the parcel is marked changed below.
		    parcel.parcel_auction_ids.push_back(id);
		    world_state.addParcelAuctionAsDBDirty(auction);
		    markParcelChanged(world_state, parcel);
		    return auctionPath(id);
	    });
}

// Hands a root-world parcel to another user. The former owner, admins and writers all lose their
// place, because both lists are replaced and not extended.
void handleSetParcelOwnerPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleSetParcelOwnerPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint32_t parcel_id = (uint32_t)request.getPostIntField("parcel_id");
		               const UserID owner_id = (UserID)request.getPostIntField("new_owner_id");
		               WorldStateLock lock(world_state.mutex);
		               Parcel& parcel = findRootParcelOrThrow(world_state, parcel_id);
		               parcel.owner_id = owner_id;
		               parcel.admin_ids = {owner_id};
		               parcel.writer_ids = {owner_id};
		               markParcelChanged(world_state, parcel);
		               // Runs after the ids are replaced and under the same lock, so that it works
		               // from the new owner.
		               world_state.fillInCachedUserNames();
		               return parcelPath(parcel_id);
	               });
}

// Has the pictures of one auction taken again. The camera positions come from the auction's
// parcel, so when either of the two is not found nothing is reset, and the redirect to the auction
// page follows all the same.
void handleRegenerateParcelAuctionScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                              web::ReplyChannel& reply)
{
	runAdminAction("handleRegenerateParcelAuctionScreenshots", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint32_t auction_id = (uint32_t)request.getPostIntField("parcel_auction_id");
		               WorldStateLock lock(world_state.mutex);
		               const auto auction = world_state.parcel_auctions.find(auction_id);
		               if(auction != world_state.parcel_auctions.end())
		               {
			               const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
			               const auto parcel = root->parcels.find(auction->second->parcel_id);
			               const std::vector<uint64_t>& ids = auction->second->screenshot_ids;
			               if(parcel != root->parcels.end())
				               for(size_t i = 0; i < ids.size(); ++i)
					               resetScreenshot(world_state, *parcel->second, ids[i], i, /*reframe=*/false);
		               }
		               return auctionPath(auction_id);
	               });
}

// Resets the pictures a parcel already has. It creates none, so a parcel with an empty list is
// left as it is; handleRegenerateMultipleParcelScreenshots does fill such a list.
void handleAdminRegenerateParcelScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                            web::ReplyChannel& reply)
{
	// Logged under the name of the owner's own screenshot action.
	runAdminAction("handleRegenerateParcelScreenshots", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint32_t parcel_id = (uint32_t)request.getPostIntField("parcel_id");
		               WorldStateLock lock(world_state.mutex);
		               const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
		               const auto parcel = root->parcels.find(parcel_id);
		               if(parcel != root->parcels.end())
			               for(size_t i = 0; i < parcel->second->screenshot_ids.size(); ++i)
				               resetScreenshot(world_state, *parcel->second, parcel->second->screenshot_ids[i], i,
				                               /*reframe=*/true);
		               return parcelPath(parcel_id);
	               });
}

// Walks the root-world parcels whose ids lie between two bounds, both included. A parcel without
// screenshots gets two new ones, and any other has its existing ones reset and reframed.
void handleRegenerateMultipleParcelScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                               web::ReplyChannel& reply)
{
	runAdminAction("handleRegenerateMultipleParcelScreenshots", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const int start_id = request.getPostIntField("start_parcel_id");
		               const int end_id = request.getPostIntField("end_parcel_id");
		               WorldStateLock lock(world_state.mutex);
		               const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
		               // Keeps negative numbers out of the ParcelID casts below. A range of -5 to
		               // 3 is walked from 0 to 3, while a negative end or a reversed range changes
		               // nothing.
		               if(end_id < 0 || start_id > end_id) return std::string("/admin_parcels");
		               // Starts at the first stored id not below the start, so gaps cost nothing:
		               // with parcels 2, 7 and 9, a range of 3 to 8 visits only 7.
		               for(auto it = root->parcels.lower_bound((ParcelID)std::max(start_id, 0));
		                   it != root->parcels.end() && it->first <= (ParcelID)end_id; ++it)
		               {
			               Parcel& parcel = *it->second;
			               if(parcel.screenshot_ids.empty())
			               {
				               // Asked for once and counted up: if it returns 41, the perspective
				               // view becomes 41 and the top-down view 42. The mutex is held until
				               // both are stored.
				               const uint64_t first_id = world_state.getNextScreenshotID();
				               for(size_t i = 0; i < 2; ++i)
				               {
					               ScreenshotRef shot = new Screenshot();
					               shot->id = first_id + i;
					               aimScreenshot(parcel, *shot, i);
					               shot->width_px = 650;
					               shot->highlight_parcel_id = (int32_t)parcel.id;
					               shot->created_time = TimeStamp::now();
					               shot->state = Screenshot::ScreenshotState_notdone;
					               world_state.screenshots[shot->id] = shot;
					               parcel.screenshot_ids.push_back(shot->id);
					               world_state.addScreenshotAsDBDirty(shot);
				               }
				               // Needed in this branch only, because the parcel's own list of ids
				               // has grown. In the other branch the parcel is unchanged and
				               // resetScreenshot queues each screenshot itself.
				               markParcelChanged(world_state, parcel);
				               conPrint("Created screenshots for parcel " + StringUtils::formatUInt32(parcel.id));
			               }
			               else
			               {
				               for(size_t i = 0; i < parcel.screenshot_ids.size(); ++i)
				               {
					               resetScreenshot(world_state, parcel, parcel.screenshot_ids[i], i, /*reframe=*/true);
					               conPrint("Regenerated screenshots for parcel " +
					                        StringUtils::formatUInt32(parcel.id));
				               }
			               }
		               }
		               return std::string("/admin_parcels");
	               });
}

// Ends an auction by moving its end time to the present; its auction_state is not touched. An
// unknown id changes nothing and still redirects to the auction path.
void handleTerminateParcelAuction(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	runAdminAction("handleTerminateParcelAuction", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint32_t auction_id = (uint32_t)request.getPostIntField("parcel_auction_id");
		               WorldStateLock lock(world_state.mutex);
		               const auto auction = world_state.parcel_auctions.find(auction_id);
		               if(auction != world_state.parcel_auctions.end())
		               {
			               auction->second->auction_end_time = TimeStamp::now();
			               world_state.addParcelAuctionAsDBDirty(auction->second);
		               }
		               return auctionPath(auction_id);
	               });
}

void handleMarkParcelAsNFTMintedPost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	setNFTStatus(context, request, reply, "handleMarkParcelAsNFTMintedPost", Parcel::NFTStatus_MintedNFT);
}

void handleMarkParcelAsNotNFTPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	setNFTStatus(context, request, reply, "handleMarkParcelAsNotNFTPost", Parcel::NFTStatus_NotNFT);
}

} // namespace AdminActions
