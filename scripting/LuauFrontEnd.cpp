#include "scripting/LuauFrontEnd.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace luau
{

const char* const INTERRUPT_GLOBAL = "\x80interrupt";
const char* const ITERATE_GLOBAL = "\x80iterate";
const char* const PASS_GLOBAL = "\x80pass";

namespace
{

constexpr int MAX_NESTING = 256;
const char* const INTERRUPT_LOCAL = "\x80i";
const char* const INTERRUPT_CALL = "\x80i();";
// Luau's floor division; math itself may be shadowed by a script.
const char* const FLOOR_LOCAL = "\x80"
                                "f";
// Interpolated strings convert each value as tostring does.
const char* const TOSTRING_LOCAL = "\x80s";
// Generalized iteration: the values after "in" pass through it.
const char* const ITERATE_LOCAL = "\x80n";
// Returns its arguments: "return f()" becomes "return pass(f())", so that f is no tail call and
// keeps its caller's frame, as Luau does.
const char* const PASS_LOCAL = "\x80r";
// The target's parts of a compound assignment, evaluated once.
const char* const TARGET_LOCAL = "\x80"
                                 "a";
const char* const KEY_LOCAL = "\x80"
                              "b";

enum class Tok
{
	Name,
	Number,
	String,
	InterpBegin, // `text{
	InterpMid,   // }text{
	InterpEnd,   // }text`
	Symbol,
	Eof
};

struct Token
{
	Tok type = Tok::Eof;
	size_t begin = 0, end = 0;
	uint32_t line = 0, column = 0;
	uint32_t end_line = 0; // a long string ends on a later line
	bool backtick = false;
	std::string written; // what to write instead of the source text, when not empty
};

bool isAlpha(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}
bool isAlnum(char c)
{
	return isAlpha(c) || isDigit(c);
}
bool isSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
int hexValue(char c)
{
	if(isDigit(c)) return c - '0';
	if(c >= 'a' && c <= 'f') return c - 'a' + 10;
	if(c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

bool isKeyword(const std::string& s)
{
	for(const char* k : {"and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
	                     "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"})
		if(s == k) return true;
	return false;
}

// A Lua 5.1 literal of the bytes, on one line, with no escape LuaJIT could read otherwise.
std::string quoteLua(const std::string& bytes)
{
	std::string q = "\"";
	for(unsigned char c : bytes)
	{
		if(c == '"' || c == '\\')
		{
			q += '\\';
			q += char(c);
		}
		else if(c >= 32 && c < 127)
			q += char(c);
		else
		{
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
			q += buf;
		}
	}
	return q + "\"";
}

void appendUtf8(std::string& s, uint32_t cp)
{
	if(cp < 0x80)
		s += char(cp);
	else if(cp < 0x800)
	{
		s += char(0xC0 | (cp >> 6));
		s += char(0x80 | (cp & 0x3F));
	}
	else if(cp < 0x10000)
	{
		s += char(0xE0 | (cp >> 12));
		s += char(0x80 | ((cp >> 6) & 0x3F));
		s += char(0x80 | (cp & 0x3F));
	}
	else
	{
		s += char(0xF0 | (cp >> 18));
		s += char(0x80 | ((cp >> 12) & 0x3F));
		s += char(0x80 | ((cp >> 6) & 0x3F));
		s += char(0x80 | (cp & 0x3F));
	}
}

// What a loop's continue statements need.
struct Loop
{
	int label = 0;
	bool has_continue = false;
	uint32_t continue_line = 0; // of the first continue
	bool is_repeat = false;
	// repeat: where the body's first local after a continue starts, and the names declared from
	// there on, which the condition cannot see.
	bool split = false;
	size_t split_pos = 0;
	std::vector<std::string> hidden_locals;
};

// What a suffixed expression was.
enum class Kind
{
	Call,
	Name,
	Field, // prefix . name
	Index, // prefix [ key ]
	Group  // ( expr )
};
struct Suffixed
{
	Kind kind = Kind::Name;
	size_t begin = 0;     // where its text starts in the output
	size_t last = 0;      // where its last suffix starts
	size_t key_begin = 0; // Index: the key's text
	size_t key_end = 0;
	bool name_primary = false; // starts with a name
	int suffixes = 0;
	bool simple_key = false; // Index: one name or literal
};

class Translator
{
public:
	explicit Translator(const std::string& source) : src(source) { next(); }

	std::string run()
	{
		block(nullptr);
		if(tok.type != Tok::Eof) fail("<eof>");
		std::string prologue = std::string("local ") + INTERRUPT_LOCAL + "=" + INTERRUPT_GLOBAL + "; local " +
		                       FLOOR_LOCAL + "=math.floor;";
		if(uses_tostring) prologue += std::string(" local ") + TOSTRING_LOCAL + "=tostring;";
		if(uses_iterate) prologue += std::string(" local ") + ITERATE_LOCAL + "=" + ITERATE_GLOBAL + ";";
		if(uses_pass) prologue += std::string(" local ") + PASS_LOCAL + "=" + PASS_GLOBAL + ";";
		return prologue + " " + INTERRUPT_CALL + out;
	}

private:
	const std::string& src;
	size_t pos = 0;
	uint32_t line = 0;
	size_t line_start = 0;
	Token tok;
	uint32_t prev_end_line = 0; // where the last consumed token ended
	uint64_t num_tokens = 0;
	std::string out;
	uint32_t out_line = 0;
	int depth = 0;
	int num_labels = 0;
	std::vector<Loop*> loops; // of the function being parsed, innermost last
	std::vector<std::pair<std::string, Token>>* name_uses = nullptr;
	bool uses_tostring = false, uses_iterate = false, uses_pass = false;
	bool vararg = true; // of the function being parsed; the chunk is one

	// Lexer.

	[[noreturn]] void failAt(const std::string& message, uint32_t l, uint32_t c)
	{
		Location loc;
		loc.begin_line = loc.end_line = l;
		loc.begin_column = loc.end_column = c;
		throw ParseError(message, loc);
	}
	[[noreturn]] void failAt(const std::string& message, const Token& t) { failAt(message, t.line, t.column); }
	[[noreturn]] void lexFail(const std::string& message) { failAt(message, line, uint32_t(pos - line_start)); }

	void newline()
	{
		line++;
		line_start = pos;
	}

	// At '[': the level of "[==[", or -1.
	int longBracket(size_t i) const
	{
		size_t j = i + 1;
		while(j < src.size() && src[j] == '=')
			++j;
		return (j < src.size() && src[j] == '[') ? int(j - i - 1) : -1;
	}

	void skipLong(int level)
	{
		pos += size_t(level) + 2;
		for(;;)
		{
			if(pos >= src.size()) lexFail("Unfinished long string or comment");
			const char c = src[pos];
			if(c == ']')
			{
				size_t j = pos + 1;
				while(j < src.size() && src[j] == '=')
					++j;
				if(j < src.size() && src[j] == ']' && int(j - pos - 1) == level)
				{
					pos = j + 1;
					return;
				}
			}
			++pos;
			if(c == '\n') newline();
		}
	}

	void next()
	{
		prev_end_line = tok.end_line;
		num_tokens++;
		for(;;)
		{
			if(pos >= src.size()) break;
			const char c = src[pos];
			if(c == '\n')
			{
				++pos;
				newline();
			}
			else if(c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')
				++pos;
			else if(c == '-' && pos + 1 < src.size() && src[pos + 1] == '-')
			{
				pos += 2;
				int level = -1;
				if(pos < src.size() && src[pos] == '[') level = longBracket(pos);
				if(level >= 0)
					skipLong(level);
				else
					while(pos < src.size() && src[pos] != '\n')
						++pos;
			}
			else
				break;
		}
		tok.written.clear();
		tok.backtick = false;
		tok.begin = pos;
		tok.line = line;
		tok.column = uint32_t(pos - line_start);
		if(pos >= src.size())
		{
			tok.type = Tok::Eof;
			tok.end = pos;
			tok.end_line = line;
			return;
		}
		const char c = src[pos];
		if(isAlpha(c))
		{
			while(pos < src.size() && isAlnum(src[pos]))
				++pos;
			tok.type = Tok::Name;
		}
		else if(isDigit(c) || (c == '.' && pos + 1 < src.size() && isDigit(src[pos + 1])))
			number();
		else if(c == '"' || c == '\'')
			quotedString(c);
		else if(c == '`')
		{
			++pos;
			tok.backtick = true;
			interpSegment(Tok::String, Tok::InterpBegin);
		}
		else if(c == '[' && longBracket(pos) >= 0)
		{
			const int level = longBracket(pos);
			skipLong(level);
			tok.type = Tok::String;
			const std::string raw = src.substr(tok.begin + size_t(level) + 2, pos - tok.begin - 2 * size_t(level) - 4);
			// LuaJIT counts a lone CR as a line: such a string is written out on one line.
			if(raw.find('\r') != std::string::npos) tok.written = quoteLua(longStringValue(raw));
		}
		else
		{
			// Longest first.
			static const char* const multi[] = {"...", "..=", "..", "//=", "//", "==", "~=", "<=", ">=",
			                                    "::",  "->",  "+=", "-=",  "*=", "/=", "%=", "^="};
			tok.type = Tok::Symbol;
			size_t len = 1;
			for(const char* m : multi)
				if(src.compare(pos, std::char_traits<char>::length(m), m) == 0)
				{
					len = std::char_traits<char>::length(m);
					break;
				}
			if(len == 1 && std::string("+-*/%^#<>=(){}[];:,.?|&").find(c) == std::string::npos)
				lexFail(std::string("Unexpected character '") + c + "'");
			pos += len;
		}
		tok.end = pos;
		tok.end_line = line;
	}

	void number()
	{
		tok.type = Tok::Number;
		const size_t start = pos;
		bool binary = false;
		if(src[pos] == '0' && pos + 1 < src.size() && (src[pos + 1] == 'x' || src[pos + 1] == 'X'))
		{
			pos += 2;
			while(pos < src.size() && (std::isxdigit(static_cast<unsigned char>(src[pos])) || src[pos] == '_'))
				++pos;
		}
		else if(src[pos] == '0' && pos + 1 < src.size() && (src[pos + 1] == 'b' || src[pos + 1] == 'B'))
		{
			binary = true;
			pos += 2;
			while(pos < src.size() && (src[pos] == '0' || src[pos] == '1' || src[pos] == '_'))
				++pos;
		}
		else
		{
			while(pos < src.size() && (isDigit(src[pos]) || src[pos] == '.' || src[pos] == '_'))
				++pos;
			if(pos < src.size() && (src[pos] == 'e' || src[pos] == 'E'))
			{
				++pos;
				if(pos < src.size() && (src[pos] == '+' || src[pos] == '-')) ++pos;
				while(pos < src.size() && (isDigit(src[pos]) || src[pos] == '_'))
					++pos;
			}
		}
		// Lua 5.1 knows neither digit separators nor binary literals.
		std::string digits;
		for(size_t i = start; i < pos; ++i)
			if(src[i] != '_') digits += src[i];
		if(binary)
		{
			if(digits.size() == 2) failAt("Malformed number", tok);
			double value = 0;
			for(size_t i = 2; i < digits.size(); ++i)
				value = value * 2 + (digits[i] - '0');
			char buf[32];
			std::snprintf(buf, sizeof buf, "%.17g", value);
			tok.written = buf;
		}
		else
		{
			if(!wellFormedNumber(digits)) failAt("Malformed number", tok);
			if(digits.size() != pos - start) tok.written = digits;
		}
		// A suffix (1LL, 3i) would make LuaJIT's lexer load the FFI library.
		if(pos < src.size() && (isAlnum(src[pos]) || src[pos] == '.')) failAt("Malformed number", tok);
	}

	// A long string's value: the first line break dropped, each break (CR, LF, CR LF, LF CR) a LF.
	static std::string longStringValue(const std::string& raw)
	{
		const auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
		// At a break at i: the index after it (a CR LF or LF CR pair is one break).
		const auto afterBreak = [&](size_t i)
		{ return (i + 1 < raw.size() && isBreak(raw[i + 1]) && raw[i + 1] != raw[i]) ? i + 2 : i + 1; };
		std::string v;
		size_t i = (!raw.empty() && isBreak(raw[0])) ? afterBreak(0) : 0;
		while(i < raw.size())
		{
			if(isBreak(raw[i]))
			{
				v += '\n';
				i = afterBreak(i);
			}
			else
				v += raw[i++];
		}
		return v;
	}

	// Hex with a digit, or decimal with a digit, at most one point and an exponent with digits.
	static bool wellFormedNumber(const std::string& d)
	{
		if(d.size() >= 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) return d.size() > 2;
		size_t i = 0, mantissa_digits = 0, points = 0;
		for(; i < d.size() && (isDigit(d[i]) || d[i] == '.'); ++i)
			d[i] == '.' ? ++points : ++mantissa_digits;
		if(mantissa_digits == 0 || points > 1) return false;
		if(i == d.size()) return true;
		++i; // the exponent's e
		if(i < d.size() && (d[i] == '+' || d[i] == '-')) ++i;
		if(i == d.size()) return false;
		for(; i < d.size(); ++i)
			if(!isDigit(d[i])) return false;
		return true;
	}

	[[noreturn]] void unfinishedString() { failAt("Malformed string; did you forget to finish it?", tok); }

	// After a backslash inside a string: appends what the escape stands for. False when it is
	// malformed (Luau's rules: \x takes two hex digits, \ddd at most 255, \u{...} at most 10FFFF).
	bool escape(std::string& value)
	{
		if(pos >= src.size()) unfinishedString();
		const char c = src[pos++];
		switch(c)
		{
		case '\n':
			newline();
			value += '\n';
			return true;
		case '\r':
			value += '\n';
			if(pos < src.size() && src[pos] == '\n')
			{
				++pos;
				newline();
			}
			return true;
		case 'a':
			value += '\a';
			return true;
		case 'b':
			value += '\b';
			return true;
		case 'f':
			value += '\f';
			return true;
		case 'n':
			value += '\n';
			return true;
		case 'r':
			value += '\r';
			return true;
		case 't':
			value += '\t';
			return true;
		case 'v':
			value += '\v';
			return true;
		case 'x':
		{
			if(pos + 1 >= src.size() || hexValue(src[pos]) < 0 || hexValue(src[pos + 1]) < 0) return false;
			value += char(hexValue(src[pos]) * 16 + hexValue(src[pos + 1]));
			pos += 2;
			return true;
		}
		case 'z':
			while(pos < src.size() && isSpace(src[pos]))
				if(src[pos++] == '\n') newline();
			return true;
		case 'u':
		{
			if(pos >= src.size() || src[pos] != '{') return false;
			++pos;
			uint32_t cp = 0;
			size_t n = 0;
			while(pos < src.size() && hexValue(src[pos]) >= 0)
			{
				cp = cp * 16 + uint32_t(hexValue(src[pos++]));
				if(cp > 0x10FFFF) return false;
				++n;
			}
			if(n == 0 || pos >= src.size() || src[pos] != '}') return false;
			++pos;
			appendUtf8(value, cp);
			return true;
		}
		case '\0':
			return false;
		default:
			if(isDigit(c))
			{
				unsigned v = unsigned(c - '0');
				for(int i = 0; i < 2 && pos < src.size() && isDigit(src[pos]); ++i)
					v = v * 10 + unsigned(src[pos++] - '0');
				if(v > 255) return false;
				value += char(v);
				return true;
			}
			value += c; // Luau keeps any other escaped character as itself
			return true;
		}
	}

	void quotedString(char quote)
	{
		tok.type = Tok::String;
		++pos;
		std::string value;
		bool escaped = false, malformed = false;
		for(;;)
		{
			if(pos >= src.size() || src[pos] == '\n' || src[pos] == '\r') unfinishedString();
			const char c = src[pos++];
			if(c == quote) break;
			if(c == '\\')
			{
				escaped = true;
				if(!escape(value)) malformed = true;
			}
			else
				value += c;
		}
		if(malformed) failAt("String literal contains malformed escape sequence", tok);
		// Escapes LuaJIT reads differently (or not at all) are written out again.
		if(escaped) tok.written = quoteLua(value);
	}

	// Reads an interpolated string's text up to '{' (giving open) or '`' (giving close).
	void interpSegment(Tok close, Tok open)
	{
		std::string value;
		bool malformed = false;
		for(;;)
		{
			if(pos >= src.size() || src[pos] == '\n' || src[pos] == '\r') unfinishedString();
			const char c = src[pos++];
			if(c == '`')
			{
				tok.type = close;
				break;
			}
			if(c == '{')
			{
				tok.type = open;
				break;
			}
			if(c == '\\')
			{
				if(!escape(value)) malformed = true;
			}
			else
				value += c;
		}
		if(malformed) failAt("Interpolated string literal contains malformed escape sequence", tok);
		tok.written = quoteLua(value);
	}

	// At the '}' that ends an interpolated value: the text after it.
	void nextInterpSegment()
	{
		prev_end_line = tok.end_line;
		tok.begin = pos;
		tok.line = line;
		tok.column = uint32_t(pos - line_start);
		interpSegment(Tok::InterpEnd, Tok::InterpMid);
		tok.end = pos;
		tok.end_line = line;
	}

	// The token after the current one.
	Token peek()
	{
		const size_t p = pos, ls = line_start;
		const uint32_t l = line, pel = prev_end_line;
		const uint64_t nt = num_tokens;
		const Token saved = tok;
		next();
		const Token result = tok;
		pos = p;
		line_start = ls;
		line = l;
		prev_end_line = pel;
		num_tokens = nt;
		tok = saved;
		return result;
	}

	// Parser helpers.

	std::string textOf(const Token& t) const
	{
		if(t.type == Tok::Eof) return "<eof>";
		return t.written.empty() ? src.substr(t.begin, t.end - t.begin) : t.written;
	}
	std::string text() const { return textOf(tok); }
	bool is(const char* s) const
	{
		return (tok.type == Tok::Name || tok.type == Tok::Symbol) && tok.end - tok.begin == std::strlen(s) &&
		       src.compare(tok.begin, tok.end - tok.begin, s) == 0;
	}
	static bool isToken(const Token& t, const std::string& source, const char* s)
	{
		return (t.type == Tok::Name || t.type == Tok::Symbol) && source.compare(t.begin, t.end - t.begin, s) == 0;
	}
	bool isName() const { return tok.type == Tok::Name && !isKeyword(text()); }
	bool isCompoundOp() const
	{
		for(const char* op : {"+=", "-=", "*=", "/=", "//=", "%=", "^=", "..="})
			if(is(op)) return true;
		return false;
	}

	std::string found() const
	{
		if(tok.type == Tok::Eof) return "<eof>";
		if(tok.type == Tok::String || tok.type == Tok::InterpBegin) return src.substr(tok.begin, tok.end - tok.begin);
		return "'" + src.substr(tok.begin, tok.end - tok.begin) + "'";
	}

	[[noreturn]] void fail(const std::string& expected) { failAt("Expected " + expected + ", got " + found(), tok); }

	// A closing token: names its opening one as Luau does.
	void expectMatch(const char* closer, const Token& opener)
	{
		if(is(closer))
		{
			take();
			return;
		}
		const std::string open = "'" + src.substr(opener.begin, opener.end - opener.begin) + "'";
		const std::string where = tok.line == opener.line ? "column " + std::to_string(opener.column + 1)
		                                                  : "line " + std::to_string(opener.line + 1);
		failAt(std::string("Expected '") + closer + "' (to close " + open + " at " + where + "), got " + found(), tok);
	}

	void padTo(uint32_t l)
	{
		while(out_line < l)
		{
			out += '\n';
			out_line++;
		}
	}
	void emitAt(uint32_t l, const std::string& s)
	{
		padTo(l);
		out += ' ';
		out += s;
		for(char c : s)
			if(c == '\n') out_line++;
	}
	void emit(const std::string& s) { emitAt(tok.line, s); }
	// Generated text that belongs after what was written last.
	void emitHere(const std::string& s) { emitAt(out_line, s); }

	// Writes the current token and moves on.
	void take()
	{
		if(tok.type == Tok::Name && text() == "goto")
			emit("\x80goto");
		else
			emit(text());
		next();
	}
	void expect(const char* s, const char* context = nullptr)
	{
		if(!is(s)) fail(std::string("'") + s + "'" + (context ? std::string(" when parsing ") + context : ""));
		take();
	}
	void name(const char* context)
	{
		if(!isName()) fail(std::string("identifier when parsing ") + context);
		take();
	}
	// A field or method name in a position where LuaJIT takes only a name: its keyword goto cannot
	// be written there.
	void memberName(const char* context)
	{
		if(isName() && text() == "goto") failAt("'goto' cannot name a method or a function's field here", tok);
		name(context);
	}
	void skip(const char* s, const char* context)
	{
		if(!is(s)) fail(std::string("'") + s + "'" + (context ? std::string(" when parsing ") + context : ""));
		next();
	}

	struct Nest
	{
		Translator& t;
		explicit Nest(Translator& t_) : t(t_)
		{
			if(++t.depth > MAX_NESTING) t.failAt("Exceeded allowed nesting depth of 256", t.tok);
		}
		~Nest() { t.depth--; }
	};

	bool blockEnds() const { return tok.type == Tok::Eof || is("end") || is("else") || is("elseif") || is("until"); }

	// repeat_loop: the loop whose body this block is, for its continue rule.
	void block(Loop* repeat_loop)
	{
		Nest nest(*this);
		while(!blockEnds())
		{
			if(repeat_loop && repeat_loop->has_continue && is("local") && !repeat_loop->split)
			{
				padTo(tok.line);
				repeat_loop->split = true;
				repeat_loop->split_pos = out.size();
			}
			std::vector<std::string> declared;
			const size_t statement_start = out.size();
			const bool last = statement(declared);
			if(repeat_loop && repeat_loop->split)
				repeat_loop->hidden_locals.insert(repeat_loop->hidden_locals.end(), declared.begin(), declared.end());
			if(is(";"))
			{
				// A dropped statement (a type alias) leaves its ';' alone, which LuaJIT refuses.
				if(out.find_first_not_of(" \t\r\n", statement_start) == std::string::npos)
					next();
				else
					take();
			}
			if(last) break;
		}
	}

	std::string labelName(const Loop& l) const
	{
		return "\x80"
		       "c" +
		       std::to_string(l.label);
	}

	void loopBody(Loop& l)
	{
		l.label = ++num_labels;
		loops.push_back(&l);
		emitHere(INTERRUPT_CALL);
		block(l.is_repeat ? &l : nullptr);
		loops.pop_back();
		if(!l.has_continue) return;
		if(l.split)
		{
			// The locals after a continue go into a block of their own, so that the jump does not
			// enter their scope; the condition cannot see them (checked at "until").
			out.insert(l.split_pos, " do");
			emitHere("end");
		}
		emitHere("::" + labelName(l) + "::");
	}

	// Returns whether the statement must be the last of its block.
	bool statement(std::vector<std::string>& declared)
	{
		if(is("if"))
		{
			take();
			expr();
			Token opener = tok;
			expect("then", "if statement");
			block(nullptr);
			while(is("elseif"))
			{
				take();
				expr();
				opener = tok;
				expect("then", "if statement");
				block(nullptr);
			}
			if(is("else"))
			{
				opener = tok;
				take();
				block(nullptr);
			}
			expectMatch("end", opener);
		}
		else if(is("while"))
		{
			take();
			expr();
			const Token opener = tok;
			expect("do", "while loop");
			Loop l;
			loopBody(l);
			expectMatch("end", opener);
		}
		else if(is("do"))
		{
			const Token opener = tok;
			take();
			block(nullptr);
			expectMatch("end", opener);
		}
		else if(is("for"))
			forStatement();
		else if(is("repeat"))
		{
			const Token opener = tok;
			take();
			Loop l;
			l.is_repeat = true;
			loopBody(l);
			expectMatch("until", opener);
			std::vector<std::pair<std::string, Token>> uses;
			auto* saved = name_uses;
			name_uses = &uses;
			expr();
			name_uses = saved;
			for(const auto& [used, where] : uses)
				for(const std::string& hidden : l.hidden_locals)
					if(used == hidden)
						failAt("Local " + used +
						           " used in the repeat..until condition is undefined because continue statement on "
						           "line " +
						           std::to_string(l.continue_line + 1) + " jumps over it",
						       where);
		}
		else if(is("function"))
		{
			const Token opener = tok;
			take();
			name("function name");
			while(is("."))
			{
				take();
				memberName("field name");
			}
			if(is(":"))
			{
				take();
				memberName("method name");
			}
			funcBody(opener);
		}
		else if(is("local"))
		{
			take();
			if(is("function"))
			{
				const Token opener = tok;
				take();
				declared.push_back(text());
				name("variable name");
				funcBody(opener);
			}
			else
			{
				for(;;)
				{
					declared.push_back(text());
					name("variable name");
					if(is(":"))
					{
						next();
						type();
					}
					if(!is(",")) break;
					take();
				}
				if(is("="))
				{
					take();
					exprList();
				}
			}
		}
		else if(is("return"))
		{
			take();
			if(!blockEnds() && !is(";"))
			{
				const size_t begin = out.size();
				if(exprList() == 1 && last_expr_multi && last_expr_call)
				{
					// No tail call: the callee keeps this frame below it, as in Luau.
					uses_pass = true;
					out.insert(begin, std::string(" ") + PASS_LOCAL + "(");
					emitHere(")");
				}
			}
			return true;
		}
		else if(is("break"))
		{
			if(loops.empty()) failAt("break statement must be inside a loop", tok);
			take();
			return true;
		}
		else if(is("continue") && continueFollows())
		{
			if(loops.empty()) failAt("continue statement must be inside a loop", tok);
			Loop& l = *loops.back();
			if(!l.has_continue) l.continue_line = tok.line;
			l.has_continue = true;
			emit("goto " + labelName(l));
			next();
			return true;
		}
		else if(is("export") && isToken(peek(), src, "type"))
		{
			next();
			typeAlias();
		}
		else if(is("type") && peek().type == Tok::Name)
			typeAlias();
		else
			exprStatement();
		return false;
	}

	// At a name "continue": is it the statement (not a call or assignment of a variable so named)?
	bool continueFollows()
	{
		const Token t = peek();
		for(const char* s : {"(", ".", "[", ":", "{", "=", ",", "+=", "-=", "*=", "/=", "//=", "%=", "^=", "..=", "::"})
			if(isToken(t, src, s)) return false;
		return t.type != Tok::String && t.type != Tok::InterpBegin;
	}

	void forStatement()
	{
		take();
		name("for loop");
		if(is(":"))
		{
			next();
			type();
		}
		if(is("="))
		{
			take();
			expr();
			expect(",", "index range");
			expr();
			if(is(","))
			{
				take();
				expr();
			}
		}
		else
		{
			while(is(","))
			{
				take();
				name("for loop");
				if(is(":"))
				{
					next();
					type();
				}
			}
			expect("in", "for loop");
			// Generalized iteration: a table is iterated as by pairs, or by its __iter.
			uses_iterate = true;
			emitHere(std::string(ITERATE_LOCAL) + "(");
			exprList();
			emitHere(")");
		}
		const Token opener = tok;
		expect("do", "for loop");
		Loop l;
		loopBody(l);
		expectMatch("end", opener);
	}

	void exprStatement()
	{
		const Token first = tok;
		const Suffixed target = suffixedExpr();
		if(isCompoundOp())
		{
			if(target.kind == Kind::Call || target.kind == Kind::Group)
				failAt("Assigned expression must be a variable or a field", first);
			compoundAssignment(target);
			return;
		}
		if(is("=") || is(","))
		{
			if(target.kind == Kind::Call || target.kind == Kind::Group)
				failAt("Assigned expression must be a variable or a field", first);
			while(is(","))
			{
				take();
				const Token t = tok;
				const Kind k = suffixedExpr().kind;
				if(k == Kind::Call || k == Kind::Group) failAt("Assigned expression must be a variable or a field", t);
			}
			expect("=", "assignment");
			exprList();
		}
		else if(target.kind != Kind::Call)
			failAt("Incomplete statement: expected assignment or a function call", first);
	}

	// The newlines of text, so that what follows stays on its line.
	static std::string newlinesOf(const std::string& s)
	{
		std::string n;
		for(char c : s)
			if(c == '\n') n += '\n';
		return n;
	}
	static std::string flat(std::string s)
	{
		for(char& c : s)
			if(c == '\n') c = ' ';
		return s;
	}

	// a op= e: the target's prefix and key are evaluated once.
	void compoundAssignment(const Suffixed& target)
	{
		std::string op = text();
		op.pop_back();
		next();
		std::string read; // the target read for the operation
		// A name read twice does the same, and LuaJIT's messages then name the variable.
		const bool repeatable = target.kind == Kind::Name || (target.name_primary && target.suffixes == 1 &&
		                                                      (target.kind == Kind::Field || target.simple_key));
		if(repeatable)
		{
			read = flat(out.substr(target.begin));
			emitHere("=");
		}
		else if(target.kind == Kind::Field)
		{
			const std::string prefix = out.substr(target.begin, target.last - target.begin);
			const std::string suffix = out.substr(target.last);
			out.resize(target.begin);
			out += std::string(" do local ") + TARGET_LOCAL + " =" + prefix + " ; " + TARGET_LOCAL + suffix + " =";
			read = std::string(" ") + TARGET_LOCAL + flat(suffix);
		}
		else
		{
			const std::string prefix = out.substr(target.begin, target.last - target.begin);
			const std::string open = out.substr(target.last, target.key_begin - target.last);
			const std::string key = out.substr(target.key_begin, target.key_end - target.key_begin);
			const std::string close = out.substr(target.key_end);
			out.resize(target.begin);
			const std::string slot = std::string(" ") + TARGET_LOCAL + " [ " + KEY_LOCAL + " ]";
			out += std::string(" do local ") + TARGET_LOCAL + " , " + KEY_LOCAL + " =" + prefix + " ," + key +
			       newlinesOf(open) + newlinesOf(close) + " ;" + slot + " =";
			read = slot;
		}
		if(op == "//")
		{
			out += std::string(" ") + FLOOR_LOCAL + "((" + read + " )/(";
			expr();
			emitHere("))");
		}
		else
		{
			out += read + " " + op + " (";
			expr();
			emitHere(")");
		}
		if(!repeatable) emitHere("end");
	}

	// Generics of a function or type alias: <T, U = number, V...>
	void genericList()
	{
		skip("<", nullptr);
		while(!is(">"))
		{
			if(!isName()) fail("identifier when parsing generic type name");
			next();
			if(is("...")) next();
			if(is("="))
			{
				next();
				typeOrPack();
			}
			if(!is(",")) break;
			next();
		}
		skip(">", "generic type list");
	}

	void funcBody(const Token& opener)
	{
		Nest nest(*this);
		std::vector<Loop*> outer;
		outer.swap(loops); // break and continue do not reach out of a function
		const bool outer_vararg = vararg;
		vararg = false;
		if(is("<")) genericList();
		expect("(", "function");
		if(!is(")"))
			for(;;)
			{
				if(is("..."))
				{
					vararg = true;
					take();
					if(is(":"))
					{
						next();
						typeOrPack();
					}
					break;
				}
				name("function argument");
				if(is(":"))
				{
					next();
					type();
				}
				if(!is(",")) break;
				take();
			}
		expect(")", "function");
		if(is(":"))
		{
			next();
			typeOrPack();
		}
		emitHere(INTERRUPT_CALL);
		block(nullptr);
		expectMatch("end", opener);
		loops.swap(outer);
		vararg = outer_vararg;
	}

	// Types are checked for form and dropped.

	void typeAlias()
	{
		next(); // "type"
		if(!isName()) fail("identifier when parsing type name");
		next();
		if(is("<")) genericList();
		skip("=", "type alias");
		type();
	}

	void type()
	{
		Nest nest(*this);
		if(is("|") || is("&")) next();
		simpleTypeWithSuffix();
		while(is("|") || is("&"))
		{
			next();
			simpleTypeWithSuffix();
		}
	}

	void simpleTypeWithSuffix()
	{
		simpleType(false);
		while(is("?"))
			next();
	}

	// A type or a type pack: (A, B), ...T, T...
	void typeOrPack()
	{
		if(is("..."))
		{
			next();
			type();
		}
		else if(isName() && isToken(peek(), src, "..."))
		{
			next();
			next();
		}
		else if(is("("))
			simpleType(true);
		else
			type();
	}

	// allow_pack: "(A, B)" without "->" is a pack here.
	void simpleType(bool allow_pack)
	{
		Nest nest(*this);
		if(is("nil") || is("true") || is("false") || (tok.type == Tok::String && !tok.backtick))
			next();
		else if(isName())
		{
			if(text() == "typeof" && isToken(peek(), src, "("))
			{
				// The expression is checked, not run.
				next();
				skip("(", "typeof");
				const size_t saved_size = out.size();
				const uint32_t saved_line = out_line;
				const bool t = uses_tostring, i = uses_iterate, p = uses_pass;
				expr();
				out.resize(saved_size); // all it wrote, even its insertions, lies past saved_size
				out_line = saved_line;
				uses_tostring = t;
				uses_iterate = i;
				uses_pass = p;
				skip(")", "typeof");
				return;
			}
			next();
			if(is("."))
			{
				next();
				if(!isName()) fail("identifier when parsing field name");
				next();
			}
			if(is("<"))
			{
				next();
				while(!is(">"))
				{
					typeOrPack();
					if(!is(",")) break;
					next();
				}
				skip(">", "type parameters");
			}
		}
		else if(is("{"))
			tableType();
		else if(is("<") || is("("))
		{
			if(is("<")) genericList();
			skip("(", "function type");
			int n = 0;
			bool pack = false;
			while(!is(")"))
			{
				if(isName() && isToken(peek(), src, ":"))
				{
					next();
					next();
				}
				if(is("...") || (isName() && isToken(peek(), src, "..."))) pack = true;
				typeOrPack();
				++n;
				if(!is(",")) break;
				next();
			}
			skip(")", "function type");
			if(is("->"))
			{
				next();
				typeOrPack();
			}
			else if(!allow_pack && (n != 1 || pack))
				fail("'->' when parsing function type");
		}
		else
			fail("type");
	}

	void tableType()
	{
		skip("{", nullptr);
		const bool access = (is("read") || is("write")) && peek().type == Tok::Name;
		if(!is("}") && !(isName() && isToken(peek(), src, ":")) && !is("[") && !access)
		{
			type(); // array type {T}
			skip("}", "table type");
			return;
		}
		while(!is("}"))
		{
			if((is("read") || is("write")) && peek().type == Tok::Name) next();
			if(is("["))
			{
				next();
				type();
				skip("]", "table type");
			}
			else if(isName())
				next();
			else
				fail("identifier when parsing table field");
			skip(":", "table field");
			type();
			if(is(",") || is(";"))
				next();
			else
				break;
		}
		skip("}", "table type");
	}

	// Returns the number of expressions.
	int exprList()
	{
		int n = 1;
		expr();
		while(is(","))
		{
			take();
			expr();
			++n;
		}
		return n;
	}

	static int binaryPriority(const std::string& op, int& right)
	{
		struct P
		{
			const char* op;
			int left, right;
		};
		static const P table[] = {{"or", 1, 1}, {"and", 2, 2}, {"<", 3, 3},  {">", 3, 3}, {"<=", 3, 3}, {">=", 3, 3},
		                          {"~=", 3, 3}, {"==", 3, 3},  {"..", 5, 4}, {"+", 6, 6}, {"-", 6, 6},  {"*", 7, 7},
		                          {"/", 7, 7},  {"//", 7, 7},  {"%", 7, 7},  {"^", 10, 9}};
		for(const P& p : table)
			if(op == p.op)
			{
				right = p.right;
				return p.left;
			}
		return -1;
	}
	static constexpr int UNARY_PRIORITY = 8;

	// Set by expr(): could the expression just parsed give several values (a call or "...") and
	// was it a call?
	bool last_expr_multi = false;
	bool last_expr_call = false;

	void expr(int limit = 0)
	{
		Nest nest(*this);
		const size_t start = out.size();
		bool multi = false, call = false;
		if(is("not") || is("-") || is("#"))
		{
			take();
			expr(UNARY_PRIORITY);
		}
		else
			simpleExpr(multi, call);
		for(;;)
		{
			if(tok.type != Tok::Name && tok.type != Tok::Symbol) break;
			int right = 0;
			const int left = binaryPriority(text(), right);
			if(left <= limit) break;
			multi = call = false;
			if(is("//"))
			{
				// a // b: floor(a / b) round what is written so far of this operand.
				out.insert(start, std::string(" ") + FLOOR_LOCAL + "((");
				emit(")/(");
				next();
				expr(right);
				emitHere("))");
				continue;
			}
			take();
			expr(right);
		}
		last_expr_multi = multi;
		last_expr_call = call;
	}

	void simpleExpr(bool& multi, bool& call)
	{
		const size_t start = out.size();
		if(tok.type == Tok::Number || tok.type == Tok::String || is("nil") || is("true") || is("false"))
			take();
		else if(is("..."))
		{
			if(!vararg) failAt("Cannot use '...' outside of a vararg function", tok);
			multi = true;
			take();
		}
		else if(is("{"))
			table();
		else if(is("function"))
		{
			const Token opener = tok;
			take();
			funcBody(opener);
		}
		else if(is("if"))
			ifElseExpr();
		else if(tok.type == Tok::InterpBegin)
			interpolatedString();
		else
		{
			call = multi = suffixedExpr().kind == Kind::Call;
		}
		if(is("::"))
		{
			while(is("::"))
			{
				next();
				type();
			}
			// A cast gives one value.
			if(multi)
			{
				out.insert(start, " (");
				emitHere(")");
			}
			multi = call = false;
		}
	}

	void ifElseExpr()
	{
		Nest nest(*this);
		struct Span
		{
			size_t begin, end;
		};
		std::vector<Span> values;
		bool all_true = true; // are all "then" values true literals? then no boxing is needed
		emit("((");
		next();
		auto value = [&](bool then_value)
		{
			const size_t b = out.size();
			const uint64_t first = num_tokens;
			const bool literal = tok.type == Tok::Number || (tok.type == Tok::String && !tok.backtick) || is("true");
			expr();
			if(then_value && !(literal && num_tokens == first + 1)) all_true = false;
			values.push_back({b, out.size()});
		};
		expr();
		if(!is("then")) fail("'then' when parsing if-then-else expression");
		emit(") and");
		next();
		value(true);
		while(is("elseif"))
		{
			emit("or (");
			next();
			expr();
			if(!is("then")) fail("'then' when parsing if-then-else expression");
			emit(") and");
			next();
			value(true);
		}
		if(!is("else")) fail("'else' when parsing if-then-else expression");
		emit("or");
		next();
		value(false);
		emitHere(")");
		if(!all_true)
		{
			// A false or nil value must not fall through to the next branch: each value is boxed.
			for(size_t i = values.size(); i-- > 0;)
			{
				out.insert(values[i].end, " }");
				out.insert(values[i].begin, " {");
			}
			emitHere("[1]");
		}
	}

	// `a{x}b` to ("a" .. tostring(x) .. "b").
	void interpolatedString()
	{
		uses_tostring = true;
		emit("(" + tok.written);
		next();
		for(;;)
		{
			if(is("}")) failAt("Malformed interpolated string, expected expression inside '{}'", tok);
			emitHere(std::string("..") + TOSTRING_LOCAL + "(");
			expr();
			if(!is("}")) fail("'}' when parsing interpolated string");
			emitHere(")");
			nextInterpSegment();
			emit(".." + tok.written);
			if(tok.type == Tok::InterpEnd)
			{
				emitHere(")");
				next();
				return;
			}
			next();
		}
	}

	void table()
	{
		const Token opener = tok;
		expect("{");
		while(!is("}"))
		{
			if(is("["))
			{
				take();
				expr();
				expect("]");
				expect("=");
				expr();
			}
			else if(isName() && isToken(peek(), src, "="))
			{
				if(text() == "goto")
				{
					emit("[ \"goto\" ]");
					next();
				}
				else
					take();
				expect("=");
				expr();
			}
			else
				expr();
			if(is(",") || is(";"))
				take();
			else
				break;
		}
		expectMatch("}", opener);
	}

	Suffixed suffixedExpr()
	{
		Suffixed s;
		padTo(tok.line);
		s.begin = out.size();
		if(is("("))
		{
			const Token opener = tok;
			take();
			expr();
			expectMatch(")", opener);
			s.kind = Kind::Group;
		}
		else if(isName())
		{
			if(name_uses) name_uses->emplace_back(text(), tok);
			take();
			s.kind = Kind::Name;
			s.name_primary = true;
		}
		else
			fail("identifier when parsing expression");
		for(;;)
		{
			if(is("."))
			{
				s.last = out.size();
				s.suffixes++;
				const Token dot = tok;
				next();
				if(!isName()) fail("identifier when parsing field name");
				if(text() == "goto")
				{
					// A keyword of LuaJIT's: the field is reached by its key.
					emitAt(dot.line, "[");
					s.key_begin = out.size();
					emit("\"goto\"");
					s.key_end = out.size();
					emit("]");
					next();
					s.kind = Kind::Index;
					s.simple_key = true;
				}
				else
				{
					emitAt(dot.line, ".");
					take();
					s.kind = Kind::Field;
				}
			}
			else if(is("["))
			{
				s.last = out.size();
				s.suffixes++;
				const Token opener = tok;
				take();
				s.key_begin = out.size();
				const uint64_t first = num_tokens;
				const bool plain =
				    (tok.type == Tok::Name || tok.type == Tok::Number || (tok.type == Tok::String && !tok.backtick));
				expr();
				s.simple_key = plain && num_tokens == first + 1;
				s.key_end = out.size();
				expectMatch("]", opener);
				s.kind = Kind::Index;
			}
			else if(is(":"))
			{
				take();
				memberName("method name");
				args();
				s.suffixes++;
				s.kind = Kind::Call;
			}
			else if(is("(") || is("{") || (tok.type == Tok::String && !tok.backtick))
			{
				if(is("(") && tok.line != prev_end_line)
					failAt(
					    "Ambiguous syntax: this looks like an argument list for a function call, but could also be a "
					    "start of new statement; use ';' to separate statements",
					    tok);
				args();
				s.suffixes++;
				s.kind = Kind::Call;
			}
			else
				return s;
		}
	}

	void args()
	{
		if(tok.type == Tok::String && !tok.backtick && !tok.written.empty() && tok.end_line > tok.line)
		{
			// Written on one line, the string would leave a following "(" on a later line than
			// the call's last token, which LuaJIT refuses as ambiguous: the ")" ends where it did.
			emit("( " + tok.written);
			const uint32_t end_line = tok.end_line;
			next();
			emitAt(end_line, ")");
		}
		else if(tok.type == Tok::String && !tok.backtick)
			take();
		else if(is("{"))
			table();
		else if(is("("))
		{
			const Token opener = tok;
			take();
			if(!is(")")) exprList();
			expectMatch(")", opener);
		}
		else
			fail("function arguments");
	}
};

} // namespace

std::string translate(const std::string& source)
{
	Translator t(source);
	return t.run();
}

} // namespace luau
