// The world-updates handlers that log a connection in and out and create accounts. The identity
// they set in the connection state decides what the other handlers allow. Passwords are checked
// only through User::isPasswordValid and never logged. Password resets belong to the web site:
// their two messages are read and ignored.
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "foundation/TimeStamp.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/WorkerThread.h"
#include "world/WorldStateStore.h"

namespace
{

void logLine(const std::string& text)
{
	conPrint("WorkerThread: " + text);
}

constexpr const char* LightMapperBotName = "lightmapperbot";

void copyUserIntoState(const User& user, ClientConnectionState& state)
{
	state.logged_in_user_id = user.id;
	state.user_name = user.name;
	state.avatar_settings = user.avatar_settings;
	state.user_flags = user.flags;
}

} // namespace

void WorkerThread::addLogInMessageHandlers(DispatchTable& table)
{
	table.at(Protocol::LogInMessage) = &WorkerThread::handleLogInMessage;
	table.at(Protocol::LogOutMessage) = &WorkerThread::handleLogOutMessage;
	table.at(Protocol::SignUpMessage) = &WorkerThread::handleSignUpMessage;
	table.at(Protocol::RequestPasswordReset) = &WorkerThread::handleRequestPasswordReset;
	table.at(Protocol::ChangePasswordWithResetToken) = &WorkerThread::handleChangePasswordWithResetToken;
}

void WorkerThread::handleLogInMessage(ClientConnectionState& state, BufferInStream& message)
{
	logLine("LogInMessage");
	ProtocolMsg::LogInMessage m;
	m.read(message, state.client_protocol_version);
	logLine("username: '" + m.username + "'");

	bool logged_in = false;
	{
		WorldStateStore& store = *server->world_state;
		WorldStateLock lock(store.mutex);
		const auto it = store.name_to_users.find(m.username);
		if(it != store.name_to_users.end())
		{
			bool valid = false;
			try
			{
				valid = it->second->isPasswordValid(m.password);
			}
			catch(quelm::Exception& e)
			{
				// No pepper: no password can be checked, so none is accepted.
				logLine("Log in failed, internal error: " + e.what());
			}
			logLine("password_valid: " + StringUtils::formatBool(valid));
			if(valid)
			{
				copyUserIntoState(*it->second, state);
				logged_in = true;
			}
		}
	}
	logLine("logged_in: " + StringUtils::formatBool(logged_in));

	if(logged_in)
	{
		if(state.user_name == LightMapperBotName) state.is_lightmapper_bot = true;
		ProtocolMsg::LoggedInMessage reply;
		reply.user_id = state.logged_in_user_id;
		reply.username = state.user_name;
		reply.avatar_settings = state.avatar_settings;
		reply.user_flags = state.user_flags;
		buildPacket(state, reply);
		writeAndFlush(packet.buf, true);
	}
	else
		sendErrorMessageToClient(*socket, "Login failed: username or password incorrect.");
}

void WorkerThread::handleLogOutMessage(ClientConnectionState& state, BufferInStream& /*message*/)
{
	logLine("LogOutMessage");
	// The avatar settings copy stays; the light-mapper bot flag stays for the connection's life.
	state.logged_in_user_id = INVALID_USER_ID;
	state.user_name.clear();
	state.user_flags = 0;
	buildPacket(state, ProtocolMsg::LoggedOutMessage());
	writeAndFlush(packet.buf, true);
}

void WorkerThread::handleSignUpMessage(ClientConnectionState& state, BufferInStream& message)
{
	logLine("SignUpMessage");
	ProtocolMsg::SignUpMessage m;
	m.read(message, state.client_protocol_version);
	logLine("username: '" + m.username + "', email: '" + m.email + "'");

	std::string refusal;
	try
	{
		WorldStateStore& store = *server->world_state;
		if(store.isInReadOnlyMode())
			refusal = "Server is in read-only mode, you can't sign up right now.";
		else if(m.username.size() < 3)
			refusal = "Username is too short, must have at least 3 characters";
		else if(m.password.size() < 6)
			refusal = "Password is too short, must have at least 6 characters";
		else
		{
			WorldStateLock lock(store.mutex);
			if(store.name_to_users.count(m.username) != 0)
				refusal = "That username is not available.";
			else
			{
				// Everything that can fail comes before the user enters the store.
				UserRef user = new User();
				user->id = store.getNextUserID();
				user->created_time = TimeStamp::now();
				user->name = m.username;
				user->email_address = m.email;
				user->setNewPasswordAndSalt(m.password);

				store.addUserAsDBDirty(user);
				store.user_id_to_users[user->id] = user;
				store.name_to_users[user->name] = user;
				store.setChanged();
				copyUserIntoState(*user, state);
			}
		}
	}
	catch(quelm::Exception& e)
	{
		logLine("Sign up failed, internal error: " + e.what());
		sendErrorMessageToClient(*socket, "Signup failed: internal error.");
		return;
	}

	const bool signed_up = refusal.empty();
	logLine("signed_up: " + StringUtils::formatBool(signed_up));
	if(signed_up)
	{
		logLine("Sign up successful");
		ProtocolMsg::SignedUpMessage reply;
		reply.user_id = state.logged_in_user_id;
		reply.username = state.user_name;
		buildPacket(state, reply);
		writeAndFlush(packet.buf, true);
	}
	else
	{
		logLine("Sign up failed.");
		sendErrorMessageToClient(*socket, refusal);
	}
}

void WorkerThread::handleRequestPasswordReset(ClientConnectionState& state, BufferInStream& message)
{
	logLine("RequestPasswordReset");
	ProtocolMsg::RequestPasswordReset m;
	m.read(message, state.client_protocol_version);
}

void WorkerThread::handleChangePasswordWithResetToken(ClientConnectionState& state, BufferInStream& message)
{
	logLine("ChangePasswordWithResetToken");
	ProtocolMsg::ChangePasswordWithResetToken m;
	m.read(message, state.client_protocol_version);
}
