/*
 * Decides which handler answers a request, from its verb, its path and whether development mode is
 * on. One constant table holds the routes, and findRoute walks it from the top and returns the
 * first row that fits, so row order is part of the behaviour. matches compares the path in one of
 * three ways: whole, by its start, or as a catch-all that takes whatever is not a web client path.
 * routeTable hands the same rows out for reading. The table does not change at run time, so
 * neither function needs a lock.
 */
#include "website/RouteTable.h"

#include "website/AccountFormPages.h"
#include "website/AccountHandlers.h"
#include "website/AuctionHandlers.h"
#include "website/CoinbaseHandlers.h"
#include "website/EthAddressProofHandlers.h"
#include "website/EventEditHandlers.h"
#include "website/EventHandlers.h"
#include "website/InfoPages.h"
#include "website/MainPageHandlers.h"
#include "website/NewsHandlers.h"
#include "website/OrderPage.h"
#include "website/ParcelEditHandlers.h"
#include "website/ParcelPage.h"
#include "website/ParcelTokenHandlers.h"
#include "website/ParcelTokenMetadata.h"
#include "website/PasswordHandlers.h"
#include "website/PayPalHandlers.h"
#include "website/ResourceHandlers.h"
#include "website/ScriptLogHandlers.h"
#include "website/SecretsHandlers.h"
#include "website/WebFileHandlers.h"
#include "website/admin/AdminFormPages.h"
#include "website/admin/AdminListPages.h"
#include "website/admin/AdminMainPage.h"
#include "website/admin/AdminRecordPages.h"
#include "website/admin/EthTransactionAdminActions.h"
#include "website/admin/ParcelAdminActions.h"
#include "website/admin/SiteAdminActions.h"

#include <iterator>

namespace
{

using enum RouteMatch;

// Each row gives verb, path, way of matching, development-mode flag, a text label and the handler
// itself. Where two rows fit the same path the earlier one wins. /news_post/ must therefore stay
// above the prefix /news, which would otherwise take /news_post/5, and the development row for
// /webclient/ must stay above the ordinary one. The catch-all row takes every GET path that gets
// as far as it, except the web client's, so a new GET route belongs above it. The three rows below
// it are reachable because the catch-all refuses exactly their paths.
constexpr Route ROUTES[] = {
    // POST, all exact.
    {"POST", "/login_post", Exact, false, "handleLoginPost", handleLoginPost},
    {"POST", "/logout_post", Exact, false, "handleLogoutPost", handleLogoutPost},
    {"POST", "/signup_post", Exact, false, "handleSignUpPost", handleSignUpPost},
    {"POST", "/reset_password_post", Exact, false, "handleResetPasswordPost", handleResetPasswordPost},
    {"POST", "/change_password_post", Exact, false, "handleChangePasswordPost", handleChangePasswordPost},
    {"POST", "/set_new_password_post", Exact, false, "handleSetNewPasswordPost", handleSetNewPasswordPost},
    {"POST", "/ipn_listener", Exact, false, "handleIPNPost", PayPalHandlers::handleIPNPost},
    {"POST", "/coinbase_webhook", Exact, false, "handleCoinbaseWebhookPost",
     AuctionHandlers::handleCoinbaseWebhookPost},
    {"POST", "/buy_parcel_now_paypal", Exact, false, "handleBuyParcelNowPayPalPost",
     AuctionHandlers::handleBuyParcelNowPayPalPost},
    {"POST", "/buy_parcel_now_coinbase", Exact, false, "handleBuyParcelNowCoinbasePost",
     AuctionHandlers::handleBuyParcelNowCoinbasePost},
    {"POST", "/buy_parcel_with_paypal_post", Exact, false, "AuctionHandlers::handleBuyParcelWithPayPalPost",
     AuctionHandlers::handleBuyParcelWithPayPalPost},
    {"POST", "/buy_parcel_with_coinbase_post", Exact, false, "AuctionHandlers::handleBuyParcelWithCoinbasePost",
     AuctionHandlers::handleBuyParcelWithCoinbasePost},
    {"POST", "/admin_create_parcel_auction_post", Exact, false, "createParcelAuctionPost",
     AdminActions::createParcelAuctionPost},
    {"POST", "/admin_set_parcel_owner_post", Exact, false, "handleSetParcelOwnerPost",
     AdminActions::handleSetParcelOwnerPost},
    {"POST", "/admin_regenerate_parcel_auction_screenshots", Exact, false, "handleRegenerateParcelAuctionScreenshots",
     AdminActions::handleRegenerateParcelAuctionScreenshots},
    {"POST", "/admin_regenerate_parcel_screenshots", Exact, false, "handleAdminRegenerateParcelScreenshots",
     AdminActions::handleAdminRegenerateParcelScreenshots},
    {"POST", "/admin_regenerate_multiple_parcel_screenshots", Exact, false, "handleRegenerateMultipleParcelScreenshots",
     AdminActions::handleRegenerateMultipleParcelScreenshots},
    {"POST", "/admin_terminate_parcel_auction", Exact, false, "handleTerminateParcelAuction",
     AdminActions::handleTerminateParcelAuction},
    {"POST", "/admin_mark_parcel_as_nft_minted_post", Exact, false, "handleMarkParcelAsNFTMintedPost",
     AdminActions::handleMarkParcelAsNFTMintedPost},
    {"POST", "/admin_mark_parcel_as_not_nft_post", Exact, false, "handleMarkParcelAsNotNFTPost",
     AdminActions::handleMarkParcelAsNotNFTPost},
    {"POST", "/admin_retry_parcel_mint_post", Exact, false, "handleRetryParcelMintPost",
     AdminActions::handleRetryParcelMintPost},
    {"POST", "/admin_set_transaction_state_to_new_post", Exact, false, "handleSetTransactionStateToNewPost",
     AdminActions::handleSetTransactionStateToNewPost},
    {"POST", "/admin_set_transaction_state_to_completed_post", Exact, false, "handleSetTransactionStateToCompletedPost",
     AdminActions::handleSetTransactionStateToCompletedPost},
    {"POST", "/admin_set_transaction_state_hash", Exact, false, "handleSetTransactionHashPost",
     AdminActions::handleSetTransactionHashPost},
    {"POST", "/admin_set_transaction_nonce", Exact, false, "handleSetTransactionNoncePost",
     AdminActions::handleSetTransactionNoncePost},
    {"POST", "/admin_set_server_admin_message_post", Exact, false, "handleSetServerAdminMessagePost",
     AdminActions::handleSetServerAdminMessagePost},
    {"POST", "/admin_set_read_only_mode_post", Exact, false, "handleSetReadOnlyModePost",
     AdminActions::handleSetReadOnlyModePost},
    {"POST", "/admin_set_feature_flag_post", Exact, false, "handleSetFeatureFlagPost",
     AdminActions::handleSetFeatureFlagPost},
    {"POST", "/admin_force_dyn_tex_update_post", Exact, false, "handleForceDynTexUpdatePost",
     AdminActions::handleForceDynTexUpdatePost},
    {"POST", "/admin_delete_transaction_post", Exact, false, "handleDeleteTransactionPost",
     AdminActions::handleDeleteTransactionPost},
    {"POST", "/admin_regen_map_tiles_post", Exact, false, "handleRegenMapTilesPost",
     AdminActions::handleRegenMapTilesPost},
    {"POST", "/admin_recreate_map_tiles_post", Exact, false, "handleRecreateMapTilesPost",
     AdminActions::handleRecreateMapTilesPost},
    {"POST", "/admin_set_min_next_nonce_post", Exact, false, "handleSetMinNextNoncePost",
     AdminActions::handleSetMinNextNoncePost},
    {"POST", "/admin_set_user_as_world_gardener_post", Exact, false, "handleSetUserAsWorldGardenerPost",
     AdminActions::handleSetUserAsWorldGardenerPost},
    {"POST", "/admin_set_user_allow_dyn_tex_update_post", Exact, false, "handleSetUserAllowDynTexUpdatePost",
     AdminActions::handleSetUserAllowDynTexUpdatePost},
    {"POST", "/admin_new_news_post", Exact, false, "handleNewNewsPostPost", AdminActions::handleNewNewsPostPost},
    {"POST", "/admin_rebuild_world_lod_chunks", Exact, false, "handleRebuildWorldLODChunks",
     AdminActions::handleRebuildWorldLODChunks},
    {"POST", "/regenerate_parcel_screenshots", Exact, false, "handleRegenerateParcelScreenshots",
     ParcelEditHandlers::handleRegenerateParcelScreenshots},
    {"POST", "/edit_parcel_description_post", Exact, false, "handleEditParcelDescriptionPost",
     ParcelEditHandlers::handleEditParcelDescriptionPost},
    {"POST", "/add_parcel_writer_post", Exact, false, "handleAddParcelWriterPost",
     ParcelEditHandlers::handleAddParcelWriterPost},
    {"POST", "/remove_parcel_writer_post", Exact, false, "handleRemoveParcelWriterPost",
     ParcelEditHandlers::handleRemoveParcelWriterPost},
    {"POST", "/account_eth_sign_message_post", Exact, false, "handleEthSignMessagePost",
     EthAddressProofHandlers::handleEthSignMessagePost},
    {"POST", "/make_parcel_into_nft_post", Exact, false, "handleMakeParcelIntoNFTPost",
     ParcelTokenHandlers::handleMakeParcelIntoNFTPost},
    {"POST", "/claim_parcel_owner_by_nft_post", Exact, false, "handleClaimParcelOwnerByNFTPost",
     ParcelTokenHandlers::handleClaimParcelOwnerByNFTPost},
    {"POST", "/add_secret_post", Exact, false, "handleAddSecretPost", handleAddSecretPost},
    {"POST", "/delete_secret_post", Exact, false, "handleDeleteSecretPost", handleDeleteSecretPost},
    {"POST", "/edit_news_post_post", Exact, false, "handleEditNewsPostPost", NewsHandlers::handleEditNewsPostPost},
    {"POST", "/delete_news_post", Exact, false, "handleDeleteNewsPostPost", NewsHandlers::handleDeleteNewsPostPost},
    {"POST", "/create_event_post", Exact, false, "handleCreateEventPost", EventEditHandlers::handleCreateEventPost},
    {"POST", "/edit_event_post", Exact, false, "handleEditEventPost", EventEditHandlers::handleEditEventPost},
    {"POST", "/delete_event_post", Exact, false, "handleDeleteEventPost", EventEditHandlers::handleDeleteEventPost},
    // GET.
    {"GET", "/", Exact, false, "renderRootPage", MainPageHandlers::renderRootPage},
    {"GET", "/terms", Exact, false, "renderTermsPage", InfoPages::renderTermsPage},
    {"GET", "/about_parcel_sales", Exact, false, "renderAboutParcelSalesPage", InfoPages::renderAboutParcelSalesPage},
    {"GET", "/about_scripting", Exact, false, "renderAboutScriptingPage", InfoPages::renderAboutScriptingPage},
    {"GET", "/about_morlevant", Exact, false, "renderAboutMorlevantPage", InfoPages::renderAboutMorlevantPage},
    {"GET", "/running_your_own_server", Exact, false, "renderRunningYourOwnServerPage",
     InfoPages::renderRunningYourOwnServerPage},
    {"GET", "/bot_status", Exact, false, "renderBotStatusPage", InfoPages::renderBotStatusPage},
    {"GET", "/faq", Exact, false, "renderFAQPage", InfoPages::renderFAQPage},
    {"GET", "/map", Exact, false, "renderMapPage", MainPageHandlers::renderMapPage},
    {"GET", "/pdt_landing", Exact, false, "handlePayPalPDTOrderLanding", PayPalHandlers::handlePayPalPDTOrderLanding},
    {"GET", "/parcel_auction_list", Exact, false, "renderParcelAuctionListPage",
     AuctionHandlers::renderParcelAuctionListPage},
    {"GET", "/recent_parcel_sales", Exact, false, "renderRecentParcelSalesPage",
     AuctionHandlers::renderRecentParcelSalesPage},
    {"GET", "/parcel_auction/", Prefix, false, "renderParcelAuctionPage", AuctionHandlers::renderParcelAuctionPage},
    {"GET", "/buy_parcel_with_paypal/", Prefix, false, "AuctionHandlers::renderBuyParcelWithPayPalPage",
     AuctionHandlers::renderBuyParcelWithPayPalPage},
    {"GET", "/buy_parcel_with_coinbase/", Prefix, false, "AuctionHandlers::renderBuyParcelWithCoinbasePage",
     AuctionHandlers::renderBuyParcelWithCoinbasePage},
    {"GET", "/order/", Prefix, false, "OrderHandlers::renderOrderPage", OrderHandlers::renderOrderPage},
    {"GET", "/parcel/", Prefix, false, "renderParcelPage", ParcelPage::renderParcelPage},
    {"GET", "/edit_parcel_description", Exact, false, "renderEditParcelDescriptionPage",
     ParcelEditHandlers::renderEditParcelDescriptionPage},
    {"GET", "/add_parcel_writer", Exact, false, "renderAddParcelWriterPage",
     ParcelEditHandlers::renderAddParcelWriterPage},
    {"GET", "/remove_parcel_writer", Exact, false, "renderRemoveParcelWriterPage",
     ParcelEditHandlers::renderRemoveParcelWriterPage},
    {"GET", "/admin", Exact, false, "renderMainAdminPage", AdminPages::renderMainAdminPage},
    {"GET", "/admin_users", Exact, false, "renderAdminUsersPage", AdminPages::renderAdminUsersPage},
    {"GET", "/admin_user/", Prefix, false, "renderAdminUserPage", AdminPages::renderAdminUserPage},
    {"GET", "/admin_parcels", Exact, false, "renderAdminParcelsPage", AdminPages::renderAdminParcelsPage},
    {"GET", "/admin_parcel_auctions", Exact, false, "renderAdminParcelAuctionsPage",
     AdminPages::renderAdminParcelAuctionsPage},
    {"GET", "/admin_parcel_auction/", Prefix, false, "renderAdminParcelAuctionPage",
     AdminPages::renderAdminParcelAuctionPage},
    {"GET", "/admin_orders", Exact, false, "renderAdminOrdersPage", AdminPages::renderAdminOrdersPage},
    {"GET", "/admin_orv_eth_transactions", Exact, false, "renderAdminEthTransactionsPage",
     AdminPages::renderAdminEthTransactionsPage},
    {"GET", "/admin_news_posts", Exact, false, "renderAdminNewsPostsPage", AdminPages::renderAdminNewsPostsPage},
    {"GET", "/admin_lod_chunks", Exact, false, "renderAdminLODChunksPage", AdminPages::renderAdminLODChunksPage},
    {"GET", "/admin_orv_eth_transaction/", Prefix, false, "renderAdminEthTransactionPage",
     AdminPages::renderAdminEthTransactionPage},
    {"GET", "/admin_map", Exact, false, "renderAdminMapPage", AdminPages::renderAdminMapPage},
    {"GET", "/admin_create_parcel_auction/", Prefix, false, "renderAdminCreateParcelAuctionPage",
     AdminPages::renderAdminCreateParcelAuctionPage},
    {"GET", "/admin_set_parcel_owner/", Prefix, false, "renderAdminSetParcelOwnerPage",
     AdminPages::renderAdminSetParcelOwnerPage},
    {"GET", "/admin_order/", Prefix, false, "renderAdminOrderPage", AdminPages::renderAdminOrderPage},
    {"GET", "/login", Exact, false, "renderLoginPage", renderLoginPage},
    {"GET", "/signup", Exact, false, "renderSignUpPage", renderSignUpPage},
    {"GET", "/reset_password", Exact, false, "renderResetPasswordPage", renderResetPasswordPage},
    {"GET", "/reset_password_email", Exact, false, "renderResetPasswordFromEmailPage",
     renderResetPasswordFromEmailPage},
    {"GET", "/change_password", Exact, false, "renderChangePasswordPage", renderChangePasswordPage},
    {"GET", "/account", Exact, false, "renderAccountPage", renderAccountPage},
    {"GET", "/prove_eth_address_owner", Exact, false, "renderProveEthAddressOwnerPage",
     EthAddressProofHandlers::renderProveEthAddressOwnerPage},
    {"GET", "/prove_parcel_owner_by_nft", Exact, false, "renderProveParcelOwnerByNFTPage",
     ParcelTokenHandlers::renderProveParcelOwnerByNFTPage},
    {"GET", "/make_parcel_into_nft", Exact, false, "renderMakeParcelIntoNFTPage",
     ParcelTokenHandlers::renderMakeParcelIntoNFTPage},
    {"GET", "/parcel_claim_succeeded", Exact, false, "renderParcelClaimSucceededPage",
     ParcelTokenHandlers::renderParcelClaimSucceededPage},
    {"GET", "/parcel_claim_failed", Exact, false, "renderParcelClaimFailedPage",
     ParcelTokenHandlers::renderParcelClaimFailedPage},
    {"GET", "/parcel_claim_invalid", Exact, false, "renderParcelClaimInvalidPage",
     ParcelTokenHandlers::renderParcelClaimInvalidPage},
    {"GET", "/making_parcel_into_nft", Exact, false, "renderMakingParcelIntoNFTPage",
     ParcelTokenHandlers::renderMakingParcelIntoNFTPage},
    {"GET", "/making_parcel_into_nft_failed", Exact, false, "renderMakingParcelIntoNFTFailedPage",
     ParcelTokenHandlers::renderMakingParcelIntoNFTFailedPage},
    {"GET", "/script_log", Exact, false, "renderScriptLogPage", renderScriptLogPage},
    {"GET", "/secrets", Exact, false, "renderSecretsPage", renderSecretsPage},
    {"GET", "/p/", Prefix, false, "parcelNFTMetadataJSON", ParcelTokenMetadata::parcelNFTMetadataJSON},
    {"GET", "/screenshot/", Prefix, false, "serveScreenshot", ResourceHandlers::serveScreenshot},
    {"GET", "/tile", Exact, false, "serveMapTile", ResourceHandlers::serveMapTile},
    {"GET", "/news_post/", Prefix, false, "renderNewsPostPage", NewsHandlers::renderNewsPostPage},
    {"GET", "/edit_news_post", Prefix, false, "renderEditNewsPostPage", NewsHandlers::renderEditNewsPostPage},
    {"GET", "/news", Prefix, false, "renderNewsPage", NewsHandlers::renderNewsPage},
    {"GET", "/event/", Prefix, false, "renderEventPage", EventHandlers::renderEventPage},
    {"GET", "/events", Exact, false, "renderEventsPage", EventHandlers::renderEventsPage},
    {"GET", "/create_event", Exact, false, "renderCreateEventPage", EventHandlers::renderCreateEventPage},
    {"GET", "/edit_event", Exact, false, "renderEditEventPage", EventHandlers::renderEditEventPage},
    {"GET", "/files/", Prefix, false, "servePublicFile", WebFileHandlers::servePublicFile},
    {"GET", "/resource/", Prefix, false, "serveResource", ResourceHandlers::serveResource},
    {"GET", "/webclient/", Prefix, true, "serveWebClientFileFromDisk", WebFileHandlers::serveWebClientFileFromDisk},
    {"GET", "", GenericPage, false, "renderGenericPage", WebFileHandlers::serveGenericPage},
    {"GET", "/webclient/", Prefix, false, "serveWebClientFile", WebFileHandlers::serveWebClientFile},
    {"GET", "/webclient", Exact, false, "serveWebClientFile", WebFileHandlers::serveWebClientFile},
    {"GET", "/gui_client.data", Exact, false, "serveWebClientFile", WebFileHandlers::serveWebClientFile},
};

// Tests the path alone; findRoute has already dealt with the verb and the development flag. The
// comparison is case-sensitive and does no unescaping or slash trimming, so /map/ and /Map both
// miss the /map row and end at the catch-all. The path has to arrive without its query: /tile is
// an exact route whose handler reads x, y and z as parameters, and "/tile?x=1" would not equal it.
bool matches(const Route& route, std::string_view path)
{
	switch(route.match)
	{
	// Used for fixed pages and for each POST route; text after the path means no match.
	// /login_post fits, /login_post/ does not.
	case Exact:
		return path == route.path;
	// The rest of the path is left for the handler to read: /screenshot/12 gives serveScreenshot
	// the id 12. The route's path decides how wide the prefix is. With a final slash, as in
	// /parcel/, the bare /parcel does not fit and goes to the catch-all. Without one, as in /news,
	// longer words such as /newsletter fit as well.
	case Prefix:
		return path.starts_with(route.path);
	// The row's own path is empty and not looked at. The three tests are the opposite of the web
	// client rows under the catch-all in the table, so /webclient, /gui_client.data and
	// /webclient/app.js pass on to them, while /webclients is taken here. Adding another GET route
	// below the catch-all means excluding its path here too, or the catch-all will take it first.
	case GenericPage:
		return path != "/webclient" && path != "/gui_client.data" && !path.starts_with("/webclient/");
	}
	// Reached only if match holds a value with no case above. A match kind added without its case
	// here would make its routes fit no path.
	return false;
}

} // namespace

// Gives other files a read-only view of the rows, which are otherwise private to this one. The
// span copies nothing and stays valid for the whole run, as the array has static storage. Rows
// come in search order, so a reader that looks for a path itself has to respect the same
// first-match rule, and must skip development rows when that mode is off.
std::span<const Route> routeTable()
{
	// Both ends come from the array itself, so the span's length follows when rows are added or
	// removed.
	return {std::begin(ROUTES), std::end(ROUTES)};
}

// Returns the first row that fits, or null. The pointer refers to the constant table, so the
// caller does not own it and may keep it. Null cannot happen for GET: a path is either taken by
// the catch-all or is one of the web client paths, which have rows of their own. For POST an
// unknown path gives null, and so does each path under another verb such as HEAD, because the
// table has no rows for it.
const Route* findRoute(std::string_view verb, std::string_view path, bool dev_mode)
{
	// A linear scan from the top. The loop variable has to be a reference: the address returned
	// below must be that of the table row, and a copy would be gone after the return.
	for(const Route& route : ROUTES)
	{
		// Verbs compare exactly, so "get" fits nothing. The test also keeps the broad GET rows
		// away from other verbs: a POST to an unknown path passes over the catch-all and comes out
		// as null, and a GET of /login_post passes over the POST row and gets the generic page.
		if(route.verb != verb) continue;
		// Skips just this row and keeps searching, which lets two rows share a path. With dev_mode
		// false, /webclient/app.js passes over the disk row and the catch-all and reaches
		// serveWebClientFile. With dev_mode true the disk row comes first and wins. The exact path
		// /webclient has no development row, so it goes to serveWebClientFile in both modes.
		if(route.dev_mode_only && !dev_mode) continue;
		// Stops at the first fit. For /news_post/5 that is the /news_post/ row, though /news
		// further down would fit as well; a longer prefix gets no preference of its own, only its
		// place in the table.
		if(matches(route, path)) return &route;
	}
	// Left for the caller to answer. With the present rows this is reached just for verbs other
	// than GET.
	return nullptr;
}
