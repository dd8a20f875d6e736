// Linking an Ethereum address to an account: the proof page gives a fresh nonce, the user's wallet
// signs a message holding it (the page's script "/files/account.js"), and the POST links the
// address when the recovered signer is the address claimed.
#pragma once

#include "website/RouteTable.h"

#include <string>

namespace EthAddressProofHandlers
{

// The message the wallet signs for the nonce (115 bytes for a 32-digit nonce).
std::string proofMessage(const std::string& nonce);

// GET /prove_eth_address_owner: a new nonce each time it is shown.
void renderProveEthAddressOwnerPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply);
// POST /account_eth_sign_message_post?address=...&sig=...: a JSON body with "msg" (and
// "redirect_URL" on success); a 302 to /account for a visitor who is not logged in.
void handleEthSignMessagePost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace EthAddressProofHandlers
