#include "website/ScriptLogHandlers.h"

#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

void renderScriptLogPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	UserScriptLogRef log;
	{
		WorldStateLock lock(world_state.mutex);
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			page = pageHeader(world_state, request, "Script log", "") + "You must be logged in to view this page." +
			       pageFooter();
			web::sendHTMLResponse(reply, page);
			return;
		}
		page = pageHeader(world_state, request, "Script log", "");
		page += "<div class=\"main\">   \n";
		page += "<p>Showing output and error messages for all scripts created by <a href=\"/account\">" +
		        web::htmlEscape(user->name) + "</a>.</p>";
		const auto it = world_state.user_script_logs.find(user->id);
		if(it != world_state.user_script_logs.end()) log = it->second;
	}

	if(log.nonNull())
	{
		Lock log_lock(log->mutex);
		page += "<pre class=\"script-log\">";
		for(size_t i = 0; i < log->messages.size(); ++i)
		{
			const ScriptLogMessage& message = log->messages.at(i);
			page += "<span class=\"log-timestamp\">" + message.time.toRFC822DateString() +
			        "</span>: <span class=\"log-ob\">ob " + std::to_string(message.script_ob_uid) + "</span>: ";
			page += message.kind == ScriptLogKind_Error ? "<span class=\"log-error\">" : "<span class=\"log-print\">";
			page += web::htmlEscape(message.msg) + "</span>\n";
		}
		page += "</pre>";
	}
	else
		page += "[No messages]";

	page += "</div>   \n";
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}
