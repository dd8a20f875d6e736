/*
 * Lets a logged-in user prove control of an Ethereum address by signing a one-off text. The page
 * stores a random nonce in the user record and also writes it into the HTML; the POST rebuilds the
 * message from the stored nonce, recovers the signer from the signature and compares it with the
 * claimed address. The page must therefore be shown before the POST can succeed. Both handlers
 * read and change the user under the world-state mutex.
 */
#include "website/EthAddressProofHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/SecureRandom.h"
#include "foundation/StringUtils.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "sales/EthSignature.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

namespace EthAddressProofHandlers
{

namespace
{

constexpr const char* REFUSAL = "{\"msg\":\"Sorry, we could not confirm you control the Ethereum address.\"}";
// With an empty nonce the message would be one fixed text that anybody could have had signed.
constexpr const char* NO_NONCE = "{\"msg\":\"Please open the Ethereum address proof page first.\"}";

} // namespace

// The signed text must equal this byte for byte, line break included, because the server recovers
// the signer from its own copy of the message.
std::string proofMessage(const std::string& nonce)
{
	return "Please sign this message to confirm you own the Ethereum account.\n(Unique string: " + nonce + ")";
}

void renderProveEthAddressOwnerPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	{
		// Held while the page is built, since the header and the hidden field read the user
		// record; the footer needs neither and is added afterwards.
		WorldStateLock lock(world_state.mutex);
		User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			page = pageHead(*webDataStoreOf(world_state), request, "User Account", "");
			page += "You must be logged in to view your user account page.";
			page += pageFooter();
			web::sendHTMLResponse(reply, page);
			return;
		}

		uint8_t nonce_bytes[16];
		// 16 random bytes become 32 hex digits. Showing the page again replaces the nonce, so a
		// signature made for an earlier showing no longer matches.
		fillWithSecureRandomBytes(nonce_bytes, sizeof(nonce_bytes));
		user->current_eth_signing_nonce = StringUtils::bytesToLowerHex(nonce_bytes, sizeof(nonce_bytes));

		page = pageHeader(world_state, request, user->name, "");
		page += "<div class=\"main\">   \n";
		page += "<br/>";
		page += "Step 1: connect to Ethereum/MetaMask";
		page += "<div><button class=\"enableEthereumButton\">Connect to Ethereum/MetaMask</button></div>";
		page += "<br/>";
		page += "<div>Ethereum/MetaMask connection status: <div class=\"metamask-status-div\"></div></div>";
		page += "<br/>";
		page += "<br/>";
		page += "Step 2: Prove you own the Ethereum address by signing a message";
		page += "<div><button class=\"signEthereumButton\">Sign a message</button></div>";
		page += "</div>   \n";
		// Hands the nonce to the page's script; being hex digits only, it needs no HTML escaping.
		page +=
		    "<div id=\"current_eth_signing_nonce\" class=\"hidden\">" + user->current_eth_signing_nonce + "</div>\n";
		page += "<script src=\"/files/account.js\"></script>";
	}
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

void handleEthSignMessagePost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	const std::string address = request.getURLParam("address").str();
	const std::string sig = request.getURLParam("sig").str();

	std::string body;
	{
		WorldStateLock lock(world_state.mutex);
		User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			web::sendRedirect(reply, "/account");
			return;
		}
		if(user->current_eth_signing_nonce.empty())
			body = NO_NONCE;
		else
		{
			// Refusal is the default answer, replaced only after a match, so a wrong address and a
			// signature that fails to recover get the same reply.
			body = REFUSAL;
			try
			{
				// Recovery yields an address rather than a yes or no: a signature over another
				// text generally gives some other address, which the comparison then rejects.
				const EthAddress signer = recoverSignerAddress(sig, proofMessage(user->current_eth_signing_nonce));
				// Byte for byte: an upper-case or checksum-cased claim does not match.
				if(signer.toHexString() == address)
				{
					// Taken from the recovered signer, so it is plain hex text and can go into the
					// JSON below without escaping.
					user->controlled_eth_address = signer.toHexString();
					world_state.addUserAsDBDirty(UserRef(user));
					body = "{\"msg\":\"Congrats, you have sucessfully proven you control the Ethereum address " +
					       user->controlled_eth_address +
					       ". You will now be redirected to your account page.\", \"redirect_URL\":\"/account\"}";
				}
			}
			catch(quelm::Exception& e)
			{
				// The cause goes to the console only; the visitor still gets the refusal set
				// above.
				conPrint("Excep while calling ecrecover(): " + std::string(e.what()));
			}
		}
	}
	web::sendHTMLResponse(reply, body);
}

} // namespace EthAddressProofHandlers
