/*
 * Converts addresses between hex text and their 20 bytes, keeping the byte order.
 */
#include "world/EthAddress.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <algorithm>

EthAddress EthAddress::parseFromHexString(const std::string& text)
{
	const std::string digits = text.starts_with("0x") ? text.substr(2) : text;
	// Must precede the copy, which checks no bounds: 40 digits make exactly the 20 bytes that data
	// holds.
	if(digits.size() != 40) throw quelm::Exception("hex_string had invalid number of characters.");

	const std::vector<uint8_t> bytes = StringUtils::hexToBytes(digits);
	EthAddress address;
	std::copy(bytes.begin(), bytes.end(), address.data.begin());
	return address;
}

std::string EthAddress::toHexString() const
{
	return "0x" + StringUtils::bytesToLowerHex(data.data(), data.size());
}
