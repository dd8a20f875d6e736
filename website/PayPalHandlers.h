// PayPal's notification of a payment ("/ipn_listener") and the page the buyer's browser returns to
// after paying ("/pdt_landing"). Both confirm the order through the sales library.
#pragma once

#include "website/RouteTable.h"

namespace PayPalHandlers
{

// Answers at once (nothing in read-only mode), then has PayPal validate the message and confirms
// a completed payment. Failures are only logged: PayPal sends the notification again.
void handleIPNPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// Fetches the transaction "tx" from PayPal, confirms a completed payment and shows the result.
// Every failure shows the error paragraphs: the buyer has just paid.
void handlePayPalPDTOrderLanding(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);

} // namespace PayPalHandlers
