/*
 * Tests WebSocket without a network, by running it on a MemorySocket. frame and concat build the
 * incoming bytes, Fixture hands them to the socket, and reads go through the WebSocket, while
 * anything it sends collects in memory->output for comparison. Pongs and close replies have no
 * call of their own: they appear in that output as a side effect of reading data.
 * expectSocketExcep checks the failures by both text and kind.
 */
#include "networking/WebSocket.h"
#include "networking/tests/MemorySocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

using Bytes = std::vector<uint8_t>;

namespace
{
// A client frame: FIN set, the opcode, the length in the shortest form (or as forced by
// length_code), optionally masked with key.
Bytes frame(uint8_t opcode, const Bytes& payload, const uint8_t* key = nullptr, int length_code = -1)
{
	Bytes f;
	f.push_back(0x80 | opcode);
	// The top bit of the second header byte marks a masked frame; the low seven bits hold the
	// length code.
	const uint8_t mask_bit = key ? 0x80 : 0;
	const size_t n = payload.size();
	// Up to 125 the code is the length itself, 126 announces a 16-bit length and 127 a 64-bit one,
	// both high byte first. A payload of 300 gives code 126 followed by 0x01, 0x2C.
	const int code = length_code >= 0 ? length_code : (n <= 125 ? (int)n : (n <= 65535 ? 126 : 127));
	f.push_back(mask_bit | (uint8_t)code);
	if(code == 126)
	{
		f.push_back((uint8_t)(n >> 8));
		f.push_back((uint8_t)n);
	}
	else if(code == 127)
		for(int i = 7; i >= 0; --i)
			f.push_back((uint8_t)((uint64_t)n >> (8 * i)));
	// The key stands between the length and the payload.
	if(key) f.insert(f.end(), key, key + 4);
	// XOR undoes itself, so the reader unmasks with the same step. The key index starts from 0 in
	// each frame.
	for(size_t i = 0; i < n; ++i)
		f.push_back(key ? payload[i] ^ key[i % 4] : payload[i]);
	return f;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for(const Bytes& p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// A WebSocket on top of a MemorySocket holding input. The test keeps its own reference to the
// memory side, to inspect what was read and written.
struct Fixture
{
	explicit Fixture(const Bytes& input)
	    : memory(new MemorySocket(input)), ws(new WebSocket(RefCountedPtr<SocketInterface>(memory.ptr())))
	{
	}

	Bytes read(size_t n)
	{
		Bytes b(n);
		ws->readData(b.data(), n);
		return b;
	}

	// Must stay declared before ws: members are initialised in this order, and ws is built from
	// memory.
	RefCountedPtr<MemorySocket> memory;
	RefCountedPtr<WebSocket> ws;
};

// Four different bytes, so that a slip in the mask phase changes the result.
const uint8_t KEY[4] = {1, 2, 3, 4};

void expectSocketExcep(const std::function<void()>& f, const std::string& message, MySocketExcep::Kind kind)
{
	try
	{
		f();
		ADD_FAILURE() << "expected MySocketExcep " << message;
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what(), message);
		EXPECT_EQ(e.kind, kind);
	}
}
} // namespace

TEST(WebSocketTest, MaskedPayloadIsUnmasked)
{
	// Written out by hand, so it does not depend on frame(). 0x82 is FIN with opcode 2, 0x84 the
	// mask bit with length 4, then comes the key; 0x60 XOR 1 gives 0x61, and so on.
	Fixture f({0x82, 0x84, 1, 2, 3, 4, 0x60, 0x60, 0x60, 0x60});
	EXPECT_EQ(f.read(4), (Bytes{0x61, 0x62, 0x63, 0x64}));
}

TEST(WebSocketTest, FrameSplitAcrossReadsKeepsTheMaskPhase)
{
	const Bytes payload = {10, 20, 30, 40, 50, 60, 70, 80};
	Fixture whole(frame(2, payload, KEY));
	EXPECT_EQ(whole.read(8), payload);

	// The second read starts at payload byte 3 and must go on with key byte 3. Starting the key
	// afresh would turn 40 into 45: 40 XOR 4 is 44, and 44 XOR 1 is 45.
	Fixture split(frame(2, payload, KEY));
	Bytes got = split.read(3);
	const Bytes rest = split.read(5);
	got.insert(got.end(), rest.begin(), rest.end());
	EXPECT_EQ(got, payload);

	// One byte at a time.
	Fixture single(frame(1, payload, KEY));
	Bytes bytes;
	for(int i = 0; i < 8; ++i)
		bytes.push_back(single.read(1)[0]);
	EXPECT_EQ(bytes, payload);
}

TEST(WebSocketTest, OneReadSpansConsecutiveFrames)
{
	// The first read takes 5 bytes from a masked frame and 3 from an unmasked one, so the key must
	// be dropped between them. The second has to pass over an empty frame to reach the 9.
	Fixture f(concat({frame(2, {1, 2, 3, 4, 5}, KEY), frame(1, {6, 7, 8}), frame(2, {}, KEY), frame(2, {9})}));
	EXPECT_EQ(f.read(8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(f.read(1), (Bytes{9}));
}

TEST(WebSocketTest, ExtendedLengths)
{
	struct Case
	{
		size_t length;
		Bytes length_bytes; // after the first two header bytes
	};
	// 65535 is the last length in the 16-bit form and 65536 the first in the 64-bit form. 70000 is
	// 0x11170, hence 0x01, 0x11, 0x70 at the end.
	const Case cases[] = {
	    {300, {0x01, 0x2C}},
	    {70000, {0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
	    {65535, {0xFF, 0xFF}},
	    {65536, {0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
	};
	for(const Case& c : cases)
		for(const uint8_t* key : {(const uint8_t*)nullptr, KEY})
		{
			const Bytes payload = NetTest::patternBytes(c.length, (uint32_t)c.length);
			const Bytes f_bytes = frame(2, payload, key);
			// Checks frame() itself first, so that a wrong test frame is not taken for a reader
			// error.
			EXPECT_EQ(Bytes(f_bytes.begin() + 2, f_bytes.begin() + 2 + c.length_bytes.size()), c.length_bytes)
			    << c.length;
			// The extra one-byte frame shows that the reader stopped exactly at the end of the
			// long payload.
			Fixture f(concat({f_bytes, frame(2, {0xEE})}));
			EXPECT_EQ(f.read(c.length), payload) << c.length << (key ? " masked" : "");
			EXPECT_EQ(f.read(1), Bytes{0xEE});
		}
	// A 16-bit length code may also carry a short payload.
	Fixture f(frame(2, {5, 6}, KEY, 126));
	EXPECT_EQ(f.read(2), (Bytes{5, 6}));
}

TEST(WebSocketTest, WrittenFrameHeaders)
{
	struct Case
	{
		size_t length;
		Bytes header;
	};
	// The lengths sit on both sides of each change of form: 125 fits the second byte, 126 needs
	// two more. That byte's top bit is clear throughout, as written frames are not masked.
	const Case cases[] = {
	    {0, {0x82, 0x00}},
	    {125, {0x82, 0x7D}},
	    {126, {0x82, 0x7E, 0x00, 0x7E}},
	    {65535, {0x82, 0x7E, 0xFF, 0xFF}},
	    {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}},
	};
	for(const Case& c : cases)
	{
		Fixture f({});
		const Bytes payload = NetTest::patternBytes(c.length, 3);
		f.ws->writeFrame(2, payload.data(), payload.size());
		ASSERT_EQ(f.memory->output.size(), c.header.size() + c.length) << c.length;
		EXPECT_EQ(Bytes(f.memory->output.begin(), f.memory->output.begin() + c.header.size()), c.header) << c.length;
		EXPECT_EQ(Bytes(f.memory->output.begin() + c.header.size(), f.memory->output.end()), payload) << c.length;
		// Header and payload go out as separate writes; an empty payload causes no second one.
		EXPECT_EQ(f.memory->num_writes, c.length > 0 ? 2u : 1u) << c.length;
	}
}

TEST(WebSocketTest, FlushSendsBufferedBytesAsOneBinaryFrame)
{
	Fixture f({});
	// With nothing buffered, flush sends no frame at all, not even an empty one.
	f.ws->flush();
	EXPECT_TRUE(f.memory->output.empty());

	f.ws->writeUInt32(1);
	EXPECT_TRUE(f.memory->output.empty()); // Nothing leaves before flush.
	f.ws->flush();
	EXPECT_EQ(f.memory->output, (Bytes{0x82, 0x04, 0x01, 0x00, 0x00, 0x00}));

	f.memory->output.clear();
	f.ws->flush(); // The buffer was emptied.
	EXPECT_TRUE(f.memory->output.empty());

	f.ws->writeInt32(-2);
	f.ws->writeData("xyz", 3);
	f.ws->writeLengthPrefixedString("ab");
	f.ws->flush();
	// 13 is 4 bytes for the integer, 3 raw bytes, a 4-byte length prefix and the 2 characters.
	// Integers and the prefix are little-endian, unlike the frame's own length.
	EXPECT_EQ(f.memory->output, (Bytes{0x82, 13, 0xFE, 0xFF, 0xFF, 0xFF, 'x', 'y', 'z', 2, 0, 0, 0, 'a', 'b'}));
}

TEST(WebSocketTest, IntegersAreLittleEndian)
{
	Fixture f(frame(2, {0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, KEY));
	EXPECT_EQ(f.ws->readUInt32(), 0x01020304u);
	EXPECT_EQ(f.ws->readInt32(), -1);
}

TEST(WebSocketTest, PingsAreAnswered)
{
	struct Case
	{
		Bytes payload;
		Bytes expected_pong;
	};
	const Case cases[] = {
	    {{}, {0x8A, 0x00}},
	    {{'h', 'e', 'l', 'l', 'o'}, {0x8A, 0x05, 'h', 'e', 'l', 'l', 'o'}},
	};
	for(const Case& c : cases)
	{
		// The data frame behind the ping gives the read something to return; the pong is sent on
		// the way to it. 0x8A is FIN with opcode 10.
		Fixture f(concat({frame(9, c.payload, KEY), frame(2, {42}, KEY)}));
		EXPECT_EQ(f.read(1), Bytes{42});
		EXPECT_EQ(f.memory->output, c.expected_pong);
	}

	// 2048 bytes is the longest ping accepted. It is 0x0800, so the pong needs the 16-bit length
	// form.
	const Bytes largest = NetTest::patternBytes(2048, 9);
	Fixture f(concat({frame(9, largest, KEY), frame(2, {42})}));
	EXPECT_EQ(f.read(1), Bytes{42});
	EXPECT_EQ(f.memory->output, concat({{0x8A, 0x7E, 0x08, 0x00}, largest}));
}

TEST(WebSocketTest, PingBetweenDataFramesIsAnsweredWhileReading)
{
	// The ping arrives with 3 of the 5 bytes already delivered; answering it must not disturb the
	// caller's buffer or the next frame's key.
	Fixture f(concat({frame(2, {1, 2, 3}, KEY), frame(9, {'p'}, KEY), frame(2, {4, 5}, KEY)}));
	EXPECT_EQ(f.read(5), (Bytes{1, 2, 3, 4, 5}));
	EXPECT_EQ(f.memory->output, (Bytes{0x8A, 0x01, 'p'}));
}

TEST(WebSocketTest, TooLongPingFails)
{
	// One byte over the limit: the read fails and no pong is sent.
	Fixture f(frame(9, NetTest::patternBytes(2049, 1), KEY));
	expectSocketExcep([&] { f.read(1); }, "Ping payload too long", MySocketExcep::Other);
	EXPECT_TRUE(f.memory->output.empty());
}

TEST(WebSocketTest, CloseIsReadWholeAndAnsweredWithItsCode)
{
	Bytes reason_125 = {0x0F, 0xA0}; // 4000, then a reason filling the control-frame limit
	const Bytes filler = NetTest::patternBytes(123, 8);
	reason_125.insert(reason_125.end(), filler.begin(), filler.end());
	struct Case
	{
		const char* name;
		Bytes payload;
		Bytes reply;
	};
	// The reply repeats only the two code bytes, 0x03E8 being 1000, and drops the reason. A
	// payload under two bytes holds no code, so the reply is empty.
	const Case cases[] = {
	    {"code 1000", {0x03, 0xE8}, {0x88, 0x02, 0x03, 0xE8}},
	    {"code and reason", {0x03, 0xE9, 'b', 'y', 'e'}, {0x88, 0x02, 0x03, 0xE9}},
	    {"125 bytes", reason_125, {0x88, 0x02, 0x0F, 0xA0}},
	    {"empty", {}, {0x88, 0x00}},
	    {"one byte, no code", {0x03}, {0x88, 0x00}},
	};
	for(const Case& c : cases)
		for(const uint8_t* key : {KEY, (const uint8_t*)nullptr})
		{
			SCOPED_TRACE(std::string(c.name) + (key ? " masked" : ""));
			Fixture f(concat({frame(2, {7}, key), frame(8, c.payload, key)}));
			EXPECT_EQ(f.read(1), Bytes{7});
			expectSocketExcep([&] { f.read(1); }, "Connection Closed.", MySocketExcep::ConnectionClosed);
			EXPECT_EQ(f.memory->output, c.reply);
			// Nothing of the close frame is left unread for the socket's close to reset.
			EXPECT_EQ(f.memory->read_pos, f.memory->input.size());
		}
}

TEST(WebSocketTest, CloseOverTheControlFrameLimitFails)
{
	// 126 is the first length refused. 2000 would pass as a ping, so the two limits are separate.
	for(const size_t n : {126, 2000})
	{
		SCOPED_TRACE(n);
		Fixture f(frame(8, NetTest::patternBytes(n, 5), KEY));
		expectSocketExcep([&] { f.read(1); }, "Close payload too long", MySocketExcep::Other);
		EXPECT_TRUE(f.memory->output.empty());
	}
}

TEST(WebSocketTest, UnknownOpcodesAreRefused)
{
	struct Case
	{
		uint8_t opcode;
		const char* message;
	};
	const Case cases[] = {
	    {10, "Got unknown websocket opcode: 10"},
	    {0, "Got unknown websocket opcode: 0"},
	    {3, "Got unknown websocket opcode: 3"},
	    {15, "Got unknown websocket opcode: 15"},
	};
	for(const Case& c : cases)
	{
		// The payload byte matters: a reader that took the opcode for data would return it instead
		// of throwing.
		Fixture f(frame(c.opcode, {1}, KEY));
		expectSocketExcep([&] { f.read(1); }, c.message, MySocketExcep::Other);
	}
}

TEST(WebSocketTest, FragmentedMessageFailsAtTheContinuation)
{
	// The first frame's payload is delivered although FIN is clear; the error comes only when the
	// next read meets opcode 0.
	Bytes first = frame(1, {'a', 'b'}, KEY);
	first[0] = 0x01; // FIN clear
	Fixture f(concat({first, frame(0, {'c'}, KEY)}));
	EXPECT_EQ(f.read(2), (Bytes{'a', 'b'}));
	expectSocketExcep([&] { f.read(1); }, "Got unknown websocket opcode: 0", MySocketExcep::Other);
}

TEST(WebSocketTest, HugeDeclaredLengthIsReadPieceByPiece)
{
	// A frame claiming 2^62 bytes but carrying 5000: the reader allocates nothing for the claim
	// and ends with the connection.
	Bytes f_bytes = {0x82, 0xFF, 0x40, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
	const Bytes payload = NetTest::patternBytes(5000, 4);
	f_bytes.insert(f_bytes.end(), payload.begin(), payload.end());
	Fixture f(f_bytes);
	Bytes expected(4000);
	// The pattern was appended to the header as it is, so the reader's unmasking changes it:
	// expected is the pattern XORed with the key.
	for(size_t i = 0; i < expected.size(); ++i)
		expected[i] = payload[i] ^ KEY[i % 4];
	// 4000 bytes span two pieces: each lands in its place, unmasked in the frame's key phase.
	EXPECT_EQ(f.read(4000), expected);
	// Only 1000 of the 5000 bytes are left, so the input runs out in the middle of this read.
	expectSocketExcep([&] { f.read(2000); }, "Connection Closed.", MySocketExcep::ConnectionClosed);
}

TEST(WebSocketTest, TruncatedHeaderEndsTheConnection)
{
	// The inputs stop after the first byte, inside a 16-bit length, inside a 64-bit length and
	// inside the mask key.
	for(const Bytes& input :
	    {Bytes{0x82}, Bytes{0x82, 0xFE, 0x01}, Bytes{0x82, 0x7F, 0, 0, 0}, Bytes{0x82, 0x85, 1, 2}})
	{
		Fixture f(input);
		expectSocketExcep([&] { f.read(1); }, "Connection Closed.", MySocketExcep::ConnectionClosed);
	}
}

TEST(WebSocketTest, ReadSomeBytesIsNotSupported)
{
	Fixture f(frame(2, {1}));
	uint8_t b;
	expectSocketExcep([&] { f.ws->readSomeBytes(&b, 1); }, "WebSocket::readSomeBytes not implemented",
	                  MySocketExcep::Other);
}

TEST(WebSocketTest, ControlOperationsGoToTheUnderlyingSocket)
{
	Fixture f({1});
	// The port is not set in this test, so it can only come from the MemorySocket underneath.
	EXPECT_EQ(f.ws->getPeerPort(), 1234);
	EXPECT_TRUE(f.ws->isReadable(0));
	EXPECT_FALSE(f.ws->hasPendingReadData());
	EXPECT_FALSE(f.ws->endOfStream());
	f.ws->shutdownAndClose();
	EXPECT_TRUE(f.memory->closed);
}
