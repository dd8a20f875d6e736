/*
 * Builds the whole page in one string, the fragment between the shared header and footer, and
 * sends it as a single reply.
 */
#include "website/GenericPages.h"

#include "networking/web/ResponseWriters.h"
#include "website/PageTemplates.h"

void renderGenericPage(WorldStateStore& world_state, WebDataStore& data_store, const GenericPage& page,
                       const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string html = pageHeader(world_state, request, page.page_title, /*extra_head_html=*/"");
	const WebDataFileRef fragment = data_store.getFragment(page.fragment_path);
	// Appended by length, so the data needs no terminating zero and may contain zero bytes.
	if(fragment.nonNull()) html.append((const char*)fragment->data.data(), fragment->data.size());
	html += pageFooter();
	web::sendHTMLResponse(reply, html);
}
