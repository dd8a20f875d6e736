// The Ethereum side of accounts through the site's real handler over loopback: the address proof
// signed by an independent signer, the mint request and the claim of a parcel by its token against
// a loopback node provider.
#include "website/EthAddressProofHandlers.h"
#include "website/ParcelTokenHandlers.h"

#include "networking/tests/NetworkingTestSupport.h"
#include "sales/tests/EthNodeTestServer.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::location;

namespace
{

// The proof test asserts that the signing script derives KEY_ADDRESS from PRIVATE_KEY, so these
// two must be changed together. OTHER_ADDRESS stands for an address that the key does not control.
const std::string PRIVATE_KEY = "4646464646464646464646464646464646464646464646464646464646464646";
const std::string KEY_ADDRESS = "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f";
const std::string OTHER_ADDRESS = "0x8fc64eaf6934e314be288a4d9f0643cde1a9d0a0";

// The signer's two results: the address it derives from the key, and the signature as "0x" plus
// 130 hex digits, which is 65 bytes. The last two digits hold v.
struct Signed
{
	std::string address, sig;
};

// Signs message with PRIVATE_KEY outside this code base (python3-ecdsa and pycryptodome).
Signed signIndependently(const std::string& message)
{
	std::string output;
	const int status = NetTest::runProgram(
	    {"/usr/bin/python3", std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/eth_sign.py", PRIVATE_KEY, message},
	    60.0, output);
	// A signer that could not run must not pass for a refused signature, so this stops the test
	// and carries the script's output into the failure text.
	if(status != 0) throw quelm::Exception("eth_sign.py failed: " + output);
	// The script prints the address, a newline and the signature. Taking exactly 132 characters,
	// "0x" and 130 digits, drops whatever follows the signature.
	const size_t nl = output.find('\n');
	return {output.substr(0, nl), output.substr(nl + 1, 132)};
}

// Cuts the nonce out of the proof page. A page without the hidden div gives an empty string, which
// the visitor test relies on. The opening tag is matched byte for byte, so a change to its
// attributes makes this return an empty string too.
std::string nonceOf(const std::string& page)
{
	const std::string open = "<div id=\"current_eth_signing_nonce\" class=\"hidden\">";
	const size_t at = page.find(open);
	if(at == std::string::npos) return "";
	// The length is the position of the closing tag less the start of the text. With the 51-byte
	// opening tag at 100 and the closing tag at 183, that is 183 - 100 - 51 = 32.
	return page.substr(at + open.size(), page.find("</div>", at) - at - open.size());
}

std::string upper(std::string s)
{
	// The cast to unsigned char is needed because std::toupper is undefined for negative values
	// other than EOF, which a plain char may hold.
	for(char& c : s)
		c = (char)std::toupper((unsigned char)c);
	return s;
}

// Gives each test a new site with user 3 logged in. Members are built before the constructor body
// runs, so the site exists when addUser is called. The returned key is what later requests send as
// the session cookie.
struct EthAccountTest : public ::testing::Test
{
	EthAccountTest() { key = site.addUser(3, "carla"); }
	// Refers to the server's own user object, so a test can set or check a field directly. A
	// missing user makes at() throw.
	User& user() { return *site.world_state->user_id_to_users.at(3); }
	// Posts a claim in the query string with an empty body. The values go in unescaped, which
	// works because the tests pass plain letters and digits. An empty last argument sends the
	// request as a visitor.
	WebTest::Response prove(const std::string& address, const std::string& sig, const std::string& k)
	{
		return site.post("/account_eth_sign_message_post?address=" + address + "&sig=" + sig, "", k);
	}

	PagesTest::Site site;
	std::string key;
};

} // namespace

TEST(EthProofMessageTest, Is115BytesForA32DigitNonce)
{
	EXPECT_EQ(EthAddressProofHandlers::proofMessage("00112233445566778899aabbccddeeff"),
	          "Please sign this message to confirm you own the Ethereum account.\n"
	          "(Unique string: 00112233445566778899aabbccddeeff)");
	// The first line has 65 characters and a newline; "(Unique string: " adds 16, the nonce 32 and
	// the bracket 1, so 66 + 49 = 115. Signer and site must agree on these bytes exactly, or the
	// recovered address differs.
	EXPECT_EQ(EthAddressProofHandlers::proofMessage("00112233445566778899aabbccddeeff").size(), 115u);
}

TEST_F(EthAccountTest, ProofFlowAsAWalletWouldDoIt)
{
	// Created before the requests, so that it is in place when the server logs the failure awaited
	// further down.
	ConsoleCapture console;
	// Before the page was ever shown there is no nonce to sign.
	EXPECT_EQ(prove(KEY_ADDRESS, "0x00", key).body, "{\"msg\":\"Please open the Ethereum address proof page first.\"}");

	// Showing the page is what creates the nonce. The address and session are the same as in the
	// request just refused.
	const std::string page = site.get("/prove_eth_address_owner", key).body;
	const std::string nonce = nonceOf(page);
	// An ASSERT, because without a proper nonce the rest of the test would sign and send a
	// meaningless message.
	ASSERT_EQ(nonce.size(), 32u) << page;
	EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
	// The signature is made over the nonce on the page but checked against the one held for the
	// user, so the two must be equal.
	EXPECT_EQ(user().current_eth_signing_nonce, nonce);
	EXPECT_NE(page.find("<button class=\"enableEthereumButton\">"), std::string::npos);
	EXPECT_NE(page.find("<script src=\"/files/account.js\"></script>"), std::string::npos);
	EXPECT_TRUE(site.world_state->db_dirty_users.empty()); // the nonce is not saved

	const Signed s = signIndependently(EthAddressProofHandlers::proofMessage(nonce));
	// If the signer used another key, the refusals below would pass for the wrong reason.
	ASSERT_EQ(s.address, KEY_ADDRESS);
	// The refusals share one text, so the reply does not tell which check failed. Where the cause
	// matters, the test reads it from the console.
	const std::string refusal = "{\"msg\":\"Sorry, we could not confirm you control the Ethereum address.\"}";

	// Refusals first: the claim in upper case, another address, the signature without "0x".
	EXPECT_EQ(prove("0x" + upper(KEY_ADDRESS.substr(2)), s.sig, key).body, refusal);
	EXPECT_EQ(prove(OTHER_ADDRESS, s.sig, key).body, refusal);
	EXPECT_EQ(prove(KEY_ADDRESS, s.sig.substr(2), key).body, refusal);
	EXPECT_TRUE(console.waitForLine("Excep while calling ecrecover(): Invalid sig size", SiteTest::TIMEOUT_S));
	EXPECT_EQ(prove(KEY_ADDRESS, "", key).body, refusal);
	// The prefix is right here, but the two characters after it are not hex digits.
	EXPECT_EQ(prove(KEY_ADDRESS, "0xzz", key).body, refusal);
	// None of the failed attempts may have linked an address.
	EXPECT_EQ(user().controlled_eth_address, "");

	// This signature was made before the refusals, so its success also shows that failed attempts
	// leave the nonce in force.
	const WebTest::Response ok = prove(KEY_ADDRESS, s.sig, key);
	EXPECT_EQ(ok.status_line, "HTTP/1.1 200 OK");
	EXPECT_EQ(ok.body, "{\"msg\":\"Congrats, you have sucessfully proven you control the Ethereum address " +
	                       KEY_ADDRESS +
	                       ". You will now be redirected to your account page.\", "
	                       "\"redirect_URL\":\"/account\"}");
	EXPECT_EQ(user().controlled_eth_address, KEY_ADDRESS);
	// Unlike the nonce, the proven address has to be saved, so the user must now be in the dirty
	// set.
	EXPECT_EQ(site.world_state->db_dirty_users.count(UserRef(&user())), 1u);
	EXPECT_NE(site.get("/account", key).body.find(KEY_ADDRESS), std::string::npos);
	// v as 0 or 1 recovers the same signer.
	const int v = std::stoi(s.sig.substr(130), nullptr, 16);
	// Room for two hex digits and the terminating zero. A v of 27 becomes "00" and a v of 28
	// becomes "01".
	char v_low[3];
	std::snprintf(v_low, sizeof(v_low), "%02x", v - 27);
	// The first 130 characters are "0x" and two 32-byte numbers of 64 digits each; the new v
	// follows them. The nonce is still valid after a success, so the same reply comes again.
	EXPECT_EQ(prove(KEY_ADDRESS, s.sig.substr(0, 130) + v_low, key).body, ok.body);

	// A second view changes the nonce: the old signature is then refused.
	const std::string nonce2 = nonceOf(site.get("/prove_eth_address_owner", key).body);
	// If both views gave the same nonce, the old signature would rightly still be accepted.
	EXPECT_NE(nonce2, nonce);
	EXPECT_EQ(prove(KEY_ADDRESS, s.sig, key).body, refusal);
}

TEST_F(EthAccountTest, VisitorsAreSentAway)
{
	const std::string page = site.get("/prove_eth_address_owner").body;
	EXPECT_NE(page.find("You must be logged in to view your user account page."), std::string::npos);
	// A visitor's page must carry no nonce, as there is no user to keep it for.
	EXPECT_EQ(nonceOf(page), "");
	// The signature is a dummy: without a login the answer is a redirect, not one of the JSON
	// replies.
	const WebTest::Response r = prove(KEY_ADDRESS, "0x00", "");
	EXPECT_EQ(r.status_line, "HTTP/1.1 302 Redirect");
	EXPECT_EQ(location(r), "/account");
	for(const char* path : {"/prove_parcel_owner_by_nft", "/make_parcel_into_nft?parcel_id=1"})
		EXPECT_NE(site.get(path).body.find("You must be logged in to view this page."), std::string::npos) << path;
}

TEST(ParcelTokenTest, TokenIdIsTheParcelIdBigEndian)
{
	// Byte 0 is the most significant, so a small id leaves bytes 0 to 30 zero and sits in byte 31.
	const Infura::UInt256 one = ParcelTokenHandlers::tokenIdForParcel(1);
	for(int i = 0; i < 31; ++i)
		EXPECT_EQ(one[i], 0) << i;
	EXPECT_EQ(one[31], 1);
	// Four different bytes reveal a wrong order: little-endian would put 4 where index 28 must
	// hold 1.
	const Infura::UInt256 big = ParcelTokenHandlers::tokenIdForParcel(0x01020304);
	EXPECT_EQ(std::vector<uint8_t>(big.begin() + 28, big.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(EthAccountTest, MintRequestsQueueATransactionOnlyForAPlainParcelOfTheUser)
{
	const std::string other_key = site.addUser(5, "otto");
	const std::string no_address_key = site.addUser(6, "nina");
	// The addresses are set directly, without the proof flow. User 6 gets none, so that the
	// request for parcel 4 fails for this reason.
	user().controlled_eth_address = KEY_ADDRESS;
	site.world_state->user_id_to_users.at(5)->controlled_eth_address = OTHER_ADDRESS;
	// Parcel 1 is the one that can be minted. Parcels 2 and 3 have the right owner but the wrong
	// status, and parcel 4 is plain but belongs to user 6.
	site.addParcel(1, 3);
	site.addParcel(2, 3)->nft_status = Parcel::NFTStatus_MintingNFT;
	site.addParcel(3, 3)->nft_status = Parcel::NFTStatus_MintedNFT;
	site.addParcel(4, 6);

	// User 5 has a linked address, so that row fails on ownership alone. The last row has no login
	// and leads to the account page rather than to the failure page.
	const struct
	{
		std::string body, key, redirect;
	} refusals[] = {
	    {"parcel_id=2", key, "/making_parcel_into_nft_failed"},
	    {"parcel_id=3", key, "/making_parcel_into_nft_failed"},
	    {"parcel_id=1", other_key, "/making_parcel_into_nft_failed"},      // somebody else's
	    {"parcel_id=4", no_address_key, "/making_parcel_into_nft_failed"}, // no linked address
	    {"parcel_id=99", key, "/making_parcel_into_nft_failed"},
	    {"parcel_id=-1", key, "/making_parcel_into_nft_failed"},
	    {"parcel_id=abc", key, "/making_parcel_into_nft_failed"},
	    {"parcel_id=", key, "/making_parcel_into_nft_failed"},
	    {"", key, "/making_parcel_into_nft_failed"},
	    {"parcel_id=1", "", "/account"},
	};
	for(const auto& c : refusals)
		EXPECT_EQ(location(site.post("/make_parcel_into_nft_post", c.body, c.key)), c.redirect) << c.body;
	// Checked once after the whole table: a refusal must neither queue a transaction nor touch
	// parcel 1, which has to be still plain for the successful request below.
	EXPECT_TRUE(site.world_state->eth_transactions.empty());
	EXPECT_EQ(site.world_state->getRootWorldState()->parcels[1]->nft_status, Parcel::NFTStatus_NotNFT);

	// This same request succeeds further down, so the mode is the sole cause of the refusal here.
	// The flag is cleared again for that later request.
	site.world_state->read_only_mode = true;
	EXPECT_EQ(location(site.post("/make_parcel_into_nft_post", "parcel_id=1", key)), "/making_parcel_into_nft_failed");
	EXPECT_TRUE(site.world_state->eth_transactions.empty());
	site.world_state->read_only_mode = false;

	const std::string form = site.get("/make_parcel_into_nft?parcel_id=1", key).body;
	EXPECT_NE(form.find("<span class=\"eth-address\">" + KEY_ADDRESS + "</span>"), std::string::npos);
	EXPECT_NE(form.find("<input type=\"hidden\" name=\"parcel_id\" value=\"1\">"), std::string::npos);
	EXPECT_NE(site.get("/make_parcel_into_nft?parcel_id=2", key).body.find("Parcel is already a NFT"),
	          std::string::npos);
	EXPECT_NE(site.get("/make_parcel_into_nft?parcel_id=4", no_address_key)
	              .body.find("You must link an ethereum address to your account first."),
	          std::string::npos);
	// Bad ids, a missing parcel and another's parcel close the connection unanswered.
	for(const std::string q : {"", "?parcel_id=", "?parcel_id=x", "?parcel_id=99"})
		EXPECT_TRUE(SiteTest::closesUnanswered(
		    *site.server,
		    "GET /make_parcel_into_nft" + q + " HTTP/1.1\r\nHost: localhost\r\nCookie: site-b=" + key + "\r\n\r\n"))
		    << q;

	const WebTest::Response r = site.post("/make_parcel_into_nft_post", "parcel_id=1", key);
	EXPECT_EQ(location(r), "/making_parcel_into_nft?parcel_id=1");
	// An ASSERT, because the next line dereferences the first entry of the map.
	ASSERT_EQ(site.world_state->eth_transactions.size(), 1u);
	const OrvEthTransaction& txn = *site.world_state->eth_transactions.begin()->second;
	const Parcel& parcel = *site.world_state->getRootWorldState()->parcels[1];
	EXPECT_EQ(parcel.nft_status, Parcel::NFTStatus_MintingNFT);
	// Parcel and transaction refer to each other by id, so both directions are checked.
	EXPECT_EQ(parcel.minting_transaction_id, txn.id);
	EXPECT_EQ(txn.state, OrvEthTransaction::State_New);
	EXPECT_EQ(txn.user_eth_address, KEY_ADDRESS);
	EXPECT_EQ(txn.initiating_user_id, 3u);
	EXPECT_EQ(txn.parcel_id, 1u);
	// The creation time may lie at most 600 seconds back; an unset time of 0 would fail.
	EXPECT_GE(txn.created_time.time + 600, TimeStamp::now().time);
	EXPECT_EQ(site.world_state->db_dirty_eth_transactions.size(), 1u);
	// A second request for it is refused.
	EXPECT_EQ(location(site.post("/make_parcel_into_nft_post", "parcel_id=1", key)), "/making_parcel_into_nft_failed");
	// The first request moved the parcel to the minting status, which is what keeps a repeated
	// submit from queueing a second transaction.
	EXPECT_EQ(site.world_state->eth_transactions.size(), 1u);

	const std::string result = site.get("/making_parcel_into_nft?parcel_id=1").body;
	EXPECT_NE(result.find("<a href=\"/parcel/1\">parcel page</a>"), std::string::npos);
	// "%22" decodes to a double quote. It is not a number, so it never gets into the link that the
	// page builds from the id.
	EXPECT_TRUE(SiteTest::closesUnanswered(
	    *site.server, "GET /making_parcel_into_nft?parcel_id=%22 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
}

TEST(ParcelClaimTest, ClaimsAgainstALoopbackNodeProvider)
{
	// An empty result means success; otherwise it is the reason for skipping. This is a plain TEST
	// because a fixture would build its site before the body runs, whereas here the namespace is
	// entered first.
	const std::string why = EthNodeTest::enterPrivateHostsNamespace();
	if(!why.empty()) GTEST_SKIP() << "no private hosts file: " << why;
	EthNodeTest::Server node;
	ConsoleCapture console;
	PagesTest::Site site;
	const std::string key = site.addUser(3, "carla");
	const std::string plain_key = site.addUser(6, "nina");
	site.addUser(5, "otto");
	site.world_state->user_id_to_users.at(3)->controlled_eth_address = KEY_ADDRESS;
	// User 5 shares both lists with others, so the successful claim can show that the lists are
	// replaced and not merely extended.
	site.addParcel(1, 5)->admin_ids = {5, 7};
	site.world_state->getRootWorldState()->parcels[1]->writer_ids = {5, 8};
	site.addParcel(2, 3);

	// Builds the node's reply with the owner as a 32-byte word: 24 zero digits, then the 40 digits
	// of the address without "0x", 64 in total.
	const auto word = [](const std::string& address)
	{ return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x000000000000000000000000" + address.substr(2) + "\"}"; };

	// Invalid claims, found before any query.
	const struct
	{
		std::string body, key;
	} invalid[] = {{"parcel_id=2", key}, {"parcel_id=99", key}, {"parcel_id=1", plain_key},
	               {"parcel_id=1", ""},  {"parcel_id=x", key},  {"", key}};
	// The rows are the user's own parcel, an unknown parcel, a user without a linked address, a
	// visitor, an id that is no number and a missing id.
	for(const auto& c : invalid)
		EXPECT_EQ(location(site.post("/claim_parcel_owner_by_nft_post", c.body, c.key)), "/parcel_claim_invalid")
		    << c.body;
	site.world_state->read_only_mode = true;
	EXPECT_EQ(location(site.post("/claim_parcel_owner_by_nft_post", "parcel_id=1", key)), "/parcel_claim_invalid");
	site.world_state->read_only_mode = false;
	EXPECT_TRUE(node.waitForRequests(0).empty());

	// Missing credentials.
	EXPECT_EQ(location(site.post("/claim_parcel_owner_by_nft_post", "parcel_id=1", key)), "/parcel_claim_failed");
	EXPECT_TRUE(console.waitForLine("Error while executing Infura::getOwnerOfERC721Token(): Couldn't find "
	                                "'infura_project_id' in credentials.",
	                                SiteTest::TIMEOUT_S));

	// With these entries the query can be made. The project id ends up in the request path, while
	// the domain with its port and the CA file direct the TLS connection to the loopback node.
	site.world_state->credentials["infura_project_id"] = "proj";
	site.world_state->credentials["infura_project_secret"] = "secret";
	site.world_state->credentials["eth_node_provider_domain"] =
	    std::string(EthNodeTest::NODE_DOMAIN) + ":" + std::to_string(node.port());
	site.world_state->credentials["eth_node_provider_tls_ca_file"] = node.caFile();

	// Another owner, then a revert: failed, the parcel unchanged.
	node.setJSONReply(word(OTHER_ADDRESS));
	EXPECT_EQ(location(site.post("/claim_parcel_owner_by_nft_post", "parcel_id=1", key)), "/parcel_claim_failed");
	node.setJSONReply("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"execution reverted\"}}");
	EXPECT_EQ(location(site.post("/claim_parcel_owner_by_nft_post", "parcel_id=1", key)), "/parcel_claim_failed");
	EXPECT_TRUE(console.waitForLine("Error while executing Infura::getOwnerOfERC721Token(): Transaction was "
	                                "submitted, but then reverted: execution reverted",
	                                SiteTest::TIMEOUT_S));
	// Neither failed claim may have moved the parcel away from user 5.
	EXPECT_EQ(site.world_state->getRootWorldState()->parcels[1]->owner_id, 5u);

	// The owner matches: the user becomes owner, only admin and only writer.
	node.setJSONReply(word(KEY_ADDRESS));
	EXPECT_EQ(location(site.post("/claim_parcel_owner_by_nft_post", "parcel_id=1", key)), "/parcel_claim_succeeded");
	const Parcel& parcel = *site.world_state->getRootWorldState()->parcels[1];
	EXPECT_EQ(parcel.owner_id, 3u);
	EXPECT_EQ(parcel.admin_ids, std::vector<UserID>{3});
	EXPECT_EQ(parcel.writer_ids, std::vector<UserID>{3});
	// The dirty set holds references to non-const parcels, so the lookup casts const away; nothing
	// is changed through it.
	EXPECT_EQ(site.world_state->getRootWorldState()->db_dirty_parcels.count(ParcelRef(const_cast<Parcel*>(&parcel))),
	          1u);

	// Three claims reached the node: the one with another owner, the reverted one and the matching
	// one. The claim without credentials failed before sending anything.
	const std::vector<EthNodeTest::Request> requests = node.waitForRequests(3);
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_TRUE(requests[2].head.starts_with("POST /v3/proj HTTP/1.1\r\n"));
	// The call data is a four-byte selector followed by the token id as a 32-byte word, which for
	// parcel 1 is 63 zeros and a 1.
	EXPECT_NE(requests[2].body.find("\"data\":\"0x6352211e" + std::string(63, '0') + "1\""), std::string::npos);

	// The result pages are fetched without a login and take no parcel id.
	for(const auto& [path, title] :
	    {std::pair<std::string, std::string>{"/parcel_claim_succeeded", "Successfully claimed ownership of parcel"},
	     {"/parcel_claim_failed", "Ownership claim of parcel failed."},
	     {"/parcel_claim_invalid", "Ownership claim of parcel was invalid"},
	     {"/making_parcel_into_nft_failed", "Making parcel NFT failed."}})
		EXPECT_NE(site.get(path).body.find("<h1>" + title + "</h1>"), std::string::npos) << path;
}
