// What every web action (POST) has in common: the read-only refusal and the failure report.
#pragma once

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "networking/web/ResponseWriters.h"
#include "world/WorldStateStore.h"

#include <string>

namespace WebActions
{

inline constexpr const char* READ_ONLY_REFUSAL = "Server is in read-only mode, editing disabled currently.";

// Throws quelm::Exception READ_ONLY_REFUSAL while the server is in read-only mode.
inline void refuseInReadOnlyMode(WorldStateStore& world_state)
{
	if(world_state.isInReadOnlyMode()) throw quelm::Exception(READ_ONLY_REFUSAL);
}

// The failure path of a web action: logs handler_name + " error: " + the message and answers
// with a 200 page "Error: " + the message.
inline void sendFailure(const char* handler_name, web::ReplyChannel& reply, const quelm::Exception& e)
{
	conPrint(std::string(handler_name) + " error: " + e.what());
	web::sendHTMLResponse(reply, "Error: " + e.what());
}

// Runs body(); a quelm::Exception out of it takes sendFailure.
template <class Body> void run(const char* handler_name, web::ReplyChannel& reply, Body&& body)
{
	try
	{
		body();
	}
	catch(quelm::Exception& e)
	{
		sendFailure(handler_name, reply, e);
	}
}

} // namespace WebActions
