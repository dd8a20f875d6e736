// Upload and download over a WebSocket, the web client's transport, with a client nobody here
// wrote: Debian's python3-websockets. A test-only upgrade responder hands each socket to a worker,
// as the web server does.
#include "server/WorkerThread.h"

#include "foundation/FileUtils.h"
#include "networking/WebSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/ResourceManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

namespace
{

// Accepts one connection, upgrades it and launches a worker on it.
std::future<bool> serveOneWebSocket(WorldUpdatesTestServer& s, const RefCountedPtr<MySocket>& listener)
{
	return std::async(std::launch::async,
	                  [&s, listener]
	                  {
		                  try
		                  {
			                  RefCountedPtr<MySocket> plain = listener->acceptConnection();
			                  if(!NetTest::answerWebSocketUpgrade(*plain)) return false;
			                  s.server.launchClientConnection(
			                      new WebSocket(RefCountedPtr<SocketInterface>(plain.ptr())), nullptr);
			                  return true;
		                  }
		                  catch(quelm::Exception&)
		                  {
			                  return false;
		                  }
	                  });
}

std::string runClient(const std::vector<std::string>& args)
{
	std::vector<std::string> argv = {"/usr/bin/python3", std::string(MORLEVANT_SOURCE_DIR) +
	                                                         "/server/tests/data/resource_websocket_client.py"};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string output;
	EXPECT_EQ(NetTest::runProgram(argv, WORLD_UPDATES_TEST_TIMEOUT_S, output), 0) << output;
	return output;
}

// The responder's result; when no client came within the deadline the listener is closed, which
// ends its accept.
bool served(std::future<bool>& f, MySocket& listener)
{
	if(f.wait_for(std::chrono::duration<double>(WORLD_UPDATES_TEST_TIMEOUT_S)) != std::future_status::ready)
		listener.shutdownAndClose();
	return f.get();
}

} // namespace

TEST(WorkerThreadWebSocketTest, PythonClientUploadsAndDownloadsThreeMebibytes)
{
	WorldUpdatesTestServer s;
	s.addUser(1, "alice", "alice password");
	int port = 0;
	RefCountedPtr<MySocket> listener = NetTest::makeListener(port);

	const std::string source = s.dir + "/three_mib.glb";
	{
		std::mt19937 rng(3);
		std::string bytes(3 << 20, '\0');
		for(char& c : bytes)
			c = (char)rng();
		FileUtils::writeEntireFile(source, bytes);
	}
	std::string sha;
	ASSERT_EQ(NetTest::runProgram({"sha256sum", source}, WORLD_UPDATES_TEST_TIMEOUT_S, sha), 0);

	auto up = serveOneWebSocket(s, listener);
	EXPECT_EQ(runClient({std::to_string(port), "upload", "alice", "alice password", "web.glb", source}), "uploaded\n");
	EXPECT_TRUE(served(up, *listener));
	ASSERT_TRUE(s.store().resource_manager->isResourcePresentForURL("web.glb"));

	auto down = serveOneWebSocket(s, listener);
	EXPECT_EQ(runClient({std::to_string(port), "download", "web.glb"}), sha.substr(0, 64) + "\n");
	EXPECT_TRUE(served(down, *listener));
}
