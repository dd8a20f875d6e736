/*
 * Turns field reads and writes on script tables into reads and writes of the server's objects,
 * materials and avatars. The tables only identify their target: a call takes the UID from the
 * table, looks the target up again and switches on the atom of the field name. Writes to objects
 * and materials first check that the script may change the target, then assign the field, raise a
 * dirty flag and pass through one shared function that queues the object for clients and the save.
 * Failures are thrown as exceptions, on some paths with the Lua call stack added.
 */
#include "scripting/ScriptClassMetaMethods.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaUtils.h"
#include "scripting/ScriptGlobalFunctions.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/PerWorldState.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <cstring>
#include <string>
#include <string_view>

namespace
{

[[noreturn]] void failWithCallStack(luau::State* L, const std::string& message)
{
	throw quelm::Exception(message + "\n" + LuaUtils::getCallStackAsString(L));
}

// The prefix goes before the text to name the class, as in "Avatar class: Unknown field 'foo'".
[[noreturn]] void failUnknownField(luau::State* L, std::string_view key, bool with_call_stack, const char* prefix = "")
{
	const std::string message = std::string(prefix) + "Unknown field '" + std::string(key) + "'";
	if(with_call_stack) failWithCallStack(L, message);
	throw quelm::Exception(message);
}

// Reads the uid field of the table in argument 1. A number outside the UID range comes back as
// INVALID_UID, so the caller's lookup is what decides whether the target exists.
UID tableUID(luau::State* L)
{
	return uidFromScriptNumber(LuaUtils::getNumberField(L, 1, "uid"));
}

void requireLock(const LuaScriptEvaluator& ev)
{
	if(ev.cur_world_state_lock == nullptr) throw quelm::Exception("Internal error: cur_world_state_lock was null");
}

// The invalid creator id matches no other object, as in the parcel rule.
void checkWritePermission(luau::State* L, const LuaScriptEvaluator& ev, const WorldObject& target, bool with_call_stack)
{
	// The first test compares addresses, so a script may write its own object even when that
	// object's creator id is invalid. For other objects the creators must match: 7 and 7 passes, 7
	// and 8 fails, and so do two invalid ids.
	const bool allowed = &target == ev.world_object ||
	                     (target.creator_id == ev.world_object->creator_id && target.creator_id != INVALID_USER_ID);
	if(allowed) return;
	const std::string message =
	    "Script does not have permissions to modifiy object (ob UID: " + uint64ToString(target.uid) + ")";
	if(with_call_stack) failWithCallStack(L, message);
	throw quelm::Exception(message);
}

// So that clients are told and the next save writes the object.
void recordObjectChange(LuaScriptEvaluator& ev, WorldObject& ob)
{
	if(ev.server_lua_env->server == nullptr) throw quelm::Exception("Internal error: no server");
	const WorldObjectRef ref(&ob);
	// This only queues the object. The caller must already have raised the dirty flag that tells
	// which part of it changed.
	ev.world_state->changed_objects.insert(ref);
	ev.world_state->addWorldObjectAsDBDirty(ref);
	ev.server_lua_env->server->getWorldStateStore().setChanged();
}

void pushText(luau::State* L, const std::string& s)
{
	// Pushed with its length, so zero bytes inside the text don't cut it short.
	luau::pushlstring(L, s.data(), s.size());
}

void pushVec3f(luau::State* L, const Vec3f& v)
{
	LuaUtils::pushVec3f(L, v.x, v.y, v.z);
}

// Scripts see a colour as a vector, with r, g and b as x, y and z. Writes go the other way through
// readVec3f.
void pushColour(luau::State* L, const Colour3f& c)
{
	LuaUtils::pushVec3f(L, c.r, c.g, c.b);
}

Vec3f readVec3f(luau::State* L, int index)
{
	// The whole vector is read before the caller assigns it, so a bad argument leaves the field as
	// it was.
	const LuaUtils::Vec3fValue v = LuaUtils::getVec3f(L, index);
	return Vec3f(v.x, v.y, v.z);
}

void setFlag(uint32_t& flags, uint32_t bit, bool on)
{
	// Other bits are kept: with flags 0101 and bit 0100, off gives 0001 and on gives 0101.
	flags = on ? (flags | bit) : (flags & ~bit);
}

int getNumMaterials(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 1);
	const UID uid = tableUID(L);
	WorldObject* ob = runningEvaluator(L).getObjectForUID(uid);
	luau::pushnumber(L, double(ob->materials.size()));
	return 1;
}

// A number read as a material index; NaN or a value outside the type names no material.
uint64_t indexFromScriptNumber(double d)
{
	// Converting a double that doesn't fit the type is undefined behaviour, so the range is tested
	// first; the upper bound is 2 to the power 64. The cast drops the fraction, so -0.5 gives 0
	// and 2.7 gives 2. The all-ones result is past the end of the material list, and
	// checkMaterialIndex refuses it.
	if(!(d > -1.0 && d < 18446744073709551616.0)) return ~uint64_t(0);
	return uint64_t(d);
}

void checkMaterialIndex(luau::State* L, const WorldObject& ob, uint64_t index)
{
	// Indices count from zero: with 3 materials, 0 to 2 pass and 3 fails.
	if(index >= ob.materials.size()) failWithCallStack(L, "Invalid material index");
}

int getMaterial(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 2);
	const UID uid = tableUID(L);
	const uint64_t index = indexFromScriptNumber(LuaUtils::getNumberArg(L, 2));
	LuaScriptEvaluator& ev = runningEvaluator(L);
	WorldObject* ob = ev.getObjectForUID(uid);
	checkMaterialIndex(L, *ob, index);
	pushWorldMaterialTable(L, *ev.server_lua_env, ob->uid, index);
	return 1;
}

// One of the two values of a material table; any value the environment did not make names nothing.
uint64_t materialKeyField(luau::State* L, const ServerLuaEnvironment& env, const char* name)
{
	LuaUtils::checkIsTable(L, 1);
	// The raw read bypasses the table's metatable. An ordinary read of a missing field would run
	// the material index function, which calls this function again.
	luau::rawgetfield(L, 1, name);
	uint64_t value = ~uint64_t(0);
	const void* p = luau::touserdata(L, -1);
	// getmetatable pushes nothing when the value has no metatable, so the pop of two slots, for
	// that metatable and the reference one, belongs inside this branch.
	if(p != nullptr && luau::getmetatable(L, -1))
	{
		luau::getref(L, env.material_key_metatable_ref);
		// The bytes are copied only once the metatable proves that pushMaterialKey made the block
		// and that it is therefore eight bytes long. A foreign userdata might be smaller, and
		// reading it would run past its end.
		if(luau::topointer(L, -1) == luau::topointer(L, -2)) std::memcpy(&value, p, sizeof(value));
		luau::pop(L, 2);
	}
	luau::pop(L, 1);
	return value;
}

// Wraps the value in a full userdata carrying the metatable that materialKeyField looks for. Raw
// bytes keep all 64 bits, whereas a Lua number holds every integer exactly only up to 2 to the
// power 53.
void pushMaterialKey(luau::State* L, const ServerLuaEnvironment& env, uint64_t value)
{
	void* p = luau::newuserdata(L, sizeof(value));
	std::memcpy(p, &value, sizeof(value));
	luau::getref(L, env.material_key_metatable_ref);
	luau::setmetatable(L, -2);
}

// Both pointers are borrowed: the object owns the material through its list, so use them within
// the call and don't store them. The object comes along because a material write is recorded on
// it.
struct MaterialTarget
{
	WorldObject* ob;
	WorldMaterial* mat;
};

// Resolves the table in argument 1 to its object and material, for reads and writes alike. A value
// that isn't one of the environment's own keys becomes all ones and goes through the same checks
// as a real one.
MaterialTarget materialOfTable(luau::State* L, LuaScriptEvaluator& ev, bool for_write)
{
	const UID uid = materialKeyField(L, *ev.server_lua_env, "uid");
	const uint64_t index = materialKeyField(L, *ev.server_lua_env, "idx");
	WorldObject* ob = ev.getObjectForUID(uid);
	// Permission is tested before the index, so a script without it gets the permission error even
	// for a bad index.
	if(for_write) checkWritePermission(L, ev, *ob, /*with_call_stack=*/true);
	// getMaterial checked the index when it made the table, but the object may have fewer
	// materials by the time the table is used.
	checkMaterialIndex(L, *ob, index);
	return MaterialTarget{ob, ob->materials[index].ptr()};
}

} // namespace

void pushWorldMaterialTable(luau::State* L, const ServerLuaEnvironment& env, UID uid, uint64_t index)
{
	luau::createtable(L, 0, 2);
	// Each key is pushed on top of the table, and rawsetfield pops it into the field, which leaves
	// the table on top again.
	pushMaterialKey(L, env, uid);
	luau::rawsetfield(L, -2, "uid");
	pushMaterialKey(L, env, index);
	luau::rawsetfield(L, -2, "idx");
	luau::getref(L, env.world_material_class_metatable_ref);
	luau::setmetatable(L, -2);
}

// Answers a read such as ob.pos, with the table as argument 1 and the name as argument 2. Reading
// needs no write permission, here and for materials: a script may look at objects it couldn't
// change.
int worldObjectClassIndexMetaMethod(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 2);
	const UID uid = tableUID(L);
	const WorldObject& ob = *runningEvaluator(L).getObjectForUID(uid);
	int atom = -1;
	// The atom is a small integer standing for a known name, so a switch can replace string
	// comparisons. The text itself is needed only for the error message.
	const std::string_view key = LuaUtils::getStringAtom(L, 2, &atom);
	switch(atom)
	{
	case Atom_model_url:
		pushText(L, ob.model_url);
		break;
	case Atom_pos:
		LuaUtils::pushVec3d(L, ob.pos.x, ob.pos.y, ob.pos.z);
		break;
	case Atom_axis:
		pushVec3f(L, ob.axis);
		break;
	case Atom_angle:
		luau::pushnumber(L, ob.angle);
		break;
	case Atom_scale:
		pushVec3f(L, ob.scale);
		break;
	case Atom_collidable:
		luau::pushboolean(L, (ob.flags & WorldObject::COLLIDABLE_FLAG) != 0);
		break;
	case Atom_dynamic:
		luau::pushboolean(L, (ob.flags & WorldObject::DYNAMIC_FLAG) != 0);
		break;
	case Atom_sensor:
		luau::pushboolean(L, (ob.flags & WorldObject::SENSOR_FLAG) != 0);
		break;
	case Atom_content:
		pushText(L, ob.content);
		break;
	case Atom_target_url:
		pushText(L, ob.target_url);
		break;
	case Atom_video_autoplay:
		luau::pushboolean(L, (ob.flags & WorldObject::VIDEO_AUTOPLAY_FLAG) != 0);
		break;
	case Atom_video_loop:
		luau::pushboolean(L, (ob.flags & WorldObject::VIDEO_LOOP_FLAG) != 0);
		break;
	case Atom_video_muted:
		luau::pushboolean(L, (ob.flags & WorldObject::VIDEO_MUTED_FLAG) != 0);
		break;
	case Atom_mass:
		luau::pushnumber(L, ob.mass);
		break;
	case Atom_friction:
		luau::pushnumber(L, ob.friction);
		break;
	case Atom_restitution:
		luau::pushnumber(L, ob.restitution);
		break;
	case Atom_centre_of_mass_offset_os:
		pushVec3f(L, ob.centre_of_mass_offset_os);
		break;
	case Atom_audio_source_url:
		pushText(L, ob.audio_source_url);
		break;
	case Atom_audio_volume:
		luau::pushnumber(L, ob.audio_volume);
		break;
	case Atom_getNumMaterials:
		// The function isn't bound to this object. It has no upvalues and takes its object from
		// argument 1, so scripts call it with a colon, as in ob:getNumMaterials().
		luau::pushcclosurek(L, getNumMaterials, "getNumMaterials", 0);
		break;
	case Atom_getMaterial:
		luau::pushcclosurek(L, getMaterial, "getMaterial", 0);
		break;
	default:
		failUnknownField(L, key, /*with_call_stack=*/true);
	}
	return 1;
}

// Handles a write such as ob.mass = 5, with the table, name and value as arguments 1 to 3. The
// lock, the object and the permission are checked before the value is read. An unknown name or a
// bad value throws out of the first switch, so no dirty flag is raised and no change is recorded.
int worldObjectClassNewIndexMetaMethod(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 3);
	const UID uid = tableUID(L);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	requireLock(ev);
	WorldObject& ob = *ev.getObjectForUID(uid);
	checkWritePermission(L, ev, ob, /*with_call_stack=*/false);
	int atom = -1;
	const std::string_view key = LuaUtils::getStringAtom(L, 2, &atom);

	// The kind of change a field makes, which decides the dirty flag raised after the switch.
	// Model URL, transform and content have flags of their own; the other fields share
	// other_dirty.
	enum class Update
	{
		ModelURL,
		Transform,
		Content,
		Full
	};
	// Full is the starting value, so a case that sets no kind still raises a flag.
	Update update = Update::Full;
	switch(atom)
	{
	case Atom_model_url:
		LuaUtils::setStringFromArg(L, 3, ob.model_url, "model_url", MAX_WORLD_OBJECT_URL_LENGTH);
		update = Update::ModelURL;
		break;
	case Atom_pos:
	{
		const LuaUtils::Vec3dValue v = LuaUtils::getVec3d(L, 3);
		ob.pos = Vec3d(v.x, v.y, v.z);
		update = Update::Transform;
		break;
	}
	case Atom_axis:
		ob.axis = readVec3f(L, 3);
		update = Update::Transform;
		break;
	case Atom_angle:
		ob.angle = LuaUtils::getFloat(L, 3);
		update = Update::Transform;
		break;
	case Atom_scale:
		ob.scale = readVec3f(L, 3);
		update = Update::Transform;
		break;
	case Atom_collidable:
		setFlag(ob.flags, WorldObject::COLLIDABLE_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_dynamic:
		setFlag(ob.flags, WorldObject::DYNAMIC_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_sensor:
		setFlag(ob.flags, WorldObject::SENSOR_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_content:
		LuaUtils::setStringFromArg(L, 3, ob.content, "content", MAX_WORLD_OBJECT_TEXT_LENGTH);
		update = Update::Content;
		break;
	case Atom_target_url:
		LuaUtils::setStringFromArg(L, 3, ob.target_url, "target_url", MAX_WORLD_OBJECT_URL_LENGTH);
		break;
	case Atom_video_autoplay:
		setFlag(ob.flags, WorldObject::VIDEO_AUTOPLAY_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_video_loop:
		setFlag(ob.flags, WorldObject::VIDEO_LOOP_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_video_muted:
		setFlag(ob.flags, WorldObject::VIDEO_MUTED_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_mass:
		ob.mass = LuaUtils::getFloat(L, 3);
		break;
	case Atom_friction:
		ob.friction = LuaUtils::getFloat(L, 3);
		break;
	case Atom_restitution:
		ob.restitution = LuaUtils::getFloat(L, 3);
		break;
	case Atom_centre_of_mass_offset_os:
		ob.centre_of_mass_offset_os = readVec3f(L, 3);
		break;
	case Atom_audio_source_url:
		LuaUtils::setStringFromArg(L, 3, ob.audio_source_url, "audio_source_url", MAX_WORLD_OBJECT_URL_LENGTH);
		break;
	case Atom_audio_volume:
		ob.audio_volume = LuaUtils::getFloat(L, 3);
		break;
	default:
		failUnknownField(L, key, /*with_call_stack=*/false);
	}

	switch(update)
	{
	case Update::ModelURL:
		ob.model_url_dirty = true;
		break;
	case Update::Transform:
		ob.transform_dirty = true;
		ob.last_transform_update_avatar_uid = 0xFFFFFFFFu; // no avatar moved it
		break;
	case Update::Content:
		ob.content_dirty = true;
		break;
	case Update::Full:
		ob.other_dirty = true;
		break;
	}
	recordObjectChange(ev, ob);
	return 0;
}

int worldMaterialClassIndexMetaMethod(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 2);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	const WorldMaterial& mat = *materialOfTable(L, ev, /*for_write=*/false).mat;
	int atom = -1;
	const std::string_view key = LuaUtils::getStringAtom(L, 2, &atom);
	switch(atom)
	{
	case Atom_colour:
		pushColour(L, mat.colour_rgb);
		break;
	case Atom_colour_texture_url:
		pushText(L, mat.colour_texture_url);
		break;
	case Atom_emission_rgb:
		pushColour(L, mat.emission_rgb);
		break;
	case Atom_emission_texture_url:
		pushText(L, mat.emission_texture_url);
		break;
	case Atom_normal_map_url:
		pushText(L, mat.normal_map_url);
		break;
	case Atom_roughness_val:
		luau::pushnumber(L, mat.roughness.val);
		break;
	case Atom_roughness_texture_url:
		pushText(L, mat.roughness.texture_url);
		break;
	case Atom_metallic_fraction_val:
		luau::pushnumber(L, mat.metallic_fraction.val);
		break;
	case Atom_opacity_val:
		luau::pushnumber(L, mat.opacity.val);
		break;
	case Atom_tex_matrix:
		LuaUtils::pushFloat4Array(L, mat.tex_matrix.e[0], mat.tex_matrix.e[1], mat.tex_matrix.e[2],
		                          mat.tex_matrix.e[3]);
		break;
	case Atom_emission_lum_flux_or_lum:
		luau::pushnumber(L, mat.emission_lum_flux_or_lum);
		break;
	case Atom_hologram:
		luau::pushboolean(L, (mat.flags & WorldMaterial::HOLOGRAM_FLAG) != 0);
		break;
	case Atom_double_sided:
		luau::pushboolean(L, (mat.flags & WorldMaterial::DOUBLE_SIDED_FLAG) != 0);
		break;
	default:
		failUnknownField(L, key, /*with_call_stack=*/true);
	}
	return 1;
}

// Works like the object version, but finds its target through the two userdata keys and asks for
// write permission while resolving them.
int worldMaterialClassNewIndexMetaMethod(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 3);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	requireLock(ev); // the change record needs it
	const MaterialTarget target = materialOfTable(L, ev, /*for_write=*/true);
	WorldMaterial& mat = *target.mat;
	int atom = -1;
	const std::string_view key = LuaUtils::getStringAtom(L, 2, &atom);
	// One length limit serves all the URL fields of a material; object URLs have a separate one.
	constexpr size_t max_url = MAX_MATERIAL_STRING_LENGTH;
	switch(atom)
	{
	case Atom_colour:
	{
		const Vec3f v = readVec3f(L, 3);
		mat.colour_rgb = Colour3f(v.x, v.y, v.z);
		break;
	}
	case Atom_colour_texture_url:
		LuaUtils::setStringFromArg(L, 3, mat.colour_texture_url, "colour_texture_url", max_url);
		break;
	case Atom_emission_rgb:
	{
		const Vec3f v = readVec3f(L, 3);
		mat.emission_rgb = Colour3f(v.x, v.y, v.z);
		break;
	}
	case Atom_emission_texture_url:
		LuaUtils::setStringFromArg(L, 3, mat.emission_texture_url, "emission_texture_url", max_url);
		break;
	case Atom_normal_map_url:
		LuaUtils::setStringFromArg(L, 3, mat.normal_map_url, "normal_map_url", max_url);
		break;
	case Atom_roughness_val:
		mat.roughness.val = LuaUtils::getFloat(L, 3);
		break;
	case Atom_roughness_texture_url:
		LuaUtils::setStringFromArg(L, 3, mat.roughness.texture_url, "roughness_texture_url", max_url);
		break;
	case Atom_metallic_fraction_val:
		mat.metallic_fraction.val = LuaUtils::getFloat(L, 3);
		break;
	case Atom_opacity_val:
		mat.opacity.val = LuaUtils::getFloat(L, 3);
		break;
	case Atom_tex_matrix:
	{
		float e[4];
		LuaUtils::getFloat4Array(L, 3, e); // all four read before any is set
		mat.tex_matrix = Matrix2f(e[0], e[1], e[2], e[3]);
		break;
	}
	case Atom_emission_lum_flux_or_lum:
		mat.emission_lum_flux_or_lum = LuaUtils::getFloat(L, 3);
		break;
	case Atom_hologram:
		setFlag(mat.flags, WorldMaterial::HOLOGRAM_FLAG, LuaUtils::getBool(L, 3));
		break;
	case Atom_double_sided:
		setFlag(mat.flags, WorldMaterial::DOUBLE_SIDED_FLAG, LuaUtils::getBool(L, 3));
		break;
	default:
		failUnknownField(L, key, /*with_call_stack=*/true);
	}
	// Whichever material field was set, the change is flagged and queued on the object that owns
	// the material.
	target.ob->other_dirty = true;
	recordObjectChange(ev, *target.ob);
	return 0;
}

// Every read through the user metatable fails, whatever the field.
int userIndexMetaMethod(luau::State*)
{
	throw quelm::Exception("Disabled");
}

// Takes a write to any field and drops it: with three arguments the script sees no error, and
// nothing is stored.
int userNewIndexMetaMethod(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 3);
	return 0;
}

int avatarIndexMetaMethod(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 2);
	const UID uid = tableUID(L);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	requireLock(ev);
	const auto it = ev.world_state->avatars.find(uid);
	// The avatar is looked up on every read, so a table kept after its avatar has gone from the
	// map gives this error, not old data.
	if(it == ev.world_state->avatars.end()) failWithCallStack(L, "No such avatar with given UID");
	const Avatar& avatar = *it->second;
	int atom = -1;
	const std::string_view key = LuaUtils::getStringAtom(L, 2, &atom);
	switch(atom)
	{
	case Atom_pos:
		LuaUtils::pushVec3d(L, avatar.pos.x, avatar.pos.y, avatar.pos.z);
		break;
	case Atom_name:
		pushText(L, avatar.name);
		break;
	case Atom_linear_velocity:
		LuaUtils::pushVec3f(L, 0, 0, 0);
		break;
	case Atom_vehicle_inside:
		// Outside a vehicle the field is nil, so a script can test it directly. Inside one it is a
		// world object table, through which the vehicle's own fields can be read.
		if(avatar.vehicle_inside == INVALID_UID)
			luau::pushnil(L);
		else
			LuaScriptEvaluator::pushWorldObjectTable(L, *ev.server_lua_env, avatar.vehicle_inside);
		break;
	default:
		failUnknownField(L, key, /*with_call_stack=*/true, "Avatar class: ");
	}
	return 1;
}

// Changes nothing on any path. The switch only decides which names pass in silence and which raise
// an error.
int avatarNewIndexMetaMethod(luau::State* L)
{
	LuaUtils::getNumberField(L, 1, "uid"); // must be a number; the avatar is not looked up
	int atom = -1;
	const std::string_view key = LuaUtils::getStringAtom(L, 2, &atom);
	switch(atom)
	{
	case Atom_pos:
	case Atom_linear_velocity:
		break; // accepted, no effect
	case Atom_name:
		throw quelm::Exception("Can't set avatar name");
	default:
		failUnknownField(L, key, /*with_call_stack=*/true, "Avatar class: ");
	}
	return 0;
}
