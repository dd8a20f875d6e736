// The HTTP request parser: the web connection worker's own request loop, run on this thread over
// an in-memory connection whose bytes are the input, with a handler that touches every parsed
// field and answers each request. WebSocket upgrades go on into the frame reader.
#include "foundation/Exception.h"
#include "fuzz/FuzzSocket.h"
#include "networking/WebSocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/RequestHandler.h"
#include "networking/web/ResponseWriters.h"
#include "networking/web/WebWorkerThread.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{

class TouchingHandler : public web::RequestHandler
{
public:
	void handleRequest(const web::ParsedRequest& request, web::ReplyChannel& reply) override
	{
		// Read every byte the views refer to, so that a view into freed or moved memory shows.
		uint64_t sum = request.verb.size() + request.path.size() + request.post_content.size();
		for(const web::HeaderField& h : request.headers)
			for(char c : std::string(h.name) + std::string(h.value))
				sum += (uint8_t)c;
		for(const web::FormField& f : request.url_params)
			sum += f.key.size();
		for(const web::FormField& f : request.post_fields)
			sum += f.key.size();
		for(const web::FormField& f : request.cookies)
			sum += f.key.size();
		for(const web::Range& r : request.ranges)
			sum += (uint64_t)r.start;
		(void)request.getURLParam("a");
		(void)request.getPostField("b");
		try
		{
			sum += (uint64_t)request.getURLIntParam("n");
		}
		catch(quelm::Exception&)
		{
		}
		const std::string body = std::to_string(sum);
		web::sendOKResponse(reply, body.data(), body.size(), "text/plain");
	}

	void handleWebSocketConnection(const web::ParsedRequest&, RefCountedPtr<SocketInterface>& socket) override
	{
		RefCountedPtr<WebSocket> ws = new WebSocket(socket);
		uint8_t buf[256];
		for(int i = 0; i < 1000; ++i)
			ws->readData(buf, 1 + (i * 37) % 256);
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t control = data[0];
	RefCountedPtr<FuzzSocket> socket = new FuzzSocket(data + 1, size - 1);
	socket->piece_size = (control & 0x80) ? 1 + (control & 31) : SIZE_MAX;
	RefCountedPtr<web::WorkerThread> worker = new web::WorkerThread(
	    0, RefCountedPtr<SocketInterface>(socket.getPointer()), new TouchingHandler(), (control & 1) != 0);
	try
	{
		worker->handleRequests();
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
