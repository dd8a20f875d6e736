// Object script texts through the XML object script reader.
#include "foundation/Exception.h"
#include "scripting/ServerSideScript.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	try
	{
		ServerSideScripting::parseXMLScript(std::string(reinterpret_cast<const char*>(data), size));
	}
	catch(const quelm::Exception&)
	{
	}
	return 0;
}
