// Read-only contract calls over Ethereum JSON-RPC ("eth_call") through the node provider, and the
// ERC-721 owner query on top of them. Each call opens its own HTTPS connection and blocks.
#pragma once

#include "world/EthAddress.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Infura
{

inline constexpr const char* PUBLIC_DOMAIN = "infura.io";
inline constexpr size_t MAX_REPLY_SIZE = 1 << 20;

struct Credentials
{
	std::string project_id;
	std::string project_secret;
	std::string domain = PUBLIC_DOMAIN; // may carry ":port"
	std::string tls_ca_file;            // empty: the system bundle
};

using UInt256 = std::array<uint8_t, 32>; // most significant byte first

// "https://" + network + "." + domain + "/v3/" + project id.
std::string endpointURL(const Credentials& credentials, const std::string& network);

// The first four bytes of the Keccak-256 of "name(uint256,...)", one "uint256" per argument.
std::array<uint8_t, 4> functionSelector(const std::string& function_name, size_t num_args);

// The JSON-RPC request body of an eth_call of the function on the contract.
std::string ethCallRequestBody(const EthAddress& contract, const std::string& function_name,
                               const std::vector<UInt256>& args);

// Checks a reply (status code, status message as the client gives it, body) and gives the address
// it returns. Throws quelm::Exception with the reply's fault.
EthAddress parseEthCallReply(int status_code, const std::string& status_message, const std::string& body);

// Calls a contract function taking uint256 arguments and returning one address. Throws
// quelm::Exception.
EthAddress ethCall(const Credentials& credentials, const std::string& network, const EthAddress& contract,
                   const std::string& function_name, const std::vector<UInt256>& args);

// ownerOf(token_id) of an ERC-721 contract.
EthAddress getOwnerOfERC721Token(const Credentials& credentials, const std::string& network, const EthAddress& contract,
                                 const UInt256& token_id);

} // namespace Infura
