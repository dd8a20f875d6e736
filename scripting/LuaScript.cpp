/*
 * Compiles a script's source, loads it into a Luau thread of its own and runs it through exec. A
 * registry reference keeps that thread from being collected for as long as the script needs it.
 * Each catch in the constructor releases the thread itself, because the destructor does not run
 * when a constructor throws.
 */
#include "scripting/LuaScript.h"

#include "foundation/Exception.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "scripting/LuaVM.h"

LuaScript::LuaScript(LuaVM* vm, const LuaScriptOptions& options, const std::string& source, WorldObject* world_object_)
    : lua_vm(vm), max_num_interrupts(options.max_num_interrupts), c_funcs(options.c_funcs),
      script_output_handler(options.script_output_handler), userdata(options.userdata), world_object(world_object_)
{
	try
	{
		// Must come before the copy below, which takes the reference from the finished VM.
		if(!vm->initialised) vm->finishInitialisation();
		vec3d_metatable_ref = vm->vec3d_metatable_ref;

		thread = luau::newthread(vm->lua_state);
		if(thread == nullptr) throw quelm::Exception("lua_newthread failed");
		// Luau's ref leaves the value on the stack, hence the pop.
		thread_ref = luau::ref(vm->lua_state, -1);
		luau::pop(vm->lua_state, 1);

		luau::setthreaddata(thread, this);
		// Gives the thread its own globals table. Loading and installing c_funcs come afterwards,
		// so that the chunk and its functions use this table and not the shared one.
		luau::sandboxthread(thread);

		const std::string bytecode = luau::compile(source);
		if(luau::load(thread, "=script", bytecode) != 0)
		{
			const char* message =
			    luau::type(thread, -1) == luau::TSTRING ? luau::tolstring(thread, -1, nullptr) : nullptr;
			// Copied before the pop, since message points into a Lua string.
			const std::string text = message ? std::string("luau_load failed: ") + message : "luau_load failed.";
			luau::pop(thread, 1);
			throw quelm::Exception(text);
		}

		for(const auto& [fn, name] : c_funcs)
		{
			luau::pushcclosurek(thread, fn, name.c_str(), 0);
			luau::setfield(thread, luau::GLOBALSINDEX, name.c_str());
		}
	}
	catch(const luau::ParseError& e)
	{
		releaseThread();
		throw LuaScriptExcepWithLocation(
		    e.what(), {{int(e.location.begin_line), int(e.location.begin_column), std::string(e.what())}});
	}
	catch(const quelm::Exception&)
	{
		releaseThread();
		throw;
	}
	catch(const std::exception& e)
	{
		releaseThread();
		throw quelm::Exception(e.what());
	}
}

LuaScript::~LuaScript()
{
	releaseThread();
}

void LuaScript::releaseThread()
{
	if(thread_ref != luau::NOREF) luau::unref(lua_vm->lua_state, thread_ref);
	// Reset so that a second release does nothing.
	thread_ref = luau::NOREF;
	thread = nullptr;
}

void LuaScript::exec()
{
	try
	{
		// The call consumes the loaded function, so there is nothing left for a second exec.
		luau::call(thread, 0, luau::MULTRET);
		luau::settop(thread, 0);
	}
	catch(const luau::RuntimeError& e)
	{
		throw quelm::Exception(e.what());
	}
}
