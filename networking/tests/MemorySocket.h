// An in-memory SocketInterface for driving socket users without a network: reads come from a
// given byte string, writes are recorded. Reading past the input is the end of the connection.
#pragma once

#include "networking/MySocket.h"
#include "networking/SocketByteOrder.h"
#include "networking/SocketInterface.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The data members are public so that a test can inspect the output and the counters afterwards.
// Integers go through readData and writeData, so each counts as one read or write.
class MemorySocket : public SocketInterface
{
public:
	explicit MemorySocket(std::vector<uint8_t> input_ = {}) : input(std::move(input_)) {}

	int32_t readInt32() override { return (int32_t)readUInt32(); }
	uint32_t readUInt32() override
	{
		uint8_t b[4];
		readData(b, 4);
		return SocketByteOrder::decodeUInt32(b, false);
	}
	void readData(void* dst, size_t num_bytes) override
	{
		// Subtracting cannot wrap while read_pos stays within the input, whereas adding num_bytes
		// to read_pos could. With 3 bytes left, a request for 4 uses them up and throws, leaving
		// dst and num_reads untouched.
		if(num_bytes > input.size() - read_pos)
		{
			read_pos = input.size();
			throw MySocketExcep("Connection Closed.", MySocketExcep::ConnectionClosed);
		}
		// An empty vector may give a null pointer, which memcpy must not get even for a size of 0.
		if(num_bytes > 0) std::memcpy(dst, input.data() + read_pos, num_bytes);
		read_pos += num_bytes;
		++num_reads;
	}
	bool endOfStream() override { return false; }

	void shutdownAndClose() override { closed = true; }
	void shutdownWriting() override {}
	void waitForPeerClose() override { read_pos = input.size(); }
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override
	{
		// At the end of the input n is 0, which callers take as the end of the stream. These reads
		// are not added to num_reads.
		const size_t n = std::min(max_num_bytes, input.size() - read_pos);
		if(n > 0) std::memcpy(dst, input.data() + read_pos, n);
		read_pos += n;
		return n;
	}
	void setTCPNoDelay(bool) override {}
	void setKeepAlive(float) override {}
	void setReuseAddress(bool) override {}
	bool hasPendingReadData() override { return false; }
	// The end of the input reports false here, while MySocket reports the end of a stream as
	// readable.
	bool isReadable(double) override { return read_pos < input.size(); }
	IPAddress getPeerAddress() override { return IPAddress(); }
	int getPeerPort() override { return 1234; }

	void writeInt32(int32_t x) override { writeUInt32((uint32_t)x); }
	void writeUInt32(uint32_t x) override
	{
		uint8_t b[4];
		SocketByteOrder::encodeUInt32(x, false, b);
		writeData(b, 4);
	}
	void writeData(const void* src, size_t num_bytes) override
	{
		const uint8_t* p = static_cast<const uint8_t*>(src);
		output.insert(output.end(), p, p + num_bytes);
		++num_writes;
	}

	std::vector<uint8_t> input;
	size_t read_pos = 0;
	size_t num_reads = 0;
	std::vector<uint8_t> output;
	size_t num_writes = 0;
	bool closed = false;
};
