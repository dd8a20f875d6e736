// XML documents from a buffer, then the typed child-value readers over every element.
#include "foundation/Exception.h"
#include "foundation/XMLChildValues.h"
#include "foundation/ZarnetXMLDoc.h"

#include <cstddef>
#include <cstdint>

namespace
{

// Parses the input as an XML document and walks its elements depth first, down to a depth limit,
// running the typed readers on an element's own text and then by each child element's name. Errors
// are caught per group of readers, so the walk goes on.
void visit(pugi::xml_node element, int depth)
{
	if(depth > 64) return;
	try
	{
		(void)XMLChildValues::elementContext(element);
		(void)XMLChildValues::parseIntText(element);
	}
	catch(quelm::Exception&)
	{
	}
	// Has its own try, so that text which is no integer, such as "true", still reaches the boolean
	// reader.
	try
	{
		(void)XMLChildValues::parseBoolText(element);
	}
	catch(quelm::Exception&)
	{
	}
	for(pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
	{
		if(child.type() != pugi::node_element) continue;
		try
		{
			(void)XMLChildValues::stringOrDefault(element, child.name(), "");
			(void)XMLChildValues::intOrDefault(element, child.name(), 0);
			(void)XMLChildValues::boolOrDefault(element, child.name(), false);
			(void)XMLChildValues::requiredString(element, child.name());
		}
		catch(quelm::Exception&)
		{
		}
		visit(child, depth + 1);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	try
	{
		ZarnetXMLDoc doc(data, size);
		visit(doc.getRootElement(), 0);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
