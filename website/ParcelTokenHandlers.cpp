/*
 * Serves the pages and form posts that turn a parcel into an ERC721 token, and those that hand a
 * parcel to whoever holds its token. On the mint path, a confirmation page posts to a handler that
 * marks the parcel as minting and queues an Ethereum transaction record; the chain itself is not
 * contacted here. On the claim path, a handler checks the request under the world-state mutex,
 * releases it for the chain query, then takes it again to change the owner. Both post handlers
 * answer with a redirect to a result page, so reloading that page does not repeat the post.
 * Parcels are looked up in the root world alone.
 */
#include "website/ParcelTokenHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

namespace ParcelTokenHandlers
{

namespace
{

const std::string MAIN_OPEN = "<div class=\"main\">   \n";
const std::string MAIN_CLOSE = "</div>   \n";
// Shown in place of the form on both the mint and the claim page when the account has no linked
// address; the two post handlers refuse such an account as well.
const std::string LINK_ADDRESS_FIRST = "You must link an ethereum address to your account first.  You can do that <a "
                                       "href=\"/prove_eth_address_owner\">here</a>.";

std::string supportParagraph()
{
	return "<p>Please visit the Discord channel (see homepage) or email " +
	       std::string(DeploymentConstants::support_email_address) + " for more info.</p>";
}

// Added to the two failure pages but not to the invalid-claim page.
const std::string RETRY_PARAGRAPH = "<p>You can try again via your <a href=\"/account\">account page</a>.</p>";

// Both callers build this while holding the world-state mutex, and return straight after sending
// it.
std::string mustBeLoggedInPage(WorldStateStore& world_state, const web::ParsedRequest& request)
{
	return pageHead(*webDataStoreOf(world_state), request, "User Account", "") +
	       "You must be logged in to view this page." + pageFooter();
}

// Shared frame of the five result pages. The paragraphs go into the page as raw HTML, so a caller
// must escape or format as a number whatever it inserts.
void sendResultPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                    const std::string& title, const std::string& paragraphs)
{
	web::sendHTMLResponse(reply, pageHeader(*context.world_state, request, title, "") + MAIN_OPEN + paragraphs +
	                                 MAIN_CLOSE + pageFooter());
}

// Returns null for an unknown id. The pointer is borrowed: the parcel map holds the reference that
// keeps the parcel alive, so the caller must hold the world-state mutex from the call until its
// last use of the pointer.
Parcel* findRootParcel(WorldStateStore& world_state, ParcelID id)
{
	RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
	const auto it = root->parcels.find(id);
	return it == root->parcels.end() ? nullptr : it->second.ptr();
}

} // namespace

Infura::UInt256 tokenIdForParcel(ParcelID parcel_id)
{
	// Starts as 32 zero bytes, and the loop fills the last four, most significant first. Parcel
	// 300 is 0x0000012C, so bytes 28 to 31 become 0, 0, 1 and 44. The claim query asks the
	// contract about this number, so the layout must stay equal to the ids under which the tokens
	// exist.
	Infura::UInt256 token{};
	for(int i = 0; i < 4; ++i)
		token[28 + i] = (uint8_t)(parcel_id >> (24 - 8 * i));
	return token;
}

Infura::Credentials nodeProviderCredentials(WorldStateStore& world_state)
{
	Infura::Credentials c;
	c.project_id = world_state.getCredential("infura_project_id");
	c.project_secret = world_state.getCredential("infura_project_secret");
	// The two optional settings have fallbacks, so their absence does not throw; a missing project
	// id or secret does, and a claim then ends on the failed page.
	c.domain = world_state.getCredentialOr("eth_node_provider_domain", Infura::PUBLIC_DOMAIN);
	c.tls_ca_file = world_state.getCredentialOr("eth_node_provider_tls_ca_file", "");
	return c;
}

// Shows the confirmation form and changes nothing itself. The text is assembled under the mutex
// because it reads the user and the parcel, and the finished page is sent after the lock's block
// has closed.
void renderMakeParcelIntoNFTPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	// A bad id, a missing parcel or another's parcel leave the handler: the connection closes.
	const ParcelID parcel_id = (ParcelID)request.getURLIntParam("parcel_id");
	std::string page;
	{
		WorldStateLock lock(world_state.mutex);
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			web::sendHTMLResponse(reply, mustBeLoggedInPage(world_state, request));
			return;
		}
		const Parcel* parcel = findRootParcel(world_state, parcel_id);
		if(!parcel) throw quelm::Exception("No such parcel");
		if(parcel->owner_id != user->id) throw quelm::Exception("Parcel must be owned by user");

		const std::string id_text = StringUtils::formatUInt64(parcel_id);
		page = pageHeader(world_state, request, "Convert parcel " + id_text + " to a NFT", "");
		page += MAIN_OPEN;
		// The token status is tested before the address, so the owner of a parcel that is minted
		// or being minted sees that message even without a linked address.
		if(parcel->nft_status != Parcel::NFTStatus_NotNFT)
			page += "Parcel is already a NFT, or is currently being minted as a NFT.";
		else if(!user->controlled_eth_address.empty())
		{
			page += "<p>Are you sure you want to make this parcel an ERC721 NFT on the Ethereum blockchain?  This "
			        "cannot currently be reversed.</p>";
			page += "<p>If you make this parcel an NFT, then the Morlevant server will consider the owner of the "
			        "parcel NFT to be the owner  of the parcel.</p>";
			page += "<p>Ownership of the NFT will be assigned to your Ethereum address: <span class=\"eth-address\">" +
			        web::htmlEscape(user->controlled_eth_address) + "</span></p>";
			page += "<form action=\"/make_parcel_into_nft_post\" method=\"post\">";
			// The id travels through the browser and may come back altered, which is why the post
			// handler repeats the ownership and status checks.
			page += "<input type=\"hidden\" name=\"parcel_id\" value=\"" + id_text + "\">";
			page += "<button type=\"submit\" id=\"button-make-parcel-nft\" class=\"button-link\">Make parcel into "
			        "NFT</button>";
			page += "</form>";
		}
		else
			page += LINK_ADDRESS_FIRST;
		page += MAIN_CLOSE;
	}
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

// Queues the mint of one parcel. Each path sets the redirect: the account page for a visitor who
// is not logged in, the queued page on success, and the failed page for a quelm::Exception, whose
// message is neither shown nor logged.
void handleMakeParcelIntoNFTPost(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string redirect;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, editing disabled currently.");
		const ParcelID parcel_id = (ParcelID)request.getPostIntField("parcel_id");

		// Held from the checks to the last change. Of two posts for the same parcel, the second
		// therefore sees the status set by the first and is refused, so one parcel does not get
		// two transactions.
		WorldStateLock lock(world_state.mutex);
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
			redirect = "/account";
		else
		{
			if(user->controlled_eth_address.empty()) throw quelm::Exception("controlled eth address must be valid.");
			Parcel* parcel = findRootParcel(world_state, parcel_id);
			if(!parcel) throw quelm::Exception("No such parcel");
			if(parcel->owner_id != user->id) throw quelm::Exception("Parcel must be owned by user");
			if(parcel->nft_status != Parcel::NFTStatus_NotNFT)
				throw quelm::Exception("Parcel must not already be a NFT");

			// Leaving NFTStatus_NotNFT is what blocks a further mint request.
			parcel->nft_status = Parcel::NFTStatus_MintingNFT;

			// The record carries what the mint needs: the parcel, the user who asked and the
			// address linked to the account at this moment.
			OrvEthTransactionRef txn = new OrvEthTransaction();
			txn->id = world_state.getNextEthTransactionID();
			txn->created_time = TimeStamp::now();
			txn->state = OrvEthTransaction::State_New;
			txn->initiating_user_id = user->id;
			txn->parcel_id = parcel_id;
			txn->user_eth_address = user->controlled_eth_address;
			world_state.addEthTransactionAsDBDirty(txn);
			// The id must be assigned before this line, since it is the key in the map.
			world_state.eth_transactions[txn->id] = txn;
			world_state.setChanged();

			// Links the parcel to its transaction. The parcel is marked dirty after both its
			// status and this id are set, so the two changes belong to the same save.
			parcel->minting_transaction_id = txn->id;
			world_state.getRootWorldState()->addParcelAsDBDirty(ParcelRef(parcel));
			redirect = "/making_parcel_into_nft?parcel_id=" + StringUtils::formatUInt64(parcel_id);
		}
	}
	catch(quelm::Exception&)
	{
		redirect = "/making_parcel_into_nft_failed";
	}
	web::sendRedirect(reply, redirect);
}

// Looks up no parcel: the text is the same for whatever number the link carries, and the number
// serves only to build the link to the parcel page.
void renderMakingParcelIntoNFTPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	// Read as a number and written back as one, so the link holds digits alone.
	const int parcel_id = request.getURLIntParam("parcel_id");
	sendResultPage(context, request, reply, "Making parcel NFT",
	               "<p>The transaction to mint your parcel as an NFT is queued.</p>"
	               "<p>This may take a while to complete (Up to 24 hours).</p>"
	               "<p>Once the transaction is complete, the minting transaction will be shown on the <a "
	               "href=\"/parcel/" +
	                   StringUtils::formatInt32(parcel_id) +
	                   "\">parcel page</a>.</p>"
	                   "<p>If the transaction does not complete in that time, please visit the Discord channel (see "
	                   "homepage) or email " +
	                   std::string(DeploymentConstants::support_email_address) + " for more info.</p>");
}

void renderMakingParcelIntoNFTFailedPage(const RouteContext& context, const web::ParsedRequest& request,
                                         web::ReplyChannel& reply)
{
	sendResultPage(context, request, reply, "Making parcel NFT failed.",
	               "<p>Sorry, we failed to make the parcel into an NFT.</p>" + supportParagraph() + RETRY_PARAGRAPH);
}

// Shows the form that starts a claim. It asks for a parcel number and checks nothing about it; the
// existence and ownership checks happen when the form is posted.
void renderProveParcelOwnerByNFTPage(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	{
		WorldStateLock lock(world_state.mutex);
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			web::sendHTMLResponse(reply, mustBeLoggedInPage(world_state, request));
			return;
		}
		page = pageHeader(world_state, request, "Prove parcel ownership via NFT ownership", "");
		page += MAIN_OPEN;
		if(!user->controlled_eth_address.empty())
		{
			page +=
			    "<p>If your Ethereum account is the owner of a Morlevant Parcel NFT, you can claim ownership of the "
			    "parcel on the morlevant server on this page.</p>";
			page += "<p>Your linked Ethereum address: <span class=\"eth-address\">" +
			        web::htmlEscape(user->controlled_eth_address) +
			        "</span> (The parcel NFT must be owned by this address)</p>";
			page += "<form action=\"/claim_parcel_owner_by_nft_post\" method=\"post\">";
			page += "<label for=\"parcel-id\">Parcel number:</label><br>";
			page += "<input type=\"number\" id=\"parcel-id\" name=\"parcel_id\">";
			page += "<button type=\"submit\" id=\"claim-parcel-button\" class=\"button-link\">Claim Parcel</button>";
			page += "</form>";
			page += "<p>Please don't spam this button, it does an Ethereum query!  It may take a few seconds to return "
			        "a response.</p>";
		}
		else
			page += LINK_ADDRESS_FIRST;
		page += MAIN_CLOSE;
	}
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

// Works in two locked phases with the chain query between them. A request refused in the first
// phase goes to the invalid page without causing a query; whatever goes wrong afterwards leads to
// the failed page.
void handleClaimParcelOwnerByNFTPost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;

	// These two values are what the first phase hands on. The user and parcel pointers stay inside
	// the locked block, as they may not be used once the mutex is released.
	ParcelID parcel_id = 0;
	std::string user_address;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, editing disabled currently.");
		parcel_id = (ParcelID)request.getPostIntField("parcel_id");

		WorldStateLock lock(world_state.mutex);
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user) throw quelm::Exception("You must be logged in.");
		if(user->controlled_eth_address.empty()) throw quelm::Exception("controlled eth address must be valid.");
		const Parcel* parcel = findRootParcel(world_state, parcel_id);
		if(!parcel) throw quelm::Exception("No such parcel");
		// Spares the chain query when the claim would change nothing.
		if(parcel->owner_id == user->id) throw quelm::Exception("parcel already owned by user.");
		user_address = user->controlled_eth_address;
	}
	catch(quelm::Exception&)
	{
		web::sendRedirect(reply, "/parcel_claim_invalid");
		return;
	}

	// Becomes true only after the new owner has been stored, so a failed query, a different token
	// owner and a failed second look-up all give the failed page.
	bool succeeded = false;
	try
	{
		// The query may take seconds: made without the world-state mutex.
		const Infura::Credentials credentials = nodeProviderCredentials(world_state);
		const EthAddress contract =
		    EthAddress::parseFromHexString(std::string(DeploymentConstants::parcel_nft_contract_address));
		// Blocks this request until the provider answers or the call throws; other threads can use
		// the world state meanwhile.
		const EthAddress owner =
		    Infura::getOwnerOfERC721Token(credentials, "mainnet", contract, tokenIdForParcel(parcel_id));

		// Compares parsed addresses rather than their text, because the linked address is stored
		// as a string and the query returns an EthAddress.
		if(EthAddress::parseFromHexString(user_address) == owner)
		{
			// The world may have changed during the query: the session may have ended or the
			// parcel may be gone. Both are therefore looked up afresh instead of reusing the
			// earlier pointers.
			WorldStateLock lock(world_state.mutex);
			const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			if(!user) throw quelm::Exception("logged_in_user == NULL.");
			Parcel* parcel = findRootParcel(world_state, parcel_id);
			if(!parcel) throw quelm::Exception("No such parcel");
			parcel->owner_id = user->id;
			// Both lists are replaced, not extended, so the previous owner and the people they had
			// admitted lose their entries along with the ownership.
			parcel->admin_ids = {user->id};
			parcel->writer_ids = {user->id};
			world_state.getRootWorldState()->addParcelAsDBDirty(ParcelRef(parcel));
			// Runs after the id changes, so that the cached names are filled in from the new ids.
			world_state.fillInCachedUserNames();
			world_state.setChanged();
			succeeded = true;
		}
	}
	catch(quelm::Exception& e)
	{
		// Exceptions from the credentials and from the second look-up arrive here too, not just
		// those of the query.
		conPrint("Error while executing Infura::getOwnerOfERC721Token(): " + std::string(e.what()));
	}
	web::sendRedirect(reply, succeeded ? "/parcel_claim_succeeded" : "/parcel_claim_failed");
}

void renderParcelClaimSucceededPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply)
{
	sendResultPage(context, request, reply, "Successfully claimed ownership of parcel",
	               "<p>You have successfully claimed ownership of a parcel.  The parcel will now be listed on your <a "
	               "href=\"/account\">account page</a>.</p>");
}

// Reached once the first checks have passed, when the query failed or the token's owner is not the
// linked address.
void renderParcelClaimFailedPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	sendResultPage(context, request, reply, "Ownership claim of parcel failed.",
	               "<p>Sorry, the ownership claim for the parcel failed.</p>"
	               "<p>This is either because the Ethereum address associated with your Morlevant account is not the "
	               "owner of the parcel NFT, the parcel was not minted as an NFT, or because there was an internal "
	               "error in the query of the Ethereum block chain.</p>" +
	                   supportParagraph() + RETRY_PARAGRAPH);
}

// Reached when the checks before the query refuse the claim, so the chain was not asked.
void renderParcelClaimInvalidPage(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	sendResultPage(context, request, reply, "Ownership claim of parcel was invalid",
	               "<p>Sorry, the ownership claim for the parcel was not valid.</p>"
	               "<p>This is either because you do not have an Ethereum address associated with your Morlevant "
	               "account, or you already own the parcel, or the parcel does not exist.</p>" +
	                   supportParagraph());
}

} // namespace ParcelTokenHandlers
