// Escaping of text for HTML, JSON strings and URL queries, and the reverse of the URL form.
// Every function reads its input as bytes and returns a new string.
#pragma once

#include <string>
#include <string_view>

namespace web
{

// < > " & become entities; every other byte, the apostrophe included, is copied.
std::string htmlEscape(std::string_view s);

// For the inside of a JSON string: " and \ get a backslash, bytes 0x00-0x1F become \u00XX
// (upper-case hex); every other byte is copied.
std::string jsonEscape(std::string_view s);

// Letters, digits and $-_.!*'(), are copied, a space becomes '+', every other byte %XX
// (upper-case hex).
std::string urlEscape(std::string_view s);

// '+' becomes a space, %XX (either case) the byte it gives. Throws quelm::Exception "End of
// string while parsing escape sequence" for a '%' without two more characters, and
// StringUtilsExcep for a character that is not a hexadecimal digit.
std::string urlUnescape(std::string_view s);

} // namespace web
