/*
 * Builds the shared script machine and gives it what scripts call and index. At program start
 * atom_names is hashed into a fixed table, which scriptAtomForName afterwards only reads; the
 * machine gets that lookup as its atom callback, so a field name can be switched on as a small
 * number. The constructor installs the globals, makes a read-only metatable for each class and
 * keeps it by registry reference, ends the set-up with finishInitialisation, and then records
 * which uid belongs to which reference.
 */
#include "scripting/ServerLuaEnvironment.h"

#include "foundation/Exception.h"
#include "scripting/LuaHTTPRequestFunctions.h"
#include "scripting/ObjectStorage.h"
#include "scripting/ScriptClassMetaMethods.h"
#include "scripting/ScriptGlobalFunctions.h"

#include <string_view>

namespace
{

// Indexed by ScriptAtom, so the order must match the enum: Atom_pos is 3 and atom_names[3] is
// "pos". Two swapped names still compile. A missing one leaves a null pointer at the end, which
// AtomHashTable would read as a string.
constexpr const char* atom_names[NUM_SCRIPT_ATOMS] = {"uid",
                                                      "idx",
                                                      "model_url",
                                                      "pos",
                                                      "axis",
                                                      "angle",
                                                      "scale",
                                                      "collidable",
                                                      "dynamic",
                                                      "sensor",
                                                      "content",
                                                      "target_url",
                                                      "video_autoplay",
                                                      "video_loop",
                                                      "video_muted",
                                                      "mass",
                                                      "friction",
                                                      "restitution",
                                                      "centre_of_mass_offset_os",
                                                      "audio_source_url",
                                                      "audio_volume",
                                                      "getNumMaterials",
                                                      "getMaterial",
                                                      "script",
                                                      "materials",
                                                      "colour",
                                                      "colour_texture_url",
                                                      "emission_rgb",
                                                      "emission_texture_url",
                                                      "normal_map_url",
                                                      "roughness_val",
                                                      "roughness_texture_url",
                                                      "metallic_fraction_val",
                                                      "opacity_val",
                                                      "tex_matrix",
                                                      "emission_lum_flux_or_lum",
                                                      "hologram",
                                                      "double_sided",
                                                      "name",
                                                      "linear_velocity",
                                                      "vehicle_inside",
                                                      "onUserUsedObject",
                                                      "onUserTouchedObject",
                                                      "onUserMovedNearToObject",
                                                      "onUserMovedAwayFromObject",
                                                      "onUserEnteredParcel",
                                                      "onUserExitedParcel",
                                                      "onUserEnteredVehicle",
                                                      "onUserExitedVehicle"};

// Open hashing over (length, first byte, last byte): the callback runs on every field access, since
// the engine's strings keep no atom of their own.
constexpr size_t AtomHashSize = 256;

// REQUIRES len > 0, since it reads the first and last byte. The casts keep bytes above 127 from
// turning negative where char is signed. "pos" gives 3 * 31 + 112 * 7 + 115 = 992, slot 224.
constexpr size_t atomHash(const char* s, size_t len)
{
	return (len * 31u + size_t(static_cast<unsigned char>(s[0])) * 7u +
	        size_t(static_cast<unsigned char>(s[len - 1]))) %
	       AtomHashSize;
}

struct AtomHashTable
{
	int16_t slots[AtomHashSize];

	AtomHashTable()
	{
		for(int16_t& s : slots)
			s = -1;
		// Atoms go in by rising number, and a taken slot sends the later one onwards. "video_loop"
		// also hashes to 224 (1248 mod 256), finds "pos" there and settles in 225.
		for(int16_t a = 0; a < NUM_SCRIPT_ATOMS; ++a)
		{
			const std::string_view name = atom_names[a];
			size_t h = atomHash(name.data(), name.size());
			while(slots[h] != -1)
				h = (h + 1) % AtomHashSize;
			slots[h] = a;
		}
	}
};

// Filled during static initialisation, so no static initialiser of another source file may look up
// an atom: it could run before the slots are set.
const AtomHashTable atom_hash_table;

int16_t scriptUserAtom(const char* s, size_t len)
{
	return scriptAtomForName(s, len);
}

} // namespace

int16_t scriptAtomForName(const char* s, size_t len)
{
	// The lower bound protects atomHash, which needs a byte to read. A new name longer than 25
	// bytes needs this limit raised, or it would never be found.
	if(len == 0 || len > 25) return -1; // the longest name has 25 bytes
	// At most NUM_SCRIPT_ATOMS probes: the table is never full, so an empty slot ends the scan.
	for(size_t h = atomHash(s, len);; h = (h + 1) % AtomHashSize)
	{
		const int16_t a = atom_hash_table.slots[h];
		// An empty slot proves the name absent, because entries are never removed and insertion
		// probed in the same order.
		if(a == -1) return -1;
		// The full comparison is needed as the hash sees only the length and two bytes: "pxs"
		// starts at the slot of "pos" too.
		if(std::string_view(atom_names[a]) == std::string_view(s, len)) return a;
	}
}

const char* scriptAtomName(int atom)
{
	// No range check here, so a caller must sort out the -1 of a failed lookup first.
	return atom_names[atom];
}

ServerLuaEnvironment::ServerLuaEnvironment() : lua_vm(std::make_unique<LuaVM>())
{
	// Set before anything is installed, so the globals and metatables made below count towards the
	// limit as well.
	lua_vm->max_total_allocated_B = SERVER_LUA_MAX_TOTAL_ALLOCATED_B;
	luau::State* L = lua_vm->lua_state;
	luau::Callbacks* cb = luau::callbacks(L);
	// The machine keeps this address, which is one reason the environment can't be copied.
	cb->userdata = this;
	cb->useratom = scriptUserAtom;

	// The LuaVM constructor has already made this metatable, so its reference can be entered at
	// once, unlike those of the classes below.
	metatable_uid_to_ref_map[VEC3D_METATABLE_UID] = lua_vm->vec3d_metatable_ref;

	// Whatever standard exception the set-up raises leaves as quelm::Exception, as the header
	// promises. The destructor doesn't run then, but lua_vm is a complete member and is still
	// freed.
	try
	{
		for(const ScriptGlobalFunction& g : scriptGlobalFunctions())
		{
			luau::pushcclosurek(L, g.fn, g.name, 0);
			luau::setfield(L, luau::GLOBALSINDEX, g.name);
		}

		struct ClassMetatable
		{
			uint32_t uid;
			luau::CFunction index, newindex;
			const char *index_name, *newindex_name;
			// Points at the member that receives the reference, so one loop can fill four
			// different fields.
			int32_t* ref;
		};
		const ClassMetatable classes[] = {
		    {WORLD_OBJECT_CLASS_METATABLE_UID, worldObjectClassIndexMetaMethod, worldObjectClassNewIndexMetaMethod,
		     "worldObjectClassIndexMetaMethod", "worldObjectClassNewIndexMetaMethod",
		     &world_object_class_metatable_ref},
		    {WORLD_MATERIAL_CLASS_METATABLE_UID, worldMaterialClassIndexMetaMethod,
		     worldMaterialClassNewIndexMetaMethod, "worldMaterialClassIndexMetaMethod",
		     "worldMaterialClassNewIndexMetaMethod", &world_material_class_metatable_ref},
		    {USER_CLASS_METATABLE_UID, userIndexMetaMethod, userNewIndexMetaMethod, "userIndexMetaMethod",
		     "userNewIndexMetaMethod", &user_class_metatable_ref},
		    {AVATAR_CLASS_METATABLE_UID, avatarIndexMetaMethod, avatarNewIndexMetaMethod, "avatarIndexMetaMethod",
		     "avatarNewIndexMetaMethod", &avatar_class_metatable_ref},
		};
		for(const ClassMetatable& c : classes)
		{
			luau::createtable(L, 0, 2);
			luau::pushnumber(L, c.uid);
			luau::rawsetfield(L, -2, "uid");
			lua_vm->setCFunctionField(c.index, c.index_name, "__index");
			lua_vm->setCFunctionField(c.newindex, c.newindex_name, "__newindex");
			// Must follow the three field writes, since a read-only table refuses them.
			luau::setreadonly(L, -1, true);
			*c.ref = luau::ref(L, -1);
			// Luau's ref leaves the value on the stack, so each round pops its table. The registry
			// reference keeps it from being collected.
			luau::pop(L, 1);
		}

		// The kind of the material tables' two values: no metamethods, only its identity counts.
		luau::createtable(L, 0, 0);
		luau::setreadonly(L, -1, true);
		// Has no uid and isn't entered in metatable_uid_to_ref_map.
		material_key_metatable_ref = luau::ref(L, -1);
		luau::pop(L, 1);

		installObjectStorageGlobals(*lua_vm);
		installHTTPRequestGlobals(*lua_vm);
		lua_vm->finishInitialisation();
	}
	catch(const quelm::Exception&)
	{
		throw;
	}
	catch(const std::exception& e)
	{
		throw quelm::Exception(e.what());
	}

	// The list copies the references, so it has to come after the loop that sets them; earlier it
	// would record NOREF.
	for(const auto& [uid, ref] : {std::pair{WORLD_OBJECT_CLASS_METATABLE_UID, world_object_class_metatable_ref},
	                              std::pair{WORLD_MATERIAL_CLASS_METATABLE_UID, world_material_class_metatable_ref},
	                              std::pair{USER_CLASS_METATABLE_UID, user_class_metatable_ref},
	                              std::pair{AVATAR_CLASS_METATABLE_UID, avatar_class_metatable_ref}})
		metatable_uid_to_ref_map[uid] = ref;
}

ServerLuaEnvironment::~ServerLuaEnvironment() = default;
