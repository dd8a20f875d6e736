// What other threads use of a client connection's worker: its queue of outgoing bytes, the world
// it has joined, and a way to stop it. The client worker derives from it; the Server's
// client_worker_threads holds only such threads.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "networking/SocketInterface.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Server;
class SocketBufferOutStream;

// The most bytes a connection's queue may hold. A client that stops reading would otherwise grow
// the server without bound; 64 MiB is dozens of the largest object messages (one object's voxels
// can be about 1 MB), minutes of a busy world.
inline constexpr size_t MaxClientOutgoingBytes = 64 * 1024 * 1024;

class ClientConnectionThread : public MessageableThread
{
public:
	explicit ClientConnectionThread(const RefCountedPtr<SocketInterface>& socket);
	~ClientConnectionThread() override;

	// From any thread. Appends the bytes to the queue once the connection has joined a world;
	// before that (and for upload, download and bot connections, which never join) the bytes are
	// dropped, as nothing would send them. Bytes that would take the queue past
	// MaxClientOutgoingBytes are not appended: the queue is freed, one line naming the peer is
	// printed and the connection is killed; later bytes are dropped.
	void enqueueDataToSend(const std::string& data);
	void enqueueDataToSend(const SocketBufferOutStream& packet);
	void enqueueDataToSend(const uint8_t* data, size_t size);

	// On the worker's own thread: moves the queued bytes to the end of send_buffer (after what it
	// holds) and empties the queue, keeping its capacity.
	void takeQueuedBytes(std::vector<uint8_t>& send_buffer);

	// On the worker's thread, when a world-updates connection joins its world: from then on the
	// main loop sends it that world's changes.
	void setWorldName(const std::string& name);
	// The world joined; false (name untouched) before joining.
	bool getWorldName(std::string& name_out);

	size_t queuedByteCount();
	// Whether the queue cap was reached (the connection has been killed).
	bool killedForQueueCap() const { return queue_cap_reached.load(); }

	// Sets quit_flag and shuts the socket down, so that a blocked read or write fails. From any
	// thread; neither blocks nor throws.
	void kill() override;

	std::atomic<uint64_t> quit_flag{0}; // non-zero once the worker must stop

protected:
	// Kept for the life of the object, so that kill can reach it from any thread without a lock.
	const RefCountedPtr<SocketInterface> socket;

private:
	std::string peerText();

	Mutex outgoing_mutex; // guards outgoing_bytes, world_name and joined_world
	std::vector<uint8_t> outgoing_bytes;
	std::string world_name;
	bool joined_world = false;
	std::atomic<bool> queue_cap_reached{false};
};

// Under the lock of server's client_worker_threads: the packet to every member, whatever its world.
void enqueuePacketToAllClients(const SocketBufferOutStream& packet, Server& server);
