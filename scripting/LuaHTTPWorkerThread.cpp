/*
 * Takes requests from the manager's queue one at a time, makes each with a new HTTP client and
 * hands the result back through enqueueResult. A quelm::Exception during the transfer becomes an
 * error result, and the loop goes on with the next request. The client member lets kill, called
 * from another thread, reach the transfer in progress.
 */
#include "scripting/LuaHTTPWorkerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"
#include "scripting/LuaHTTPRequestManager.h"

#include <exception>

LuaHTTPWorkerThread::LuaHTTPWorkerThread(LuaHTTPRequestManager* manager_) : manager(manager_) {}

void LuaHTTPWorkerThread::threadMain()
{
	PlatformUtils::labelCurrentThread("LuaHTTPWorkerThread");
	try
	{
		while(true)
		{
			LuaHTTPRequestRef request = manager->request_queue.dequeue();
			// A null request is the signal to stop.
			if(request.isNull()) break;

			LuaHTTPRequestResultRef result = new LuaHTTPRequestResult();
			result->request = request;
			conPrint("Doing Lua HTTP Request to '" + request->URL + "'...");
			try
			{
				RefCountedPtr<HTTPClient> new_client = new HTTPClient();
				new_client->max_data_size = LUA_HTTP_MAX_DATA_SIZE_B;
				new_client->max_socket_buffer_size = LUA_HTTP_MAX_SOCKET_BUFFER_SIZE_B;
				new_client->additional_headers = request->additional_header_lines;
				new_client->setAddressFilter(manager->address_policy);
				{
					// Set before shutting_down is read: in the other order, a kill between the two
					// steps would find no client and the request would still start.
					std::lock_guard<std::mutex> lock(client_mutex);
					client = new_client;
				}
				// A kill that came before the client was set: this request is not started.
				if(manager->shutting_down.load()) throw quelm::Exception("Lua HTTP request manager is shutting down");
				if(request->request_type == "POST")
					result->response_info =
					    new_client->postToBuffer(request->URL, request->post_body, request->content_type, result->body);
				else
					result->response_info = new_client->getToBuffer(request->URL, result->body);
				conPrint("Lua HTTP Request to '" + request->URL + "' done.");
			}
			catch(const quelm::Exception& e)
			{
				conPrint("Exception while doing Lua HTTP Request to '" + request->URL + "': " + e.what());
				result->error_code = LuaHTTPRequestResult::Error_Exception;
				result->error_description = e.what();
				// Drops whatever part of the body arrived before the failure.
				result->body.clear();
			}
			{
				std::lock_guard<std::mutex> lock(client_mutex);
				client = nullptr;
			}
			manager->enqueueResult(result);
		}
	}
	catch(const quelm::Exception& e)
	{
		conPrint("LuaHTTPWorkerThread: quelm::Exception: " + std::string(e.what()));
	}
	catch(const std::exception& e)
	{
		conPrint("LuaHTTPWorkerThread: Caught std::exception: " + std::string(e.what()));
	}
}

void LuaHTTPWorkerThread::kill()
{
	RefCountedPtr<HTTPClient> current;
	{
		std::lock_guard<std::mutex> lock(client_mutex);
		// The copy keeps the client alive if the worker drops its own pointer meanwhile, and the
		// mutex is free again before the client is killed, so the worker can go on to clear the
		// field.
		current = client;
	}
	if(current.nonNull()) current->kill();
}
