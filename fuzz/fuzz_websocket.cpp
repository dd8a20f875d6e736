// WebSocket framing: the real frame reader over an in-memory connection whose bytes are the
// input, read the way the client protocol does (32-bit integers and blocks of data).
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSocket.h"
#include "networking/WebSocket.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 2) return 0;
	// The first byte chooses the read sizes and how the connection hands its bytes over.
	const uint8_t control = data[0];
	RefCountedPtr<FuzzSocket> raw = new FuzzSocket(data + 1, size - 1);
	raw->piece_size = (control & 0x80) ? 1 + (control & 7) : SIZE_MAX;
	RefCountedPtr<WebSocket> ws = new WebSocket(RefCountedPtr<SocketInterface>(raw.getPointer()));

	static const size_t block_sizes[] = {1, 3, 4, 100, 2048, 5000};
	std::vector<uint8_t> buf(5000);
	try
	{
		for(int i = 0; i < 100000; ++i)
		{
			if(((control >> 3) + i) % 3 == 0)
				(void)ws->readUInt32();
			else
				ws->readData(buf.data(), block_sizes[(control + i) % 6]);
			FUZZ_CHECK(raw->pos <= raw->size);
		}
		ws->writeUInt32(7);
		ws->flush();
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
