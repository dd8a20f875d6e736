// Typed values (text, integer, boolean) of named child elements of a pugixml element.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>

// Every error is a quelm::Exception whose message ends with elementContext of the element
// concerned. Texts are returned as stored, untrimmed. A child is found by exact name.
namespace XMLChildValues
{

// Text of the first child element called name; throws when there is none.
std::string requiredString(pugi::xml_node element, const char* name);
// Text of that child, or default_value when there is no such child (a child without text gives "").
std::string stringOrDefault(pugi::xml_node element, const char* name, const std::string& default_value);
int32_t intOrDefault(pugi::xml_node element, const char* name, int32_t default_value);
bool boolOrDefault(pugi::xml_node element, const char* name, bool default_value);

// The element's text as a signed 32-bit integer, whitespace allowed around it.
int32_t parseIntText(pugi::xml_node element);
// The element's text as "true" or "false" (case-sensitive), whitespace allowed around it.
bool parseBoolText(pugi::xml_node element);

// Names from the root element down to element, joined by " / ".
std::string elementPath(pugi::xml_node element);
// "  (In element '<path>'):\n" + the element printed as XML, cut to 80 bytes + "...".
std::string elementContext(pugi::xml_node element);

} // namespace XMLChildValues
