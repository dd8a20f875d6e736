/*
 * Runs small Lua scripts against a world of three filled objects, a parcel and an avatar, and
 * checks what the object, material, avatar and user tables let a script read and write.
 * ClassesFixture builds that world; its run() makes an evaluator for object 10 and executes the
 * body as the main chunk, and later calls reach the functions that the chunk left as globals. An
 * error of the main chunk comes back from run(), while errors of later calls land in
 * output.errors. Two case tables drive the field tests, which compare printed text, the C++
 * record, its dirty flags and its serialized bytes. Writes leave flags and set entries behind, so
 * a check that needs a clean start builds a new fixture.
 */
#include "foundation/BufferOutStream.h"
#include "scripting/ScriptClassMetaMethods.h"
#include "scripting/tests/ServerScriptTestSupport.h"
#include "world/WorldObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

constexpr UID AVATAR = 77;

// show() gives the text of a value: vectors as "x, y, z", Vec3d tables as "x,y,z", arrays joined.
const char* const show_function = "local function show(v)\n"
                                  "  if type(v) == 'table' then\n"
                                  "    if rawget(v, 'x') ~= nil then return v.x .. ',' .. v.y .. ',' .. v.z end\n"
                                  "    return table.concat(v, ',')\n"
                                  "  end\n"
                                  "  return tostring(v)\n"
                                  "end\n";

// The fractions used here (0.5, 0.25, 0.125, 2.5 and so on) are exact in binary, so the tests can
// compare floats with == and expect short printed text. Changing a value means changing the
// matching "initial" text in the case tables.
void fillObject(WorldObject& ob)
{
	ob.model_url = "model.bin";
	ob.pos = Vec3d(1.5, -2, 3.25);
	ob.axis = Vec3f(0, 0, 1);
	ob.angle = 0.5f;
	ob.scale = Vec3f(1, 2, 4);
	ob.flags = WorldObject::COLLIDABLE_FLAG | WorldObject::VIDEO_LOOP_FLAG;
	ob.content = "hello";
	ob.target_url = "http://t/";
	ob.mass = 2.5f;
	ob.friction = 0.75f;
	ob.restitution = 0.125f;
	ob.centre_of_mass_offset_os = Vec3f(0.5f, 0, -0.5f);
	ob.audio_source_url = "a.mp3";
	ob.audio_volume = 0.25f;
	// A marker for the field test: a transform write must replace this 3, and a write to another
	// field must leave it alone.
	ob.last_transform_update_avatar_uid = 3;
	for(int i = 0; i < 2; ++i)
	{
		RefCountedPtr<WorldMaterial> mat = new WorldMaterial();
		// Blue and the texture name carry the index, so a test can tell which material it reached:
		// material 1 reads as "0.5, 0.25, 1" and "c1.png".
		mat->colour_rgb = Colour3f(0.5f, 0.25f, i);
		mat->colour_texture_url = "c" + std::to_string(i) + ".png";
		mat->emission_rgb = Colour3f(1, 2, 3);
		mat->emission_texture_url = "e.png";
		mat->normal_map_url = "n.png";
		mat->roughness.val = 0.5f;
		mat->roughness.texture_url = "r.png";
		mat->metallic_fraction.val = 0.25f;
		mat->opacity.val = 0.75f;
		mat->tex_matrix = Matrix2f(1, 2, 3, 4);
		mat->emission_lum_flux_or_lum = 100;
		mat->flags = WorldMaterial::HOLOGRAM_FLAG;
		ob.materials.push_back(mat);
	}
}

// The stored form, materials included, but not the script (each run sets it): equal bytes mean an
// unchanged record.
std::string recordBytes(WorldObject& ob)
{
	// The script is taken out for the write and put back afterwards, which is why the parameter is
	// not const although the caller gets the object back as it was.
	const std::string script = ob.script;
	ob.script.clear();
	BufferOutStream stream;
	writeWorldObjectToStream(ob, stream);
	ob.script = script;
	// The size is passed explicitly because the binary form may hold zero bytes, which would end a
	// plain C string early.
	return std::string(reinterpret_cast<const char*>(stream.buf.data()), stream.buf.size());
}

// Used to show that a refused write marked nothing for sending. A dirty flag that is not listed
// here goes unnoticed by those checks.
bool anyReplicationFlag(const WorldObject& ob)
{
	return ob.transform_dirty || ob.physics_transform_dirty || ob.other_dirty || ob.lightmap_url_dirty ||
	       ob.model_url_dirty || ob.content_dirty || ob.flags_dirty;
}

// Alice's object 10 runs the scripts; Bob's object 11 and Alice's object 12, which stands in Bob's
// parcel, carry the same fields. Avatar 77 is in the root world.
struct ClassesFixture : ServerScriptFixture
{
	// fillObject puts the three objects at (1.5, -2, 3.25), which lies inside Bob's parcel with
	// its box from -10 to 10 on each axis.
	ClassesFixture()
	{
		fillObject(*alice_ob);
		fillObject(*bob_ob);
		alice_in_bobs_parcel = addObject(*root, 12, ALICE);
		fillObject(*alice_in_bobs_parcel);
		ParcelRef parcel = new Parcel();
		parcel->id = 1;
		parcel->owner_id = BOB;
		parcel->aabb_min = Vec3d(-10, -10, -10);
		parcel->aabb_max = Vec3d(10, 10, 10);
		root->parcels[parcel->id] = parcel;

		AvatarRef avatar = new Avatar();
		avatar->uid = AVATAR;
		avatar->name = "Carol";
		avatar->pos = Vec3d(7, 8, 9.5);
		root->avatars[AVATAR] = avatar;
		avatar_uid = AVATAR;
	}

	// Runs body as the main chunk of Alice's script; "" or the error.
	std::string run(const std::string& body)
	{
		// Only the printed text starts afresh here; entries in output.errors stay from one run to
		// the next.
		output.printed.clear();
		ev = makeEvaluator(*alice_ob, std::string("--lua\n") + show_function + body);
		return creation_error;
	}

	// Calls the script's global name as an event handler of avatar 77 and object 10.
	void callWithAvatar(const char* name)
	{
		// The lock is held from the lookup through the handler call, which takes it as an
		// argument.
		WorldStateLock lock(host.store->mutex);
		const auto [ref, identity] = LuaUtils::getGlobalFunctionRef(ev->lua_script->thread, name);
		// A failed ASSERT leaves only this helper, not the test that called it, so the checks
		// after the call still run.
		ASSERT_NE(ref, luau::NOREF) << name;
		ev->addRegistryRef(ref);
		ev->callAvatarObjectEventHandler(ref, AVATAR, 10, lock);
	}

	// A change counts as recorded only when the object is in both of the root world's sets and the
	// store's own changed mark is set. A write that reaches just one of them fails here.
	bool recordedAsChanged(const WorldObjectRef& ob) const
	{
		return root->changed_objects.count(ob) == 1 && root->db_dirty_world_objects.count(ob) == 1 &&
		       host.store->changed.load() != 0;
	}

	WorldObjectRef alice_in_bobs_parcel;
	UID avatar_uid = 0;
	// Kept after run() so that a test can alter the world and then call the script's globals.
	RefCountedPtr<LuaScriptEvaluator> ev;
};

// Without a newline, find gives npos and substr returns the whole text, so a message with no call
// stack passes through unchanged and "" stays "".
std::string firstLine(const std::string& s)
{
	return s.substr(0, s.find('\n'));
}

// The marker includes the newline before it, so firstLine always cuts it off; the two helpers
// together check the message and the presence of a stack separately.
bool hasCallStack(const std::string& s)
{
	return s.find("\n----------- Call stack -----------\n") != std::string::npos;
}

// One row drives up to five fixtures: a good write, a wrong type, another creator's object, an own
// object in a foreign parcel and, for texts, the length limit.
struct FieldCase
{
	const char* field;
	const char* initial;                            // show() of the filled record's value
	// This is Lua source pasted after the equals sign, so a string needs its own quotes, as in
	// 'm2.glb'. The same holds for the wrong value.
	const char* written;                            // a value that the field accepts
	const char* written_text;                       // show() of the value read back
	// Looks at the C++ record directly, since reading the value back in Lua alone would not show
	// where it was stored.
	std::function<bool(const WorldObject&)> stored; // the record holds the written value
	// The dirty flag that the write must raise. It also tells the test whether the field belongs
	// to the transform.
	bool WorldObject::*flag;
	const char* wrong;       // a value of a wrong type
	const char* wrong_error; // its message (first line)
	// Zero means that the row has no length limit to test.
	size_t max_len = 0;      // texts: the longest accepted
};

// The flag rows compare the whole word, so a write that disturbs a neighbouring bit fails. The
// filled object starts at 0x41: clearing collidable leaves 0x40, clearing video_loop leaves 0x1,
// and setting dynamic gives 0x49. The wrong values also mark where conversion ends: mass takes the
// text '8' as a number but angle refuses 'x', and pos wants a table with x, y and z, while axis
// refuses even a complete one because it needs a native vector.
const FieldCase object_cases[] = {
    {"model_url", "model.bin", "'m2.glb'", "m2.glb", [](const WorldObject& o) { return o.model_url == "m2.glb"; },
     &WorldObject::model_url_dirty, "{}", "Value was not a string (value had type table)", 1000},
    {"pos", "1.5,-2,3.25", "Vec3d(4, 5, 6.5)", "4,5,6.5",
     [](const WorldObject& o) { return o.pos == Vec3d(4, 5, 6.5); }, &WorldObject::transform_dirty, "{x=1, y=2}",
     "Table field 'z' not found"},
    {"axis", "0, 0, 1", "Vec3f(1, 0, 0)", "1, 0, 0", [](const WorldObject& o) { return o.axis == Vec3f(1, 0, 0); },
     &WorldObject::transform_dirty, "{x=1, y=0, z=0}", "Value was not a Vec3f (value had type table)"},
    {"angle", "0.5", "1.25", "1.25", [](const WorldObject& o) { return o.angle == 1.25f; },
     &WorldObject::transform_dirty, "'x'", "Value was not a number (value had type string)"},
    {"scale", "1, 2, 4", "Vec3f(3, 3, 3)", "3, 3, 3", [](const WorldObject& o) { return o.scale == Vec3f(3, 3, 3); },
     &WorldObject::transform_dirty, "3", "Value was not a Vec3f (value had type number)"},
    {"collidable", "true", "false", "false", [](const WorldObject& o) { return o.flags == 0x40; },
     &WorldObject::other_dirty, "1", "Value was not a boolean (value had type number)"},
    {"dynamic", "false", "true", "true", [](const WorldObject& o) { return o.flags == 0x49; },
     &WorldObject::other_dirty, "nil", "Value was not a boolean (value had type nil)"},
    {"sensor", "false", "true", "true", [](const WorldObject& o) { return o.flags == 0x141; },
     &WorldObject::other_dirty, "'true'", "Value was not a boolean (value had type string)"},
    {"content", "hello", "'bye'", "bye", [](const WorldObject& o) { return o.content == "bye"; },
     &WorldObject::content_dirty, "true", "Value was not a string (value had type boolean)", 10000},
    {"target_url", "http://t/", "'sub://x'", "sub://x", [](const WorldObject& o) { return o.target_url == "sub://x"; },
     &WorldObject::other_dirty, "Vec3f(1, 2, 3)", "Value was not a string (value had type vector)", 1000},
    {"video_autoplay", "false", "true", "true", [](const WorldObject& o) { return o.flags == 0x61; },
     &WorldObject::other_dirty, "0", "Value was not a boolean (value had type number)"},
    {"video_loop", "true", "false", "false", [](const WorldObject& o) { return o.flags == 0x1; },
     &WorldObject::other_dirty, "{}", "Value was not a boolean (value had type table)"},
    {"video_muted", "false", "true", "true", [](const WorldObject& o) { return o.flags == 0xC1; },
     &WorldObject::other_dirty, "'x'", "Value was not a boolean (value had type string)"},
    {"mass", "2.5", "'8'", "8", [](const WorldObject& o) { return o.mass == 8; }, &WorldObject::other_dirty, "{}",
     "Value was not a number (value had type table)"},
    {"friction", "0.75", "0.5", "0.5", [](const WorldObject& o) { return o.friction == 0.5f; },
     &WorldObject::other_dirty, "true", "Value was not a number (value had type boolean)"},
    {"restitution", "0.125", "1", "1", [](const WorldObject& o) { return o.restitution == 1; },
     &WorldObject::other_dirty, "nil", "Value was not a number (value had type nil)"},
    {"centre_of_mass_offset_os", "0.5, 0, -0.5", "Vec3f(0, 1, 0)", "0, 1, 0",
     [](const WorldObject& o) { return o.centre_of_mass_offset_os == Vec3f(0, 1, 0); }, &WorldObject::other_dirty,
     "Vec3d(0, 1, 0)", "Value was not a Vec3f (value had type table)"},
    {"audio_source_url", "a.mp3", "'b.ogg'", "b.ogg",
     [](const WorldObject& o) { return o.audio_source_url == "b.ogg"; }, &WorldObject::other_dirty, "{}",
     "Value was not a string (value had type table)", 1000},
    {"audio_volume", "0.25", "0.75", "0.75", [](const WorldObject& o) { return o.audio_volume == 0.75f; },
     &WorldObject::other_dirty, "'loud'", "Value was not a number (value had type string)"},
};

TEST(ScriptClassesTest, EveryWorldObjectFieldReadsWritesAndRefusesAWrongType)
{
	for(const FieldCase& c : object_cases)
	{
		SCOPED_TRACE(c.field);
		{
			ClassesFixture f;
			const std::string field = c.field;
			ASSERT_EQ(f.run("print(show(this_object." + field +
			                "))\n"
			                "this_object." +
			                field + " = " + c.written + "\nprint(show(this_object." + field + "))\n"),
			          "");
			// Successive prints are joined without a separator, so the model_url row expects
			// "model.binm2.glb".
			EXPECT_EQ(f.output.printed, std::string(c.initial) + c.written_text);
			EXPECT_TRUE(c.stored(*f.alice_ob));
			EXPECT_TRUE((*f.alice_ob).*c.flag);
			EXPECT_TRUE(f.recordedAsChanged(f.alice_ob));
			// A write to pos, axis, angle or scale must reset the last avatar to 0xFFFFFFFF; the
			// other fields keep the 3 from fillObject.
			const uint32_t expected_avatar_id = c.flag == &WorldObject::transform_dirty ? 0xFFFFFFFFu : 3u;
			EXPECT_EQ(f.alice_ob->last_transform_update_avatar_uid, expected_avatar_id);
		}
		{
			ClassesFixture f;
			const std::string before = recordBytes(*f.alice_ob);
			const std::string error = f.run(std::string("this_object.") + c.field + " = " + c.wrong);
			EXPECT_EQ(firstLine(error), c.wrong_error);
			EXPECT_TRUE(hasCallStack(error)) << error;
			// Equal bytes rule out a partial write: the {x=1, y=2} given to pos must not leave a
			// new x and y beside the old z.
			EXPECT_EQ(recordBytes(*f.alice_ob), before);
			EXPECT_FALSE(anyReplicationFlag(*f.alice_ob));
			EXPECT_TRUE(f.root->changed_objects.empty());
			EXPECT_TRUE(f.root->db_dirty_world_objects.empty());
		}
		// The other creator's object reads the same and refuses every write, even one that would be
		// valid, without a call stack; so does Alice's object in Bob's parcel for... nobody: it is hers.
		{
			ClassesFixture f;
			const std::string before = recordBytes(*f.bob_ob);
			const std::string error = f.run(std::string("local ob = getObjectForUID(11)\nprint(show(ob.") + c.field +
			                                "))\nob." + c.field + " = " + c.written);
			// The read comes first in the script, so its output is there even though the next
			// statement ends the chunk with an error.
			EXPECT_EQ(f.output.printed, c.initial);
			// Compared whole rather than by its first line, which also proves that no call stack
			// follows.
			EXPECT_EQ(error, "Script does not have permissions to modifiy object (ob UID: 11)");
			EXPECT_EQ(recordBytes(*f.bob_ob), before);
			EXPECT_FALSE(anyReplicationFlag(*f.bob_ob));
			EXPECT_TRUE(f.root->changed_objects.empty());
		}
		{
			// The creator decides, not the owner of the parcel: object 12 is Alice's, so her
			// script may write it although Bob owns the ground.
			ClassesFixture f;
			ASSERT_EQ(f.run(std::string("getObjectForUID(12).") + c.field + " = " + c.written), "");
			EXPECT_TRUE(c.stored(*f.alice_in_bobs_parcel));
			EXPECT_TRUE(f.recordedAsChanged(f.alice_in_bobs_parcel));
		}
		// Tests both sides of the limit. With a limit of 1000, a text of 1000 characters is stored
		// and one of 1001 is refused with both numbers in the message.
		if(c.max_len != 0)
		{
			ClassesFixture f;
			const std::string n = std::to_string(c.max_len);
			ASSERT_EQ(f.run(std::string("this_object.") + c.field + " = string.rep('a', " + n + ")"), "");
			EXPECT_EQ(f.output.printed, "");
			// A second fixture is needed because the accepted write has already changed the first
			// one's record.
			ClassesFixture g;
			const std::string before = recordBytes(*g.alice_ob);
			const std::string error =
			    g.run(std::string("this_object.") + c.field + " = string.rep('a', " + n + " + 1)");
			EXPECT_EQ(firstLine(error), std::string("New ") + c.field + " length too long. (string had length " +
			                                std::to_string(c.max_len + 1) + ", max len is " + n + ")");
			EXPECT_TRUE(hasCallStack(error));
			EXPECT_EQ(recordBytes(*g.alice_ob), before);
		}
	}
}

// With both creators set to INVALID_USER_ID, a plain comparison of ids would find them equal and
// allow the write. Two objects without a valid creator must not count as belonging to the same
// user.
TEST(ScriptClassesTest, TheInvalidCreatorMatchesNoOtherObject)
{
	ClassesFixture f;
	f.alice_ob->creator_id = INVALID_USER_ID;
	f.bob_ob->creator_id = INVALID_USER_ID;
	EXPECT_EQ(f.run("getObjectForUID(11).content = 'x'"),
	          "Script does not have permissions to modifiy object (ob UID: 11)");
	EXPECT_EQ(f.bob_ob->content, "hello");
	// Its own object stays writable.
	ClassesFixture g;
	g.alice_ob->creator_id = INVALID_USER_ID;
	EXPECT_EQ(g.run("this_object.content = 'x'"), "");
	EXPECT_EQ(g.alice_ob->content, "x");
}

// Real members such as script and materials are as unknown to Lua as an invented name. The two
// methods can be read as values but not assigned, and a number key is refused for its type before
// any name is looked up.
TEST(ScriptClassesTest, ObjectKeysThatNameNoField)
{
	struct KeyCase
	{
		const char* body;
		const char* message; // first line
		bool call_stack;     // reads end with it, writes and number keys do not
	};
	const KeyCase cases[] = {
	    {"local x = this_object.script", "Unknown field 'script'", true},
	    {"local x = this_object.materials", "Unknown field 'materials'", true},
	    {"local x = this_object.nonsense", "Unknown field 'nonsense'", true},
	    {"local x = this_object[1]", "Value was not a string", false},
	    {"this_object.script = 'print(1)'", "Unknown field 'script'", false},
	    {"this_object.materials = {}", "Unknown field 'materials'", false},
	    {"this_object.getMaterial = 1", "Unknown field 'getMaterial'", false},
	    {"this_object.getNumMaterials = 1", "Unknown field 'getNumMaterials'", false},
	    {"this_object[2] = 1", "Value was not a string", false},
	};
	for(const auto& [body, message, call_stack] : cases)
	{
		ClassesFixture f;
		const std::string before = recordBytes(*f.alice_ob);
		const std::string error = f.run(body);
		EXPECT_EQ(firstLine(error), message) << body;
		EXPECT_EQ(hasCallStack(error), call_stack) << body << ": " << error;
		EXPECT_EQ(recordBytes(*f.alice_ob), before);
		EXPECT_FALSE(anyReplicationFlag(*f.alice_ob));
	}
}

TEST(ScriptClassesTest, MaterialsOfAnObject)
{
	ClassesFixture f;
	// The second count passes object 11 as self by hand, so the method must work on the table it
	// is given, whichever table it was read from. rawget skips the metatable and shows that the
	// material table stores its uid and idx as userdata, not as plain numbers.
	ASSERT_EQ(f.run("print(this_object:getNumMaterials(), this_object.getNumMaterials(getObjectForUID(11)))\n"
	                "local m = this_object:getMaterial(1)\n"
	                "print(getmetatable(m).uid, type(rawget(m, 'uid')), type(rawget(m, 'idx')), show(m.colour))\n"
	                "print(type(this_object.getMaterial), type(this_object.getNumMaterials))\n"),
	          "");
	// One literal for each print call; joined, the text runs on as "2", tab, "2101" and so forth.
	EXPECT_EQ(f.output.printed, "2\t2"
	                            "101\tuserdata\tuserdata\t0.5, 0.25, 1"
	                            "function\tfunction");

	// With one material left, index 0 is still valid, because indices count from zero.
	f.alice_ob->materials.resize(1);
	EXPECT_EQ(f.run("print(show(this_object:getMaterial(0).colour))"), "");
	EXPECT_EQ(f.output.printed, "0.5, 0.25, 0");

	// With two materials, 2 is the first index past the end. 0/0 is NaN and 1e300 fits no integer
	// type, so the range has to be checked on the number itself: converting such a value to an
	// integer first is undefined in C++.
	for(const char* index : {"2", "-1", "0/0", "1e300", "'x'"})
	{
		ClassesFixture g;
		const std::string error = g.run(std::string("this_object:getMaterial(") + index + ")");
		// The colon call passes the object as argument 1, so the index is argument 2 in the
		// message.
		const std::string expected = std::string(index) == "'x'"
		                                 ? "Argument 2 was not a number (argument had type 'string')"
		                                 : "Invalid material index";
		EXPECT_EQ(firstLine(error), expected) << index;
		EXPECT_TRUE(hasCallStack(error)) << index;
	}
}

// A material table holds an index, not the material, so the index must be checked again at each
// access. The table here is made while index 1 exists and used after the list has shrunk to one
// entry.
TEST(ScriptClassesTest, AMaterialTableWhoseObjectLostMaterialsNamesNothing)
{
	for(const char* access : {"print(m.colour)", "m.colour = Vec3f(1, 1, 1)", "m.hologram = false"})
	{
		ClassesFixture f;
		// m has to be a global that outlives the main chunk, as f runs only after the resize.
		ASSERT_EQ(f.run("m = this_object:getMaterial(1)\nfunction f() " + std::string(access) + " end\n"), "");
		f.alice_ob->materials.resize(1);
		const std::string before = recordBytes(*f.alice_ob);
		f.callGlobal(*f.ev, "f");
		ASSERT_EQ(f.output.errors.size(), 1u) << access;
		EXPECT_EQ(firstLine(f.output.errors[0]), "Invalid material index") << access;
		EXPECT_TRUE(hasCallStack(f.output.errors[0]));
		EXPECT_EQ(recordBytes(*f.alice_ob), before);
		EXPECT_FALSE(f.alice_ob->other_dirty);
	}
}

// The two values are the environment's own: a script that replaces them gets no material.
TEST(ScriptClassesTest, AScriptCannotMakeAMaterialTableNameAnotherMaterial)
{
	// rawset goes past the metatable, so the table itself cannot stop these writes. The check has
	// to come when the field is next used, where a number, a vector or nil in place of the stored
	// userdata must end in an error.
	for(const char* forged :
	    {"rawset(m, 'idx', 0)", "rawset(m, 'idx', Vec3f(0, 0, 0))", "rawset(m, 'uid', 11)", "rawset(m, 'idx', nil)"})
	{
		ClassesFixture f;
		const std::string error =
		    f.run("m = this_object:getMaterial(1)\n" + std::string(forged) + "\nm.colour_texture_url = 'x'");
		// The wording is left open; what matters is that the chunk fails and neither material has
		// changed.
		EXPECT_NE(error, "") << forged;
		EXPECT_EQ(f.alice_ob->materials[0]->colour_texture_url, "c0.png") << forged;
		EXPECT_EQ(f.alice_ob->materials[1]->colour_texture_url, "c1.png") << forged;
	}
	// Material keys keep working when copied between tables of the same material.
	ClassesFixture f;
	// Both tables belong to object 10. After the copy, b carries the idx of a, so the write
	// through b lands in material 0 and leaves material 1 alone.
	EXPECT_EQ(f.run("local a = this_object:getMaterial(0)\nlocal b = this_object:getMaterial(1)\n"
	                "rawset(b, 'idx', rawget(a, 'idx'))\nb.colour_texture_url = 'y'"),
	          "");
	EXPECT_EQ(f.alice_ob->materials[0]->colour_texture_url, "y");
	EXPECT_EQ(f.alice_ob->materials[1]->colour_texture_url, "c1.png");
}

// Works like FieldCase but has no dirty flag, because the fields of a material all report through
// other_dirty of the object that holds it. The initial texts are those of material 1.
struct MaterialCase
{
	const char* field;
	const char* initial;
	const char* written;
	const char* written_text;
	std::function<bool(const WorldMaterial&)> stored;
	const char* wrong;
	const char* wrong_error;
	size_t max_len = 0;
};

// A filled material has only the hologram bit set, so clearing it leaves 0, and setting
// double_sided must keep it beside the new bit, which gives 0x14. tex_matrix is a Lua array
// counted from 1, so {5, 6, 7} fails at index 4.
const MaterialCase material_cases[] = {
    {"colour", "0.5, 0.25, 1", "Vec3f(1, 0, 0.5)", "1, 0, 0.5",
     [](const WorldMaterial& m) { return m.colour_rgb == Colour3f(1, 0, 0.5f); }, "1",
     "Value was not a Vec3f (value had type number)"},
    {"colour_texture_url", "c1.png", "'x.png'", "x.png",
     [](const WorldMaterial& m) { return m.colour_texture_url == "x.png"; }, "{}",
     "Value was not a string (value had type table)", 1000},
    {"emission_rgb", "1, 2, 3", "Vec3f(0, 0, 0)", "0, 0, 0",
     [](const WorldMaterial& m) { return m.emission_rgb == Colour3f(0, 0, 0); }, "{x=0, y=0, z=0}",
     "Value was not a Vec3f (value had type table)"},
    {"emission_texture_url", "e.png", "'f.png'", "f.png",
     [](const WorldMaterial& m) { return m.emission_texture_url == "f.png"; }, "false",
     "Value was not a string (value had type boolean)", 1000},
    {"normal_map_url", "n.png", "'m.png'", "m.png", [](const WorldMaterial& m) { return m.normal_map_url == "m.png"; },
     "nil", "Value was not a string (value had type nil)", 1000},
    {"roughness_val", "0.5", "0.25", "0.25", [](const WorldMaterial& m) { return m.roughness.val == 0.25f; }, "{}",
     "Value was not a number (value had type table)"},
    {"roughness_texture_url", "r.png", "'s.png'", "s.png",
     [](const WorldMaterial& m) { return m.roughness.texture_url == "s.png"; }, "{}",
     "Value was not a string (value had type table)", 1000},
    {"metallic_fraction_val", "0.25", "1", "1", [](const WorldMaterial& m) { return m.metallic_fraction.val == 1; },
     "'a'", "Value was not a number (value had type string)"},
    {"opacity_val", "0.75", "0.5", "0.5", [](const WorldMaterial& m) { return m.opacity.val == 0.5f; }, "true",
     "Value was not a number (value had type boolean)"},
    {"tex_matrix", "1,2,3,4", "{5, 6, 7, 8}", "5,6,7,8",
     [](const WorldMaterial& m) { return m.tex_matrix == Matrix2f(5, 6, 7, 8); }, "{5, 6, 7}",
     "Value at table index 4 was not found"},
    {"emission_lum_flux_or_lum", "100", "250", "250",
     [](const WorldMaterial& m) { return m.emission_lum_flux_or_lum == 250; }, "nil",
     "Value was not a number (value had type nil)"},
    {"hologram", "true", "false", "false", [](const WorldMaterial& m) { return m.flags == 0; }, "1",
     "Value was not a boolean (value had type number)"},
    {"double_sided", "false", "true", "true", [](const WorldMaterial& m) { return m.flags == 0x14; }, "'yes'",
     "Value was not a boolean (value had type string)"},
};

TEST(ScriptClassesTest, EveryMaterialFieldReadsWritesAndRefusesAWrongType)
{
	for(const MaterialCase& c : material_cases)
	{
		SCOPED_TRACE(c.field);
		const std::string field = c.field;
		{
			ClassesFixture f;
			ASSERT_EQ(f.run("local m = this_object:getMaterial(1)\nprint(show(m." + field + "))\nm." + field + " = " +
			                c.written + "\nprint(show(m." + field + "))\n"),
			          "");
			EXPECT_EQ(f.output.printed, std::string(c.initial) + c.written_text);
			EXPECT_TRUE(c.stored(*f.alice_ob->materials[1]));
			// The neighbour must keep its name; in the colour_texture_url row this catches a write
			// that went to the wrong index.
			EXPECT_EQ(f.alice_ob->materials[0]->colour_texture_url, "c0.png");
			EXPECT_TRUE(f.alice_ob->other_dirty);
			EXPECT_TRUE(f.recordedAsChanged(f.alice_ob));
		}
		{
			ClassesFixture f;
			const std::string before = recordBytes(*f.alice_ob);
			const std::string error = f.run("local m = this_object:getMaterial(1)\nm." + field + " = " + c.wrong);
			EXPECT_EQ(firstLine(error), c.wrong_error);
			EXPECT_TRUE(hasCallStack(error));
			EXPECT_EQ(recordBytes(*f.alice_ob), before);
			EXPECT_FALSE(anyReplicationFlag(*f.alice_ob));
			EXPECT_TRUE(f.root->changed_objects.empty());
		}
		{
			ClassesFixture f;
			const std::string before = recordBytes(*f.bob_ob);
			const std::string error = f.run("local m = getObjectForUID(11):getMaterial(1)\nprint(show(m." + field +
			                                "))\nm." + field + " = " + c.written);
			EXPECT_EQ(f.output.printed, c.initial);
			EXPECT_EQ(firstLine(error), "Script does not have permissions to modifiy object (ob UID: 11)");
			// Here a refused write does end with a call stack, unlike the same refusal on an
			// object's own field.
			EXPECT_TRUE(hasCallStack(error));
			EXPECT_EQ(recordBytes(*f.bob_ob), before);
			EXPECT_FALSE(anyReplicationFlag(*f.bob_ob));
		}
		// The limit is written out as 1000 and 1001 below, which fits the rows as they all use
		// 1000. A row with another limit would need these texts built from max_len.
		if(c.max_len != 0)
		{
			ClassesFixture f;
			ASSERT_EQ(f.run("this_object:getMaterial(1)." + field + " = string.rep('a', 1000)"), "");
			ClassesFixture g;
			const std::string before = recordBytes(*g.alice_ob);
			const std::string error = g.run("this_object:getMaterial(1)." + field + " = string.rep('a', 1001)");
			EXPECT_EQ(firstLine(error), "New " + field + " length too long. (string had length 1001, max len is 1000)");
			EXPECT_EQ(recordBytes(*g.alice_ob), before);
		}
	}
	// As with objects, a member name of another class or a number key gives an error, and a failed
	// write must not mark the object.
	ClassesFixture f;
	const std::string error = f.run("local x = this_object:getMaterial(0).script");
	EXPECT_EQ(firstLine(error), "Unknown field 'script'");
	EXPECT_TRUE(hasCallStack(error));
	ClassesFixture g;
	EXPECT_EQ(firstLine(g.run("this_object:getMaterial(0).pos = Vec3d(1, 2, 3)")), "Unknown field 'pos'");
	EXPECT_FALSE(g.alice_ob->other_dirty);
	ClassesFixture h;
	EXPECT_EQ(firstLine(h.run("local x = this_object:getMaterial(0)[1]")), "Value was not a string");
}

// Each body becomes a global function f(av) and runs as an event handler, since the avatar table
// comes in as the handler's argument.
TEST(ScriptClassesTest, AvatarFields)
{
	struct AvatarCase
	{
		const char* body;
		const char* printed;
		const char* error; // first line; "" for none
		bool call_stack;
	};
	// Writes to pos and linear_velocity are accepted and dropped: even the number 5 for a velocity
	// raises no error, and pos still reads 7,8,9.5. Writing name is an error instead. The uid is
	// checked before the field, so a text as uid fails even on a pos write that would otherwise be
	// ignored.
	const AvatarCase cases[] = {
	    {"print(show(av.pos), av.name, show(av.linear_velocity), av.vehicle_inside)", "7,8,9.5\tCarol\t0, 0, 0\tnil",
	     "", false},
	    {"av.pos = Vec3d(0, 0, 0) av.linear_velocity = 5 print(show(av.pos))", "7,8,9.5", "", false},
	    {"av.name = 'Mallory'", "", "Can't set avatar name", false},
	    {"av.vehicle_inside = this_object", "", "Avatar class: Unknown field 'vehicle_inside'", true},
	    {"local x = av.nonsense", "", "Avatar class: Unknown field 'nonsense'", true},
	    {"av.nonsense = 1", "", "Avatar class: Unknown field 'nonsense'", true},
	    {"local x = av[1]", "", "Value was not a string", false},
	    {"rawset(av, 'uid', 78) local x = av.name", "", "No such avatar with given UID", true},
	    {"rawset(av, 'uid', 'x') av.pos = 1", "", "Value for field 'uid' is not a number (value has type string)",
	     true},
	};
	for(const AvatarCase& c : cases)
	{
		ClassesFixture f;
		ASSERT_EQ(f.run("function f(av) " + std::string(c.body) + " end\n"), "");
		f.callWithAvatar("f");
		EXPECT_EQ(f.output.printed, c.printed) << c.body;
		// An empty text in the row stands for a call that must succeed, so no error may have been
		// reported.
		if(c.error[0] == 0)
			EXPECT_TRUE(f.output.errors.empty()) << c.body << ": " << f.output.errors[0];
		else
		{
			ASSERT_EQ(f.output.errors.size(), 1u) << c.body;
			EXPECT_EQ(firstLine(f.output.errors[0]), c.error) << c.body;
			EXPECT_EQ(hasCallStack(f.output.errors[0]), c.call_stack) << c.body;
		}
		// Checked for successful rows as well, because a dropped write must not reach the world's
		// avatar either.
		EXPECT_EQ(f.root->avatars[AVATAR]->pos, Vec3d(7, 8, 9.5));
		EXPECT_EQ(f.root->avatars[AVATAR]->name, "Carol");
	}

	// In a vehicle it gives the vehicle's object table; once gone, the avatar is not found.
	ClassesFixture f;
	// 11 is the UID of Bob's object, so the field must give a table through which the script can
	// read "hello".
	f.root->avatars[AVATAR]->vehicle_inside = 11;
	ASSERT_EQ(f.run("function f(av) print(rawget(av.vehicle_inside, 'uid'), av.vehicle_inside.content) end\n"
	                "function g(av) return av.name end\n"),
	          "");
	f.callWithAvatar("f");
	EXPECT_EQ(f.output.printed, "11\thello");
	// The avatar leaves while the evaluator lives on. The handler still gets a table for UID 77,
	// and only the read of name finds that no such avatar exists.
	f.root->avatars.erase(AVATAR);
	f.callWithAvatar("g");
	// The count of one also shows that the earlier call of f reported nothing.
	ASSERT_EQ(f.output.errors.size(), 1u);
	EXPECT_EQ(firstLine(f.output.errors[0]), "No such avatar with given UID");
}

TEST(ScriptClassesTest, UserTablesAreDisabled)
{
	ClassesFixture f;
	// The functions look up the global u when they are called, so it may be set after the main
	// chunk has run.
	ASSERT_EQ(f.run("function f() u.anything = 1 print('written') end\nfunction g() return u.name end\n"), "");
	luau::State* T = f.ev->lua_script->thread;
	// Builds the user table by hand on the Lua stack. Index -2 is the table below the value just
	// pushed; rawsetfield and setmetatable pop that value, and setfield pops the table itself into
	// the global u, so the stack ends as it began.
	luau::createtable(T, 0, 1);
	luau::pushnumber(T, 5);
	luau::rawsetfield(T, -2, "uid");
	luau::getref(T, f.env.user_class_metatable_ref);
	luau::setmetatable(T, -2);
	luau::setfield(T, luau::GLOBALSINDEX, "u");
	// A write to a user table raises no error, and the function goes on to its print.
	f.callGlobal(*f.ev, "f");
	EXPECT_EQ(f.output.printed, "written");
	EXPECT_TRUE(f.output.errors.empty());
	f.callGlobal(*f.ev, "g");
	ASSERT_EQ(f.output.errors.size(), 1u);
	// Reading does fail, and the comparison of the whole text shows that neither a position nor a
	// call stack is added.
	EXPECT_EQ(f.output.errors[0], "Disabled");
}

} // namespace
