#include "scripting/LuauFrontEnd.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

namespace luau
{

const char* const INTERRUPT_GLOBAL = "\x80interrupt";

namespace
{

constexpr int MAX_NESTING = 256;
const char* const INTERRUPT_LOCAL = "\x80i";
const char* const INTERRUPT_CALL = "\x80i();";
// Luau's floor division; math itself may be shadowed by a script.
const char* const FLOOR_LOCAL = "\x80"
                                "f";

enum class Tok
{
	Name,
	Number,
	String,
	Symbol,
	Eof
};

struct Token
{
	Tok type = Tok::Eof;
	size_t begin = 0, end = 0;
	uint32_t line = 0, column = 0;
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

bool isKeyword(const std::string& s)
{
	for(const char* k : {"and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
	                     "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"})
		if(s == k) return true;
	return false;
}

class Translator
{
public:
	explicit Translator(const std::string& source) : src(source) { next(); }

	std::string run()
	{
		out = std::string("local ") + INTERRUPT_LOCAL + "=" + INTERRUPT_GLOBAL + "; local " + FLOOR_LOCAL +
		      "=math.floor; " + INTERRUPT_CALL;
		block();
		if(tok.type != Tok::Eof) fail("<eof>");
		return out;
	}

private:
	const std::string& src;
	size_t pos = 0;
	uint32_t line = 0;
	size_t line_start = 0;
	Token tok;
	std::string out;
	uint32_t out_line = 0;
	int depth = 0;

	// Lexer.

	[[noreturn]] void failAt(const std::string& message, uint32_t l, uint32_t c)
	{
		Location loc;
		loc.begin_line = loc.end_line = l;
		loc.begin_column = loc.end_column = c;
		throw ParseError(message, loc);
	}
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
		tok.begin = pos;
		tok.line = line;
		tok.column = uint32_t(pos - line_start);
		if(pos >= src.size())
		{
			tok.type = Tok::Eof;
			tok.end = pos;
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
			shortString(c);
		else if(c == '[' && longBracket(pos) >= 0)
		{
			skipLong(longBracket(pos));
			tok.type = Tok::String;
		}
		else
		{
			static const char* const multi[] = {"...", "..", "==", "~=", "<=", ">=", "//"};
			tok.type = Tok::Symbol;
			size_t len = 1;
			for(const char* m : multi)
				if(src.compare(pos, std::char_traits<char>::length(m), m) == 0)
				{
					len = std::char_traits<char>::length(m);
					break;
				}
			if(len == 1 && std::string("+-*/%^#<>=(){}[];:,.").find(c) == std::string::npos)
				lexFail(std::string("Unexpected character '") + c + "'");
			pos += len;
		}
		tok.end = pos;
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
			if(digits.size() == 2) failAt("Malformed number", tok.line, tok.column);
			double value = 0;
			for(size_t i = 2; i < digits.size(); ++i)
				value = value * 2 + (digits[i] - '0');
			char buf[32];
			std::snprintf(buf, sizeof buf, "%.17g", value);
			tok.written = buf;
		}
		else if(digits.size() != pos - start)
			tok.written = digits;
		// A suffix (1LL, 3i) would make LuaJIT's lexer load the FFI library.
		if(pos < src.size() && (isAlnum(src[pos]) || src[pos] == '.')) failAt("Malformed number", tok.line, tok.column);
	}

	void shortString(char quote)
	{
		tok.type = Tok::String;
		++pos;
		for(;;)
		{
			if(pos >= src.size() || src[pos] == '\n') lexFail("Unfinished string");
			const char c = src[pos++];
			if(c == quote) return;
			if(c == '\\' && pos < src.size())
			{
				if(src[pos] == '\n')
				{
					++pos;
					newline();
				}
				else
					++pos;
			}
		}
	}

	// Parser helpers.

	std::string text() const
	{
		switch(tok.type)
		{
		case Tok::Eof:
			return "<eof>";
		default:
			return tok.written.empty() ? src.substr(tok.begin, tok.end - tok.begin) : tok.written;
		}
	}
	bool is(const char* s) const { return (tok.type == Tok::Name || tok.type == Tok::Symbol) && text() == s; }
	bool isName() const { return tok.type == Tok::Name && !isKeyword(text()); }

	[[noreturn]] void fail(const std::string& expected)
	{
		const std::string found = tok.type == Tok::Eof ? "<eof>" : "'" + text() + "'";
		failAt("Expected " + expected + ", got " + found, tok.line, tok.column);
	}

	void emitAt(uint32_t l, const std::string& s)
	{
		while(out_line < l)
		{
			out += '\n';
			out_line++;
		}
		out += ' ';
		out += s;
		for(char c : s)
			if(c == '\n') out_line++;
	}
	void emit(const std::string& s) { emitAt(tok.line, s); }

	// Writes the current token and moves on.
	void take()
	{
		if(tok.type == Tok::Name && text() == "goto")
			emit("\x80goto");
		else
			emit(text());
		next();
	}
	void expect(const char* s)
	{
		if(!is(s)) fail(std::string("'") + s + "'");
		take();
	}
	void name()
	{
		if(!isName()) fail("identifier");
		take();
	}

	struct Nest
	{
		Translator& t;
		explicit Nest(Translator& t_) : t(t_)
		{
			if(++t.depth > MAX_NESTING) t.failAt("Exceeded allowed nesting depth of 256", t.tok.line, t.tok.column);
		}
		~Nest() { t.depth--; }
	};

	bool blockEnds() const { return tok.type == Tok::Eof || is("end") || is("else") || is("elseif") || is("until"); }

	void block()
	{
		Nest nest(*this);
		while(!blockEnds())
		{
			const bool last = is("return") || is("break");
			statement();
			if(is(";")) take();
			if(last) break;
		}
	}

	void loopBody()
	{
		emitAt(out_line, INTERRUPT_CALL);
		block();
	}

	void statement()
	{
		if(is("if"))
		{
			take();
			expr();
			expect("then");
			block();
			while(is("elseif"))
			{
				take();
				expr();
				expect("then");
				block();
			}
			if(is("else"))
			{
				take();
				block();
			}
			expect("end");
		}
		else if(is("while"))
		{
			take();
			expr();
			expect("do");
			loopBody();
			expect("end");
		}
		else if(is("do"))
		{
			take();
			block();
			expect("end");
		}
		else if(is("for"))
		{
			take();
			name();
			if(is("="))
			{
				take();
				expr();
				expect(",");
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
					name();
				}
				expect("in");
				exprList();
			}
			expect("do");
			loopBody();
			expect("end");
		}
		else if(is("repeat"))
		{
			take();
			loopBody();
			expect("until");
			expr();
		}
		else if(is("function"))
		{
			take();
			name();
			while(is("."))
			{
				take();
				name();
			}
			if(is(":"))
			{
				take();
				name();
			}
			funcBody();
		}
		else if(is("local"))
		{
			take();
			if(is("function"))
			{
				take();
				name();
				funcBody();
			}
			else
			{
				name();
				while(is(","))
				{
					take();
					name();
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
			if(!blockEnds() && !is(";")) exprList();
		}
		else if(is("break"))
			take();
		else
		{
			const Token first = tok;
			const bool call = suffixedExpr();
			if(is("=") || is(","))
			{
				if(call) failAt("Assigned expression must be a variable or a field", first.line, first.column);
				while(is(","))
				{
					take();
					const Token target = tok;
					if(suffixedExpr())
						failAt("Assigned expression must be a variable or a field", target.line, target.column);
				}
				expect("=");
				exprList();
			}
			else if(!call)
				fail("'='");
		}
	}

	void funcBody()
	{
		Nest nest(*this);
		expect("(");
		if(!is(")"))
			for(;;)
			{
				if(is("..."))
				{
					take();
					break;
				}
				name();
				if(!is(",")) break;
				take();
			}
		expect(")");
		emitAt(out_line, INTERRUPT_CALL);
		block();
		expect("end");
	}

	void exprList()
	{
		expr();
		while(is(","))
		{
			take();
			expr();
		}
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

	void expr(int limit = 0)
	{
		Nest nest(*this);
		const size_t start = out.size();
		if(is("not") || is("-") || is("#"))
		{
			take();
			expr(UNARY_PRIORITY);
		}
		else
			simpleExpr();
		for(;;)
		{
			if(tok.type != Tok::Name && tok.type != Tok::Symbol) return;
			int right = 0;
			const int left = binaryPriority(text(), right);
			if(left <= limit) return;
			if(is("//"))
			{
				// a // b: floor(a / b) round what is written so far of this operand.
				out.insert(start, std::string(" ") + FLOOR_LOCAL + "((");
				emit(")/(");
				next();
				expr(right);
				emitAt(out_line, "))");
				continue;
			}
			take();
			expr(right);
		}
	}

	void simpleExpr()
	{
		if(tok.type == Tok::Number || tok.type == Tok::String || is("nil") || is("true") || is("false") || is("..."))
			take();
		else if(is("{"))
			table();
		else if(is("function"))
		{
			take();
			funcBody();
		}
		else
			suffixedExpr();
	}

	void table()
	{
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
			else if(isName())
			{
				// "a = 1" or an expression starting with a name: look past the name.
				size_t p = tok.end;
				while(p < src.size() && (src[p] == ' ' || src[p] == '\t' || src[p] == '\r' || src[p] == '\n'))
					++p;
				if(p < src.size() && src[p] == '=' && (p + 1 >= src.size() || src[p + 1] != '='))
				{
					take();
					expect("=");
				}
				expr();
			}
			else
				expr();
			if(is(",") || is(";"))
				take();
			else
				break;
		}
		expect("}");
	}

	// Returns whether the expression ends in a call.
	bool suffixedExpr()
	{
		if(is("("))
		{
			take();
			expr();
			expect(")");
		}
		else if(isName())
			take();
		else
			fail("identifier when parsing expression");
		bool call = false;
		for(;;)
		{
			if(is("."))
			{
				take();
				name();
				call = false;
			}
			else if(is("["))
			{
				take();
				expr();
				expect("]");
				call = false;
			}
			else if(is(":"))
			{
				take();
				name();
				args();
				call = true;
			}
			else if(is("(") || is("{") || tok.type == Tok::String)
			{
				args();
				call = true;
			}
			else
				return call;
		}
	}

	void args()
	{
		if(tok.type == Tok::String)
			take();
		else if(is("{"))
			table();
		else if(is("("))
		{
			take();
			if(!is(")")) exprList();
			expect(")");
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
