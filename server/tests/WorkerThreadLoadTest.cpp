// Many clients at once through the real client listener: 200 connections opened together, each
// taken through set-up and held open with all the others; once they have all gone, the workers,
// threads and descriptors are back to what they were.
#include "server/WorkerThread.h"

#include "foundation/ThreadSet.h"
#include "networking/TLSConfig.h"
#include "server/ClientProtocolMessages.h"
#include "server/ListenerThread.h"
#include "server/tests/support/WorkerTestFixture.h"

#include <gtest/gtest.h>

#include <tls.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace WorkerTest;

namespace
{

constexpr size_t NUM_CLIENTS = 200;

size_t countEntries(const std::string& dir)
{
	size_t n = 0;
	for(auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it)
		++n;
	return n;
}

size_t threadCount()
{
	return countEntries("/proc/self/task");
}

size_t descriptorCount()
{
	return countEntries("/proc/self/fd");
}

// One client through the handshake and set-up over a TCP connection already made.
std::unique_ptr<ProtocolTestClient> setUpClient(const RefCountedPtr<MySocket>& plain, UID& uid_out)
{
	auto client = std::make_unique<ProtocolTestClient>(
	    NetTest::connectTLSClient(plain, NetTest::getTestCertificates().ca_cert, "localhost"),
	    Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);
	sendWorldName(client->getSocket(), "");
	uid_out = readAvatarUID(client->getSocket());
	readFrameIds(client->getSocket(), 9);
	return client;
}

} // namespace

TEST(WorkerThreadLoadTest, TwoHundredClientsTogetherThenEverythingIsReleased)
{
	Fixture f;
	TLSConfig tls_configuration;
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	ASSERT_EQ(tls_config_set_cert_file(tls_configuration.getConfig(), certs.server_cert.c_str()), 0);
	ASSERT_EQ(tls_config_set_key_file(tls_configuration.getConfig(), certs.server_key.c_str()), 0);
	ThreadSet listener_threads;
	RefCountedPtr<ListenerThread> listener = new ListenerThread(0, &f.server, tls_configuration.getConfig());
	listener_threads.addAndLaunch(listener);
	const int port = listener->getBoundPort(TIMEOUT_S);
	ASSERT_GT(port, 0);

	// One connection first, so that what the TLS libraries set up once is there before counting;
	// its thread has ended when the count is back.
	const size_t threads_before = threadCount();
	{
		RefCountedPtr<MySocket> plain = new MySocket();
		plain->connect(NetTest::parseIP("127.0.0.1"), "localhost", port);
		UID uid;
		setUpClient(plain, uid);
	}
	ASSERT_TRUE(f.workersGone());
	ASSERT_TRUE(waitUntil([&] { return threadCount() == threads_before; }));
	const size_t descriptors_before = descriptorCount();

	{
		// All connections first: the listener's backlog holds what it has not accepted yet.
		std::vector<RefCountedPtr<MySocket>> plain(NUM_CLIENTS);
		for(auto& s : plain)
		{
			s = new MySocket();
			s->connect(NetTest::parseIP("127.0.0.1"), "localhost", port);
		}
		std::vector<std::unique_ptr<ProtocolTestClient>> clients;
		std::set<UID> uids;
		for(const auto& s : plain)
		{
			UID uid;
			clients.push_back(setUpClient(s, uid));
			uids.insert(uid);
		}
		EXPECT_EQ(uids.size(), NUM_CLIENTS); // one avatar UID each
		EXPECT_EQ(f.server.client_worker_threads.threadCount(), NUM_CLIENTS);
		EXPECT_GE(threadCount(), threads_before + NUM_CLIENTS);

		// Every one of them is still served while all are open.
		SocketBufferOutStream packet(/*use_host_byte_order=*/true);
		Protocol::writeMessage(packet, ProtocolMsg::ErrorMessage{"to all"}, Protocol::ServerProtocolVersion);
		enqueuePacketToAllClients(packet, f.server);
		for(auto& c : clients)
			EXPECT_EQ(c->waitFor<ProtocolMsg::ErrorMessage>(TIMEOUT_S).text, "to all");
	}

	// Every client has closed: the workers leave, their threads end and their sockets close.
	EXPECT_TRUE(waitUntil([&] { return f.server.client_worker_threads.threadCount() == 0; }, 5 * TIMEOUT_S));
	EXPECT_TRUE(waitUntil([&] { return threadCount() == threads_before; }, 5 * TIMEOUT_S))
	    << threadCount() << " threads, " << threads_before << " before";
	EXPECT_TRUE(waitUntil([&] { return descriptorCount() == descriptors_before; }, 5 * TIMEOUT_S))
	    << descriptorCount() << " descriptors, " << descriptors_before << " before";
	EXPECT_TRUE(
	    f.console.waitForLinesStarting("Server::clientDisconnected(): worker_thread: 0x", NUM_CLIENTS + 1, TIMEOUT_S));
}
