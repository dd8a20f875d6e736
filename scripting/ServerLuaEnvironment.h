// The one script virtual machine that every object script of the server shares, with the global
// functions and the class metatables through which scripts see objects, materials, users and
// avatars.
#pragma once

#include "scripting/LuaVM.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

class ScriptHost;

inline constexpr int64_t SERVER_LUA_MAX_TOTAL_ALLOCATED_B = 16777216;

inline constexpr uint32_t VEC3D_METATABLE_UID = 1;
inline constexpr uint32_t WORLD_OBJECT_CLASS_METATABLE_UID = 100;
inline constexpr uint32_t WORLD_MATERIAL_CLASS_METATABLE_UID = 101;
inline constexpr uint32_t USER_CLASS_METATABLE_UID = 102;
inline constexpr uint32_t AVATAR_CLASS_METATABLE_UID = 103;

// The field and event names that the metamethods and addEventListener switch on, by atom number.
enum ScriptAtom : int16_t
{
	Atom_uid = 0,
	Atom_idx,
	Atom_model_url,
	Atom_pos,
	Atom_axis,
	Atom_angle,
	Atom_scale,
	Atom_collidable,
	Atom_dynamic,
	Atom_sensor,
	Atom_content,
	Atom_target_url,
	Atom_video_autoplay,
	Atom_video_loop,
	Atom_video_muted,
	Atom_mass,
	Atom_friction,
	Atom_restitution,
	Atom_centre_of_mass_offset_os,
	Atom_audio_source_url,
	Atom_audio_volume,
	Atom_getNumMaterials,
	Atom_getMaterial,
	Atom_script,
	Atom_materials,
	Atom_colour,
	Atom_colour_texture_url,
	Atom_emission_rgb,
	Atom_emission_texture_url,
	Atom_normal_map_url,
	Atom_roughness_val,
	Atom_roughness_texture_url,
	Atom_metallic_fraction_val,
	Atom_opacity_val,
	Atom_tex_matrix,
	Atom_emission_lum_flux_or_lum,
	Atom_hologram,
	Atom_double_sided,
	Atom_name,
	Atom_linear_velocity,
	Atom_vehicle_inside,
	Atom_onUserUsedObject,
	Atom_onUserTouchedObject,
	Atom_onUserMovedNearToObject,
	Atom_onUserMovedAwayFromObject,
	Atom_onUserEnteredParcel,
	Atom_onUserExitedParcel,
	Atom_onUserEnteredVehicle,
	Atom_onUserExitedVehicle,
	NUM_SCRIPT_ATOMS
};

// The atom of the name (exact bytes), or -1. Called on every field read and write.
int16_t scriptAtomForName(const char* s, size_t len);
// The name of an atom; REQUIRES 0 <= atom < NUM_SCRIPT_ATOMS.
const char* scriptAtomName(int atom);

// Used only by a thread holding the world-state mutex, except that construction happens before
// any script runs.
class ServerLuaEnvironment
{
public:
	// Throws quelm::Exception.
	ServerLuaEnvironment();
	~ServerLuaEnvironment();
	ServerLuaEnvironment(const ServerLuaEnvironment&) = delete;
	ServerLuaEnvironment& operator=(const ServerLuaEnvironment&) = delete;

	std::unique_ptr<LuaVM> lua_vm;
	ScriptHost* server = nullptr; // set by start-up right after construction; not owned

	int32_t world_object_class_metatable_ref = luau::NOREF;
	int32_t world_material_class_metatable_ref = luau::NOREF;
	int32_t user_class_metatable_ref = luau::NOREF;
	int32_t avatar_class_metatable_ref = luau::NOREF;
	// Of the full userdata that carry a material table's UID and index.
	int32_t material_key_metatable_ref = luau::NOREF;

	// Metatable uid to registry reference, so that stored tables get their metatables back.
	std::map<uint32_t, int32_t> metatable_uid_to_ref_map;
};
