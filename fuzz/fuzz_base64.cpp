// Base64 decoding of arbitrary text; what decodes must survive an encode-decode round trip, and
// arbitrary bytes must survive encoding and decoding.
#include "foundation/Base64.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string encoded;
	Base64::encode(data, size, encoded);
	FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
	std::vector<uint8_t> back;
	Base64::decode(encoded, back);
	FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));

	std::vector<uint8_t> decoded;
	try
	{
		Base64::decode(std::string_view((const char*)data, size), decoded);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	std::string re_encoded;
	Base64::encode(decoded.data(), decoded.size(), re_encoded);
	std::vector<uint8_t> again;
	Base64::decode(re_encoded, again);
	FUZZ_CHECK(again == decoded);
	return 0;
}
