/*
 * Cuts a URL into its parts in one pass from left to right, the parser's cursor marking where the
 * next part begins. Each part runs up to a byte that can open a later one and is then checked
 * against its own character set, so a bad character throws before the next part is read.
 */
#include "networking/URL.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"

namespace
{

bool isLetterOrDigit(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isSchemeChar(char c)
{
	return isLetterOrDigit(c) || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c)
{
	return isLetterOrDigit(c) || c == '%' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
}

bool isPathChar(char c)
{
	if(isLetterOrDigit(c)) return true;
	switch(c)
	{
	case '!':
	case '$':
	case '%':
	case '&':
	case '\'':
	case '(':
	case ')':
	case '*':
	case '+':
	case ',':
	case '-':
	case '.':
	case '/':
	case ':':
	case ';':
	case '=':
	case '@':
	case '_':
	case '~':
		return true;
	default:
		return false;
	}
}

bool isQueryChar(char c)
{
	return isPathChar(c) || c == '?';
}

// The prefix ends with an opening quote, which the character and the closing quote complete. The
// first character not allowed is the one reported.
void checkChars(const std::string& s, bool (*allowed)(char), const char* message_prefix)
{
	for(char c : s)
		if(!allowed(c)) throw quelm::Exception(std::string(message_prefix) + std::string(1, c) + "'");
}

// Reads from the cursor up to (not including) the first of the stop bytes, or to the end.
std::string readUntilAnyOf(Parser& parser, const char* stop_chars)
{
	const uint64_t start = parser.pos;
	while(parser.notEOF())
	{
		const char c = parser.currentChar();
		bool stop = false;
		for(const char* s = stop_chars; *s; ++s)
			if(c == *s) stop = true;
		if(stop) break;
		parser.pos++;
	}
	return std::string(parser.text + start, parser.text + parser.pos);
}

} // namespace

URL URL::parseURL(const std::string& text)
{
	URL url;
	Parser parser(text);

	if(text.size() >= 3)
	{
		const size_t scheme_end = text.find("://");
		if(scheme_end != std::string::npos)
		{
			url.scheme = text.substr(0, scheme_end);
			parser.pos = scheme_end + 3;
			checkChars(url.scheme, isSchemeChar, "invalid char in scheme: '");
		}
	}

	url.host = readUntilAnyOf(parser, ":/?#");
	checkChars(url.host, isHostChar, "invalid or unhandled char in host: '");

	if(parser.notEOF() && parser.currentChar() == ':')
	{
		parser.pos++;
		int32_t port;
		if(!parser.readInt32(port)) throw quelm::Exception("Failed to parse port.");
		url.port = port;
	}

	if(parser.notEOF() && parser.currentChar() == '/')
	{
		// The cursor still stands on the '/', so the path keeps it, whereas the '?' and '#' below
		// are stepped over and not stored.
		url.path = readUntilAnyOf(parser, "?#");
		checkChars(url.path, isPathChar, "invalid or unhandled char in URL path: '");
	}

	// currentChar needs a character to look at, so the end of the text is handled before the test
	// for '?'.
	if(parser.eof()) return url;

	if(parser.currentChar() == '?')
	{
		parser.pos++;
		url.query = readUntilAnyOf(parser, "#");
		checkChars(url.query, isQueryChar, "invalid or unhandled char in URL query: '");
	}

	if(parser.notEOF() && parser.currentChar() == '#')
	{
		parser.pos++;
		// The fragment takes all the remaining text. A second '#' therefore lands in it and is
		// refused, as in "a#b#c", while a second '?' in a query is kept: "a?b?c" gives "b?c".
		url.fragment = std::string(parser.text + parser.pos, parser.text + parser.text_size);
		checkChars(url.fragment, isQueryChar, "invalid or unhandled char in URL fragment: '");
	}

	// Anything else left over is ignored.
	return url;
}
