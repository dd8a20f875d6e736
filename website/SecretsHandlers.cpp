#include "website/SecretsHandlers.h"

#include "foundation/Exception.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

void handleAddSecretPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
		{
			web::sendRedirect(reply, "/secrets");
			return;
		}
		const std::string name = request.getPostField("secret_name").str();
		const std::string value = request.getPostField("secret_value").str();
		{
			WorldStateLock lock(world_state.mutex);
			const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			if(!user)
			{
				web::sendRedirect(reply, "/account");
				return;
			}
			const UserSecretKey key{user->id, name};
			std::string message;
			if(world_state.user_secrets.count(key) != 0)
				message = "Secret already exists with that name";
			else if(name.size() > USER_SECRET_MAX_NAME_LENGTH)
				message = "Secret name too long";
			else if(value.size() > USER_SECRET_MAX_VALUE_LENGTH)
				message = "Secret value too long";
			else
			{
				UserSecretRef secret = new UserSecret();
				secret->key = key;
				secret->value = value;
				world_state.user_secrets[key] = secret;
				world_state.db_dirty_user_secrets.insert(secret);
				world_state.setChanged();
				message = "Secret added.";
			}
			world_state.setUserWebMessage(user->id, message);
		}
		web::sendRedirect(reply, "/secrets");
	}
	catch(quelm::Exception&)
	{
		web::sendRedirect(reply, "/secrets");
	}
}

void handleDeleteSecretPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
		{
			web::sendRedirect(reply, "/secrets");
			return;
		}
		const std::string name = request.getPostField("secret_name").str();
		{
			WorldStateLock lock(world_state.mutex);
			const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			if(!user)
			{
				web::sendRedirect(reply, "/account");
				return;
			}
			const auto it = world_state.user_secrets.find(UserSecretKey{user->id, name});
			if(it == world_state.user_secrets.end()) throw quelm::Exception("No secret with given secret name exists.");
			const UserSecretRef secret = it->second;
			world_state.db_dirty_user_secrets.erase(secret);
			if(secret->database_key != NOT_SAVED_DATABASE_KEY)
				world_state.db_records_to_delete.insert(secret->database_key);
			world_state.user_secrets.erase(it);
			world_state.setChanged();
			world_state.setUserWebMessage(user->id, "Secret deleted.");
		}
		web::sendRedirect(reply, "/secrets");
	}
	catch(quelm::Exception&)
	{
		web::sendRedirect(reply, "/secrets");
	}
}

void renderSecretsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	{
		WorldStateLock lock(world_state.mutex);
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			page = pageHeader(world_state, request, "Secrets", "") + "You must be logged in to view this page." +
			       pageFooter();
			web::sendHTMLResponse(reply, page);
			return;
		}

		page = pageHeader(world_state, request, "Secrets", "");
		page += "<div class=\"main\">   \n";
		page += webMessageDivision(world_state.takeUserWebMessage(user->id));
		page += "<p>Showing secrets that are accessible from Lua scripts.  Use for storing API keys etc.</p>";
		page += "<p>Note: the server administrator can see these values - only store information here that you are "
		        "happy with the server administrator seeing.</p>";

		bool any = false;
		// One user's secrets are contiguous in key order, from the key with the empty name on.
		for(auto it = world_state.user_secrets.lower_bound(UserSecretKey{user->id, std::string()});
		    it != world_state.user_secrets.end() && it->first.user_id == user->id; ++it)
		{
			const std::string name = web::htmlEscape(it->first.secret_name);
			page += "<p>" + name + ": " + web::htmlEscape(it->second->value) + "</p>";
			page += "<form action=\"/delete_secret_post\" method=\"post\">"
			        "<input type=\"hidden\" id=\"secret_name-id\" name=\"secret_name\" value=\"" +
			        name +
			        "\"><button type=\"submit\" id=\"delete-secret-button\" class=\"button-link\">Delete Secret"
			        "</button></form>";
			page += "<br/>";
			any = true;
		}
		if(!any) page += "[No secrets]";

		page += "<br/><br/>";
		page += "<form action=\"/add_secret_post\" method=\"post\">"
		        "<label for=\"secret_name-id\">Secret name:</label><br/>"
		        "<input id=\"secret_name-id\" type=\"string\" name=\"secret_name\"><br/>"
		        "<label for=\"secret_value-id\">Secret value:</label><br/>"
		        "<input id=\"secret_value-id\" type=\"string\" name=\"secret_value\"><br>"
		        "<button type=\"submit\" id=\"add-secret-button\" class=\"button-link\">Add Secret</button></form>";
		page += "</div>   \n";
	}
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}
