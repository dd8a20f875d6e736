/*
 * Checks the web library's text conversions against tables of literal strings: HTML, JSON and URL
 * escaping, URL unescaping, and the content type chosen for a path. The table loops print the
 * input of a failing case. The two URL functions are also run back to back, so that one must
 * restore what the other encoded.
 */
#include "foundation/StringUtils.h"
#include "networking/web/ContentTypes.h"
#include "networking/web/Escaping.h"
#include "networking/web/UntrustedString.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Strings rather than char pointers, so that a case can hold NUL bytes when it is built with an
// explicit length.
struct EscapeCase
{
	std::string input;
	std::string expected;
};

TEST(WebEscaping, HtmlEscapeReplacesTheFourSpecialCharactersOnly)
{
	// Single quotes stay as they are. An entity already in the input is escaped again, so escaping
	// twice differs from escaping once.
	const EscapeCase cases[] = {
	    {"", ""},
	    {"plain text", "plain text"},
	    {"a<b & 'c'", "a&lt;b &amp; 'c'"},
	    {"<script>\"x\"</script>", "&lt;script&gt;&quot;x&quot;&lt;/script&gt;"},
	    {"&amp;", "&amp;amp;"},
	    {std::string("nul\0byte\xC3\xA9", 10), std::string("nul\0byte\xC3\xA9", 10)},
	};
	for(const EscapeCase& c : cases)
		EXPECT_EQ(web::htmlEscape(c.input), c.expected) << c.input;
	EXPECT_EQ(web::UntrustedString("<b>'x'</b>").escapedForHTML(), "&lt;b&gt;'x'&lt;/b&gt;");
	EXPECT_EQ(web::UntrustedString().escapedForHTML(), "");
}

TEST(WebEscaping, JsonEscapeEscapesQuotesBackslashesAndControlBytes)
{
	// The boundary is 0x20: byte 0x1F is escaped, the space is not. Newline and tab take the
	// six-character form too, and bytes from 0x7F up pass unchanged.
	const EscapeCase cases[] = {
	    {"", ""},
	    {"\n", "\\u000A"},
	    {"\t", "\\u0009"},
	    {std::string("\0", 1), "\\u0000"},
	    {"\x1F", "\\u001F"},
	    {"\x20", " "},
	    {"say \"hi\"", "say \\\"hi\\\""},
	    {"C:\\dir", "C:\\\\dir"},
	    {"\x7F\x80\xFF", "\x7F\x80\xFF"},
	    {"'/'", "'/'"},
	};
	for(const EscapeCase& c : cases)
		EXPECT_EQ(web::jsonEscape(c.input), c.expected) << c.input;
}

TEST(WebEscaping, UrlEscapeKeepsUnreservedCharactersAndEncodesTheRest)
{
	// A space becomes a plus, so a literal plus has to become %2B to be told apart.
	const EscapeCase cases[] = {
	    {"", ""},
	    {"a b/\xC3\xA9", "a+b%2F%C3%A9"},
	    {"AZaz09$-_.!*'(),", "AZaz09$-_.!*'(),"},
	    {"+&=?#%", "%2B%26%3D%3F%23%25"},
	    {std::string("\0\n\xFF", 3), "%00%0A%FF"},
	    {"~", "%7E"},
	};
	for(const EscapeCase& c : cases)
		EXPECT_EQ(web::urlEscape(c.input), c.expected) << c.input;
}

TEST(WebEscaping, UrlUnescapeDecodesPlusAndPercentSequences)
{
	const EscapeCase cases[] = {
	    {"", ""},           {"a+b%2F%C3%A9", "a b/\xC3\xA9"}, {"%41%4a%4A", "AJJ"},
	    {"100%25", "100%"}, {"%00", std::string("\0", 1)},    {"no escapes", "no escapes"},
	};
	for(const EscapeCase& c : cases)
		EXPECT_EQ(web::urlUnescape(c.input), c.expected) << c.input;
}

TEST(WebEscaping, UrlUnescapeRefusesTruncatedAndNonHexEscapes)
{
	// Fewer than two characters follow the percent sign. This must give the truncation message,
	// not the exception type kept for bad hex digits.
	for(const char* truncated : {"100%", "%4", "%", "ab%F"})
	{
		try
		{
			web::urlUnescape(truncated);
			ADD_FAILURE() << truncated << " was accepted";
		}
		catch(StringUtilsExcep&)
		{
			ADD_FAILURE() << truncated << " gave the hex-digit error";
		}
		catch(quelm::Exception& e)
		{
			EXPECT_EQ(e.what(), "End of string while parsing escape sequence") << truncated;
		}
	}
	// Both characters are present but at least one is no hex digit; a leading space is not
	// skipped.
	for(const char* bad_hex : {"%zz", "%4g", "%g4", "% 1"})
		EXPECT_THROW(web::urlUnescape(bad_hex), StringUtilsExcep) << bad_hex;
}

TEST(WebEscaping, UrlUnescapeOfUrlEscapeGivesEveryByteStringBack)
{
	std::string all_bytes;
	for(int i = 0; i < 256; ++i)
		all_bytes.push_back((char)i);
	EXPECT_EQ(web::urlUnescape(web::urlEscape(all_bytes)), all_bytes);
	// Holds a literal %d&, which would be refused as an escape if the percent sign were not
	// encoded first.
	const std::string mixed = "a b+c%d&e=f\xC3\xA9 \r\n";
	EXPECT_EQ(web::urlUnescape(web::urlEscape(mixed)), mixed);
}

TEST(WebContentTypes, ChosenByExtensionIgnoringCaseWithADot)
{
	// The last extension decides and needs its dot: .jpg is a JPEG, while jpg and photojpg get
	// text/plain, as do extensions not known, here .tar and .json.
	const EscapeCase cases[] = {
	    {"photo.JPG", "image/jpeg"},
	    {"a/b/photo.jpeg", "image/jpeg"},
	    {"x.png", "image/png"},
	    {"x.gif", "image/gif"},
	    {"doc.Pdf", "application/pdf"},
	    {"film.mp4", "video/mp4"},
	    {"style.css", "text/css"},
	    {"app.js", "text/javascript"},
	    {"app.wasm", "application/wasm"},
	    {"index.html", "text/html; charset=UTF-8"},
	    {"light.exr", "image/x-exr"},
	    {"x.data", "application/octet-stream"},
	    {"jpg", "text/plain"},
	    {".jpg", "image/jpeg"},
	    {"archive.tar", "text/plain"},
	    {"photojpg", "text/plain"},
	    {"x.json", "text/plain"},
	    {"", "text/plain"},
	    {"x.jpg.txt", "text/plain"},
	};
	for(const EscapeCase& c : cases)
		EXPECT_EQ(web::contentTypeForExtension(c.input), c.expected) << c.input;
}

} // namespace
