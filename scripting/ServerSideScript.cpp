/*
 * Turns an object's XML script text into a ServerSideScript, reading the settings from the root's
 * update element and filling in defaults for the optional ones.
 */
#include "scripting/ServerSideScript.h"

#include "foundation/XMLChildValues.h"
#include "foundation/ZarnetXMLDoc.h"

namespace ServerSideScripting
{

ServerSideScriptRef parseXMLScript(const std::string& script_text)
{
	ZarnetXMLDoc doc(script_text.data(), script_text.size());
	pugi::xml_node root = doc.getRootElement();
	pugi::xml_node update = root.child("dynamic_texture_update");
	if(!update) return nullptr;

	// Held by a counted reference from the start, so a throw from requiredString frees it.
	ServerSideScriptRef script = new ServerSideScript();
	script->base_url = XMLChildValues::requiredString(update, "base_url");
	// Read as a signed number: a negative index wraps into the unsigned field.
	script->material_index = uint32_t(XMLChildValues::intOrDefault(update, "material_index", 0));
	script->material_texture = XMLChildValues::stringOrDefault(update, "material_texture", "colour");
	return script;
}

} // namespace ServerSideScripting
