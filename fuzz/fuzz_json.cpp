// The JSON reader over arbitrary text, then every node's accessors.
#include "foundation/Exception.h"
#include "foundation/JSONParser.h"
#include "fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Parses the input as JSON and, if it is accepted, checks that the links between nodes stay inside
// the parser's node array before calling the typed accessors on them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	JSONParser parser;
	uint32_t root;
	try
	{
		root = parser.parseBuffer((const char*)data, (uint32_t)size);
	}
	catch(quelm::Exception&)
	{
		// Refused text is a normal outcome, and root has no value to check then.
		return 0;
	}
	FUZZ_CHECK(root < parser.nodes.size()); // the root must be a node of the tree

	for(const JSONNode& node : parser.nodes)
	{
		// Nodes refer to each other by index into parser.nodes, so an index equal to its size is
		// already out of range.
		for(uint32_t child : node.child_indices)
			FUZZ_CHECK(child < parser.nodes.size());
		for(const JSONNameValuePair& pair : node.name_val_pairs)
		{
			FUZZ_CHECK(pair.value_node_index < parser.nodes.size());
			// A throw skips the remaining lookups for this pair only; the next pair is still
			// tried.
			try
			{
				(void)node.getChildStringValueOrDefault(parser, pair.name, "");
				(void)node.getChildDoubleValueOrDefault(parser, pair.name, 0);
				(void)node.getChildIntValueOrDefault(parser, pair.name, 0);
				(void)node.getChildUInt64ValueOrDefault(parser, pair.name, 0);
				(void)node.getChildObject(parser, pair.name);
			}
			catch(quelm::Exception&)
			{
			}
		}
		try
		{
			(void)node.getDoubleValue();
			(void)node.getIntValue();
			(void)node.getUInt64Value();
			(void)node.getBoolValue();
		}
		catch(quelm::Exception&)
		{
		}
	}
	return 0;
}
