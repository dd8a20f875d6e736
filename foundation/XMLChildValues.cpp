/*
 * Reads typed values from the named children of a pugixml element and turns a missing or malformed
 * value into a quelm::Exception that shows where it was found. The integer and boolean lookups
 * find the child and hand it to the parse functions, which skip whitespace, read one value, skip
 * whitespace again and then insist on being at the end of the text. A default stands in only for
 * an absent child, so a child that is present but malformed still throws.
 */
#include "foundation/XMLChildValues.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"

#include <vector>

namespace XMLChildValues
{

namespace
{

bool isWhitespace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skipWhitespace(Parser& parser)
{
	while(parser.pos < parser.text_size && isWhitespace(parser.text[parser.pos]))
		parser.pos++;
}

// Printed XML can arrive in several pieces, so write appends to result instead of assigning it.
struct StringWriter : public pugi::xml_writer
{
	void write(const void* data, size_t size) override { result.append(static_cast<const char*>(data), size); }
	std::string result;
};

} // namespace

std::string requiredString(pugi::xml_node element, const char* name)
{
	const pugi::xml_node child = element.child(name);
	// The context shown is that of the parent, as there is no child to print.
	if(!child) throw quelm::Exception("could not find element '" + std::string(name) + "'." + elementContext(element));
	return child.child_value();
}

std::string stringOrDefault(pugi::xml_node element, const char* name, const std::string& default_value)
{
	const pugi::xml_node child = element.child(name);
	return child ? std::string(child.child_value()) : default_value;
}

int32_t intOrDefault(pugi::xml_node element, const char* name, int32_t default_value)
{
	const pugi::xml_node child = element.child(name);
	return child ? parseIntText(child) : default_value;
}

bool boolOrDefault(pugi::xml_node element, const char* name, bool default_value)
{
	const pugi::xml_node child = element.child(name);
	return child ? parseBoolText(child) : default_value;
}

int32_t parseIntText(pugi::xml_node element)
{
	const std::string text = element.child_value();
	Parser parser(text);
	skipWhitespace(parser);
	int32_t x;
	if(!parser.readInt32(x))
		throw quelm::Exception("Failed to parse integer from '" + text + "'." + elementContext(element));
	skipWhitespace(parser);
	// Refuses trailing text: "12 x" yields 12, but pos stops at the x, short of text_size.
	if(parser.pos != parser.text_size)
		throw quelm::Exception("Parse error while parsing integer from '" + text + "'." + elementContext(element));
	return x;
}

bool parseBoolText(pugi::xml_node element)
{
	const std::string text = element.child_value();
	Parser parser(text);
	skipWhitespace(parser);
	bool value;
	if(parser.matchLiteral("true"))
		value = true;
	else if(parser.matchLiteral("false"))
		value = false;
	else
		throw quelm::Exception("Invalid boolean value (Should be 'true' or 'false')." + elementContext(element));
	skipWhitespace(parser);
	if(parser.pos != parser.text_size)
		throw quelm::Exception("Parse error while parsing boolean value from '" + text + "'." +
		                       elementContext(element));
	return value;
}

std::string elementPath(pugi::xml_node element)
{
	std::vector<std::string> names;
	// Climbs from the element to the root and stops before the document node, which has no name.
	for(pugi::xml_node n = element; n && n.type() != pugi::node_document; n = n.parent())
		names.push_back(n.name());

	std::string path;
	// The names were gathered innermost first, so they are joined backwards; testing before the
	// decrement lets the unsigned index reach 0 and stop.
	for(size_t i = names.size(); i-- > 0;)
	{
		path += names[i];
		if(i != 0) path += " / ";
	}
	return path;
}

std::string elementContext(pugi::xml_node element)
{
	StringWriter writer;
	element.print(writer, "\t", pugi::format_default);
	std::string xml = std::move(writer.result);
	if(xml.size() > 80)
	{
		xml.resize(80);
		xml += "...";
	}
	return "  (In element '" + elementPath(element) + "'):\n" + xml;
}

} // namespace XMLChildValues
