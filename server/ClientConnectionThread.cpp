/*
 * Implements the outgoing queue that other threads fill and the connection's worker empties, with
 * outgoing_mutex guarding the bytes and the joined state. A broadcast holds the mutex of the
 * thread list while it takes each client's queue mutex, so code holding a queue mutex must not go
 * on to lock that list.
 */
#include "server/ClientConnectionThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/SocketBufferOutStream.h"
#include "foundation/StringUtils.h"
#include "server/Server.h"

ClientConnectionThread::ClientConnectionThread(const RefCountedPtr<SocketInterface>& socket_) : socket(socket_) {}

ClientConnectionThread::~ClientConnectionThread() = default;

void ClientConnectionThread::enqueueDataToSend(const std::string& data)
{
	enqueueDataToSend(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void ClientConnectionThread::enqueueDataToSend(const SocketBufferOutStream& packet)
{
	enqueueDataToSend(packet.buf.data(), packet.buf.size());
}

void ClientConnectionThread::enqueueDataToSend(const uint8_t* data, size_t size)
{
	if(size == 0) return;
	{
		Lock lock(outgoing_mutex);
		if(!joined_world || queue_cap_reached) return;
		// Written as a subtraction so that a huge size cannot overflow a sum; the queue never
		// exceeds the maximum, so the difference cannot wrap. With 67,108,000 of 67,108,864 bytes
		// queued, 864 more fit and 865 do not.
		if(size <= MaxClientOutgoingBytes - outgoing_bytes.size())
		{
			outgoing_bytes.insert(outgoing_bytes.end(), data, data + size);
			return;
		}
		// Set while the mutex is held, so only one thread gets past this point to print the line
		// and kill the connection.
		queue_cap_reached = true;
		// clear() would keep the capacity; swapping with a temporary releases it.
		std::vector<uint8_t>().swap(outgoing_bytes); // give the memory back now
	}
	// Outside the queue's mutex: the line and the socket take locks of their own.
	conPrint("ClientConnectionThread: client " + peerText() + " has not read its last " +
	         uint64ToString(MaxClientOutgoingBytes) + " B of data, closing its connection.");
	kill();
}

void ClientConnectionThread::takeQueuedBytes(std::vector<uint8_t>& send_buffer)
{
	Lock lock(outgoing_mutex);
	send_buffer.insert(send_buffer.end(), outgoing_bytes.begin(), outgoing_bytes.end());
	outgoing_bytes.clear();
}

void ClientConnectionThread::setWorldName(const std::string& name)
{
	// One lock covers both writes, so no reader can see joined_world set with the name still
	// missing.
	Lock lock(outgoing_mutex);
	world_name = name;
	joined_world = true;
}

bool ClientConnectionThread::getWorldName(std::string& name_out)
{
	Lock lock(outgoing_mutex);
	if(!joined_world) return false;
	name_out = world_name;
	return true;
}

size_t ClientConnectionThread::queuedByteCount()
{
	Lock lock(outgoing_mutex);
	return outgoing_bytes.size();
}

void ClientConnectionThread::kill()
{
	// Set before the socket closes, so a worker whose read or write then fails already finds the
	// flag set.
	quit_flag = 1;
	if(socket.nonNull()) socket->shutdownAndClose();
}

std::string ClientConnectionThread::peerText()
{
	// An exception here would escape enqueueDataToSend before it reaches kill(), leaving the
	// connection open.
	try
	{
		return socket.nonNull() ? socket->getPeerAddress().toStringWithPort(socket->getPeerPort()) : "[no socket]";
	}
	catch(quelm::Exception&)
	{
		return "[unknown peer]";
	}
}

void enqueuePacketToAllClients(const SocketBufferOutStream& packet, Server& server)
{
	if(packet.buf.empty()) return;
	Lock lock(server.client_worker_threads.mutex);
	for(const RefCountedPtr<MessageableThread>& thread : server.client_worker_threads.threads)
		if(auto* client = dynamic_cast<ClientConnectionThread*>(thread.ptr())) client->enqueueDataToSend(packet);
}
