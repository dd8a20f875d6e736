// The server side of WebSocket against a client nobody here wrote: Debian's python3-websockets.
#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "networking/WebSocket.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <future>

using namespace NetTest;

// The server runs in a second thread and the Python client as a child process. The server reports
// through its returned string, so a failure on its side appears in the last comparison with its
// cause.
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
			                         if(!answerWebSocketUpgrade(*plain)) return "bad upgrade request";
			                         // The WebSocket shares the socket with plain, which stays in
			                         // use below for its descriptor.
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
					                         // Only an orderly close ends the loop normally; other
					                         // kinds are rethrown, so they cannot pass as a clean
					                         // end.
					                         if(e.kind != MySocketExcep::ConnectionClosed) throw;
					                         // The whole close frame was read: nothing is left for
					                         // the socket's close to answer with a reset.
					                         int unread = -1;
					                         // FIONREAD gives the number of bytes waiting in the
					                         // receive buffer. If the call fails, unread stays -1
					                         // and the expected "0 bytes unread" does not match.
					                         ioctl(plain->getSocketHandle(), FIONREAD, &unread);
					                         return "closed after " + std::to_string(num_messages) + ", " +
					                                std::to_string(unread) + " bytes unread";
				                         }
				                         // Checked before resize, since a garbled prefix could
				                         // otherwise ask for almost 4 GB.
				                         if(size > 2000000) return "message size too large";
				                         message.resize(size);
				                         ws->readData(message.data(), size);
				                         ws->writeData(message.data(), size);
				                         // writeData only fills the buffer; without flush the
				                         // client would wait for an echo that never leaves. The
				                         // echo carries the message bytes without the length
				                         // prefix.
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
	// The client has ended by now, so the server should finish soon. The bounded wait keeps a
	// client that never connected from hanging the test in accept.
	if(server.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
	{
		listener->shutdownAndClose(); // Releases a server still waiting for the client.
		server.wait();
	}
	EXPECT_EQ(status, 0) << output;
	EXPECT_NE(output.find("OK"), std::string::npos) << output;
	EXPECT_NE(output.find("close: sent 1000, received 1000, connection lost with None"), std::string::npos) << output;
	// The script must have sent exactly 22 messages; a change in their number there has to be made
	// here too.
	EXPECT_EQ(server.get(), "closed after 22, 0 bytes unread");
}
