// A cursor over a byte text with primitives that each read or match one token. A primitive
// that succeeds moves the position past what it consumed and returns true; one that fails
// returns false and leaves the position where it was. Nothing allocates or throws. No
// primitive skips whitespace on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Parser
{
public:
	// Views the string's bytes; the string must outlive the parser.
	explicit Parser(const std::string& s) : text(s.data()), pos(0), text_size(s.size()) {}
	// A temporary would leave the parser dangling.
	explicit Parser(std::string&&) = delete;
	// Views len bytes at data (no terminator needed; zero bytes are ordinary bytes).
	Parser(const char* data, uint64_t len) : text(data), pos(0), text_size(len) {}

	bool eof() const { return pos >= text_size; }
	bool notEOF() const { return pos < text_size; }
	// The byte at the position. REQUIRES: notEOF().
	char currentChar() const { return text[pos]; }
	// Skips space, TAB, LF and CR.
	void skipWhitespace();

	// An empty literal matches without consuming.
	bool matchLiteral(const char* literal);
	bool matchString(std::string_view s);

	// One or more ASCII letters. out is written also on failure (then empty).
	bool readLetters(std::string_view& out);
	// A letter or '_' followed by letters, digits and '_'. out is not written on failure.
	bool readIdentifier(std::string_view& out);
	// One or more bytes that are not whitespace. out is written also on failure (then empty).
	bool readNonWhitespace(std::string_view& out);

	// Unsigned decimal digits that fit the type. With no digit, out is set to 0; on overflow
	// out is untouched.
	bool readUInt32(uint32_t& out);
	bool readUInt64(uint64_t& out);
	// Optional '+' or '-', then decimal digits; out is not written on failure.
	bool readInt32(int32_t& out);
	bool readInt64(int64_t& out);
	// The longest prefix that is a decimal number (or "Inf" after an optional sign), then one
	// 'f' or 'F' when present. NaN is refused. out is not written on failure.
	bool readDouble(double& out);
	bool readFloat(float& out);

	const char* text; // not owned
	uint64_t pos;
	uint64_t text_size;
};
