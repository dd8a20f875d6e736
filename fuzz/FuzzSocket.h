// An in-memory connection for the fuzz targets: reads come from the input bytes, writes are
// counted (and kept, for the seed generator). The end of the input is the peer closing.
#pragma once

#include "networking/MySocket.h"
#include "networking/SocketByteOrder.h"
#include "networking/SocketInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

class FuzzSocket : public SocketInterface
{
public:
	FuzzSocket(const uint8_t* data_, size_t size_) : data(data_), size(size_) {}

	int32_t readInt32() override { return (int32_t)readUInt32(); }
	uint32_t readUInt32() override
	{
		uint8_t b[4];
		readData(b, 4);
		return SocketByteOrder::decodeUInt32(b, false);
	}
	void readData(void* dst, size_t num_bytes) override
	{
		if(num_bytes > size - pos)
		{
			pos = size;
			throw MySocketExcep("Connection Closed.", MySocketExcep::ConnectionClosed);
		}
		if(num_bytes > 0) std::memcpy(dst, data + pos, num_bytes);
		pos += num_bytes;
	}
	bool endOfStream() override { return false; }

	void shutdownAndClose() override {}
	void shutdownWriting() override {}
	void waitForPeerClose() override { pos = size; }
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override
	{
		// Hand the bytes over in small pieces, as a network does, so that the readers' buffer
		// growth and resumption paths are exercised.
		const size_t n = std::min({max_num_bytes, size - pos, piece_size});
		if(n > 0) std::memcpy(dst, data + pos, n);
		pos += n;
		return n;
	}
	void setTCPNoDelay(bool) override {}
	void setKeepAlive(float) override {}
	void setReuseAddress(bool) override {}
	bool hasPendingReadData() override { return false; }
	bool isReadable(double) override { return true; } // data, or the peer has closed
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
		num_bytes_written += num_bytes;
		if(recorded && num_bytes > 0)
			recorded->insert(recorded->end(), (const uint8_t*)src, (const uint8_t*)src + num_bytes);
	}

	const uint8_t* data;
	size_t size;
	size_t pos = 0;
	size_t piece_size = SIZE_MAX;
	uint64_t num_bytes_written = 0;
	std::vector<uint8_t>* recorded = nullptr; // when set, what is written is kept here
};
