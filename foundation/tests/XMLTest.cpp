/*
 * Checks XML loading with its error texts, then the typed readers that fetch a child element's
 * value. Errors are compared as whole strings or as fixed heads and tails, because their position,
 * element path and XML excerpt are part of what is tested. A helper turns a thrown exception into
 * text. The reader tests share a fixture that parses one small document holding good and bad
 * values.
 */
#include "foundation/XMLChildValues.h"
#include "foundation/ZarnetXMLDoc.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace
{

using foundation_test::TempDir;
using foundation_test::writeRawFile;

// The prefix marks the document exception, so a test pins the type as well as the text. Exceptions
// of unrelated types pass through and fail the test.
std::string messageOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(ZarnetXMLDocExcep& e)
	{
		return "ZarnetXMLDocExcep: " + e.what();
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "<no exception>";
}

std::string docFromBufferError(const std::string& xml)
{
	return messageOf([&] { ZarnetXMLDoc doc(xml.data(), xml.size()); });
}

} // namespace

TEST(XMLDocTest, LoadsFromPathAndBuffer)
{
	TempDir dir;
	const std::string xml = "<?xml version=\"1.0\"?>\n<config><server><port>7600</port></server></config>\n";
	writeRawFile(dir.file("c.xml"), xml);

	ZarnetXMLDoc from_file(dir.file("c.xml"));
	EXPECT_EQ(from_file.path, dir.file("c.xml"));
	EXPECT_STREQ(from_file.getRootElement().name(), "config");

	auto from_buffer = ZarnetXMLDoc::openFromBuffer(xml.data(), xml.size());
	EXPECT_EQ(from_buffer->path, "");
	EXPECT_STREQ(from_buffer->getRootElement().child("server").child_value("port"), "7600");
}

TEST(XMLDocTest, EmptyAndMissingFiles)
{
	TempDir dir;
	writeRawFile(dir.file("empty.xml"), "");
	EXPECT_EQ(messageOf([&] { ZarnetXMLDoc d(dir.file("empty.xml")); }),
	          "ZarnetXMLDocExcep: XML doc '" + dir.file("empty.xml") + "' was empty.");
	EXPECT_EQ(messageOf([&] { ZarnetXMLDoc d(dir.file("missing.xml")); }), "ZarnetXMLDocExcep: Failed to open file '" +
	                                                                           dir.file("missing.xml") +
	                                                                           "': No such file or directory (code 2)");
	EXPECT_EQ(docFromBufferError(""), "ZarnetXMLDocExcep: XML buffer was empty.");
}

TEST(XMLDocTest, ParseErrorShowsLineColumnAndCaret)
{
	TempDir dir;
	writeRawFile(dir.file("bad.xml"), "<a>\n  </b>\n");
	const std::string msg = messageOf([&] { ZarnetXMLDoc d(dir.file("bad.xml")); });
	const std::string prefix = "ZarnetXMLDocExcep: Failed to open XML doc from path '" + dir.file("bad.xml") + "': ";
	ASSERT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
	// The wrong name starts at the b, after two spaces and "</", hence column 5 and a caret behind
	// four spaces. Only the head and this tail are compared; the parser's own description between
	// them is left open.
	const std::string pos_text = ": Line 2, column 5.\nXML around error:\n  </b>\n    ^";
	EXPECT_NE(msg.find(pos_text), std::string::npos) << msg;
	EXPECT_EQ(msg.substr(msg.size() - pos_text.size()), pos_text);

	const std::string buf_msg = docFromBufferError("<a>\n  </b>\n");
	// 55 is the length of the expected text.
	EXPECT_EQ(buf_msg.substr(0, 55), "ZarnetXMLDocExcep: Failed to open XML doc from buffer: ");
	EXPECT_EQ(buf_msg.substr(buf_msg.size() - pos_text.size()), pos_text);

	// A line of 200 bytes or more gives the sentence alone.
	const std::string long_line = "<a>\n" + std::string(200, ' ') + "</b>\n";
	const std::string long_msg = docFromBufferError(long_line);
	const std::string sentence_only = ": Line 2, column 203.";
	EXPECT_EQ(long_msg.substr(long_msg.size() - sentence_only.size()), sentence_only) << long_msg;
}

TEST(XMLDocTest, DescribeErrorPosition)
{
	EXPECT_EQ(ZarnetXMLDoc::describeErrorPosition("abc", -1), "");
	// Valid offsets for "abc" are 0 to 2; -1 and 3 lie just outside and give no description.
	EXPECT_EQ(ZarnetXMLDoc::describeErrorPosition("abc", 3), "");
	EXPECT_EQ(ZarnetXMLDoc::describeErrorPosition("abc", 0), "Line 1, column 1.\nXML around error:\nabc\n^");
	// Offset 4 is the d: the second line starts at offset 3, so d is its column 2.
	EXPECT_EQ(ZarnetXMLDoc::describeErrorPosition("ab\ncd\nef", 4), "Line 2, column 2.\nXML around error:\ncd\n ^");
}

namespace
{

// A document with the children the value readers are tried on.
struct ValuesFixture
{
	ValuesFixture()
	    : xml("<config><server>"
	          "<name>main</name><empty></empty><spaced> 42 </spaced><junk>42x</junk><blank></blank>"
	          "<big>2147483648</big><neg>-2147483648</neg><t>true</t><f> false\n</f><tx>truex</tx><yes>yes</yes>"
	          "<cap>True</cap>"
	          "</server></config>"),
	      doc(xml.data(), xml.size()), server(doc.getRootElement().child("server"))
	{
	}
	// The order of these fields matters: members are initialised as declared, and doc is parsed
	// from xml while server is looked up in doc. The node is only a handle into doc and is valid
	// no longer than it.
	std::string xml;
	ZarnetXMLDoc doc;
	pugi::xml_node server;
};

} // namespace

TEST(XMLChildValuesTest, StringsAndDefaults)
{
	ValuesFixture f;
	EXPECT_EQ(XMLChildValues::requiredString(f.server, "name"), "main");
	EXPECT_EQ(XMLChildValues::requiredString(f.server, "spaced"), " 42 ") << "not trimmed";
	EXPECT_EQ(XMLChildValues::stringOrDefault(f.server, "name", "d"), "main");
	// A child that is present wins over the default, which is used only when no child has that
	// name.
	EXPECT_EQ(XMLChildValues::stringOrDefault(f.server, "empty", "d"), "");
	EXPECT_EQ(XMLChildValues::stringOrDefault(f.server, "absent", "d"), "d");
	EXPECT_EQ(XMLChildValues::stringOrDefault(f.server, "Name", "d"), "d") << "names match exactly";

	const std::string msg = messageOf([&] { XMLChildValues::requiredString(f.server, "absent"); });
	const std::string expected_head =
	    "could not find element 'absent'.  (In element 'config / server'):\n<server>\n\t<name>main</name>";
	// Only the head is compared, since the excerpt of the server element is cut short and ends in
	// dots.
	EXPECT_EQ(msg.substr(0, expected_head.size()), expected_head);
	EXPECT_EQ(msg.substr(msg.size() - 3), "...");
}

TEST(XMLChildValuesTest, Integers)
{
	ValuesFixture f;
	EXPECT_EQ(XMLChildValues::intOrDefault(f.server, "absent", -7), -7);
	EXPECT_EQ(XMLChildValues::intOrDefault(f.server, "spaced", 0), 42);
	// The lowest 32-bit value is accepted, while 2147483648, one above the highest, is refused
	// below and not wrapped.
	EXPECT_EQ(XMLChildValues::intOrDefault(f.server, "neg", 0), INT32_MIN);

	const std::string ctx_junk = "  (In element 'config / server / junk'):\n<junk>42x</junk>\n";
	// Here 42 is read and the x is left over, which gives a different message from text that
	// yields no number at all.
	EXPECT_EQ(messageOf([&] { XMLChildValues::intOrDefault(f.server, "junk", 0); }),
	          "Parse error while parsing integer from '42x'." + ctx_junk);
	// A child without a number is an error even though a default was given.
	EXPECT_EQ(messageOf([&] { XMLChildValues::intOrDefault(f.server, "blank", 0); }),
	          "Failed to parse integer from ''.  (In element 'config / server / blank'):\n<blank />\n");
	EXPECT_EQ(messageOf([&] { XMLChildValues::intOrDefault(f.server, "big", 0); }),
	          "Failed to parse integer from '2147483648'.  (In element 'config / server / big'):\n"
	          "<big>2147483648</big>\n");
}

TEST(XMLChildValuesTest, Booleans)
{
	ValuesFixture f;
	EXPECT_TRUE(XMLChildValues::boolOrDefault(f.server, "t", false));
	// The text is " false" with a newline after it, so surrounding white space is accepted.
	EXPECT_FALSE(XMLChildValues::boolOrDefault(f.server, "f", true));
	EXPECT_TRUE(XMLChildValues::boolOrDefault(f.server, "absent", true));
	// "true" matches first and the trailing x is then reported, whereas "yes" and "True" match
	// neither word; case counts.
	EXPECT_EQ(messageOf([&] { XMLChildValues::boolOrDefault(f.server, "tx", false); }),
	          "Parse error while parsing boolean value from 'truex'.  (In element 'config / server / tx'):\n"
	          "<tx>truex</tx>\n");
	EXPECT_EQ(messageOf([&] { XMLChildValues::boolOrDefault(f.server, "yes", false); }),
	          "Invalid boolean value (Should be 'true' or 'false').  (In element 'config / server / yes'):\n"
	          "<yes>yes</yes>\n");
	EXPECT_EQ(messageOf([&] { XMLChildValues::boolOrDefault(f.server, "cap", false); }).substr(0, 52),
	          "Invalid boolean value (Should be 'true' or 'false').");
}

TEST(XMLChildValuesTest, ContextCutsLongXmlAfterEightyBytes)
{
	ValuesFixture f;
	const std::string ctx = XMLChildValues::elementContext(f.server);
	const std::string head = "  (In element 'config / server'):\n";
	ASSERT_EQ(ctx.substr(0, head.size()), head);
	// The limit of 80 covers the XML alone; the heading before it and the three dots after it are
	// extra.
	EXPECT_EQ(ctx.size(), head.size() + 80 + 3);
	EXPECT_EQ(ctx.substr(ctx.size() - 3), "...");
	EXPECT_EQ(XMLChildValues::elementPath(f.doc.getRootElement()), "config");
}
