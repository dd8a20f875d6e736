/*
 * Asks an Ethereum node for a contract function's result and decodes it as one address.
 * getOwnerOfERC721Token goes through ethCall, which posts the text from ethCallRequestBody to
 * endpointURL and hands the reply to parseEthCallReply. Building and parsing work on plain strings
 * without the network, and no state is kept between calls.
 */
#include "sales/Infura.h"

#include "foundation/Base64.h"
#include "foundation/Exception.h"
#include "foundation/JSONParser.h"
#include "foundation/Keccak256.h"
#include "foundation/StringUtils.h"
#include "networking/HTTPClient.h"

namespace Infura
{

std::string endpointURL(const Credentials& credentials, const std::string& network)
{
	return "https://" + network + "." + credentials.domain + "/v3/" + credentials.project_id;
}

std::array<uint8_t, 4> functionSelector(const std::string& function_name, size_t num_args)
{
	// The hash covers the exact text, so there must be no spaces or parameter names: "ownerOf"
	// with one argument gives "ownerOf(uint256)", two arguments give "(uint256,uint256)" and none
	// gives "()".
	std::string signature = function_name + "(";
	for(size_t i = 0; i < num_args; ++i)
		signature += (i == 0 ? "uint256" : ",uint256");
	signature += ")";

	uint8_t hash[32];
	Keccak256::hashString(signature, hash);
	return {hash[0], hash[1], hash[2], hash[3]};
}

std::string ethCallRequestBody(const EthAddress& contract, const std::string& function_name,
                               const std::vector<UInt256>& args)
{
	const std::array<uint8_t, 4> selector = functionSelector(function_name, args.size());
	// The selector takes 8 hex digits and each argument 64, so a call with one argument has 2 + 8
	// + 64 = 74 characters. Arguments are already full 32-byte words, most significant byte first,
	// and need no padding.
	std::string data = "0x" + StringUtils::bytesToLowerHex(selector.data(), selector.size());
	for(const UInt256& arg : args)
		data += StringUtils::bytesToLowerHex(arg.data(), arg.size());

	// Both texts are hex digits alone, so they need no JSON escaping.
	return "{\"jsonrpc\":\"2.0\",\"method\":\"eth_call\",\"params\":[{\"to\":\"" + contract.toHexString() +
	       "\",\"data\":\"" + data + "\"},\"latest\"],\"id\":1}";
}

EthAddress parseEthCallReply(int status_code, const std::string& status_message, const std::string& body)
{
	if(status_code < 200 || status_code > 299)
	{
		// The client keeps the space that follows the code on the status line.
		const std::string msg = status_message.starts_with(' ') ? status_message.substr(1) : status_message;
		throw quelm::Exception("HTTP Response was not a 2xx.  Response code: " + std::to_string(status_code) +
		                       ", msg: " + msg);
	}
	// Tested before the size is narrowed to uint32_t for the parser. ethCall gives the client the
	// same limit, but this function can also be called on its own.
	if(body.size() > MAX_REPLY_SIZE) throw quelm::Exception("Reply body exceeded max data size");

	JSONParser parser;
	const uint32_t root_index = parser.parseBuffer(body.data(), (uint32_t)body.size());
	const JSONNode& root = parser.nodes[root_index];

	if(root.getChildStringValue(parser, "jsonrpc") != "2.0") throw quelm::Exception("Invalid jsonrpc response.");
	// Must match the constant id that ethCallRequestBody sends.
	if(root.getChildDoubleValue(parser, "id") != 1.0) throw quelm::Exception("Invalid id response.");

	if(root.hasChild("result"))
	{
		const std::string& result = root.getChildStringValue(parser, "result");
		// One returned 32-byte word is "0x" plus 64 digits, 66 characters in all. Skipping 26 of
		// them leaves the 40 digits of the address. An empty "0x" result stops here.
		if(result.size() != 66) throw quelm::Exception("Unexpected result length.");
		// The word's leading 24 digits are the padding of the 20-byte address.
		return EthAddress::parseFromHexString("0x" + result.substr(26));
	}
	if(root.hasChild("error"))
	{
		// Looked at only when there is no "result"; the node's own message is passed on in the
		// exception.
		const JSONNode& error = root.getChildObject(parser, "error");
		throw quelm::Exception("Transaction was submitted, but then reverted: " +
		                       error.getChildStringValue(parser, "message"));
	}
	throw quelm::Exception("Neither result nor error found in response JSON.");
}

EthAddress ethCall(const Credentials& credentials, const std::string& network, const EthAddress& contract,
                   const std::string& function_name, const std::vector<UInt256>& args)
{
	try
	{
		// HTTP Basic authentication encodes "user:password". The user name is empty here, so the
		// text starts with the colon: a secret "abc" is sent as the Base64 of ":abc", "OmFiYw==".
		const std::string auth = ":" + credentials.project_secret;
		std::string auth_base64;
		Base64::encode(auth.data(), auth.size(), auth_base64);

		RefCountedPtr<HTTPClient> client = new HTTPClient();
		client->additional_headers.push_back("Authorization: Basic " + auth_base64);
		client->max_data_size = MAX_REPLY_SIZE;
		client->tls_ca_file = credentials.tls_ca_file;

		std::string reply;
		const HTTPClient::ResponseInfo info =
		    client->postToString(endpointURL(credentials, network), ethCallRequestBody(contract, function_name, args),
		                         "application/json", reply);
		return parseEthCallReply(info.response_code, info.response_message, reply);
	}
	catch(quelm::Exception& e)
	{
		// One kind for callers to catch, whatever part failed.
		throw quelm::Exception(e.what());
	}
}

EthAddress getOwnerOfERC721Token(const Credentials& credentials, const std::string& network, const EthAddress& contract,
                                 const UInt256& token_id)
{
	return ethCall(credentials, network, contract, "ownerOf", {token_id});
}

} // namespace Infura
