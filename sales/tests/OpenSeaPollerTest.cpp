/*
 * Exercises the marketplace listing poller at three levels: the reply parser on literal JSON, a
 * poll against a local server, and the polling thread itself. The fixture's store carries the
 * host, key, maker address and CA file as credentials, so a case changes the poll's behaviour by
 * editing that map. Outcomes are read from listed_for_sale_parcel_ids and from captured standard
 * output, which means a capture has to be opened before each poll and closed after it.
 */
#include "sales/OpenSeaPollerThread.h"

#include "EthNodeTestServer.h"
#include "foundation/Exception.h"
#include "foundation/ThreadSet.h"
#include "networking/MySocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The upper-case B is the point of this value: the request must carry MAKER_LOWER, which differs
// from it in that letter alone.
const char* MAKER = "0x00000000000000000000000000000000000000aB";
const char* MAKER_LOWER = "0x00000000000000000000000000000000000000ab";

// Ids are pasted between quotes without escaping, so pass only text that is valid inside a JSON
// string. The comma is written before each element except the first, so an empty list gives
// {"orders":[]}.
std::string ordersJSON(const std::vector<std::string>& token_ids)
{
	std::string s = "{\"orders\":[";
	for(size_t i = 0; i < token_ids.size(); ++i)
		s += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"asset\":{\"token_id\":\"" + token_ids[i] +
		     "\",\"name\":\"x\"}}";
	return s + "]}";
}

// Has to stay in step with numberedIds: numbered(20) gives the texts "100" to "119" and
// numberedIds(20) the numbers 100 to 119.
std::vector<std::string> numbered(int n)
{
	std::vector<std::string> ids;
	for(int i = 0; i < n; ++i)
		ids.push_back(std::to_string(100 + i));
	return ids;
}

std::vector<ParcelID> numberedIds(int n)
{
	std::vector<ParcelID> ids;
	for(int i = 0; i < n; ++i)
		ids.push_back((ParcelID)(100 + i));
	return ids;
}

TEST(OpenSeaListingsTest, ReplyReader)
{
	struct Case
	{
		const char* name;
		std::string body;
		std::vector<ParcelID> ids;
		// Empty means the body must parse, "?" accepts any exception text, and other values must
		// match exactly.
		std::string error;
	};
	std::vector<std::string> with_repeat = numbered(20);
	// Entry 7 changes from "107" to "103", so 103 occurs twice. The expected list repeats it as
	// well, because the parser keeps duplicates and the reply's order.
	with_repeat[7] = with_repeat[3];
	std::vector<ParcelID> with_repeat_ids = numberedIds(20);
	with_repeat_ids[7] = with_repeat_ids[3];
	const Case cases[] = {
	    {"empty orders", "{\"orders\":[]}", {}, ""},
	    {"twenty with a repeat", ordersJSON(with_repeat), with_repeat_ids, ""},
	    {"twenty-five keep the first twenty", ordersJSON(numbered(25)), numberedIds(20), ""},
	    {"trailing characters", ordersJSON({"412abc", "7"}), {412, 7}, ""},
	    {"token id without a number", ordersJSON({"abc"}), {}, "Failed to convert 'abc' to an int."},
	    {"no orders member", "{\"order\":[]}", {}, "?"},
	    {"no asset", "{\"orders\":[{\"token_id\":\"5\"}]}", {}, "?"},
	    {"token id a number", "{\"orders\":[{\"asset\":{\"token_id\":5}}]}", {}, "?"},
	    {"not JSON", "<html>", {}, "?"},
	    {"orders not an array", "{\"orders\":{}}", {}, "?"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string error;
		std::vector<ParcelID> ids;
		try
		{
			ids = OpenSea::parseListingsReply(c.body);
		}
		catch(quelm::Exception& e)
		{
			error = e.what();
		}
		if(c.error.empty())
		{
			EXPECT_EQ(error, "");
			EXPECT_EQ(ids, c.ids);
		}
		else if(c.error == "?")
			EXPECT_NE(error, "");
		else
			EXPECT_EQ(error, c.error);
	}
}

class OpenSeaPollerTest : public testing::Test
{
protected:
	// Tests also call this directly to get a new store with a full set of credentials. The server
	// is a fixture member and keeps its port across such calls.
	void SetUp() override
	{
		store = new WorldStateStore();
		store->credentials["opensea_api_key"] = "key-1";
		store->credentials["opensea_maker_address"] = MAKER;
		store->credentials["opensea_api_host"] = "localhost:" + std::to_string(server.port());
		store->credentials["sales_tls_ca_file"] = server.caFile();
	}

	// Returns the printed text followed by any exception message, so one string comparison covers
	// both outcomes. The exception is caught here because the capture must be closed before
	// another one can be opened.
	std::string poll()
	{
		testing::internal::CaptureStdout();
		std::string error;
		try
		{
			updateParcelListings(*store);
		}
		catch(quelm::Exception& e)
		{
			error = std::string("exception: ") + e.what();
		}
		return testing::internal::GetCapturedStdout() + error;
	}

	// Constructed with the fixture, before SetUp runs, so the port is known when the credentials
	// are filled in.
	EthNodeTest::Server server{"localhost"};
	RefCountedPtr<WorldStateStore> store;
};

TEST_F(OpenSeaPollerTest, PollSendsTheQueryAndKeyAndStoresTheListings)
{
	server.setJSONReply(ordersJSON({"1407", "412", "1407"}));
	EXPECT_EQ(poll(), "Retrieved 3 parcel listings from OpenSea\n");
	EXPECT_EQ(store->listed_for_sale_parcel_ids, (std::vector<ParcelID>{1407, 412, 1407}));

	const std::vector<EthNodeTest::Request> requests = server.waitForRequests(1);
	ASSERT_EQ(requests.size(), 1u);
	const std::string& head = requests[0].head;
	// The pattern runs to the end of the request line, so it fixes the order of the parameters and
	// shows that nothing follows the maker.
	EXPECT_TRUE(
	    head.starts_with(std::string("GET /wyvern/v1/orders?bundled=false&include_bundled=false&include_invalid="
	                                 "false&limit=20&offset=0&order_by=created_date&order_direction=desc&maker=") +
	                     MAKER_LOWER + " HTTP/1.1\r\n"))
	    << head;
	EXPECT_NE(head.find("\r\nX-API-KEY: key-1\r\n"), std::string::npos) << head;

	// An empty reply empties the list.
	server.setJSONReply("{\"orders\":[]}");
	// The store still holds three ids from the first poll, so this shows replacement rather than
	// appending.
	EXPECT_EQ(poll(), "Retrieved 0 parcel listings from OpenSea\n");
	EXPECT_TRUE(store->listed_for_sale_parcel_ids.empty());
}

TEST_F(OpenSeaPollerTest, FailuresLeaveTheListAsItWas)
{
	const std::vector<ParcelID> before = {5, 6};
	struct Case
	{
		const char* name;
		std::string raw_reply; // empty: JSON body below
		std::string json;
		std::string credential_removed;
		std::string log;
	};
	// A non-2xx reply is logged, not thrown, hence no "exception: " prefix. Its 13 body bytes are
	// 11 letters and spaces plus CR LF, and the log adds its own line feed after them.
	const Case cases[] = {
	    {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\nConnection: close\r\n\r\nbad api key\r\n", "", "",
	     "OpenSeaPollerThread: received non-2xx response code: 401, response_data: bad api key\r\n\n"},
	    {"malformed", "", "{\"orders\":[{\"asset\":{}}]}", "", "exception: ?"},
	    {"no key", "", ordersJSON({"1"}), "opensea_api_key",
	     "exception: Couldn't find 'opensea_api_key' in credentials."},
	    {"no maker", "", ordersJSON({"1"}), "opensea_maker_address",
	     "exception: Couldn't find 'opensea_maker_address' in credentials."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Brings back the credential that the previous case may have erased.
		SetUp();
		store->listed_for_sale_parcel_ids = before;
		if(!c.raw_reply.empty())
			server.setRawReply(c.raw_reply);
		else
			server.setJSONReply(c.json);
		if(!c.credential_removed.empty()) store->credentials.erase(c.credential_removed);
		const std::string log = poll();
		if(c.log == "exception: ?")
			EXPECT_TRUE(log.starts_with("exception: ")) << log;
		else
			EXPECT_EQ(log, c.log);
		EXPECT_EQ(store->listed_for_sale_parcel_ids, before);
	}

	// A maker that is not an address never reaches the query.
	SetUp();
	// Put into the URL as it stands, this value would add a second limit parameter next to
	// limit=20.
	store->credentials["opensea_maker_address"] = "0x12&limit=1000";
	server.setJSONReply(ordersJSON({"1"}));
	EXPECT_TRUE(poll().starts_with("exception: ")) << "maker address not checked";
}

TEST_F(OpenSeaPollerTest, ReadOnlyModeSkipsThePoll)
{
	server.setJSONReply(ordersJSON({"1"}));
	store->read_only_mode = true;
	// The pass is called on the test's own thread without launching the poller, so its output is
	// complete when runPass returns.
	RefCountedPtr<OpenSeaPollerThread> thread = new OpenSeaPollerThread(store);
	testing::internal::CaptureStdout();
	thread->runPass();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "OpenSeaPollerThread: skipping updateParcelListings() due to being in read-only mode.\n");
	EXPECT_TRUE(store->listed_for_sale_parcel_ids.empty());

	// A failed poll is logged by the pass and does not end the loop.
	store->read_only_mode = false;
	// updateParcelListings lets this exception out, as the poll() cases show; runPass turns it
	// into a log line.
	store->credentials.erase("opensea_api_key");
	testing::internal::CaptureStdout();
	thread->runPass();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "OpenSeaPollerThread: quelm::Exception while updating parcel listings: Couldn't find 'opensea_api_key' "
	          "in credentials.\n");
}

// Waits up to 30 s for the set to be empty.
bool waitForNoThreads(ThreadSet& threads)
{
	for(int i = 0; i < 3000; ++i)
	{
		if(threads.threadCount() == 0) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST_F(OpenSeaPollerTest, KillEndsTheWaitAndARequestThatNeverAnswers)
{
	// During the wait after a pass.
	server.setJSONReply(ordersJSON({"9"}));
	{
		ThreadSet threads;
		testing::internal::CaptureStdout();
		threads.addAndLaunch(new OpenSeaPollerThread(store, 3600));
		// Returns once the first request has arrived, so the stop cannot come before the pass has
		// begun.
		server.waitForRequests(1);
		threads.requestStopAll();
		EXPECT_TRUE(waitForNoThreads(threads));
		// The text is not needed, but the capture must end before the second half opens its own.
		testing::internal::GetCapturedStdout();
	}

	// During a request to a marketplace that accepts and never answers.
	int port = 0;
	// The port goes in as 0 and is filled in by the call, so the listener has to exist before the
	// host credential is written.
	RefCountedPtr<MySocket> silent = NetTest::makeListener(port);
	store->credentials["opensea_api_host"] = "localhost:" + std::to_string(port);
	ThreadSet threads;
	testing::internal::CaptureStdout();
	threads.addAndLaunch(new OpenSeaPollerThread(store, 3600));
	// Held in a variable to keep the connection open. If it were dropped, the request could end
	// because the peer closed, without the stop having any effect.
	RefCountedPtr<MySocket> accepted = silent->acceptConnection(); // the request is in flight
	threads.requestStopAll();
	EXPECT_TRUE(waitForNoThreads(threads));
	const std::string log = testing::internal::GetCapturedStdout();
	// The interrupted request surfaces as an exception that the pass logs. Only the prefix is
	// compared, leaving the wording of the cause open.
	EXPECT_NE(log.find("OpenSeaPollerThread: quelm::Exception while updating parcel listings: "), std::string::npos)
	    << log;
}

} // namespace
