// The server side of WebSocket against a client nobody here wrote: Debian's python3-websockets.
#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "networking/WebSocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <future>

using namespace NetTest;

namespace
{
// Test-only upgrade responder: reads the request head and answers 101 with the accept key.
// Returns false when the request is not a WebSocket upgrade.
bool answerUpgrade(MySocket& socket)
{
	std::string head;
	while(head.find("\r\n\r\n") == std::string::npos)
	{
		if(head.size() > 16384) return false;
		char buf[1024];
		const size_t n = socket.readSomeBytes(buf, sizeof(buf));
		if(n == 0) return false;
		head.append(buf, n);
	}

	std::string key;
	size_t line_start = 0;
	while(true)
	{
		const size_t line_end = head.find("\r\n", line_start);
		if(line_end == std::string::npos || line_end == line_start) break;
		const std::string line = head.substr(line_start, line_end - line_start);
		const size_t colon = line.find(':');
		if(colon != std::string::npos)
		{
			std::string name = line.substr(0, colon);
			for(char& c : name)
				c = (char)std::tolower((unsigned char)c);
			std::string value = line.substr(colon + 1);
			while(!value.empty() && value.front() == ' ')
				value.erase(0, 1);
			if(name == "sec-websocket-key") key = value;
		}
		line_start = line_end + 2;
	}
	if(key.empty()) return false;

	const std::string to_hash = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
	std::vector<uint8_t> digest;
	CryptoHashes::sha1((const uint8_t*)to_hash.data(), (const uint8_t*)to_hash.data() + to_hash.size(), digest);
	std::string accept;
	Base64::encode(digest.data(), digest.size(), accept);

	const std::string reply =
	    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
	    accept + "\r\n\r\n";
	socket.writeData(reply.data(), reply.size());
	return true;
}
} // namespace

TEST(WebSocketInteropTest, PythonClientGetsEveryByteBackAndClosesCleanly)
{
	initNetworking();
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);

	// The server: accept one client, upgrade, then echo length-prefixed messages until it closes.
	auto server = std::async(std::launch::async,
	                         [&]() -> std::string
	                         {
		                         try
		                         {
			                         RefCountedPtr<MySocket> plain = listener->acceptConnection();
			                         if(!answerUpgrade(*plain)) return "bad upgrade request";
			                         RefCountedPtr<WebSocket> ws =
			                             new WebSocket(RefCountedPtr<SocketInterface>(plain.ptr()));
			                         std::vector<uint8_t> message;
			                         size_t num_messages = 0;
			                         while(true)
			                         {
				                         uint32_t size;
				                         try
				                         {
					                         size = ws->readUInt32();
				                         }
				                         catch(MySocketExcep& e)
				                         {
					                         if(e.kind != MySocketExcep::ConnectionClosed) throw;
					                         // The whole close frame was read: nothing is left for
					                         // the socket's close to answer with a reset.
					                         int unread = -1;
					                         ioctl(plain->getSocketHandle(), FIONREAD, &unread);
					                         return "closed after " + std::to_string(num_messages) + ", " +
					                                std::to_string(unread) + " bytes unread";
				                         }
				                         if(size > 2000000) return "message size too large";
				                         message.resize(size);
				                         ws->readData(message.data(), size);
				                         ws->writeData(message.data(), size);
				                         ws->flush();
				                         ++num_messages;
			                         }
		                         }
		                         catch(quelm::Exception& e)
		                         {
			                         return "server failed: " + e.what();
		                         }
	                         });

	std::string output;
	const int status = runProgram(
	    {"/usr/bin/python3", std::string(MORLEVANT_SOURCE_DIR) + "/networking/tests/data/websocket_echo_client.py",
	     std::to_string(port)},
	    90.0, output);
	if(server.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
	{
		listener->shutdownAndClose(); // Releases a server still waiting for the client.
		server.wait();
	}
	EXPECT_EQ(status, 0) << output;
	EXPECT_NE(output.find("OK"), std::string::npos) << output;
	EXPECT_NE(output.find("close: sent 1000, received 1000, connection lost with None"), std::string::npos) << output;
	EXPECT_EQ(server.get(), "closed after 22, 0 bytes unread");
}
