// XML object scripts: an object's script text that asks for one of its textures to follow an image
// on the web, read for the dynamic-texture updater. They never reach the Luau side.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"

#include <cstdint>
#include <string>

namespace ServerSideScripting
{

class ServerSideScript : public RefCounted
{
public:
	std::string base_url;
	uint32_t material_index = 0;
	std::string material_texture = "colour";
};

using ServerSideScriptRef = RefCountedPtr<ServerSideScript>;

// The script of a document whose root element has a "dynamic_texture_update" child ("base_url"
// required; "material_index" 0 and "material_texture" "colour" when absent), or null when the root
// has no such child. Throws quelm::Exception with the XML reader's message for anything else.
ServerSideScriptRef parseXMLScript(const std::string& script_text);

} // namespace ServerSideScripting
