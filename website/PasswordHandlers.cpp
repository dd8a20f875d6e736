/*
 * Changes a logged-in user's password, mails reset links and sets a new password from a link's
 * token. The three post handlers refuse to work in read-only mode, and failures that reach their
 * outer catch go to WebActions::sendFailure. Users are found and altered under the world-state
 * mutex; the outcome is carried out of the locked block in a local variable, and the logging and
 * redirects follow once the lock is released. A changed password also ends web sessions, so a
 * login made with the old one does not live on.
 */
#include "website/PasswordHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/AccountHandlers.h"
#include "website/LoginHandlers.h"
#include "website/WebActions.h"
#include "world/WorldStateStore.h"

namespace
{

// Applies to both the change and the reset, and counts bytes, so a non-ASCII character in UTF-8
// counts as two or more. The two messages to the user spell out the 6 and must be changed along
// with it.
constexpr size_t MIN_PASSWORD_LENGTH = 6;

} // namespace

PasswordResetEmailSettings passwordResetEmailSettingsFromCredentials(WorldStateStore& world_state)
{
	PasswordResetEmailSettings settings;
	settings.smtp_servername = world_state.getCredential("email_sending_smtp_servername");
	settings.smtp_username = world_state.getCredential("email_sending_smtp_username");
	settings.smtp_password = world_state.getCredential("email_sending_smtp_password");
	settings.from_name = world_state.getCredential("email_sending_from_name");
	settings.from_email_addr = world_state.getCredential("email_sending_from_email_addr");
	settings.reset_webserver_hostname = world_state.getCredential("email_sending_reset_webserver_hostname");
	settings.ehlo_hostname = world_state.getCredentialOr("email_sending_ehlo_hostname", "");
	settings.tls_ca_file = world_state.getCredentialOr("email_sending_tls_ca_file", "");
	// An absent or empty port leaves smtp_port at the default of the settings type.
	const std::string port = world_state.getCredentialOr("email_sending_smtp_port", "");
	if(!port.empty())
	{
		// Zero doubles as the mark of unreadable text: a failed conversion leaves it in place, and
		// the range check below then rejects it with the same message as a port of 0 or 70000.
		uint64_t value = 0;
		try
		{
			value = StringUtils::textToUInt64(port);
		}
		catch(quelm::Exception&)
		{
		}
		if(value < 1 || value > 65535)
			throw quelm::Exception(
			    "Invalid 'email_sending_smtp_port' in credentials: must be a number from 1 to 65535.");
		settings.smtp_port = (int)value;
	}
	return settings;
}

void handleChangePasswordPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, password changing disabled currently.");

		const std::string current_password = request.getPostField("current_password").str();
		const std::string new_password = request.getPostField("new_password").str();
		// Checked before the current password, so a new password that is too short is reported as
		// such whether or not the current one was right.
		if(new_password.size() < MIN_PASSWORD_LENGTH)
		{
			LoginHandlers::setMessageForLoggedInUser(world_state, request,
			                                         "Password is too short, must have at least 6 characters.");
			web::sendRedirect(reply, "/change_password");
			return;
		}

		// Stays false when the current password is wrong, which is answered with a message and a
		// return to the form. Not being logged in throws instead.
		bool changed = false;
		{
			WorldStateLock lock(world_state.mutex);
			User* user = LoginHandlers::findLoggedInUser(world_state, request);
			if(!user) throw quelm::Exception("Must be logged in");
			if(user->isPasswordValid(current_password))
			{
				user->setNewPasswordAndSalt(new_password);
				world_state.addUserAsDBDirty(UserRef(user));
				world_state.setChanged();
				// Whoever else holds a session of this account (a stolen cookie) is logged out.
				endWebSessionsOfUser(world_state, user->id, sessionHashOfRequest(request));
				changed = true;
			}
		}

		if(changed)
		{
			conPrint("handleChangePasswordPost(): User succesfully changed password.");
			LoginHandlers::setMessageForLoggedInUser(world_state, request, "New password set.");
			web::sendRedirect(reply, "/account");
		}
		else
		{
			conPrint("handleChangePasswordPost(): User failed to changed password.");
			LoginHandlers::setMessageForLoggedInUser(
			    world_state, request,
			    "Failed to set new password.  Please check you entered current password correctly.");
			web::sendRedirect(reply, "/change_password");
		}
	}
	catch(quelm::Exception& e)
	{
		WebActions::sendFailure("handleChangePasswordPost", reply, e);
	}
}

void handleResetPasswordPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, password resets disabled currently.");

		const std::string name_or_email = request.getPostField("username").str();
		// The text is compared with one field alone, and exactly. A user whose name contains '@'
		// can therefore not be found by that name, only by e-mail address.
		const bool by_email = name_or_email.find('@') != std::string::npos;
		// A counted reference, so the user object stays alive after the lock is released and
		// through the sending of the mail.
		UserRef user;
		{
			WorldStateLock lock(world_state.mutex);
			for(const auto& [id, candidate] : world_state.user_id_to_users)
				if((by_email ? candidate->email_address : candidate->name) == name_or_email)
				{
					// If several accounts share an e-mail address, the first in the map's order
					// gets the mail.
					user = candidate;
					break;
				}
		}
		if(user.isNull())
		{
			web::sendRedirect(reply, "/reset_password?msg=" +
			                             web::urlEscape("Could not find matching username or email address"));
			return;
		}

		// Errors in the settings or in sending are caught here and logged, so they do not reach
		// the outer catch and the visitor gets the same redirect as after a success.
		try
		{
			const PasswordResetEmailSettings settings = passwordResetEmailSettingsFromCredentials(world_state);
			// Called without the lock held; the mutex is passed along so that the method can take
			// it itself around its changes to the user.
			user->sendPasswordResetEmail(settings, world_state.mutex);
			std::string line;
			{
				WorldStateLock lock(world_state.mutex);
				world_state.addUserAsDBDirty(user);
				// The line is put together under the lock because it reads the user's fields, and
				// printed after the lock is released.
				line = "Sent user password reset email to '" + user->email_address + "', username '" + user->name + "'";
			}
			conPrint(line);
		}
		catch(quelm::Exception& e)
		{
			conPrint("Sending password reset email failed: " + e.what());
		}
		world_state.setChanged();
		web::sendRedirect(reply, "/reset_password?msg=" + web::urlEscape("Email sent"));
	}
	catch(quelm::Exception& e)
	{
		WebActions::sendFailure("handleResetPasswordPost", reply, e);
	}
}

void handleSetNewPasswordPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, password resetting disabled currently.");

		const std::string token = request.getPostField("reset_token").str();
		const std::string password = request.getPostField("password").str();
		// Accounts are matched by this hash and not by the token. The token itself is still needed
		// below, to rebuild the form's link when the password is too short.
		const std::vector<uint8_t> token_hash = CryptoHashes::sha256OfString(token);
		if(password.size() < MIN_PASSWORD_LENGTH)
		{
			web::sendRedirect(reply, "/reset_password_email?token=" + web::urlEscape(token) + "&msg=" +
			                             web::urlEscape("Password is too short, must have at least 6 characters"));
			return;
		}

		// Remains false both when no user has a valid token with this hash and when
		// resetPasswordWithToken refuses; the visitor sees the same message for either.
		bool reset = false;
		{
			WorldStateLock lock(world_state.mutex);
			for(const auto& [id, user] : world_state.user_id_to_users)
			{
				if(!user->isResetTokenValid(token_hash)) continue;
				if(user->resetPasswordWithToken(token_hash, password))
				{
					world_state.addUserAsDBDirty(user);
					world_state.setChanged();
					// The reset is how a user wins back an account: every session of it ends.
					endWebSessionsOfUser(world_state, user->id, "");
					reset = true;
				}
				// Ends the search at the first user whose token matches, even if the reset was
				// refused, so one token affects at most one account.
				break;
			}
		}

		if(reset)
		{
			conPrint("handleSetNewPasswordPost(): User succesfully reset password.");
			// Leads to the login page because the reset creates no session; the user logs in with
			// the new password.
			web::sendRedirect(reply, "/login?msg=" + web::urlEscape("New password set"));
		}
		else
		{
			conPrint("handleSetNewPasswordPost(): User failed to reset password.");
			web::sendRedirect(reply, "/login?msg=" + web::urlEscape("Failed to set new password"));
		}
	}
	catch(quelm::Exception& e)
	{
		WebActions::sendFailure("handleSetNewPasswordPost", reply, e);
	}
}
