/*
 * Answers a set of page requests by putting HTML between the common page header and footer and
 * writing it as one reply. The body comes from one of three sources: a text built into the
 * program, a fragment looked up in the data store at request time, or the bot report computed from
 * the world state. Thin render functions pick the title and the source, and two shared senders do
 * the assembly. The bot report is the one body that needs the world-state mutex here, so it is
 * finished as a string before the sending starts.
 */
#include "website/InfoPages.h"

#include "networking/web/ResponseWriters.h"
#include "website/PageTemplates.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

namespace InfoPages
{

namespace
{

// The content goes into the page exactly as given, so a caller must pass finished HTML with any
// outside text already escaped.
void sendPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
              const std::string& title, const std::string& content)
{
	web::sendHTMLResponse(reply, pageHeader(*context.world_state, request, title, "") + content + pageFooter());
}

void sendFragmentPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                      const std::string& title, const std::string& fragment_name)
{
	// The reference keeps the fragment alive until the reply is written, even when the watcher
	// replaces it meanwhile.
	const WebDataFileRef fragment = context.data_store->getFragment(fragment_name);
	std::string page = pageHeader(*context.world_state, request, title, "");
	// Appended by pointer and length because the fragment is raw bytes with no promised
	// terminator. When the store has no such fragment the visitor still gets a normal page, just
	// header and footer with nothing between.
	if(fragment.nonNull()) page.append((const char*)fragment->data.data(), fragment->data.size());
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

// The wording and time limit of one bot's section. The strings are appended to the page without
// escaping, so they must be valid HTML.
struct Bot
{
	const char* heading;
	// Exclusive limit on the age of the last contact: with 60, a contact 59 seconds ago counts as
	// running and one 60 seconds ago does not.
	uint64_t running_limit_s;
	const char* running;
	const char* last_contact;
	const char* no_contact;
};

} // namespace

std::string botStatusHTML(const WorldStateStore& world_state, TimeStamp now)
{
	const std::pair<Bot, TimeStamp> bots[] = {
	    {{"<h3>Screenshot bot</h3>", 60, "Screenshot bot is running.  ", "Last contact from screenshot bot ",
	      "No contact from screenshot bot since last server start."},
	     world_state.last_screenshot_bot_contact_time},
	    {{"<h3>Lightmapper bot</h3>", 600, "Lightmapper bot is running.  ", "Last contact from lightmapper bot ",
	      "No contact from lightmapper bot since last server start."},
	     world_state.last_lightmapper_bot_contact_time},
	    {{"<h3>Ethereum parcel minting bot</h3>", 600, "Eth bot is running.  ", "Last contact from eth bot ",
	      "No contact from eth bot since last server start."},
	     world_state.last_eth_parcel_minting_bot_contact_time},
	};
	std::string s;
	for(const auto& [bot, last] : bots)
	{
		s += bot.heading;
		s += "\n";
		// Zero marks a bot that has not been heard from. It needs its own branch, or the page
		// would describe the age of time zero as if it were a real contact.
		if(last.time == 0)
			s += bot.no_contact;
		else
		{
			// Unsigned: a last contact in the future wraps around and never counts as running.
			if(now.time - last.time < bot.running_limit_s) s += bot.running;
			s += bot.last_contact + last.describeTimeAgo();
		}
		s += "\n";
	}
	return s;
}

void renderAboutParcelSalesPage(const RouteContext& context, const web::ParsedRequest& request,
                                web::ReplyChannel& reply)
{
	sendPage(context, request, reply, "Parcel sales in Morlevant", ABOUT_PARCEL_SALES_HTML);
}

void renderAboutScriptingPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendFragmentPage(context, request, reply, "Scripting in Morlevant", "about_scripting.htmlfrag");
}

void renderAboutMorlevantPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendFragmentPage(context, request, reply, "Our vision for Morlevant", "about_morlevant.htmlfrag");
}

void renderRunningYourOwnServerPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply)
{
	sendFragmentPage(context, request, reply, "Running your own Morlevant Server", "running_your_own_server.htmlfrag");
}

void renderFAQPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendPage(context, request, reply, "General questions about Morlevant", FAQ_HTML);
}

void renderTermsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	sendPage(context, request, reply, "Morlevant", TERMS_HTML);
}

void renderBotStatusPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string content;
	{
		// The inner block ends the lock before the page is sent. The report is a string of its own
		// by then and no longer refers to the store.
		WorldStateLock lock(world_state.mutex);
		content = botStatusHTML(world_state, TimeStamp::now());
	}
	sendPage(context, request, reply, "Bot Status", content);
}

} // namespace InfoPages
