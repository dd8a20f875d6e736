// The main loop and the UDP relay.
// - One pass with 200 connections in one world, 200 moving avatars and 1,000 changed objects: the
//   pass should stay under 10 ms, a tenth of the period.
// - The period over 50 real passes of run() (100 ms sleep plus the pass).
// - Relayed packets per second to 10 destinations on loopback (receive, then the relay step's ten
//   sends), beside a bare loop of one receive and ten sends with the system calls alone.
#include "networking/Networking.h"
#include "networking/UDPSocket.h"
#include "server/ClientConnectionThread.h"
#include "server/MainLoop.h"
#include "server/Server.h"
#include "server/UDPHandlerThread.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// Times the server's main loop and its UDP relay in one process, with no client behind the
// connections. World fills a Server with idle connections, avatars and objects; before a pass,
// drain() throws away the bytes queued by the last one and change() makes the world dirty again,
// so that successive passes find the same amount of work. The two UDP benchmarks send one packet
// at a time from the first destination socket to a receiving socket and fan it out to ten ports,
// once through handlePacket() and once with plain system calls.
class BenchConnection : public ClientConnectionThread
{
public:
	BenchConnection() : ClientConnectionThread(nullptr) {}
	// Drops whatever arrives and returns only on a KillThreadMessage, so the thread sleeps in
	// dequeue() and takes no processor time from the loop being measured.
	void threadMain() override
	{
		while(!queue.dequeue().isType<KillThreadMessage>())
		{
		}
	}
};

struct World
{
	World(int connections, int avatars, int objects)
	{
		for(int i = 0; i < connections; ++i)
		{
			RefCountedPtr<BenchConnection> c = new BenchConnection();
			c->setWorldName("");
			server.client_worker_threads.addAndLaunch(c);
			// A second reference, through which drain() and the byte counter reach the connection
			// with its own type.
			conns.push_back(c);
		}
		root = server.world_state->getRootWorldState();
		for(int i = 0; i < avatars; ++i)
		{
			AvatarRef a = new Avatar();
			a->uid = (UID)i;
			a->state = Avatar::State_Alive;
			root->avatars[a->uid] = a;
		}
		for(int i = 0; i < objects; ++i)
		{
			WorldObjectRef ob = new WorldObject();
			ob->uid = (UID)i;
			ob->state = WorldObject::State_Alive;
			root->objects[ob->uid] = ob;
		}
	}
	// The threads end here, in the destructor's body, while the server and the connections are
	// still whole; the members are destroyed only afterwards.
	~World() { server.client_worker_threads.stopAllAndWait(); }

	void change(int step)
	{
		// The avatars and objects are shared with the main loop, so they are changed under the
		// world-state mutex.
		WorldStateLock lock(server.world_state->mutex);
		for(auto& e : root->avatars)
		{
			e.second->pos.x = step;
			e.second->transform_dirty = true;
		}
		for(auto& e : root->objects)
		{
			// Odd steps set transform_dirty and even ones physics_transform_dirty, so two
			// successive passes cover both kinds of change: step 1 takes the first, step 2 the
			// second.
			e.second->pos.x = step;
			(step % 2 ? e.second->transform_dirty : e.second->physics_transform_dirty) = true;
			root->changed_objects.insert(e.second);
		}
	}
	void drain()
	{
		// One buffer serves the connections in turn and is cleared in between, so it keeps its
		// capacity and never collects the bytes of several.
		std::vector<uint8_t> buf;
		for(auto& c : conns)
		{
			buf.clear();
			c->takeQueuedBytes(buf);
		}
	}

	Server server;
	PerWorldStateRef root;
	std::vector<RefCountedPtr<BenchConnection>> conns;
};

void BM_MainLoopPass(benchmark::State& state)
{
	World world(200, 200, 1000);
	std::atomic<int> stop{0};
	MainLoop loop(world.server, stop);
	// A clock that stands still: no time passes for whatever the loop measures with it.
	loop.save_clock = [] { return 0.0; };
	int step = 0;
	for(auto _ : state)
	{
		// Draining and changing take locks and touch 1,200 entries, so they stay outside the
		// measured time.
		state.PauseTiming();
		world.drain();
		world.change(++step);
		state.ResumeTiming();
		loop.runPass();
	}
	// Draining happens at the start of an iteration, so the bytes of the final pass are still
	// queued here: the figure is for one pass, not for the whole run.
	state.counters["bytes_per_connection"] = (double)world.conns[0]->queuedByteCount();
}
BENCHMARK(BM_MainLoopPass)->Unit(benchmark::kMillisecond);

void BM_MainLoopPeriod(benchmark::State& state)
{
	for(auto _ : state)
	{
		World world(200, 200, 1000);
		// The script clock below counts the passes and sets stop, so run() ends only if scripts
		// are enabled and the clock gets called.
		world.server.world_state->feature_flag_info.feature_flags = SERVER_SCRIPT_EXEC_FEATURE_FLAG;
		std::atomic<int> stop{0};
		MainLoop loop(world.server, stop);
		loop.save_clock = [] { return 0.0; };
		int passes = 0;
		// Called once per pass (timers are on): changes the world and stops after 50 passes.
		loop.script_clock = [&]
		{
			// The 50th call sets stop but still changes the world, so that pass has as much to do
			// as the others.
			if(++passes >= 50) stop = 1;
			world.drain();
			world.change(passes);
			return 0.0;
		};
		const auto start = std::chrono::steady_clock::now();
		loop.run();
		const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		// The mean period, sleep included: 5.2 s over 50 passes would give 104 ms.
		state.counters["period_ms"] = s * 1000 / (double)loop.passCount();
		state.SetIterationTime(s);
	}
}
// One iteration already holds 50 passes. Manual time leaves out building the world and stopping
// its threads.
BENCHMARK(BM_MainLoopPeriod)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int udpSocketOn127(int& port_out)
{
	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a;
	// The port stays zero, which lets the kernel pick a free one; getsockname() then tells which.
	// The caller owns the returned descriptor.
	std::memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
	socklen_t len = sizeof(a);
	getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
	port_out = ntohs(a.sin_port);
	return fd;
}

sockaddr_in loopback(int port)
{
	sockaddr_in a;
	std::memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons((uint16_t)port);
	return a;
}

// Ten bound sockets that nobody reads. Once a receive buffer is full the kernel drops further
// datagrams, and the sender isn't held up.
struct Destinations
{
	Destinations()
	{
		// emplace_back() appends a zero and returns a reference to it, which the call fills before
		// the vector can grow again. Index i thus means the same socket in both vectors.
		for(int i = 0; i < 10; ++i)
			fds.push_back(udpSocketOn127(ports.emplace_back()));
	}
	~Destinations()
	{
		for(int fd : fds)
			close(fd);
	}
	std::vector<int> fds;
	std::vector<int> ports;
};

std::vector<uint8_t> relayPacket()
{
	std::vector<uint8_t> p(200, 0x42);
	const uint32_t type = 1;
	std::memcpy(p.data(), &type, 4);
	return p;
}

void BM_UDPRelayTo10(benchmark::State& state)
{
	Networking::init();
	Server server;
	Destinations dest;
	// Only the address is used; the ports come from the destinations.
	const sockaddr_in any = loopback(0);
	IPAddress local = IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&any));
	{
		Lock lock(server.mutex);
		// The addresses of these ten slots serve as distinct map keys. No thread object lies
		// behind them, so the keys must not be dereferenced.
		static MessageableThread* fake[10];
		for(int i = 0; i < 10; ++i)
		{
			ClientUDPInfo info;
			info.ip_addr = local;
			info.udp_port = dest.ports[i];
			server.client_udp_info[reinterpret_cast<MessageableThread*>(&fake[i])] = info;
		}
		// Set under the same lock as the entries it announces.
		server.client_udp_info_changed = true;
	}
	RefCountedPtr<UDPSocket> socket = new UDPSocket();
	socket->bindToPort(0, true);
	const sockaddr_in relay_addr = loopback(socket->getLocalPort());
	// The thread isn't launched: handlePacket() is called directly below, so receiving and sending
	// are timed on one thread.
	RefCountedPtr<UDPHandlerThread> relay = new UDPHandlerThread(&server, 0);
	UDPSocketSender sender(*socket);
	const std::vector<uint8_t> p = relayPacket();
	std::vector<uint8_t> buf(UDPHandlerThread::ReceiveBufferSize);
	for(auto _ : state)
	{
		// The sender is destination 0, so the packet comes from a registered address and port.
		sendto(dest.fds[0], p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&relay_addr), sizeof(relay_addr));
		IPAddress from;
		int from_port = 0;
		const int n = socket->readPacket(buf.data(), (int)buf.size(), from, from_port);
		relay->handlePacket(buf.data(), (size_t)n, from, from_port, sender);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UDPRelayTo10);

void BM_BareReceiveAndTenSends(benchmark::State& state)
{
	Destinations dest;
	int port = 0;
	const int fd = udpSocketOn127(port);
	const sockaddr_in relay_addr = loopback(port);
	// The addresses are prepared beforehand, which leaves nothing but system calls in the loop.
	std::vector<sockaddr_in> targets;
	for(int p : dest.ports)
		targets.push_back(loopback(p));
	const std::vector<uint8_t> p = relayPacket();
	std::vector<uint8_t> buf(4096);
	for(auto _ : state)
	{
		sendto(dest.fds[0], p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&relay_addr), sizeof(relay_addr));
		sockaddr_storage from;
		// recvfrom() overwrites the length, so it is set anew for each packet.
		socklen_t from_len = sizeof(from);
		const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
		for(const sockaddr_in& t : targets)
			sendto(fd, buf.data(), (size_t)n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&t), sizeof(t));
	}
	close(fd);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareReceiveAndTenSends);

} // namespace

BENCHMARK_MAIN();
