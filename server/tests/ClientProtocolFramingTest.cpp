/*
 * Checks byte by byte how client protocol messages are framed and how a connection opens. A frame
 * is a 4-byte id, a 4-byte length that counts these 8 header bytes too, and the body, all
 * little-endian; the tests feed typed hex through in-memory sockets and compare what the codec
 * reads, writes and throws. The handshake tests play one peer's bytes against the other peer's
 * half, some of them also checking where it flushes. The last test runs a client against the
 * server's half over TLS on loopback, with the server on its own thread.
 */
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"

#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/MySocket.h"
#include "networking/tests/MemorySocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/ProtocolTestBytes.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

// Records where each flush happened, counted in bytes written so far.
class FlushCountingSocket : public MemorySocket
{
public:
	using MemorySocket::MemorySocket;
	// Stores the output size at the moment of the call, so a half that flushes after a 4-byte
	// hello and again 8 bytes later leaves {4, 12}.
	void flush() override { flush_points.push_back(output.size()); }
	std::vector<size_t> flush_points;
};

// A socket whose own 32-bit operations are big-endian, as with the network-byte-order flag left
// set: the codec must not use them.
class NetworkOrderSocket : public FlushCountingSocket
{
public:
	using FlushCountingSocket::FlushCountingSocket;
	// A codec that used this call would read the id bytes E9 03 00 00 as 0xE9030000 instead of
	// 1001, so the mistake shows as a wrong value.
	uint32_t readUInt32() override { return __builtin_bswap32(MemorySocket::readUInt32()); }
	void writeUInt32(uint32_t x) override { MemorySocket::writeUInt32(__builtin_bswap32(x)); }
};

std::vector<uint8_t> concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
	std::vector<uint8_t> all = a;
	all.insert(all.end(), b.begin(), b.end());
	return all;
}

// Must match the server's text with its default address, to the byte: the handshake tests type its
// length, 0x6F, into the expected and the fed bytes.
const std::string too_old_text =
    "Sorry, your Morlevant client is too old. Please download and install an updated client from https://localhost/.";

// ---------------------------------------------------------------------------------------------------
// Frame

TEST(ClientProtocolFramingTest, LengthsOutsideTheRangeFailBeforeTheBufferGrows)
{
	struct Case
	{
		std::string header;
		std::string expected;
	};
	// Lengths from 8 to 1000000 are accepted, so 7 and 1000001 (41 42 0F 00, low byte first) lie
	// just outside. The all-ones length guards against signed handling: as -1 it would slip past a
	// check of the upper bound alone.
	const std::vector<Case> cases = {
	    {"3C 0F 00 00 07 00 00 00", "Invalid message size: 7"},
	    {"3C 0F 00 00 41 42 0F 00", "Invalid message size: 1000001"},
	    {"3C 0F 00 00 FF FF FF FF", "Invalid message size: 4294967295"},
	    {"3C 0F 00 00 00 00 00 00", "Invalid message size: 0"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.header);
		// Bytes after the header, so that nothing but the check stops a read.
		MemorySocket socket(concat(hexBytes(c.header), std::vector<uint8_t>(64, 0)));
		BufferInStream message;
		// Gives the buffer some capacity to compare with afterwards; a resize to the claimed
		// length would have to raise it for the large cases.
		message.buf.resize(16);
		const size_t capacity = message.buf.capacity();
		EXPECT_EQ(thrownMessage([&] { Protocol::readMessage(socket, message); }), c.expected);
		EXPECT_EQ(message.buf.capacity(), capacity);
		// Only the header was taken, although 64 more bytes were there to read.
		EXPECT_EQ(socket.read_pos, 8u);
	}
}

TEST(ClientProtocolFramingTest, LengthsOf8And1000000AreRead)
{
	// The least valid frame is a header without a body.
	MemorySocket empty(hexBytes("3C 0F 00 00 08 00 00 00"));
	BufferInStream message;
	EXPECT_EQ(Protocol::readMessage(empty, message), Protocol::QueryLODChunksMessage);
	EXPECT_EQ(message.buf.size(), 8u);
	// The buffer keeps the header as well as the body, so reading starts at index 8, which here is
	// also the end.
	EXPECT_EQ(message.getReadIndex(), 8u);

	// Id 7010 with length 40 42 0F 00, which is 1000000. The header counts towards it, so the body
	// that follows is 8 bytes shorter.
	std::vector<uint8_t> big = hexBytes("62 1B 00 00 40 42 0F 00");
	const std::vector<uint8_t> body = NetTest::patternBytes(1000000 - 8, 3);
	big.insert(big.end(), body.begin(), body.end());
	MemorySocket socket(big);
	// Reads into the buffer that still holds the 8-byte frame, so the size, contents and read
	// index below also show that old state is replaced.
	EXPECT_EQ(Protocol::readMessage(socket, message), Protocol::ServerAdminMessage);
	ASSERT_EQ(message.buf.size(), 1000000u);
	EXPECT_EQ(std::vector<uint8_t>(message.buf.data(), message.buf.data() + message.buf.size()), big);
	EXPECT_EQ(message.getReadIndex(), 8u);
}

// Two frames: an AvatarDestroyed and an empty QueryParcels.
const std::string two_frames = "E9 03 00 00 10 00 00 00 08 07 06 05 04 03 02 01 4E 0C 00 00 08 00 00 00";

// Both frames go through one buffer: the second must come out 8 bytes long after the first one's
// 16, and its header is found only if the first read took exactly its own bytes. An ASSERT failing
// here leaves this function, not the calling test.
void expectTheTwoFrames(SocketInterface& socket)
{
	BufferInStream message;
	ASSERT_EQ(Protocol::readMessage(socket, message), Protocol::AvatarDestroyed);
	ProtocolMsg::AvatarDestroyed destroyed;
	destroyed.read(message, 40);
	EXPECT_EQ(destroyed.uid, 0x0102030405060708ull);
	ASSERT_EQ(Protocol::readMessage(socket, message), Protocol::QueryParcels);
	EXPECT_EQ(message.buf.size(), 8u);
}

TEST(ClientProtocolFramingTest, TwoFramesInOneDeliveryOrOneByteAtATimeReadTheSame)
{
	MemorySocket together(hexBytes(two_frames));
	expectTheTwoFrames(together);

	// Over loopback TCP without Nagle, written one byte per send while the reader waits.
	NetTest::initNetworking();
	NetTest::SocketPair pair = NetTest::makeLoopbackPair();
	pair.client->setTCPNoDelay(true);
	const std::vector<uint8_t> bytes = hexBytes(two_frames);
	// The reader must assemble each header and body from partial deliveries. The thread uses the
	// pair and the bytes by reference, so it is joined before they go out of scope.
	std::thread writer(
	    [&]
	    {
		    for(uint8_t b : bytes)
			    pair.client->writeData(&b, 1);
	    });
	expectTheTwoFrames(*pair.server);
	writer.join();
}

TEST(ClientProtocolFramingTest, FinishMessageSetsTheLengthOfItsOwnMessageOnly)
{
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	ProtocolMsg::AvatarDestroyed destroyed;
	destroyed.uid = 0x0102030405060708ull;
	Protocol::writeMessage(out, destroyed, 40);
	// Returns where the message starts, here 16, right after the finished AvatarDestroyed frame.
	// The length stays zero until finishMessage gets this offset back.
	const size_t second = Protocol::startMessage(out, Protocol::QueryParcels);
	EXPECT_EQ(second, 16u);
	EXPECT_EQ(toHex(out.buf),
	          toHex(hexBytes("E9 03 00 00 10 00 00 00 08 07 06 05 04 03 02 01 4E 0C 00 00 00 00 00 00")));
	// The length becomes the bytes from the offset to the end, 24 - 16 = 8, and the first frame's
	// 16 stays as it was.
	Protocol::finishMessage(out, second);
	EXPECT_EQ(toHex(out.buf), toHex(hexBytes(two_frames)));

	// Fewer than 8 bytes from the start: nothing is set.
	SocketBufferOutStream short_buf(true);
	short_buf.buf = {1, 2, 3, 4, 5, 6, 7};
	Protocol::finishMessage(short_buf);
	EXPECT_EQ(short_buf.buf, std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7}));
	// Offset 20 of 24 leaves 4 bytes, so the length field of such a message would lie beyond the
	// end of the buffer.
	Protocol::finishMessage(out, out.buf.size() - 4);
	EXPECT_EQ(toHex(out.buf), toHex(hexBytes(two_frames)));

	// A network-order buffer would swap the records' integers.
	SocketBufferOutStream network(false);
	EXPECT_EQ(thrownMessage([&] { Protocol::startMessage(network, Protocol::QueryParcels); }),
	          "Client protocol messages are built in host byte order.");
}

TEST(ClientProtocolFramingTest, FramesAndUnframedValuesIgnoreTheSocketsByteOrderFlag)
{
	// After the two frames come a 64-bit 1 and a string of length 2, values that travel without a
	// frame.
	NetworkOrderSocket socket(hexBytes(two_frames + " 01 00 00 00 00 00 00 00 02 00 00 00 68 69"));
	expectTheTwoFrames(socket);
	EXPECT_EQ(Protocol::readUInt64(socket), 1u);
	EXPECT_EQ(Protocol::readString(socket, 2), "hi");

	// UploadAllowed is 5100, so EC 13 00 00 is expected; through the socket's own swapped write it
	// would come out as 00 00 13 EC.
	Protocol::writeUInt32(socket, Protocol::UploadAllowed);
	Protocol::writeUInt64(socket, 3);
	Protocol::writeString(socket, "hi");
	ProtocolMsg::TileScreenshotRequest tile;
	tile.tile_x = 1;
	tile.write(socket);
	EXPECT_EQ(toHex(socket.output), toHex(hexBytes("EC 13 00 00 03 00 00 00 00 00 00 00 02 00 00 00 68 69 "
	                                               "FB 2A 00 00 01 00 00 00 00 00 00 00 00 00 00 00")));
}

TEST(ClientProtocolFramingTest, UnframedStringsAreLimitedBeforeAllocation)
{
	// The length is 0x2711 = 10001, but only two characters follow. The message about the length,
	// rather than one about missing data, shows that the check comes before the characters are
	// read.
	MemorySocket socket(hexBytes("11 27 00 00 68 69"));
	EXPECT_EQ(thrownMessage([&] { Protocol::readString(socket, 10000); }), "String length too long (length=10001)");
	MemorySocket huge(hexBytes("FF FF FF FF"));
	EXPECT_EQ(thrownMessage([&] { ProtocolMsg::GetFiles::readURL(huge); }),
	          "String length too long (length=4294967295)");
	// 0x2710 = 10000 is itself allowed, so the limit is inclusive.
	MemorySocket at_max(concat(hexBytes("10 27 00 00"), std::vector<uint8_t>(10000, 'u')));
	EXPECT_EQ(ProtocolMsg::GetFiles::readURL(at_max), std::string(10000, 'u'));
}

// ---------------------------------------------------------------------------------------------------
// Handshake

TEST(ClientProtocolHandshakeTest, Version38IsAcceptedAndTheConnectionTypeRead)
{
	// The client's side in order: the 4-byte hello, version 0x26 = 38, and connection type 0x1F4 =
	// 500.
	FlushCountingSocket socket(hexBytes("48 49 F0 50 26 00 00 00 F4 01 00 00"));
	// The handshake prints the client's version to standard output; capturing it lets the line be
	// checked and keeps it out of the test log.
	testing::internal::CaptureStdout();
	const Protocol::ServerHandshakeResult result = Protocol::doServerHandshake(socket);
	const std::string log = testing::internal::GetCapturedStdout();
	// The server answers with the hello, then 10000 for an accepted version, then its own version,
	// 0x28 = 40.
	EXPECT_EQ(toHex(socket.output), toHex(hexBytes("48 49 F0 50 10 27 00 00 28 00 00 00")));
	EXPECT_EQ(result.client_protocol_version, 38u);
	EXPECT_EQ(result.connection_type, Protocol::ConnectionTypeWorldUpdates);
	EXPECT_EQ(log, "client protocol version: 38\n");
	// Flushed after the hello and after the server's version.
	EXPECT_EQ(socket.flush_points, std::vector<size_t>({4, 12}));
}

TEST(ClientProtocolHandshakeTest, Version37IsToldItIsTooOldAndStillSendsItsConnectionType)
{
	FlushCountingSocket socket(hexBytes("48 49 F0 50 25 00 00 00 F6 01 00 00"));
	testing::internal::CaptureStdout();
	const Protocol::ServerHandshakeResult result = Protocol::doServerHandshake(socket);
	testing::internal::GetCapturedStdout();
	// The refusal is 10001, the length and characters of the text, and still the server's version
	// 40 at the end, so a client has to read past the text to reach it.
	std::vector<uint8_t> expected = hexBytes("48 49 F0 50 11 27 00 00 6F 00 00 00");
	expected.insert(expected.end(), too_old_text.begin(), too_old_text.end());
	const std::vector<uint8_t> version = hexBytes("28 00 00 00");
	expected.insert(expected.end(), version.begin(), version.end());
	// Fails first if the text is edited without adjusting the length typed above.
	EXPECT_EQ(too_old_text.size(), 0x6Fu);
	EXPECT_EQ(toHex(socket.output), toHex(expected));
	EXPECT_EQ(result.client_protocol_version, 37u);
	EXPECT_EQ(result.connection_type, Protocol::ConnectionTypeResourceDownload);
	// The answer, the text and the version go out with one flush; only the hello has a flush of
	// its own.
	EXPECT_EQ(socket.flush_points, std::vector<size_t>({4, expected.size()}));
}

TEST(ClientProtocolHandshakeTest, TheWebSiteAddressOfTheTooOldTextIsASetting)
{
	// Version 0 is refused like 37, which makes the server send the text with the address passed
	// in.
	MemorySocket socket(hexBytes("48 49 F0 50 00 00 00 00 F4 01 00 00"));
	testing::internal::CaptureStdout();
	Protocol::doServerHandshake(socket, "https://example.test/");
	testing::internal::GetCapturedStdout();
	// Drops the 4-byte hello and the 4-byte answer, so that the string's length comes first.
	MemorySocket reply(std::vector<uint8_t>(socket.output.begin() + 8, socket.output.end()));
	EXPECT_EQ(Protocol::readString(reply, 1000),
	          "Sorry, your Morlevant client is too old. Please download and install an updated client from "
	          "https://example.test/.");
}

TEST(ClientProtocolHandshakeTest, EveryConnectionTypeOfTheTableIsAcceptedAndNoOther)
{
	struct Case
	{
		std::string type_hex;
		std::string expected; // "" when accepted
	};
	// The accepted types are 500, 501, 502, 504 and 505, with 503 a gap inside the range. The last
	// case is 0x010001F4: its low 16 bits are a valid 500, so it passes only if the upper bits are
	// ignored.
	const std::vector<Case> cases = {
	    {"F4 01 00 00", ""},
	    {"F5 01 00 00", ""},
	    {"F6 01 00 00", ""},
	    {"F8 01 00 00", ""},
	    {"F9 01 00 00", ""},
	    {"F7 01 00 00", "Unknown connection_type: 503"},
	    {"F3 01 00 00", "Unknown connection_type: 499"},
	    {"00 00 00 00", "Unknown connection_type: 0"},
	    {"F4 01 00 01", "Unknown connection_type: 16777716"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.type_hex);
		MemorySocket socket(hexBytes("48 49 F0 50 28 00 00 00 " + c.type_hex));
		testing::internal::CaptureStdout();
		const std::string thrown = thrownMessage([&] { Protocol::doServerHandshake(socket); });
		testing::internal::GetCapturedStdout();
		EXPECT_EQ(thrown, c.expected.empty() ? "<no exception>" : c.expected);
	}
}

TEST(ClientProtocolHandshakeTest, AWrongHelloEndsTheHandshakeBeforeAnythingIsSent)
{
	// The last hello byte is 51 instead of 50, giving 0x51F04948 = 1374701896 in the message.
	MemorySocket socket(hexBytes("48 49 F0 51 26 00 00 00 F4 01 00 00"));
	EXPECT_EQ(thrownMessage([&] { Protocol::doServerHandshake(socket); }),
	          "Received invalid hello message (1374701896) from client.");
	// The client's hello is checked before the server sends its own, so a peer speaking something
	// else gets no bytes back.
	EXPECT_TRUE(socket.output.empty());
}

TEST(ClientProtocolHandshakeTest, TheHandshakeIsLittleEndianOnASocketInNetworkOrder)
{
	// The same input as in the version 38 test, so the same reply is expected; only the socket's
	// byte order differs.
	NetworkOrderSocket socket(hexBytes("48 49 F0 50 26 00 00 00 F4 01 00 00"));
	testing::internal::CaptureStdout();
	const Protocol::ServerHandshakeResult result = Protocol::doServerHandshake(socket);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(result.client_protocol_version, 38u);
	EXPECT_EQ(toHex(socket.output), toHex(hexBytes("48 49 F0 50 10 27 00 00 28 00 00 00")));
}

TEST(ClientProtocolHandshakeTest, TheClientsHalfSendsAndReadsTheSameBytes)
{
	FlushCountingSocket accepted(hexBytes("48 49 F0 50 10 27 00 00 28 00 00 00"));
	const Protocol::ClientHandshakeResult ok =
	    Protocol::doClientHandshake(accepted, 40, Protocol::ConnectionTypeScreenshotBot);
	EXPECT_EQ(toHex(accepted.output), toHex(hexBytes("48 49 F0 50 28 00 00 00 F8 01 00 00")));
	EXPECT_EQ(ok.version_answer, Protocol::ClientVersionAccepted);
	EXPECT_EQ(ok.server_version, 40u);
	// The client flushes after each of its three values, where the server's half flushes twice.
	EXPECT_EQ(accepted.flush_points, std::vector<size_t>({4, 8, 12}));

	std::vector<uint8_t> reply = hexBytes("48 49 F0 50 11 27 00 00 6F 00 00 00");
	reply.insert(reply.end(), too_old_text.begin(), too_old_text.end());
	reply = concat(reply, hexBytes("28 00 00 00"));
	MemorySocket too_old(reply);
	// The refused client still sends its connection type and reads the server's version after the
	// text, mirroring what the server's half does for version 37.
	const Protocol::ClientHandshakeResult old = Protocol::doClientHandshake(too_old, 37, 500);
	EXPECT_EQ(old.version_answer, Protocol::ClientVersionTooOld);
	EXPECT_EQ(old.too_old_text, too_old_text);
	EXPECT_EQ(old.server_version, 40u);
	EXPECT_EQ(toHex(too_old.output), toHex(hexBytes("48 49 F0 50 25 00 00 00 F4 01 00 00")));
}

// ---------------------------------------------------------------------------------------------------
// The test client over real TLS on loopback, against the server's half of the handshake.

TEST(ProtocolTestClientTest, HandshakesOverTLSSendsAndWaitsForAnIdSkippingOthers)
{
	NetTest::initNetworking();
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	NetTest::TLSServerContext tls_server(certs.server_cert, certs.server_key);
	int port = 0;
	RefCountedPtr<MySocket> listener = NetTest::makeListener(port);

	// The server thread writes these three without a lock; the test reads them only after the
	// join.
	std::string server_error;
	Protocol::ServerHandshakeResult server_result{};
	std::string received_chat;
	std::thread server(
	    [&]
	    {
		    try
		    {
			    RefCountedPtr<TLSSocket> socket = tls_server.accept(listener->acceptConnection());
			    server_result = Protocol::doServerHandshake(*socket);
			    BufferInStream message;
			    if(Protocol::readMessage(*socket, message) != Protocol::ChatMessage) throw quelm::Exception("not chat");
			    ProtocolMsg::ChatMessageFromClient chat;
			    chat.read(message, server_result.client_protocol_version);
			    received_chat = chat.text;

			    // Both messages go out in one write with the error first, so the client has to
			    // step over it to reach the time message.
			    SocketBufferOutStream out(true);
			    ProtocolMsg::ErrorMessage error;
			    error.text = "first";
			    Protocol::writeMessage(out, error, 40);
			    ProtocolMsg::TimeSyncMessage time;
			    time.global_time = 12.5;
			    Protocol::writeMessage(out, time, 40);
			    socket->writeData(out.buf.data(), out.buf.size());
			    // Stay until the client says goodbye.
			    if(Protocol::readMessage(*socket, message) != Protocol::VindraloreGoodbye)
				    throw quelm::Exception("no bye");
		    }
		    catch(const quelm::Exception& e)
		    {
			    // An exception leaving the thread's function would end the process, so the text is
			    // kept and checked after the join.
			    server_error = e.what();
		    }
	    });

	std::string client_error;
	testing::internal::CaptureStdout();
	// Failures are caught here so that the join below is still reached; destroying a thread that
	// was not joined would terminate the process.
	try
	{
		std::unique_ptr<ProtocolTestClient> client =
		    ProtocolTestClient::connectTLS(port, certs.ca_cert, 40, Protocol::ConnectionTypeWorldUpdates);
		EXPECT_EQ(client->handshakeResult().version_answer, Protocol::ClientVersionAccepted);
		ProtocolMsg::ChatMessageFromClient chat;
		chat.text = "hello";
		client->send(chat);
		const ProtocolMsg::TimeSyncMessage time = client->waitFor<ProtocolMsg::TimeSyncMessage>(60);
		EXPECT_EQ(time.global_time, 12.5);
		// Messages passed over during the wait are recorded by id, so the test can tell that the
		// error did arrive.
		EXPECT_EQ(client->skipped_ids, std::vector<uint32_t>({Protocol::ErrorMessage}));
		// Nothing else comes: the wait ends at its deadline.
		EXPECT_EQ(thrownMessage([&] { client->waitForMessage(Protocol::AllObjectsSent, 0.05); }),
		          "waitForMessage: no message 3601 within the deadline");
		client->send(ProtocolMsg::VindraloreGoodbye());
	}
	catch(const quelm::Exception& e)
	{
		client_error = e.what();
		listener->shutdownAndClose(); // in case the server still waits for the connection
	}
	// The client is gone and its connection closed, so the server thread ends.
	server.join();
	// Capturing ends after the join, since the server's half of the handshake prints from its own
	// thread.
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(client_error, "");
	EXPECT_EQ(server_error, "");
	EXPECT_EQ(server_result.client_protocol_version, 40u);
	EXPECT_EQ(server_result.connection_type, Protocol::ConnectionTypeWorldUpdates);
	EXPECT_EQ(received_chat, "hello");
}

} // namespace
