/*
 * Each function walks its input once, byte by byte, and builds a new string. The JSON and URL
 * escapers share a helper that writes a byte as two hex digits. urlEscape also encodes '+' and '%'
 * themselves, so urlUnescape gives its output back unchanged.
 */
#include "networking/web/Escaping.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

namespace web
{

namespace
{
// b must be unsigned so that b >> 4 stays within 0 to 15: 0xE9 gives 'E' then '9'.
void appendUpperHex(std::string& out, unsigned char b)
{
	static const char* const UPPER_HEX = "0123456789ABCDEF";
	out.push_back(UPPER_HEX[b >> 4]);
	out.push_back(UPPER_HEX[b & 0xF]);
}
} // namespace

std::string htmlEscape(std::string_view s)
{
	std::string result;
	result.reserve(s.size());
	for(const char c : s)
	{
		switch(c)
		{
		case '<':
			result += "&lt;";
			break;
		case '>':
			result += "&gt;";
			break;
		case '"':
			result += "&quot;";
			break;
		case '&':
			result += "&amp;";
			break;
		default:
			result.push_back(c);
		}
	}
	return result;
}

std::string jsonEscape(std::string_view s)
{
	std::string result;
	result.reserve(s.size());
	for(const char c : s)
	{
		// Where char is signed, bytes from 0x80 up are negative and would pass the b <= 0x1F test
		// below without this cast.
		const unsigned char b = (unsigned char)c;
		if(c == '"')
			result += "\\\"";
		else if(c == '\\')
			result += "\\\\";
		else if(b <= 0x1F)
		{
			result += "\\u00";
			appendUpperHex(result, b);
		}
		else
			result.push_back(c);
	}
	return result;
}

std::string urlEscape(std::string_view s)
{
	std::string result;
	result.reserve(s.size());
	for(const char c : s)
	{
		const unsigned char b = (unsigned char)c;
		const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
		                   c == '-' || c == '_' || c == '.' || c == '!' || c == '*' || c == '\'' || c == '(' ||
		                   c == ')' || c == ',';
		if(plain)
			result.push_back(c);
		else if(c == ' ')
			result.push_back('+');
		else
		{
			result.push_back('%');
			appendUpperHex(result, b);
		}
	}
	return result;
}

std::string urlUnescape(std::string_view s)
{
	std::string result;
	result.reserve(s.size());
	for(size_t i = 0; i < s.size(); ++i)
	{
		const char c = s[i];
		if(c == '+')
			result.push_back(' ');
		else if(c == '%')
		{
			// The count includes the '%' itself, hence 3. i is below the size here, so the
			// subtraction cannot wrap.
			if(s.size() - i < 3) throw quelm::Exception("End of string while parsing escape sequence");
			const int hi = StringUtils::hexDigitValue(s[i + 1]);
			const int lo = StringUtils::hexDigitValue(s[i + 2]);
			// "%2F" gives 2 * 16 + 15 = 47, the slash.
			result.push_back((char)(hi * 16 + lo));
			i += 2;
		}
		else
			result.push_back(c);
	}
	return result;
}

} // namespace web
