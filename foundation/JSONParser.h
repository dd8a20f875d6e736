// JSON reader: parses a whole text into a flat vector of nodes that refer to each other by
// index (never by address: the vector is reallocated while parsing). A container is created
// before its elements, so a fresh parser's root is node 0.
//
// Lenient in fixed ways (trailing commas, a number suffix 'f', text after the root value is
// ignored), strict in others (no whitespace before the root value, nesting limit of 256
// depth steps: 128 levels of containers holding values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JSONParser;
class Parser;

struct JSONNameValuePair
{
	std::string name;
	uint32_t value_node_index = 0;
};

class JSONNode
{
public:
	enum Type
	{
		Type_Number = 0,
		Type_String = 1,
		Type_Boolean = 2,
		Type_Array = 3,
		Type_Object = 4,
		Type_Null = 5
	};

	static const char* typeName(int type);

	// Throws quelm::Exception unless the node has the expected type.
	void checkType(Type expected) const;

	double getDoubleValue() const;
	// Truncated toward zero; values beyond the range are clamped (NaN gives 0).
	int32_t getIntValue() const;
	// Truncated toward zero, values from 2^63 up included; out-of-range values clamped.
	uint64_t getUInt64Value() const;
	bool getBoolValue() const;
	const std::string& getStringValue() const;

	// Member look-ups. The node must be an Object ("Expected type object."); names compare
	// byte for byte and the first member of a name wins.
	bool hasChild(std::string_view name) const;
	const JSONNode& getChildArray(const JSONParser& parser, std::string_view name) const;
	const JSONNode& getChildObject(const JSONParser& parser, std::string_view name) const;
	const std::string& getChildStringValue(const JSONParser& parser, std::string_view name) const;
	// The first member of the name that is a String; the default when there is none.
	std::string getChildStringValueOrDefault(const JSONParser& parser, std::string_view name,
	                                         std::string_view default_val) const;
	double getChildDoubleValue(const JSONParser& parser, std::string_view name) const;
	double getChildDoubleValueOrDefault(const JSONParser& parser, std::string_view name, double default_val) const;
	int32_t getChildIntValue(const JSONParser& parser, std::string_view name) const;
	int32_t getChildIntValueOrDefault(const JSONParser& parser, std::string_view name, int32_t default_val) const;
	uint64_t getChildUInt64Value(const JSONParser& parser, std::string_view name) const;
	uint64_t getChildUInt64ValueOrDefault(const JSONParser& parser, std::string_view name, uint64_t default_val) const;

	int32_t type = Type_Null;
	double value = 0; // the number of a Number; 0 or 1 for a Boolean
	std::string string_v;
	std::vector<uint32_t> child_indices;           // Array elements, in document order
	std::vector<JSONNameValuePair> name_val_pairs; // Object members, in document order, duplicates kept

private:
	// The first member of the name, or null.
	const JSONNode* findChild(const JSONParser& parser, std::string_view name) const;
	const JSONNode& getChild(const JSONParser& parser, std::string_view name) const;
};

class JSONParser
{
public:
	// Parses length bytes at data, appending to nodes (which is not cleared), and returns the
	// root node's index. Throws quelm::Exception with a message that, for most errors, ends in
	// the line, column and text of the error position. Nodes appended before a failure stay.
	uint32_t parseBuffer(const char* data, uint32_t length);

	std::vector<JSONNode> nodes;

private:
	uint32_t parseNode(Parser& p, int depth);
	uint32_t parseArray(Parser& p, int depth);
	uint32_t parseObject(Parser& p, int depth);
	uint32_t parseStringNode(Parser& p);
	uint32_t parseNumber(Parser& p);
	uint32_t parseTrue(Parser& p);
	uint32_t parseFalse(Parser& p);
	uint32_t parseNull(Parser& p);
	void parseString(Parser& p, std::string& out);
	uint32_t newNode(int32_t type);

	static std::string errorPositionText(const Parser& p);
};
