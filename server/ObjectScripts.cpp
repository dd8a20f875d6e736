/*
 * Swaps an object's script evaluator for a new one and turns either kind of script exception into
 * one message, for the console and the creator's log, so a failing script does not end a caller's
 * loop over many objects.
 */
#include "server/ObjectScripts.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "server/Server.h"

void createObjectScriptEvaluator(Server& server, WorldObject& ob, PerWorldState& world, WorldStateLock& lock)
{
	ob.script_evaluator = nullptr;
	std::string error;
	try
	{
		ob.script_evaluator = new LuaScriptEvaluator(server.script_env.get(), &server, ob.script, &ob, &world, lock);
		return;
	}
	catch(LuaScriptExcepWithLocation& e)
	{
		error = e.messageWithLocations();
	}
	catch(quelm::Exception& e)
	{
		error = e.what();
	}
	ob.script_evaluator = nullptr;
	conPrint("Error creating LuaScriptEvaluator for ob " + uint64ToString(ob.uid) + ": " + error);
	server.logLuaError("Error: " + error, ob.uid, ob.creator_id);
}
