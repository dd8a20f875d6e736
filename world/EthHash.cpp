/*
 * Parses the hex text of a hash into its 32 bytes.
 */
#include "world/EthHash.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <algorithm>

EthHash EthHash::parseFromHexString(const std::string& text)
{
	const std::string digits = text.starts_with("0x") ? text.substr(2) : text;
	// Guards the unchecked copy below: 64 digits fill data exactly.
	if(digits.size() != 64) throw quelm::Exception("hex_string had invalid number of characters.");

	const std::vector<uint8_t> bytes = StringUtils::hexToBytes(digits);
	EthHash hash;
	std::copy(bytes.begin(), bytes.end(), hash.data.begin());
	return hash;
}
