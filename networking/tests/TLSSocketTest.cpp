#include "networking/TLSSocket.h"
#include "networking/Networking.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <tls.h>

#include <chrono>
#include <future>
#include <thread>

using namespace NetTest;

namespace
{
// A loopback TCP pair with a server-side TLSSocket on one end (handshake on its first use) and,
// once connectClient has run, a client-side TLSSocket on the other.
class TLSSocketTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		initNetworking();
		certs = &getTestCertificates();
	}

	// Makes the TCP pair and the server side over the given certificate.
	void makePair(const std::string& cert, const std::string& key)
	{
		server_context = std::make_unique<TLSServerContext>(cert, key);
		pair = makeLoopbackPair();
		server = server_context->accept(pair.server);
	}

	// The client handshake needs the server to take part: its side runs in server_work.
	void connectClient(const std::string& ca, const std::string& name, std::function<void()> server_work)
	{
		auto s = std::async(std::launch::async, server_work);
		try
		{
			client = connectTLSClient(pair.client, ca, name);
		}
		catch(...)
		{
			pair.client->shutdownAndClose(); // Ends the server's handshake too.
			s.wait();
			throw;
		}
		ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
		s.get();
	}

	// Server work that completes the handshake (libtls does it inside the first read or write)
	// by writing "S".
	std::function<void()> serverHandshake()
	{
		return [this]
		{
			try
			{
				server->writeData("S", 1);
			}
			catch(MySocketExcep&)
			{
			}
		};
	}

	// A pair with the good certificate and a client that verifies it against the test CA.
	void connectVerified()
	{
		makePair(certs->server_cert, certs->server_key);
		connectClient(certs->ca_cert, "localhost", serverHandshake());
		uint8_t b = 0;
		client->readData(&b, 1);
		ASSERT_EQ(b, 'S');
	}

	const TestCertificates* certs = nullptr;
	std::unique_ptr<TLSServerContext> server_context;
	SocketPair pair;
	RefCountedPtr<TLSSocket> server;
	RefCountedPtr<TLSSocket> client;
};

} // namespace

TEST_F(TLSSocketTest, EchoWithVerifiedCertificate)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	const std::vector<uint8_t> data = patternBytes(1024 * 1024 + 3, 5);
	std::thread echo(
	    [&]
	    {
		    std::vector<uint8_t> buf(data.size());
		    server->readData(buf.data(), buf.size());
		    server->writeData(buf.data(), buf.size());
	    });
	client->writeData(data.data(), data.size());
	std::vector<uint8_t> back(data.size());
	client->readData(back.data(), back.size());
	echo.join();
	EXPECT_EQ(back, data);
	EXPECT_EQ(client->getPeerPort(), pair.client->getPeerPort());
	EXPECT_EQ(server->getPeerAddress(), pair.server->getPeerAddress());
}

TEST_F(TLSSocketTest, ClientVerifiesAnIPAddressName)
{
	makePair(certs->server_cert, certs->server_key);
	connectClient(certs->ca_cert, "127.0.0.1", serverHandshake());
	client->writeUInt32(42);
	EXPECT_EQ(server->readUInt32(), 42u);
}

TEST_F(TLSSocketTest, HandshakeFailsForAnotherCAOrAnotherName)
{
	struct Case
	{
		const char* what;
		std::string cert, key, ca, name;
	};
	const Case cases[] = {
	    {"certificate from another CA", certs->other_ca_server_cert, certs->other_ca_server_key, certs->ca_cert,
	     "localhost"},
	    {"certificate for another name", certs->wrong_name_cert, certs->wrong_name_key, certs->ca_cert, "localhost"},
	    {"name not in a good certificate", certs->server_cert, certs->server_key, certs->ca_cert, "example.org"},
	    {"test CA not given (system CAs)", certs->server_cert, certs->server_key, "", "localhost"},
	};
	for(const Case& c : cases)
	{
		makePair(c.cert, c.key);
		std::string server_error;
		try
		{
			connectClient(c.ca, c.name,
			              [&]
			              {
				              try
				              {
					              uint8_t b;
					              server->readData(&b, 1);
				              }
				              catch(MySocketExcep& e)
				              {
					              server_error = e.what();
				              }
			              });
			ADD_FAILURE() << c.what << ": handshake succeeded";
		}
		catch(MySocketExcep& e)
		{
			EXPECT_EQ(e.what().rfind("tls_handshake failed: ", 0), 0u) << c.what << ": " << e.what();
			EXPECT_GT(e.what().size(), std::string("tls_handshake failed: ").size()) << c.what;
			EXPECT_EQ(e.kind, MySocketExcep::Other) << c.what;
		}
		// The server side fails in its first read.
		EXPECT_TRUE(server_error.rfind("Read failed, error: ", 0) == 0 || server_error == "Connection Closed.")
		    << c.what << ": " << server_error;
		client = nullptr;
		server = nullptr;
	}
}

TEST_F(TLSSocketTest, ServerHandshakeWithNonTLSPeerFailsInFirstRead)
{
	makePair(certs->server_cert, certs->server_key);
	const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	pair.client->writeData(junk.data(), junk.size());
	try
	{
		server->readUInt32();
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("Read failed, error: ", 0), 0u) << e.what();
		EXPECT_EQ(e.kind, MySocketExcep::Other);
	}
}

TEST_F(TLSSocketTest, HandshakeFailureMetByIsReadableIsReportedByTheNextRead)
{
	makePair(certs->server_cert, certs->server_key);
	const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	pair.client->writeData(junk.data(), junk.size());
	ASSERT_TRUE(server->isReadable(10.0));
	for(int i = 0; i < 2; ++i)
	{
		try
		{
			uint8_t buf[4];
			server->readSomeBytes(buf, sizeof(buf));
			FAIL() << "expected MySocketExcep";
		}
		catch(MySocketExcep& e)
		{
			EXPECT_EQ(e.what().rfind("Read failed, error: ", 0), 0u) << e.what();
			EXPECT_GT(e.what().size(), std::string("Read failed, error: ").size());
			EXPECT_EQ(e.kind, MySocketExcep::Other);
		}
	}
}

// After the handshake a TLS 1.3 server sends session tickets: bytes on the TCP socket that carry
// no data, so a read after a true isReadable would block.
TEST_F(TLSSocketTest, SessionTicketsAloneAreNotReadable)
{
	makePair(certs->server_cert, certs->server_key);
	auto s = std::async(std::launch::async,
	                    [&]
	                    {
		                    uint8_t b = 0;
		                    server->readData(&b, 1); // Completes the handshake; the tickets follow it.
		                    return b;
	                    });
	client = connectTLSClient(pair.client, certs->ca_cert, "localhost");
	client->writeData("C", 1);
	ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	EXPECT_EQ(s.get(), 'C');
	ASSERT_TRUE(pair.client->isReadable(10.0)); // The tickets are there.

	EXPECT_FALSE(client->isReadable(0.2));
	EXPECT_FALSE(client->isReadable(0));
	EXPECT_FALSE(pair.client->isReadable(0)); // Processed, not left behind.

	auto w = std::async(std::launch::async,
	                    [&]
	                    {
		                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
		                    server->writeData("xy", 2);
	                    });
	EXPECT_TRUE(client->isReadable(10.0)); // Waits past nothing-bearing records to the data.
	w.get();
	uint8_t buf[4];
	ASSERT_EQ(client->readSomeBytes(buf, 1), 1u);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_TRUE(client->isReadable(0));
	ASSERT_EQ(client->readSomeBytes(buf, 4), 1u);
	EXPECT_EQ(buf[0], 'y');

	server = nullptr; // Sends the TLS close message.
	pair.server = nullptr;
	EXPECT_TRUE(client->isReadable(10.0));
	EXPECT_EQ(client->readSomeBytes(buf, 4), 0u);
	EXPECT_EQ(client->readSomeBytes(buf, 4), 0u);
	EXPECT_THROW(client->readData(buf, 1), MySocketExcep);
}

// The HTTP/1.0 ending: the server half-closes after its reply and drains until the peer closes.
// The peer must see a clean end of the TLS stream, not a cut-off one.
TEST_F(TLSSocketTest, ShutdownWritingEndsTheTLSStreamCleanly)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	server->writeData("reply", 5);
	server->shutdownWriting();
	auto drain = std::async(std::launch::async, [&] { server->waitForPeerClose(); });

	std::string got;
	uint8_t buf[64];
	while(true)
	{
		const size_t n = client->readSomeBytes(buf, sizeof(buf)); // Throws on a cut-off stream.
		if(n == 0) break;
		got.append((const char*)buf, n);
	}
	EXPECT_EQ(got, "reply");
	client->writeData("late", 4); // The server still reads after its half-close.
	EXPECT_EQ(drain.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	client = nullptr; // Close message, then the TCP close.
	pair.client = nullptr;
	ASSERT_EQ(drain.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	drain.get();
}

TEST_F(TLSSocketTest, IntegersFollowThePlainSocketsFlagAtEachCall)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	pair.client->use_network_byte_order = false;
	client->writeUInt32(1);
	pair.client->use_network_byte_order = true;
	client->writeUInt32(1);
	uint8_t raw[8];
	server->readData(raw, 8);
	EXPECT_EQ(std::vector<uint8_t>(raw, raw + 8), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 1}));

	pair.server->use_network_byte_order = false;
	client->writeData(raw, 4);
	EXPECT_EQ(server->readUInt32(), 1u);
	client->writeInt32(-7); // Big-endian: FF FF FF F9.
	EXPECT_EQ(server->readUInt32(), 0xF9FFFFFFu);
	pair.server->use_network_byte_order = true;
	client->writeInt32(-7);
	EXPECT_EQ(server->readInt32(), -7);
}

TEST_F(TLSSocketTest, BytesLeftFromARecordCountAsReadable)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	const std::vector<uint8_t> data = patternBytes(100, 6);
	client->writeData(data.data(), data.size()); // One record.
	uint8_t first[4];
	server->readData(first, 4);
	EXPECT_TRUE(server->hasPendingReadData());
	const auto start = std::chrono::steady_clock::now();
	EXPECT_TRUE(server->isReadable(10.0));
	EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);

	uint8_t rest[96];
	EXPECT_EQ(server->readSomeBytes(rest, 200), 96u);
	EXPECT_EQ(std::vector<uint8_t>(rest, rest + 96), std::vector<uint8_t>(data.begin() + 4, data.end()));
	EXPECT_FALSE(server->hasPendingReadData());
	EXPECT_FALSE(server->isReadable(0.01));
}

// One receive may take several records from the kernel: those not yet decrypted must still count
// as readable, and be read, although the descriptor itself shows nothing more.
TEST_F(TLSSocketTest, RecordsReceivedTogetherAreReadOneAfterAnother)
{
	enum class Then
	{
		AnotherRecord,
		TheCloseMessage
	};
	for(const Then then : {Then::AnotherRecord, Then::TheCloseMessage})
	{
		SCOPED_TRACE((int)then);
		ASSERT_NO_FATAL_FAILURE(connectVerified());
		const std::vector<uint8_t> first = patternBytes(100, 8);
		const std::vector<uint8_t> second = patternBytes(200, 9);
		// Corked, the records leave in one segment, which the server's first receive takes whole.
		const int fd = pair.client->getSocketHandle();
		int cork = 1;
		ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork)), 0);
		client->writeData(first.data(), first.size());
		if(then == Then::AnotherRecord)
			client->writeData(second.data(), second.size());
		else
			client->shutdownWriting();
		cork = 0;
		::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork)); // after a shutdown it may fail

		std::vector<uint8_t> got(16384);
		ASSERT_EQ(server->readSomeBytes(got.data(), got.size()), first.size());
		EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), first);
		// Were the rest left unseen, this would wait for the descriptor and time out.
		EXPECT_TRUE(server->isReadable(10.0));
		if(then == Then::AnotherRecord)
		{
			EXPECT_TRUE(server->hasPendingReadData());
			ASSERT_EQ(server->readSomeBytes(got.data(), got.size()), second.size());
			EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 200), second);
			EXPECT_FALSE(server->hasPendingReadData());
			EXPECT_FALSE(server->isReadable(0.01));
		}
		else
			EXPECT_EQ(server->readSomeBytes(got.data(), got.size()), 0u);
		client = nullptr;
		server = nullptr;
	}
}

TEST_F(TLSSocketTest, MixedReadSizesGiveTheStreamInOrder)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	const std::vector<uint8_t> data = patternBytes(300000, 7);
	std::thread writer(
	    [&]
	    {
		    // Records of several sizes.
		    size_t pos = 0;
		    const size_t sizes[] = {1, 5000, 16384, 40000, 3};
		    for(size_t i = 0; pos < data.size(); ++i)
		    {
			    const size_t n = std::min(sizes[i % 5], data.size() - pos);
			    client->writeData(data.data() + pos, n);
			    pos += n;
		    }
	    });
	std::vector<uint8_t> got(data.size());
	size_t pos = 0;
	const size_t reads[] = {3, 16383, 16384, 20000, 1, 70000, 7};
	for(size_t i = 0; pos < got.size(); ++i)
	{
		const size_t n = std::min(reads[i % 7], got.size() - pos);
		if(i % 3 == 2)
			pos += server->readSomeBytes(got.data() + pos, n);
		else
		{
			server->readData(got.data() + pos, n);
			pos += n;
		}
	}
	writer.join();
	EXPECT_EQ(got, data);
}

TEST_F(TLSSocketTest, CleanCloseByPeer)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	client->writeData("ab", 2);
	client = nullptr; // Sends the TLS close message, then closes.
	pair.client = nullptr;
	uint8_t buf[10];
	try
	{
		server->readData(buf, 10);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what(), "Connection Closed.");
		EXPECT_EQ(e.kind, MySocketExcep::ConnectionClosed);
	}
}

TEST_F(TLSSocketTest, ReadSomeBytesAfterCleanCloseIsZero)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	client->writeData("ab", 2);
	client = nullptr;
	pair.client = nullptr;
	uint8_t buf[10];
	EXPECT_EQ(server->readSomeBytes(buf, 10), 2u);
	EXPECT_EQ(server->readSomeBytes(buf, 10), 0u);
}

TEST_F(TLSSocketTest, NoCloseMessageAfterShutdownAndClose)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	client->shutdownAndClose();
	client->shutdownAndClose(); // Nothing the second time.
	client = nullptr;           // Must not try tls_close over the shut-down connection.
	uint8_t buf[10];
	// No close message came, so this is not a clean end of the TLS stream.
	EXPECT_THROW(server->readSomeBytes(buf, 10), MySocketExcep);
}

TEST_F(TLSSocketTest, ShutdownAndCloseReleasesABlockedRead)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	auto blocked = std::async(std::launch::async,
	                          [&]
	                          {
		                          try
		                          {
			                          uint8_t buf[16];
			                          return std::to_string(server->readSomeBytes(buf, sizeof(buf)));
		                          }
		                          catch(MySocketExcep& e)
		                          {
			                          return e.what();
		                          }
	                          });
	EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	server->shutdownAndClose();
	ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
	const std::string result = blocked.get();
	EXPECT_TRUE(result == "0" || result.rfind("Read failed, error: ", 0) == 0) << result;
}

TEST_F(TLSSocketTest, DescriptorAbove1023Works)
{
	if(descriptorLimit() < 1600) GTEST_SKIP() << "the hard limit on open descriptors is below 1600 on this machine";
	server_context = std::make_unique<TLSServerContext>(certs->server_cert, certs->server_key);
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);
	DescriptorFiller filler(1500);
	pair.client = new MySocket();
	pair.client->connect(parseIP("127.0.0.1"), "", port);
	pair.server = listener->acceptConnection();
	ASSERT_GE(pair.client->getSocketHandle(), 1500);
	ASSERT_GE(pair.server->getSocketHandle(), 1500);
	server = server_context->accept(pair.server);
	connectClient(certs->ca_cert, "localhost", serverHandshake());

	uint8_t b = 0;
	ASSERT_TRUE(client->isReadable(5.0));
	client->readData(&b, 1);
	EXPECT_EQ(b, 'S');
	checkIntegerExchange(*client, *server);
}

TEST_F(TLSSocketTest, PeerResetDuringLargeWriteFails)
{
	ASSERT_NO_FATAL_FAILURE(connectVerified());
	const std::vector<uint8_t> big = patternBytes(64 * 1024 * 1024, 8);
	auto writer = std::async(std::launch::async,
	                         [&]
	                         {
		                         try
		                         {
			                         server->writeData(big.data(), big.size());
			                         return std::string("written");
		                         }
		                         catch(MySocketExcep& e)
		                         {
			                         return e.what() + (e.kind == MySocketExcep::Other ? "" : " (unexpected kind)");
		                         }
	                         });
	uint8_t buf[65536];
	client->readData(buf, sizeof(buf));
	setResetOnClose(pair.client->getSocketHandle());
	client->shutdownAndClose();
	client = nullptr;
	pair.client = nullptr;

	ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	const std::string result = writer.get();
	EXPECT_EQ(result.rfind("write failed: ", 0), 0u) << result;
	EXPECT_EQ(result.find("unexpected kind"), std::string::npos) << result;
}

TEST(TLSErrorTextTest, EmptyErrorHasAPlaceholder)
{
	tls* context = tls_client();
	ASSERT_NE(context, nullptr);
	EXPECT_EQ(getTLSErrorString(context), "[No error reported from TLS lib]");
	tls_free(context);
	TLSConfig config;
	EXPECT_EQ(getTLSConfigErrorString(config.getConfig()), "[No error reported from TLS lib]");
	EXPECT_NE(tls_config_set_ca_file(config.getConfig(), "/nonexistent/ca.crt"), 0);
	EXPECT_NE(getTLSConfigErrorString(config.getConfig()), "[No error reported from TLS lib]");
}

// The web worker's explicit handshake never waits in the kernel: reads and writes after it must
// still wait for the peer rather than fail, and shutdownAndClose must still release a waiting read.
TEST_F(TLSSocketTest, AfterAnExplicitHandshakeReadsAndWritesWaitForThePeer)
{
	enum class Case
	{
		ReadBeforeDataArrives,
		WriteLargerThanTheSocketBuffers,
		ShutdownReleasesAWaitingRead
	};
	for(const Case c :
	    {Case::ReadBeforeDataArrives, Case::WriteLargerThanTheSocketBuffers, Case::ShutdownReleasesAWaitingRead})
	{
		SCOPED_TRACE((int)c);
		makePair(certs->server_cert, certs->server_key);
		connectClient(certs->ca_cert, "localhost", [this] { ASSERT_TRUE(server->handshake(10.0)); });
		const std::vector<uint8_t> data = patternBytes(c == Case::WriteLargerThanTheSocketBuffers ? 8 << 20 : 3000, 5);

		auto server_side = std::async(std::launch::async,
		                              [&]() -> std::string
		                              {
			                              try
			                              {
				                              if(c == Case::WriteLargerThanTheSocketBuffers)
				                              {
					                              server->writeData(data.data(), data.size());
					                              return "written";
				                              }
				                              std::vector<uint8_t> got(data.size());
				                              server->readData(got.data(), got.size());
				                              return got == data ? "read" : "read other bytes";
			                              }
			                              catch(MySocketExcep& e)
			                              {
				                              return std::string("closed: ") + e.what();
			                              }
		                              });
		if(c == Case::ShutdownReleasesAWaitingRead)
		{
			EXPECT_EQ(server_side.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
			server->shutdownAndClose();
		}
		else if(c == Case::ReadBeforeDataArrives)
		{
			EXPECT_EQ(server_side.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
			for(size_t i = 0; i < data.size(); i += 1000)
				client->writeData(data.data() + i, 1000);
		}
		else
		{
			// Read with a deadline: a writer that waits for the wrong event sends nothing more.
			std::vector<uint8_t> got;
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			uint8_t buf[65536];
			while(got.size() < data.size() && std::chrono::steady_clock::now() < deadline && client->isReadable(1.0))
			{
				const size_t n = client->readSomeBytes(buf, sizeof(buf));
				if(n == 0) break;
				got.insert(got.end(), buf, buf + n);
			}
			EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
		}
		const bool done = server_side.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
		if(!done) client->shutdownAndClose(); // Wakes a wait for the wrong event, so the test ends.
		ASSERT_TRUE(done);
		const std::string result = server_side.get();
		if(c == Case::ShutdownReleasesAWaitingRead)
			EXPECT_EQ(result.rfind("closed: ", 0), 0u) << result;
		else
			EXPECT_EQ(result, c == Case::ReadBeforeDataArrives ? "read" : "written");
		client = nullptr;
		server = nullptr;
	}
}
