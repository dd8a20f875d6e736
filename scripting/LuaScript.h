// One compiled object script, as the output handler sees it.
#pragma once

class WorldObject;

class LuaScript
{
public:
	explicit LuaScript(WorldObject* world_object_) : world_object(world_object_) {}

	// The object whose script this is: its uid and creator_id select the script log. Not owned:
	// the object holds the evaluator that holds this script.
	WorldObject* getWorldObject() const { return world_object; }

private:
	WorldObject* world_object;
};
