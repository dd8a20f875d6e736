/*
 * Builds the account pages (log in, sign up, password reset and password change) as HTML strings
 * whose forms post to separate handlers. Each page begins with frameStart, adds a message and its
 * form, and is sent in one piece at the end. The pages that look up users do so under the world
 * state's mutex and let it go before sending. The name attributes of the inputs are the contract
 * with the posting handlers, so a change here needs one there.
 */
#include "website/AccountFormPages.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

namespace
{

// The frame's first step: head, body and the heading text (which carries its own tags).
std::string frameStart(const RouteContext& context, const web::ParsedRequest& request, const std::string& title,
                       const std::string& heading)
{
	return pageHead(*webDataStoreOf(*context.world_state), request, title, "") + "<body>" + "</head><h1>" + heading +
	       "</h1><body>";
}

// Shows the text in the msg parameter of the request's own URL. The change-password page uses a
// message kept for the user instead.
std::string urlMessage(const web::ParsedRequest& request)
{
	return webMessageDivision(request.getURLParam("msg").str());
}

// Both arguments go into the page as they are, so callers must pass finished markup; the calls
// here pass only literals.
std::string formField(const std::string& label, const std::string& input_attributes)
{
	return "<div class=\"form-field\">" + label + "<input " + input_attributes + "></div>";
}

const std::string TRAILER = "<br/><br/><br/>";

} // namespace

void renderLoginPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	// Escaped once and used twice, in the hidden field and in the sign-up link, so the return
	// address is kept whether the visitor logs in or goes to sign up first.
	const std::string return_url = request.getURLParam("return").escapedForHTML();
	std::string page = frameStart(context, request, "Login to Morlevant", "Log in");
	page += urlMessage(request);
	// A relative address, which the browser resolves against the path of the page, unlike the
	// links below that start at the root.
	page += "<form action=\"login_post\" method=\"post\">";
	page += "<input type=\"hidden\" name=\"return\" value=\"" + return_url + "\"><br/>";
	page += formField(
	    "<label for=\"username\">username</label><br/>",
	    "id=\"username\"\tautocomplete=\"username\"\trequired=\"required\"\ttype=\"text\"\tname=\"username\"");
	// The autocomplete value current-password asks browsers to fill in the saved password; pages
	// that set a password with formField use new-password, for which they can offer a fresh one.
	page += formField("<label for=\"current-password\">password</label><br/>",
	                  "id=\"current-password\"\tautocomplete=\"current-password\"\trequired=\"required\"\t"
	                  "type=\"password\"\tname=\"password\"");
	page += "<input type=\"submit\" value=\"Log in\"></form><br/>";
	page += "<div><a href=\"/reset_password\">Forgot password?</a></div>";
	page += "<div>Don't have an account?  <a href=\"/signup?return=" + return_url + "\">Sign up</a></div>";
	page += TRAILER;
	// Closes the page directly, where the other pages end with pageFooter.
	page += "</body></html>";
	web::sendHTMLResponse(reply, page);
}

void renderSignUpPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string page = frameStart(context, request, "Sign Up", "Sign Up");
	// In read-only mode the notice takes the place of both the URL message and the form; the rest
	// of the page stays the same.
	if(context.world_state->isInReadOnlyMode())
		page += "<div class=\"info-notify\"><p>Server is in read-only mode, signing up is paused currently.</p></div>";
	else
	{
		page += urlMessage(request);
		page += "<form action=\"signup_post\" method=\"post\">";
		// Carries on the return address that the login page's sign-up link passes along.
		page += "<input type=\"hidden\" name=\"return\" value=\"" + request.getURLParam("return").escapedForHTML() +
		        "\"><br>";
		page +=
		    formField("<label for=\"username\">username</label><br/>", "id=\"username\"\tautocomplete=\"username\"\t"
		                                                               "required=\"required\"\ttype=\"text\"\t"
		                                                               "name=\"username\"");
		page +=
		    formField("<label for=\"email\">email</label><br/>",
		              "id=\"email\"\tautocomplete=\"email\"\trequired=\"required\"\ttype=\"email\"\tname=\"email\"");
		page += formField("<label for=\"new-password\">password</label><br/>",
		                  "id=\"new-password\"\tautocomplete=\"new-password\"\trequired=\"required\"\t"
		                  "type=\"password\"\tname=\"password\"");
		page += "<input type=\"submit\" value=\"Sign Up\"></form>";
	}
	page += TRAILER;
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

void renderResetPasswordPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string page = frameStart(context, request, "Reset Password", "Reset Password");
	page += urlMessage(request);
	page += "<form action=\"reset_password_post\" method=\"post\">";
	// The type is text because the field takes either a username or an email address; an input of
	// type email would make the browser reject a plain username.
	page +=
	    formField("<label for=\"username\">Enter your email or username</label><br/>",
	              "id=\"username\" autocomplete=\"username\" required=\"required\" type=\"text\"\tname=\"username\"");
	page += "<input type=\"submit\" value=\"Reset password\"></form>";
	page += TRAILER;
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

void renderResetPasswordFromEmailPage(const RouteContext& context, const web::ParsedRequest& request,
                                      web::ReplyChannel& reply)
{
	try
	{
		WorldStateStore& world_state = *context.world_state;
		const web::UntrustedString token = request.getURLParam("token");
		// Users are checked against the SHA-256 hash of the token, so the token is hashed once
		// here, before the lock is taken.
		const std::vector<uint8_t> token_hash = CryptoHashes::sha256OfString(token.str());

		std::string page = frameStart(context, request, "Reset Password", "Reset Password");
		page += urlMessage(request);
		bool valid = false;
		{
			WorldStateLock lock(world_state.mutex);
			// The token does not say whose it is, so users are tried one after another until one
			// accepts the hash. With no users, or no match, valid stays false.
			for(const auto& [id, user] : world_state.user_id_to_users)
				if(user->isResetTokenValid(token_hash))
				{
					valid = true;
					break;
				}
		}
		// Only the flag leaves the locked block, so the rest of the page is built and sent without
		// holding the mutex.
		if(valid)
		{
			page += "<form action=\"set_new_password_post\" method=\"post\">";
			page += "Enter a new password: <input type=\"password\" name=\"password\"><br>";
			// The form passes on the token itself, not its hash, so the handler that receives it
			// has to hash it again to find the user.
			page += "<input type=\"hidden\" name=\"reset_token\" value=\"" + token.escapedForHTML() + "\"><br>";
			page += "<input type=\"submit\" value=\"Set new password\"></form>";
			page += TRAILER;
		}
		else
			page += "Sorry, that reset token is invalid.  It may have been used, or it may have expired.";
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(quelm::Exception& e)
	{
		// The page is sent only once it is complete, so an exception while building it leaves the
		// reply unused and the error text goes out alone.
		conPrint("renderResetPasswordFromEmailPage error: " + e.what());
		web::sendHTMLResponse(reply, "Error: " + e.what());
	}
}

void renderChangePasswordPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	try
	{
		WorldStateStore& world_state = *context.world_state;
		std::string page = frameStart(context, request, "Change Password", "Change Password");
		{
			// findLoggedInUser returns a plain pointer to a user, so the lock is held for as long
			// as that pointer is used.
			WorldStateLock lock(world_state.mutex);
			const User* user = LoginHandlers::findLoggedInUser(world_state, request);
			// Leaving the block by this exception releases the lock before the handler below sends
			// its reply.
			if(!user) throw quelm::Exception("Must be logged in to change password");
			page += webMessageDivision(world_state.takeUserWebMessage(user->id));
		}
		page += "<form action=\"change_password_post\" method=\"post\">";
		// The two passwords travel as current_password and new_password, with underscores, while
		// the element ids that the labels refer to have hyphens.
		page += formField("<label for=\"current-password\">Enter current password:</label><br/>",
		                  "id=\"current-password\"\trequired=\"required\"\ttype=\"password\"\t"
		                  "autocomplete=\"current-password\"\tname=\"current_password\"");
		page += formField("<label for=\"new-password\">Enter a new password:</label><br/>",
		                  "id=\"new-password\"\trequired=\"required\"\ttype=\"password\"\t"
		                  "autocomplete=\"new-password\"\tname=\"new_password\"");
		page += "<input type=\"submit\" value=\"Set new password\"></form>";
		page += TRAILER;
		page += pageFooter();
		web::sendHTMLResponse(reply, page);
	}
	catch(quelm::Exception& e)
	{
		// A visitor who is not logged in ends up here too and gets "Error: Must be logged in to
		// change password" in place of the form.
		web::sendHTMLResponse(reply, "Error: " + e.what());
	}
}
