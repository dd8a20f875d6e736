/*
 * Tests the ERC-721 owner query in stages: first the parts of the request, then the reply parser
 * on its own, then the whole call over HTTPS against a local node server. One table of replies
 * drives both the parser test and the HTTPS test through expectReply, so both routes must give the
 * same address or the same error. The HTTPS test finally reads back what the server received and
 * checks the first request's headers and JSON. It is skipped where a private hosts file can't be
 * set up, and the table is then covered by the parser test alone.
 */
#include "sales/Infura.h"

#include "foundation/Base64.h"
#include "foundation/Exception.h"
#include "foundation/JSONParser.h"
#include "foundation/StringUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/tests/EthNodeTestServer.h"

#include <gtest/gtest.h>

#include <functional>

using NetTest::exceptionText;

namespace
{

// A 32-byte result word in hex: 24 zero digits of padding, then the 40 digits of the 20-byte
// address, which expectReply expects back without the padding.
const std::string OWNER_WORD = "0x000000000000000000000000"
                               "8fc64eaf6934e314be288a4d9f0643cde1a9d0a0";
// Digits only, so comparing it with an address printed from its parsed form doesn't depend on the
// case of hex letters.
const std::string CONTRACT = "0x1111111111111111111111111111111111111111";

Infura::UInt256 tokenId(uint32_t id)
{
	// Big-endian, as the call data needs it: the id fills the last four bytes and the other 28
	// stay zero. 0x01020304 gives 01 02 03 04 in t[28] to t[31].
	Infura::UInt256 t{};
	t[28] = uint8_t(id >> 24);
	t[29] = uint8_t(id >> 16);
	t[30] = uint8_t(id >> 8);
	t[31] = uint8_t(id);
	return t;
}

} // namespace

TEST(InfuraTest, OwnerOfSelector)
{
	const auto selector = Infura::functionSelector("ownerOf", 1);
	// The standard ERC-721 selector: the first four bytes of the Keccak-256 hash of
	// "ownerOf(uint256)". The argument count of 1 therefore has to yield that single uint256.
	EXPECT_EQ(StringUtils::bytesToLowerHex(selector.data(), 4), "6352211e");
}

TEST(InfuraTest, RequestBodyHasMembersInOrder)
{
	const std::string body =
	    Infura::ethCallRequestBody(EthAddress::parseFromHexString(CONTRACT), "ownerOf", {tokenId(0x01020304)});
	// Compared as one string, so member order and spacing are fixed too. After the selector come
	// 56 zeros and 8 digits, the 64 hex digits of one 32-byte argument.
	EXPECT_EQ(body, "{\"jsonrpc\":\"2.0\",\"method\":\"eth_call\",\"params\":[{\"to\":\"" + CONTRACT +
	                    "\",\"data\":\"0x6352211e" + std::string(56, '0') + "01020304\"},\"latest\"],\"id\":1}");
}

TEST(InfuraTest, EndpointURL)
{
	Infura::Credentials c;
	c.project_id = "abc";
	// No domain has been set yet, so the default host applies. The network name goes in front of
	// either host, and a port in the domain is kept.
	EXPECT_EQ(Infura::endpointURL(c, "mainnet"), "https://mainnet.infura.io/v3/abc");
	c.domain = "node.example:8443";
	EXPECT_EQ(Infura::endpointURL(c, "sepolia"), "https://sepolia.node.example:8443/v3/abc");
}

// The reply checks, status and body together; a null message means the owner word's address.
struct ReplyCase
{
	const char* name;
	int status;
	std::string body;
	const char* error;
};

const std::vector<ReplyCase>& replyCases()
{
	// An empty error message still counts as a revert and leaves the prefix with nothing after it,
	// whereas a missing message fails in the JSON reader. A new case with a status other than 200
	// also needs its own reply in OwnerQueryOverHTTPS, which sends a fixed 500 for those.
	static const std::vector<ReplyCase> cases = {
	    {"valid owner", 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + OWNER_WORD + "\"}", nullptr},
	    {"0x alone", 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x\"}", "Unexpected result length."},
	    {"id 2", 200, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"" + OWNER_WORD + "\"}", "Invalid id response."},
	    {"jsonrpc 1.0", 200, "{\"jsonrpc\":\"1.0\",\"id\":1,\"result\":\"" + OWNER_WORD + "\"}",
	     "Invalid jsonrpc response."},
	    {"error with message", 200,
	     "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":3,\"message\":\"execution reverted\"}}",
	     "Transaction was submitted, but then reverted: execution reverted"},
	    {"error with empty message", 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"\"}}",
	     "Transaction was submitted, but then reverted: "},
	    {"error without message", 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":3}}", "*"},
	    {"neither member", 200, "{\"jsonrpc\":\"2.0\",\"id\":1}", "Neither result nor error found in response JSON."},
	    {"status 500", 500, "{}", "HTTP Response was not a 2xx.  Response code: 500, msg: Internal Server Error"},
	    {"result not a string", 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":12}", "*"},
	    {"not JSON", 200, "<html>", "*"},
	};
	return cases;
}

// "*": the JSON reader's own message, which only has to be some failure.
void expectReply(const ReplyCase& c, const std::function<EthAddress()>& call)
{
	SCOPED_TRACE(c.name);
	if(c.error == nullptr)
	{
		EXPECT_EQ(call().toHexString(), "0x8fc64eaf6934e314be288a4d9f0643cde1a9d0a0");
		return;
	}
	const std::string error = exceptionText([&] { call(); });
	// For a "*" case this is the only check; without it a call that succeeded would pass.
	EXPECT_NE(error, "[no exception]");
	if(std::string(c.error) != "*")
	{
		EXPECT_EQ(error, c.error);
	}
}

TEST(InfuraTest, ReplyChecks)
{
	for(const ReplyCase& c : replyCases())
		expectReply(c, [&] { return Infura::parseEthCallReply(c.status, " Internal Server Error", c.body); });
	// One byte over the limit. The spaces aren't valid JSON either, so this exact message shows
	// that the size is checked before parsing.
	EXPECT_EQ(
	    exceptionText([] { Infura::parseEthCallReply(200, " OK", std::string(Infura::MAX_REPLY_SIZE + 1, ' ')); }),
	    "Reply body exceeded max data size");
}

TEST(InfuraTest, OwnerQueryOverHTTPS)
{
	// The client connects to "mainnet." plus the node domain, a name that has to lead to the local
	// server, hence the private hosts file. A non-empty result is the reason it couldn't be set
	// up.
	const std::string why = EthNodeTest::enterPrivateHostsNamespace();
	if(!why.empty()) GTEST_SKIP() << "no private hosts file: " << why;

	EthNodeTest::Server server;
	Infura::Credentials creds;
	creds.project_id = "proj123";
	creds.project_secret = "s3cret";
	creds.domain = std::string(EthNodeTest::NODE_DOMAIN) + ":" + std::to_string(server.port());
	creds.tls_ca_file = server.caFile();
	const EthAddress contract = EthAddress::parseFromHexString(CONTRACT);

	// Counts the calls made, so the check below also shows that each call sent exactly one
	// request, failed ones included.
	size_t sent = 0;
	for(const ReplyCase& c : replyCases())
	{
		if(c.status == 200)
			server.setJSONReply(c.body);
		else
			server.setRawReply(
			    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
		expectReply(c, [&] { return Infura::getOwnerOfERC721Token(creds, "mainnet", contract, tokenId(7)); });
		++sent;
	}
	// Over the 1 MB limit: refused by the client while reading.
	server.setJSONReply(std::string(Infura::MAX_REPLY_SIZE + 10, ' '));
	// Any failure will do here; ReplyChecks fixes the wording for an oversized body.
	EXPECT_NE(exceptionText([&] { Infura::getOwnerOfERC721Token(creds, "mainnet", contract, tokenId(7)); }),
	          "[no exception]");
	++sent;

	const std::vector<EthNodeTest::Request> requests = server.waitForRequests(sent);
	ASSERT_EQ(requests.size(), sent);
	// One request is enough to inspect, since the calls all use the same credentials, contract and
	// token id 7.
	const EthNodeTest::Request& req = requests[0];
	EXPECT_TRUE(req.head.starts_with("POST /v3/proj123 HTTP/1.1\r\n")) << req.head;
	std::string auth;
	// Basic authentication encodes "user:password". The user name is empty here, so the text is a
	// colon and the secret, 7 bytes; the project id travels in the path instead.
	Base64::encode(":s3cret", 7, auth);
	EXPECT_NE(req.head.find("\r\nAuthorization: Basic " + auth + "\r\n"), std::string::npos) << req.head;
	EXPECT_NE(req.head.find("\r\nContent-Type: application/json"), std::string::npos) << req.head;

	JSONParser parser;
	// The parser keeps its nodes in one array and parseBuffer gives the root's index; children are
	// likewise indices into parser.nodes, so the parser must outlive these references.
	const JSONNode& root = parser.nodes[parser.parseBuffer(req.body.data(), (uint32_t)req.body.size())];
	ASSERT_EQ(root.type, JSONNode::Type_Object);
	std::vector<std::string> names;
	for(const auto& pair : root.name_val_pairs)
		names.push_back(pair.name);
	EXPECT_EQ(names, (std::vector<std::string>{"jsonrpc", "method", "params", "id"}));
	EXPECT_EQ(root.getChildStringValue(parser, "method"), "eth_call");
	const JSONNode& params = root.getChildArray(parser, "params");
	ASSERT_EQ(params.child_indices.size(), 2u);
	const JSONNode& call = parser.nodes[params.child_indices[0]];
	EXPECT_EQ(call.getChildStringValue(parser, "to"), CONTRACT);
	// Token id 7 as a full argument: 62 zeros and "07" make 64 hex digits.
	EXPECT_EQ(call.getChildStringValue(parser, "data"), "0x6352211e" + std::string(62, '0') + "07");
	EXPECT_EQ(parser.nodes[params.child_indices[1]].getStringValue(), "latest");
}
