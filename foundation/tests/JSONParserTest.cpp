/*
 * Feeds short texts to JSONParser and checks the nodes or the exception that come out. The parser
 * keeps its result as one flat sequence, nodes, in which arrays and objects refer to their
 * children by index, so an accessor such as getChildIntValue needs the parser passed in again.
 * Rejected texts are checked by the message of the quelm::Exception, a headline that may be
 * followed by the position in the text.
 */
#include "foundation/JSONParser.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{

// Returns the index of this text's root node in parser.nodes, which is 0 for the first document a
// parser is given.
uint32_t parse(JSONParser& parser, const std::string& text)
{
	return parser.parseBuffer(text.data(), (uint32_t)text.size());
}

// The message of the exception parsing text throws; "" when it parses.
std::string parseError(const std::string& text)
{
	JSONParser parser;
	try
	{
		parse(parser, text);
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "";
}

// The message without its position text.
std::string headline(const std::string& message)
{
	// Without a line break find gives npos and substr returns the whole message, so this also
	// works for an error that has no position text.
	return message.substr(0, message.find('\n'));
}

std::string nested(int depth, const std::string& inner)
{
	return std::string((size_t)depth, '[') + inner + std::string((size_t)depth, ']');
}

} // namespace

TEST(JSONParserTest, ParsesADocumentInPreOrder)
{
	JSONParser parser;
	const std::string text = "{\"name\": \"x\", \"list\": [1, -2.5e1, true, false, null], \"obj\": {\"k\": \"v\"}, "
	                         "\"big\": 18446744073709551615}";
	ASSERT_EQ(parse(parser, text), 0u);
	const JSONNode& root = parser.nodes[0];
	ASSERT_EQ(root.type, JSONNode::Type_Object);
	ASSERT_EQ(root.name_val_pairs.size(), 4u);
	EXPECT_EQ(root.name_val_pairs[1].name, "list");
	EXPECT_EQ(root.getChildStringValue(parser, "name"), "x");

	const JSONNode& list = root.getChildArray(parser, "list");
	ASSERT_EQ(list.child_indices.size(), 5u);
	for(uint32_t i : list.child_indices)
		EXPECT_GT(i, root.name_val_pairs[1].value_node_index); // elements after their container
	EXPECT_EQ(parser.nodes[list.child_indices[0]].getIntValue(), 1);
	EXPECT_EQ(parser.nodes[list.child_indices[1]].getDoubleValue(), -25.0);
	EXPECT_TRUE(parser.nodes[list.child_indices[2]].getBoolValue());
	EXPECT_FALSE(parser.nodes[list.child_indices[3]].getBoolValue());
	EXPECT_EQ(parser.nodes[list.child_indices[4]].type, JSONNode::Type_Null);

	EXPECT_EQ(root.getChildObject(parser, "obj").getChildStringValue(parser, "k"), "v");
	// The value is 2^64 - 1, which a double cannot hold: the nearest double is 2^64, one past the
	// range of uint64_t. The accessor still has to give the exact maximum.
	EXPECT_EQ(root.getChildUInt64Value(parser, "big"), std::numeric_limits<uint64_t>::max());
	EXPECT_TRUE(root.hasChild("obj"));
	EXPECT_FALSE(root.hasChild("Obj"));

	// Parsing appends: a second document's root comes after the first one's nodes.
	const size_t before = parser.nodes.size();
	// root and list refer into parser.nodes, which this call extends, so neither is read after it.
	EXPECT_EQ(parse(parser, "[7]"), before);
}

TEST(JSONParserTest, LenientForms)
{
	struct Case
	{
		const char* text;
		size_t num_elements;
	};
	// A comma before the closing bracket adds no element. Parsing ends with the root value, so
	// text after it is ignored, and 01 is one number rather than 0 followed by a stray 1.
	const Case cases[] = {
	    {"[1,2,]", 2}, {"[1f]", 1}, {"[ ]", 0}, {"[\t1 \r\n, 2\n]", 2}, {"[1] trailing text", 1}, {"[01]", 1},
	};
	for(const Case& c : cases)
	{
		JSONParser parser;
		ASSERT_NO_THROW(parse(parser, c.text)) << c.text;
		EXPECT_EQ(parser.nodes[0].child_indices.size(), c.num_elements) << c.text;
	}
	JSONParser p1;
	parse(p1, "[1f]");
	EXPECT_EQ(p1.nodes[1].value, 1.0);
	JSONParser p2;
	parse(p2, "{\"a\":1,}");
	EXPECT_EQ(p2.nodes[0].name_val_pairs.size(), 1u);
	JSONParser p3;
	parse(p3, "-Inf");
	EXPECT_EQ(p3.nodes[0].value, -std::numeric_limits<double>::infinity());
	JSONParser p4;
	parse(p4, "nullx");
	EXPECT_EQ(p4.nodes[0].type, JSONNode::Type_Null);
}

TEST(JSONParserTest, ErrorHeadlines)
{
	struct Case
	{
		const char* text;
		const char* message;
	};
	const Case cases[] = {
	    {"", "Unexpected end of file while parsing JSON node."},
	    {"[", "Unexpected end of file while parsing JSON node."},
	    {"[1", "Expected ]"},
	    {"[1 2]", "Expected ]"},
	    {"[,1]", "Unexpected character ','"},
	    {" [1]", "Unexpected character ' '"},
	    {"{", "Expected \""},
	    {"{\"a\" 1}", "Expected :"},
	    {"{\"a\":1", "Expected }"},
	    {"{\"a\":1 \"b\":2}", "Expected }"},
	    {"{a:1}", "Expected \""},
	    {"\"abc", "Expected \""},
	    {"\"ab\\", "EOF in escape sequence."},
	    {"\"\\x\"", "Invalid escape sequence."},
	    {"\"\\u12\"", "EOF while parsing unicode code point.."},
	    {"\"\\u12", "EOF while parsing unicode code point.."},
	    {"\"\\u12G4\"", "Error while parsing unicode code point: Character G is not a valid hex character."},
	    {"-", "Failed parsing number."},
	    {"-x", "Failed parsing number."},
	    {"tru", "Expected 'true'"},
	    {"fals", "Expected 'false'"},
	    {"nul", "Expected 'null'"},
	    {"x", "Unexpected character 'x'"},
	};
	for(const Case& c : cases)
	{
		const std::string message = parseError(c.text);
		EXPECT_EQ(headline(message), c.message) << c.text;
		EXPECT_NE(message.find("\nline "), std::string::npos) << "no position text for " << c.text;
	}
}

TEST(JSONParserTest, ErrorPositionTextIsExact)
{
	// The fifth byte of the third line is the offending 'x'.
	EXPECT_EQ(parseError("[1,\n2,\n3,  x,\n4]"), "Unexpected character 'x'\nline 3, col 4\n3,  x,\n----^");
	// For a character inside the text, lines count from 1 and columns from 0. The last line has
	// one dash for each column before the caret, so column 1 gives -^.
	EXPECT_EQ(parseError("[,1]"), "Unexpected character ','\nline 1, col 1\n[,1]\n-^");
	// At the end of the text line and column are both 0.
	EXPECT_EQ(parseError("[1,\n"), "Unexpected end of file while parsing JSON node.\nline 1, col 0\n\n^");
}

TEST(JSONParserTest, NestingLimit)
{
	JSONParser ok;
	// A value may have at most 128 containers around it. Here the number has exactly 128.
	ASSERT_NO_THROW(parse(ok, nested(128, "1")));
	EXPECT_EQ(ok.nodes.size(), 129u);
	EXPECT_EQ(ok.nodes.back().value, 1.0);

	EXPECT_EQ(parseError(nested(129, "1")), "Parse depth is too large. (> 256)"); // no position text
	// With nothing inside, the innermost of 129 arrays is itself the deepest value and has 128
	// around it, so this still parses; with 130 it has 129 and fails.
	EXPECT_EQ(parseError(nested(129, "")), "");
	EXPECT_EQ(parseError(nested(130, "")), "Parse depth is too large. (> 256)");
	EXPECT_EQ(parseError(nested(100000, "")), "Parse depth is too large. (> 256)");

	// Objects count the same as arrays.
	std::string objects;
	for(int i = 0; i < 128; ++i)
		objects += "{\"a\":";
	objects += "1" + std::string(128, '}');
	EXPECT_EQ(parseError(objects), "");
	EXPECT_EQ(parseError("{\"a\":" + objects + "}"), "Parse depth is too large. (> 256)");
}

TEST(JSONParserTest, StringEscapes)
{
	struct Case
	{
		const char* json;
		std::string decoded;
	};
	// Code points come out as UTF-8: U+00E9 takes two bytes, C3 A9, and U+20AC three. Raw bytes
	// are copied unchanged, even FF, which is not valid UTF-8.
	const Case cases[] = {
	    {"\"a\\u00e9\"", "a\xC3\xA9"},
	    {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
	    {"\"\\u20AC\"", "\xE2\x82\xAC"},
	    {"\"\\u0041\"", "A"},
	    // A surrogate pair is not combined: each half gives its own three bytes.
	    {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},
	    {"\"\\udc00\"", "\xED\xB0\x80"},
	    {"\"raw \x01\xff bytes\"", "raw \x01\xff bytes"},
	    {"\"\"", ""},
	};
	for(const Case& c : cases)
	{
		JSONParser parser;
		parse(parser, c.json);
		EXPECT_EQ(parser.nodes[0].getStringValue(), c.decoded) << c.json;
	}
	JSONParser parser;
	parse(parser, "{\"k\\u0041\":1}");
	EXPECT_EQ(parser.nodes[0].name_val_pairs[0].name, "kA");
}

TEST(JSONParserTest, Accessors)
{
	JSONParser parser;
	parse(parser, "{\"a\":1.5,\"a\":2,\"k\":1,\"k\":\"s\",\"n\":-2.9,\"p\":2.9,\"arr\":[],\"obj\":{},\"str\":\"t\","
	              "\"huge\":1e19,\"neg\":-5}");
	const JSONNode& root = parser.nodes[0];

	EXPECT_EQ(root.getChildDoubleValue(parser, "a"), 1.5); // first member of the name wins
	// The first k holds a number, so the lookup goes on to the second one, which holds a string,
	// instead of returning the default.
	EXPECT_EQ(root.getChildStringValueOrDefault(parser, "k", "d"), "s");
	EXPECT_EQ(root.getChildStringValueOrDefault(parser, "missing", "d"), "d");
	// Conversion to int cuts off the fraction towards zero: -2.9 gives -2, not -3.
	EXPECT_EQ(root.getChildIntValue(parser, "n"), -2);
	EXPECT_EQ(root.getChildIntValue(parser, "p"), 2);
	// 1e19 is above the int64_t maximum of about 9.22e18, so a conversion by way of a signed
	// integer would fail here.
	EXPECT_EQ(root.getChildUInt64Value(parser, "huge"), 10000000000000000000ull);
	EXPECT_EQ(root.getChildIntValueOrDefault(parser, "missing", 42), 42);
	EXPECT_EQ(root.getChildUInt64ValueOrDefault(parser, "missing", 43), 43u);
	EXPECT_EQ(root.getChildDoubleValueOrDefault(parser, "missing", 4.5), 4.5);
	EXPECT_EQ(root.getChildDoubleValueOrDefault(parser, "p", 4.5), 2.9);

	struct Case
	{
		std::function<void()> f;
		const char* message;
	};
	// A repeated name keeps both of its pairs, so the members before str take 0 to 7 and str is at
	// 8.
	const JSONNode& str = parser.nodes[root.name_val_pairs[8].value_node_index];
	// The OrDefault accessors for numbers fall back only when the name is missing; a member of
	// another type still throws. The wording for a missing name depends on the accessor.
	const Case cases[] = {
	    {[&] { root.getChildStringValue(parser, "a"); }, "Expected type String - type was Number"},
	    {[&] { root.getChildIntValue(parser, "str"); }, "Expected type Number."},
	    {[&] { root.getChildIntValueOrDefault(parser, "str", 1); }, "Expected type Number."},
	    {[&] { root.getChildDoubleValueOrDefault(parser, "str", 1); }, "Expected type Number."},
	    {[&] { root.getChildUInt64ValueOrDefault(parser, "str", 1); }, "Expected type Number."},
	    {[&] { root.getChildIntValue(parser, "zz"); }, "Failed to find child name/value pair with name 'zz'."},
	    {[&] { root.getChildStringValue(parser, "zz"); }, "Failed to find child name/value pair with name 'zz'."},
	    {[&] { root.getChildDoubleValue(parser, "zz"); }, "Failed to find child node with name zz."},
	    {[&] { root.getChildArray(parser, "obj"); },
	     "JSONNode::getChildArray(): Expected child to have type Array, actual type was Object"},
	    {[&] { root.getChildObject(parser, "arr"); },
	     "Expected child with name 'arr' to have type object, had type Array"},
	    {[&] { str.hasChild("x"); }, "Expected type object."},
	    {[&] { str.getChildIntValue(parser, "x"); }, "Expected type object."},
	    {[&] { str.getChildStringValueOrDefault(parser, "x", ""); }, "Expected type object."},
	    {[&] { str.getBoolValue(); }, "Expected type Boolean."},
	    {[&] { str.getDoubleValue(); }, "Expected type Number."},
	    {[&] { root.getStringValue(); }, "Expected type String - type was Object"},
	    {[&] { str.checkType(JSONNode::Type_Array); }, "Expected type Array, got type String."},
	};
	for(const Case& c : cases)
	{
		try
		{
			c.f();
			ADD_FAILURE() << "no throw, expected " << c.message;
		}
		catch(quelm::Exception& e)
		{
			EXPECT_EQ(e.what(), c.message);
		}
	}
	EXPECT_NO_THROW(str.checkType(JSONNode::Type_String));
}
