/*
 * Tests parseXMLScript, which reads a dynamic texture update out of XML text. There are three
 * outcomes to tell apart: a filled script object, null for well-formed XML without an update under
 * the root, and an exception for unreadable XML or a bad update. errorOf turns the last outcome
 * into text that can be compared.
 */
#include "scripting/ServerSideScript.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>

#include <string>

using ServerSideScripting::parseXMLScript;
using ServerSideScripting::ServerSideScriptRef;

namespace
{

// When nothing is thrown, the marker text is returned, so a test expecting a certain message fails
// then too. Other exception types pass through and fail the test.
std::string errorOf(const std::string& text)
{
	try
	{
		parseXMLScript(text);
		return "<no exception>";
	}
	catch(const quelm::Exception& e)
	{
		return e.what();
	}
}

TEST(ServerSideScriptTest, ReadsTheUpdateWithItsDefaults)
{
	struct Case
	{
		const char* text;
		const char* base_url;
		uint32_t material_index;
		const char* material_texture;
	};
	// The first row omits the index and the texture and gets the defaults 0 and "colour". The
	// second shows that the root's name does not matter. In the last, the index may precede the
	// URL, the first of two updates wins, and -1 wraps to 4294967295, which is 2^32 - 1.
	const Case cases[] = {
	    {"<script><dynamic_texture_update><base_url>https://example.com/a.png</base_url>"
	     "</dynamic_texture_update></script>",
	     "https://example.com/a.png", 0, "colour"},
	    {"<?xml version=\"1.0\"?>\n<anything>\n  <dynamic_texture_update>\n    <base_url>http://x/y.jpg</base_url>\n"
	     "    <material_index>3</material_index>\n    <material_texture>emission</material_texture>\n"
	     "  </dynamic_texture_update>\n</anything>",
	     "http://x/y.jpg", 3, "emission"},
	    {"<s><dynamic_texture_update><base_url></base_url><material_texture></material_texture>"
	     "</dynamic_texture_update></s>",
	     "", 0, ""},
	    {"<s><other/><dynamic_texture_update><material_index>-1</material_index><base_url>u</base_url>"
	     "</dynamic_texture_update><dynamic_texture_update><base_url>second</base_url></dynamic_texture_update></s>",
	     "u", 4294967295u, "colour"},
	};
	for(const Case& c : cases)
	{
		ServerSideScriptRef script = parseXMLScript(c.text);
		// Must be an ASSERT, since the lines below dereference the script.
		ASSERT_TRUE(script.nonNull()) << c.text;
		EXPECT_EQ(script->base_url, c.base_url) << c.text;
		EXPECT_EQ(script->material_index, c.material_index) << c.text;
		EXPECT_EQ(script->material_texture, c.material_texture) << c.text;
	}
}

TEST(ServerSideScriptTest, DocumentWithoutUpdateGivesNull)
{
	// A base_url directly under the root is not an update, and its absence is reported by null,
	// not by an exception.
	EXPECT_TRUE(parseXMLScript("<script><base_url>u</base_url></script>").isNull());
	// Only a child of the root counts.
	EXPECT_TRUE(parseXMLScript("<a><b><dynamic_texture_update><base_url>u</base_url></dynamic_texture_update></b></a>")
	                .isNull());
}

TEST(ServerSideScriptTest, FailuresCarryTheReadersMessages)
{
	const std::string missing = errorOf("<script><dynamic_texture_update><material_index>2</material_index>"
	                                    "</dynamic_texture_update></script>");
	// Only the start is fixed; the rest of the message must also mention the enclosing element.
	EXPECT_EQ(missing.rfind("could not find element 'base_url'.", 0), 0u) << missing;
	EXPECT_NE(missing.find("dynamic_texture_update"), std::string::npos) << missing;

	EXPECT_EQ(errorOf(""), "XML buffer was empty.");
	// Lua source is not recognised as another kind of script here; it fails as unreadable XML.
	const std::string lua = errorOf("--lua\nprint('hi')\n");
	EXPECT_EQ(lua.rfind("Failed to open XML doc from buffer: ", 0), 0u) << lua;
	const std::string unclosed = errorOf("<script><dynamic_texture_update>");
	EXPECT_EQ(unclosed.rfind("Failed to open XML doc from buffer: ", 0), 0u) << unclosed;
	const std::string bad_index = errorOf("<s><dynamic_texture_update><base_url>u</base_url>"
	                                      "<material_index>two</material_index></dynamic_texture_update></s>");
	// Only the fact that a non-numeric index throws is checked, not the wording.
	EXPECT_NE(bad_index, "<no exception>");
}

} // namespace
