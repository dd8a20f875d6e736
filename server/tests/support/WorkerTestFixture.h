// What the client worker's tests share: a Server whose store holds two users ("alice" and "bob"),
// two avatars, three parcels and two level-of-detail chunks in the root world, connections made
// over real TLS on loopback and launched as workers, and small readers of what a worker sends.
#pragma once

#include "foundation/BufferInStream.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolFraming.h"
#include "server/Server.h"
#include "server/WorkerThread.h"
#include "server/tests/support/ConsoleCapture.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "world/WorldStateStore.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace WorkerTest
{

inline constexpr double TIMEOUT_S = 60.0;

// Polls cond until it holds or the deadline passes.
template <class F> bool waitUntil(F cond, double timeout_s = TIMEOUT_S)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	while(!cond())
	{
		if(std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

struct Fixture
{
	Fixture()
	{
		NetTest::initNetworking();
		WorldStateStore& store = *server.world_state;
		WorldStateLock lock(store.mutex);
		for(UserID id : {UserID(0), UserID(1)})
		{
			UserRef user = new User();
			user->id = id;
			user->name = id == 0 ? "alice" : "bob";
			user->flags = 5 + id;
			store.user_id_to_users[id] = user;
			store.name_to_users[user->name] = user;
		}
		RefCountedPtr<PerWorldState> root = store.world_states[""];
		for(UID uid : {UID(1001), UID(1002)})
		{
			AvatarRef a = new Avatar();
			a->uid = uid;
			a->name = "avatar " + std::to_string(uid);
			root->avatars[uid] = a;
		}
		for(ParcelID id : {ParcelID(10), ParcelID(11), ParcelID(12)})
		{
			ParcelRef p = new Parcel();
			p->id = id;
			root->parcels[id] = p;
		}
		for(int x : {0, 1})
		{
			LODChunkRef c = new LODChunk();
			c->coords = Vec3i(x, 0, 0);
			root->lod_chunks[c->coords] = c;
		}
	}

	// A new connection: the server side launched as a worker, the client side over TLS (the
	// handshake happens on the first use of each side).
	RefCountedPtr<TLSSocket> connect(const web::ParsedRequest* request = nullptr)
	{
		NetTest::SocketPair pair = NetTest::makeLoopbackPair();
		server.launchClientConnection(tls_server.accept(pair.server), request);
		return NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost");
	}

	std::unique_ptr<ProtocolTestClient> connectClient(uint32_t version = Protocol::ServerProtocolVersion,
	                                                  uint32_t type = Protocol::ConnectionTypeWorldUpdates,
	                                                  const web::ParsedRequest* request = nullptr)
	{
		return std::make_unique<ProtocolTestClient>(connect(request), version, type);
	}

	// The one worker of client_worker_threads; null while there is none or more than one.
	RefCountedPtr<WorkerThread> onlyWorker()
	{
		Lock lock(server.client_worker_threads.mutex);
		if(server.client_worker_threads.threads.size() != 1) return nullptr;
		return RefCountedPtr<WorkerThread>(
		    dynamic_cast<WorkerThread*>(server.client_worker_threads.threads.begin()->ptr()));
	}

	bool workersGone()
	{
		return waitUntil([&] { return server.client_worker_threads.threadCount() == 0; });
	}

	ConsoleCapture console;
	Server server;
	NetTest::TLSServerContext tls_server{NetTest::getTestCertificates().server_cert,
	                                     NetTest::getTestCertificates().server_key};
};

inline void sendWorldName(SocketInterface& s, const std::string& name)
{
	Protocol::writeString(s, name);
	s.flush();
}

inline uint64_t readAvatarUID(SocketInterface& s)
{
	return Protocol::readUInt64(s);
}

// The ids of the next n frames.
inline std::vector<uint32_t> readFrameIds(SocketInterface& s, size_t n)
{
	std::vector<uint32_t> ids;
	BufferInStream m;
	for(size_t i = 0; i < n; ++i)
		ids.push_back(Protocol::readMessage(s, m));
	return ids;
}

// Whether the peer closes the connection (a read fails) without sending anything more.
inline bool closesWithNothingSent(SocketInterface& s)
{
	uint8_t b;
	try
	{
		s.readData(&b, 1);
		return false;
	}
	catch(quelm::Exception&)
	{
		return true;
	}
}

// Every wait for the server has a deadline: throws when nothing arrives within timeout_s.
inline void awaitBytes(SocketInterface& s, double timeout_s = TIMEOUT_S)
{
	if(!s.isReadable(timeout_s)) throw std::runtime_error("nothing from the server within the deadline");
}

// Whether the server ends the connection within timeout_s with nothing more sent.
inline bool closesWithin(SocketInterface& s, double timeout_s = TIMEOUT_S)
{
	return s.isReadable(timeout_s) && closesWithNothingSent(s);
}

} // namespace WorkerTest
