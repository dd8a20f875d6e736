// The HTTP client's reply reader: the client's own response path over an in-memory connection
// whose bytes are the input, with a body limit and a header limit.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSocket.h"
#include "networking/HTTPClient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t control = data[0];
	RefCountedPtr<FuzzSocket> socket = new FuzzSocket(data + 1, size - 1);
	socket->piece_size = (control & 0x80) ? 1 + (control & 15) : SIZE_MAX;

	RefCountedPtr<HTTPClient> client = new HTTPClient();
	const int64_t limit = (control & 0x40) ? 64 : 1 << 20;
	client->max_data_size = limit;
	client->max_socket_buffer_size = (control & 0x20) ? 256 : 65536;
	std::vector<uint8_t> body;
	StreamToStringDataHandler handler(body, limit);
	try
	{
		// As for a POST: a redirect answer stays an answer, so nothing connects elsewhere.
		(void)client->readResponseFromConnection(RefCountedPtr<SocketInterface>(socket.getPointer()), true, handler);
	}
	catch(quelm::Exception&)
	{
	}
	FUZZ_CHECK(body.size() <= (uint64_t)limit);
	return 0;
}
