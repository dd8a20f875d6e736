/*
 * Turns JSON text into nodes by recursive descent, then answers typed queries on them. parseBuffer
 * creates a cursor and parseNode picks a parse function from the character under it; that function
 * appends its node first, advances the shared cursor past its text and returns the node's index.
 * Containers store those indices, so look-ups that reach a child's value need the parser owning
 * the nodes. Malformed text and wrong types are reported by exceptions, and a failed parse leaves
 * its partial nodes behind.
 */
#include "foundation/JSONParser.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "foundation/UTF8Utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Bounds the recursion, and with it the stack used. Each container costs two steps, one into
// parseArray or parseObject and one into its element: a value inside 128 containers is at depth
// 256 and passes, one inside 129 is at 258 and throws.
inline constexpr int MAX_PARSE_DEPTH = 256;
} // namespace

// ---------------------------------------------------------------- JSONNode

const char* JSONNode::typeName(int type)
{
	switch(type)
	{
	case Type_Number:
		return "Number";
	case Type_String:
		return "String";
	case Type_Boolean:
		return "Boolean";
	case Type_Array:
		return "Array";
	case Type_Object:
		return "Object";
	case Type_Null:
		return "Null";
	default:
		return "[Unknown]";
	}
}

void JSONNode::checkType(Type expected) const
{
	if(type != expected)
		throw quelm::Exception(std::string("Expected type ") + typeName(expected) + ", got type " + typeName(type) +
		                       ".");
}

// A Boolean keeps its 0 or 1 in the same field, so the type test is what stops true from being
// read as the number 1.
double JSONNode::getDoubleValue() const
{
	if(type != Type_Number) throw quelm::Exception("Expected type Number.");
	return value;
}

int32_t JSONNode::getIntValue() const
{
	const double v = getDoubleValue();
	// Out of range is outside the contract; clamp rather than convert with undefined behaviour.
	if(std::isnan(v)) return 0;
	// Both limits are exact as doubles, so whatever passes these two tests fits after truncation:
	// 3e9 gives 2147483647 and -3.9 gives -3.
	if(v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
	if(v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
	return (int32_t)v;
}

// Numbers are held as doubles, so an integer above 2^53 may already have been rounded before it
// gets here.
uint64_t JSONNode::getUInt64Value() const
{
	const double v = getDoubleValue();
	if(!(v > 0)) // negative and NaN
		return 0;
	// The bound is 2^64 because the largest uint64, 2^64 - 1, has no exact double.
	if(v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
	// The upper half is converted through the signed range: 2^63 + 2048 becomes 2048, is cast, and
	// gets 2^63 added back. The subtraction is exact for doubles in this range, so no precision is
	// lost.
	if(v >= 9223372036854775808.0) return (uint64_t)(v - 9223372036854775808.0) + 9223372036854775808ull;
	return (uint64_t)v;
}

bool JSONNode::getBoolValue() const
{
	if(type != Type_Boolean) throw quelm::Exception("Expected type Boolean.");
	return value != 0;
}

const std::string& JSONNode::getStringValue() const
{
	if(type != Type_String) throw quelm::Exception(std::string("Expected type String - type was ") + typeName(type));
	return string_v;
}

// Scans the members linearly, so the cost grows with the object's size. The result points into
// parser.nodes and dangles once a later parse makes that vector reallocate. A missing name gives
// null, while calling this on a non-object throws.
const JSONNode* JSONNode::findChild(const JSONParser& parser, std::string_view name) const
{
	if(type != Type_Object) throw quelm::Exception("Expected type object.");
	for(const JSONNameValuePair& pair : name_val_pairs)
		if(pair.name == name)
		{
			// Indices have meaning only in the parser that created this node; this check catches
			// just those beyond the end of the given parser's nodes.
			runtimeCheck(pair.value_node_index < (uint32_t)parser.nodes.size());
			return &parser.nodes[pair.value_node_index];
		}
	return nullptr;
}

const JSONNode& JSONNode::getChild(const JSONParser& parser, std::string_view name) const
{
	const JSONNode* child = findChild(parser, name);
	if(!child) throw quelm::Exception("Failed to find child name/value pair with name '" + std::string(name) + "'.");
	return *child;
}

// Compares names only, so it needs no parser, and a member whose value is null still counts as
// present.
bool JSONNode::hasChild(std::string_view name) const
{
	if(type != Type_Object) throw quelm::Exception("Expected type object.");
	for(const JSONNameValuePair& pair : name_val_pairs)
		if(pair.name == name) return true;
	return false;
}

// A missing member and a member of another type both throw, with different messages; the first
// comes from getChild.
const JSONNode& JSONNode::getChildArray(const JSONParser& parser, std::string_view name) const
{
	const JSONNode& child = getChild(parser, name);
	if(child.type != Type_Array)
		throw quelm::Exception(
		    std::string("JSONNode::getChildArray(): Expected child to have type Array, actual type was ") +
		    typeName(child.type));
	return child;
}

const JSONNode& JSONNode::getChildObject(const JSONParser& parser, std::string_view name) const
{
	const JSONNode& child = getChild(parser, name);
	if(child.type != Type_Object)
		throw quelm::Exception("Expected child with name '" + std::string(name) + "' to have type object, had type " +
		                       typeName(child.type));
	return child;
}

const std::string& JSONNode::getChildStringValue(const JSONParser& parser, std::string_view name) const
{
	return getChild(parser, name).getStringValue();
}

// Does its own scan instead of using findChild because a member of another type is passed over,
// not rejected: {"a":1,"a":"x"} gives "x" for a, and {"a":1} gives the default.
std::string JSONNode::getChildStringValueOrDefault(const JSONParser& parser, std::string_view name,
                                                   std::string_view default_val) const
{
	if(type != Type_Object) throw quelm::Exception("Expected type object.");
	for(const JSONNameValuePair& pair : name_val_pairs)
		if(pair.name == name)
		{
			runtimeCheck(pair.value_node_index < (uint32_t)parser.nodes.size());
			const JSONNode& child = parser.nodes[pair.value_node_index];
			if(child.type == Type_String) return child.string_v;
		}
	return std::string(default_val);
}

double JSONNode::getChildDoubleValue(const JSONParser& parser, std::string_view name) const
{
	const JSONNode* child = findChild(parser, name);
	if(!child) throw quelm::Exception("Failed to find child node with name " + std::string(name) + ".");
	return child->getDoubleValue();
}

// The default covers absence only. A member that is present with another type, null included,
// still throws, unlike in the string version above.
double JSONNode::getChildDoubleValueOrDefault(const JSONParser& parser, std::string_view name, double default_val) const
{
	const JSONNode* child = findChild(parser, name);
	return child ? child->getDoubleValue() : default_val;
}

int32_t JSONNode::getChildIntValue(const JSONParser& parser, std::string_view name) const
{
	return getChild(parser, name).getIntValue();
}

int32_t JSONNode::getChildIntValueOrDefault(const JSONParser& parser, std::string_view name, int32_t default_val) const
{
	const JSONNode* child = findChild(parser, name);
	return child ? child->getIntValue() : default_val;
}

uint64_t JSONNode::getChildUInt64Value(const JSONParser& parser, std::string_view name) const
{
	return getChild(parser, name).getUInt64Value();
}

uint64_t JSONNode::getChildUInt64ValueOrDefault(const JSONParser& parser, std::string_view name,
                                                uint64_t default_val) const
{
	const JSONNode* child = findChild(parser, name);
	return child ? child->getUInt64Value() : default_val;
}

// ---------------------------------------------------------------- JSONParser

uint32_t JSONParser::parseBuffer(const char* data, uint32_t length)
{
	// Typical documents hold about one value per 8 bytes; reserving that much up front avoids
	// most of the vector's regrowth copies. Capped so that a huge text does not reserve
	// gigabytes at once (growth carries on normally past the cap).
	// Only ever grows geometrically, so repeated parses into one parser stay linear.
	const size_t wanted = nodes.size() + std::min<size_t>(length / 8, 1 << 20);
	// An empty parser given 8000 bytes reserves 1000 nodes. One that is full at 1000 and is given
	// 80 bytes wants 1010 but reserves 2000, so many small parses don't each trigger a
	// reallocation.
	if(wanted > nodes.capacity()) nodes.reserve(std::max(wanted, 2 * nodes.capacity()));

	Parser p(data, length);
	return parseNode(p, 0);
}

// Appending may move the whole vector, so callers keep the returned index and look the node up
// again after anything that can add nodes.
uint32_t JSONParser::newNode(int32_t type)
{
	const uint32_t index = (uint32_t)nodes.size();
	nodes.emplace_back();
	nodes.back().type = type;
	return index;
}

// The column is a byte offset from the start of the line, counted from 0, so pos minus column is
// where the line begins. Column 3 prints three dashes and puts the caret under the fourth byte.
std::string JSONParser::errorPositionText(const Parser& p)
{
	const std::string_view text(p.text, p.text_size);
	const StringUtils::LineAndColumn lc = StringUtils::lineAndColumnAt(text, p.pos);
	return "\nline " + StringUtils::formatUInt64(lc.line + 1) + ", col " + StringUtils::formatUInt64(lc.column) + "\n" +
	       StringUtils::lineTextFrom(text, p.pos - lc.column) + "\n" + std::string(lc.column, '-') + "^";
}

// Expects the cursor on the value's first character: it skips no whitespace itself, so the
// container parsers do that before each call.
uint32_t JSONParser::parseNode(Parser& p, int depth)
{
	if(p.eof()) throw quelm::Exception("Unexpected end of file while parsing JSON node." + errorPositionText(p));
	if(depth > MAX_PARSE_DEPTH) throw quelm::Exception("Parse depth is too large. (> 256)");

	const char c = p.currentChar();
	switch(c)
	{
	case '"':
		return parseStringNode(p);
	case '[':
		return parseArray(p, depth + 1);
	case '{':
		return parseObject(p, depth + 1);
	case 't':
		return parseTrue(p);
	case 'f':
		return parseFalse(p);
	case 'n':
		return parseNull(p);
	default:
		// Only a minus sign or a digit starts a number, so "+1" and ".5" end in the exception
		// below.
		if(c == '-' || (c >= '0' && c <= '9')) return parseNumber(p);
		throw quelm::Exception("Unexpected character '" + std::string(1, c) + "'" + errorPositionText(p));
	}
}

// Child nodes are not contiguous, since a nested container's elements are appended before its next
// sibling. [[1],2] makes node 0 the outer array, 1 the inner, 2 the number 1 and 3 the number 2,
// with child indices 1 and 3 in the outer array.
uint32_t JSONParser::parseArray(Parser& p, int depth)
{
	const uint32_t index = newNode(JSONNode::Type_Array);
	p.pos++; // '['
	p.skipWhitespace();
	// Testing for the bracket before each element admits both an empty array and a trailing comma:
	// in [1,] the loop ends after one child. At the end of the text the loop is entered, and
	// parseNode reports the error.
	while(!(p.notEOF() && p.currentChar() == ']'))
	{
		const uint32_t child = parseNode(p, depth + 1);
		nodes[index].child_indices.push_back(child); // through the index: nodes may have moved
		p.skipWhitespace();
		if(p.eof()) throw quelm::Exception("Expected ]" + errorPositionText(p));
		// Anything but a comma ends the list, and the check after the loop then demands the
		// bracket, so [1 2] fails at the 2.
		if(p.currentChar() != ',') break;
		p.pos++;
		p.skipWhitespace();
	}
	if(p.eof() || p.currentChar() != ']') throw quelm::Exception("Expected ]" + errorPositionText(p));
	p.pos++;
	return index;
}

uint32_t JSONParser::parseObject(Parser& p, int depth)
{
	const uint32_t index = newNode(JSONNode::Type_Object);
	p.pos++; // '{'
	p.skipWhitespace();
	while(!(p.notEOF() && p.currentChar() == '}'))
	{
		// The pair is added before its value is parsed. back() still means this pair afterwards,
		// because nested objects add members to their own nodes.
		nodes[index].name_val_pairs.emplace_back();
		std::string name;
		// Keys must be quoted strings; parseString throws on anything else, including the end of
		// the text after a comma.
		parseString(p, name);
		nodes[index].name_val_pairs.back().name = std::move(name);
		p.skipWhitespace();
		if(p.eof() || p.currentChar() != ':') throw quelm::Exception("Expected :" + errorPositionText(p));
		p.pos++;
		p.skipWhitespace();

		const uint32_t child = parseNode(p, depth + 1);
		nodes[index].name_val_pairs.back().value_node_index = child;
		p.skipWhitespace();
		if(p.eof()) throw quelm::Exception("Expected }" + errorPositionText(p));
		if(p.currentChar() != ',') break;
		p.pos++;
		p.skipWhitespace();
	}
	if(p.eof() || p.currentChar() != '}') throw quelm::Exception("Expected }" + errorPositionText(p));
	p.pos++;
	return index;
}

// Expects the cursor on the opening quote, appends the decoded text to out and leaves the cursor
// just past the closing quote. Raw newlines and other control bytes are accepted and copied
// unchanged.
void JSONParser::parseString(Parser& p, std::string& out)
{
	if(p.eof() || p.currentChar() != '"') throw quelm::Exception("Expected \"" + errorPositionText(p));
	p.pos++;

	const char* const text = p.text;
	const uint64_t size = p.text_size;
	while(true)
	{
		// Copy the run of ordinary bytes up to the next quote or backslash in one go.
		const uint64_t run_start = p.pos;
		// Scanning by byte can't split a UTF-8 character, since the bytes of a multi-byte sequence
		// are all 0x80 or above and never equal a quote or backslash.
		while(p.pos < size && text[p.pos] != '"' && text[p.pos] != '\\')
			p.pos++;
		out.append(text + run_start, p.pos - run_start);

		if(p.pos >= size) throw quelm::Exception("Expected \"" + errorPositionText(p));
		if(text[p.pos] == '"')
		{
			p.pos++;
			return;
		}

		// Escape sequence.
		if(p.pos + 1 >= size) throw quelm::Exception("EOF in escape sequence." + errorPositionText(p));
		// From here the cursor is on the escape letter. Each case must leave it on the last
		// character of the escape, which the increment after the switch then steps over.
		p.pos++;
		const char e = text[p.pos];
		switch(e)
		{
		case '"':
			out.push_back('"');
			break;
		case '/':
			out.push_back('/');
			break;
		case '\\':
			out.push_back('\\');
			break;
		case 'b':
			out.push_back('\x08');
			break;
		case 'f':
			out.push_back('\x0C');
			break;
		case 'n':
			out.push_back('\x0A');
			break;
		case 'r':
			out.push_back('\x0D');
			break;
		case 't':
			out.push_back('\x09');
			break;
		case 'u':
		{
			// The cursor is on the u and below size, so the unsigned subtraction can't wrap; it
			// counts the bytes left after the u.
			if(size - p.pos - 1 < 4)
				throw quelm::Exception("EOF while parsing unicode code point.." + errorPositionText(p));
			uint32_t code_point = 0;
			for(int i = 1; i <= 4; ++i)
			{
				try
				{
					// Each digit shifts in four bits: 00E9 builds 0, 0, 0xE and then 0xE9.
					code_point = (code_point << 4) | (uint32_t)StringUtils::hexDigitValue(text[p.pos + i]);
				}
				catch(StringUtilsExcep& ex)
				{
					// Rethrown to add the position; the cursor hasn't moved yet, so the caret
					// points at the u.
					throw quelm::Exception("Error while parsing unicode code point: " + ex.what() +
					                       errorPositionText(p));
				}
			}
			// Surrogates are not paired: each becomes its own three bytes.
			out += StringUtils::utf8FromCodePoint(code_point);
			p.pos += 4;
			break;
		}
		default:
			throw quelm::Exception("Invalid escape sequence." + errorPositionText(p));
		}
		p.pos++;
	}
}

uint32_t JSONParser::parseStringNode(Parser& p)
{
	const uint32_t index = newNode(JSONNode::Type_String);
	std::string s;
	parseString(p, s);
	nodes[index].string_v = std::move(s);
	return index;
}

// parseNode has looked at the first character only; Parser::readDouble decides how much of the
// text belongs to the number.
uint32_t JSONParser::parseNumber(Parser& p)
{
	const uint32_t index = newNode(JSONNode::Type_Number);
	double v;
	if(!p.readDouble(v)) throw quelm::Exception("Failed parsing number." + errorPositionText(p));
	nodes[index].value = v;
	return index;
}

// What follows the word is not examined here: in [truex] the array parser rejects the x, while
// after a root value it is ignored.
uint32_t JSONParser::parseTrue(Parser& p)
{
	const uint32_t index = newNode(JSONNode::Type_Boolean);
	if(!p.matchLiteral("true")) throw quelm::Exception("Expected 'true'" + errorPositionText(p));
	nodes[index].value = 1;
	return index;
}

uint32_t JSONParser::parseFalse(Parser& p)
{
	const uint32_t index = newNode(JSONNode::Type_Boolean);
	if(!p.matchLiteral("false")) throw quelm::Exception("Expected 'false'" + errorPositionText(p));
	nodes[index].value = 0;
	return index;
}

uint32_t JSONParser::parseNull(Parser& p)
{
	const uint32_t index = newNode(JSONNode::Type_Null);
	if(!p.matchLiteral("null")) throw quelm::Exception("Expected 'null'" + errorPositionText(p));
	return index;
}
