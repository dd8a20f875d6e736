// The URL splitter over arbitrary text.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "networking/URL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string text((const char*)data, size);
	try
	{
		const URL url = URL::parseURL(text);
		// The parts are pieces of the text, so together no longer than it. (A signed port, even
		// a negative one, is accepted as written.)
		FUZZ_CHECK(url.scheme.size() + url.host.size() + url.path.size() + url.query.size() + url.fragment.size() <=
		           size);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
