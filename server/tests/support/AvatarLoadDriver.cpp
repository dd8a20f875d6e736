/*
 * Puts a world server under load from many protocol clients and measures what each one sends and
 * receives. Each client thread connects, creates an avatar, sends numbered moves on a schedule and
 * reads between sends, while its Receiver cuts the byte stream into frames and follows the numbers
 * of the other senders. The threads meet through one Shared object, whose barrier keeps set-up,
 * sending and reading in step. The server can run in the same process, and its pass times can be
 * matched with the clients' sending span because both come from steady_clock.
 */
#include "server/tests/support/AvatarLoadDriver.h"

#include "foundation/Exception.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolMessages.h"
#include "server/ListenerThread.h"
#include "server/tests/support/ProtocolTestClient.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>

#include <tls.h>

namespace AvatarLoad
{

namespace
{

using Clock = std::chrono::steady_clock;

// Counts only the time the calling thread ran, so waits on the socket or the barrier add next to
// nothing. 2 s and 500000000 ns give 2.5.
double threadCPUSeconds()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

struct Shared
{
	// Atomics cannot be moved, so both vectors get their full size here and never grow.
	// INVALID_UID marks a client that has no avatar yet, and the reading phase skips such clients.
	explicit Shared(const Options& o) : options(o), uids(o.clients), final_seq(o.clients), sync((ptrdiff_t)o.clients)
	{
		for(auto& u : uids)
			u = INVALID_UID;
	}
	const Options& options;
	std::vector<std::atomic<UID>> uids;
	std::vector<std::atomic<uint64_t>> final_seq;
	std::barrier<> sync; // after the set-up, after the sending, and after the reading
	// Zero means not set yet; the first client past the set-up meeting replaces it.
	std::atomic<int64_t> start_ns{0};
	std::atomic<int64_t> last_send_ns{0};
};

struct SenderState
{
	// Numbers start at 1, so the first move from a sender is never taken for a repeat.
	double last_seq = 0;
	bool out_of_order = false;
};

// One client's reading side: frames out of the received bytes, the senders' sequence numbers.
class Receiver
{
public:
	Receiver(SocketInterface& s, UID own) : socket(s), own_uid(own) {}

	// Reads what arrives within timeout_s; throws when the connection has ended.
	void readFor(double timeout_s)
	{
		if(!socket.isReadable(timeout_s)) return;
		do
		{
			// The buffer grows by a full read and is then cut back to the n bytes that came, so an
			// unfinished frame from the last read stays in front of the new bytes.
			const size_t old = pending.size();
			pending.resize(old + 65536);
			const size_t n = socket.readSomeBytes(pending.data() + old, 65536);
			pending.resize(old + n);
			if(n == 0) throw std::runtime_error("the server closed the connection");
			parse();
		} while(socket.hasPendingReadData());
	}

	std::map<UID, SenderState> senders;
	uint64_t bytes = 0, updates = 0;

private:
	// Takes whole frames off the front of pending: a 4-byte id, a 4-byte length that includes this
	// 8-byte header, then the body. With 100 bytes holding two 40-byte frames and the start of a
	// third, it handles 80 and keeps 20 for the next read.
	void parse()
	{
		size_t at = 0;
		while(pending.size() - at >= 8)
		{
			uint32_t id, len;
			std::memcpy(&id, &pending[at], 4);
			std::memcpy(&len, &pending[at + 4], 4);
			// A length under 8 could not cover the header, and a length of 0 would keep this loop
			// on the same frame for ever.
			if(len < 8 || len > Protocol::MaxMessageLength)
				throw std::runtime_error("bad frame length " + std::to_string(len));
			if(pending.size() - at < len) break;
			// The body must hold the 8-byte UID and three 8-byte coordinates, 40 bytes with the
			// header, before x is read at offset 16.
			if(id == Protocol::AvatarTransformUpdate && len >= 8 + 8 + 24)
			{
				UID uid;
				double seq;
				std::memcpy(&uid, &pending[at + 8], 8);
				std::memcpy(&seq, &pending[at + 16], 8);
				if(uid != own_uid)
				{
					SenderState& s = senders[uid];
					// After 5, another 5 or a 4 sets the flag, while a jump to 7 does not: skipped
					// numbers are allowed. The flag stays set once raised.
					if(seq <= s.last_seq) s.out_of_order = true;
					s.last_seq = seq;
					++updates;
				}
			}
			bytes += len;
			at += len;
		}
		pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)at);
	}

	SocketInterface& socket;
	UID own_uid;
	std::vector<uint8_t> pending;
};

// A double holds whole numbers exactly up to 2^53, so the receiver can compare the number in x
// with ==.
void sendMove(ProtocolTestClient& c, UID uid, uint64_t seq, size_t index)
{
	ProtocolMsg::AvatarTransformUpdate m;
	m.avatar_uid = uid;
	m.pos = Vec3d((double)seq, (double)index, 0);
	c.send(m);
}

// Body of one client thread. Whatever fails, the thread still accounts for itself at the barrier,
// since the other clients would otherwise wait there without end.
void runClient(size_t index, Shared& sh, ClientReport& report)
{
	const Options& o = sh.options;
	std::unique_ptr<ProtocolTestClient> c;
	std::unique_ptr<Receiver> receiver;
	bool arrived_setup = false, arrived_sending = false;
	try
	{
		c = ProtocolTestClient::connectTLS(o.port, o.ca_path, Protocol::ServerProtocolVersion,
		                                   Protocol::ConnectionTypeWorldUpdates);
		SocketInterface& s = c->getSocket();
		Protocol::writeString(s, "");
		s.flush();
		if(!s.isReadable(o.deadline_s)) throw std::runtime_error("no avatar UID within the deadline");
		report.avatar_uid = Protocol::readUInt64(s);
		// Published before the set-up meeting, so every client that passes it sees the UIDs of the
		// others.
		sh.uids[index] = report.avatar_uid;
		ProtocolMsg::CreateAvatar create;
		create.avatar = new Avatar();
		create.avatar->uid = report.avatar_uid;
		create.avatar->pos = Vec3d(0, (double)index, 0);
		c->send(create);
		receiver = std::make_unique<Receiver>(s, report.avatar_uid);
		uint64_t bytes_before_sending = 0;

		arrived_setup = true;
		sh.sync.arrive_and_wait();
		int64_t expected = 0;
		const int64_t now_ns = Clock::now().time_since_epoch().count();
		// Only the first client to get here stores its time; the exchange fails for the rest, and
		// all of them then load the same start.
		sh.start_ns.compare_exchange_strong(expected, now_ns);
		const Clock::time_point start{Clock::duration(sh.start_ns.load())};
		const Clock::time_point end =
		    start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.send_seconds));
		const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.send_period_s));
		// Senders spread over the period, as real clients would be.
		Clock::time_point next_send = start + period * (int64_t)index / (int64_t)o.clients;
		bytes_before_sending = receiver->bytes;
		uint64_t seq = 0;
		for(uint64_t steps = 0; steps < 100000000; ++steps)
		{
			auto now = Clock::now();
			if(now >= end) break;
			// Adding the period to the planned time, not to now, keeps the rate steady: a client
			// that falls behind sends its overdue moves one per round with a zero read timeout
			// until it has caught up.
			if(now >= next_send)
			{
				sendMove(*c, report.avatar_uid, ++seq, index);
				next_send += period;
			}
			receiver->readFor(std::max(0.0, std::chrono::duration<double>(std::min(next_send, end) - now).count()));
		}
		report.sent_updates = seq;
		report.bytes_received_while_sending = receiver->bytes - bytes_before_sending;
		// Must be stored before the next meeting, because the others compare against it right
		// after.
		sh.final_seq[index] = seq;
		const int64_t last = Clock::now().time_since_epoch().count();
		// Atomic maximum: a failed exchange reloads cur, and the loop ends once the stored time is
		// no earlier than this client's.
		for(int64_t cur = sh.last_send_ns.load(); cur < last && !sh.last_send_ns.compare_exchange_weak(cur, last);)
		{
		}
		arrived_sending = true;
		sh.sync.arrive_and_wait();

		// Every client has stopped: read until each other client's last position has come.
		const auto deadline = Clock::now() + std::chrono::duration<double>(o.deadline_s);
		for(uint64_t steps = 0; steps < 100000000 && Clock::now() < deadline; ++steps)
		{
			size_t ended = 0;
			for(size_t k = 0; k < o.clients; ++k)
			{
				// Clients without an avatar are left out here and in expected_senders, so they
				// cannot hold up the end of the reading.
				if(k == index || sh.uids[k] == INVALID_UID) continue;
				auto it = receiver->senders.find(sh.uids[k]);
				if(it != receiver->senders.end() && it->second.last_seq == (double)sh.final_seq[k]) ++ended;
			}
			report.senders_ended_at_last_position = ended;
			size_t expected_senders = 0;
			for(size_t k = 0; k < o.clients; ++k)
				if(k != index && sh.uids[k] != INVALID_UID) ++expected_senders;
			if(ended == expected_senders) break;
			receiver->readFor(0.1);
		}
	}
	catch(quelm::Exception& e)
	{
		// Kept in the report, because an exception that left the thread function would end the
		// whole process.
		report.error = e.what();
	}
	catch(std::exception& e)
	{
		report.error = e.what();
	}
	// A failed client still takes its part in the meetings, so that the others go on.
	if(!arrived_setup) sh.sync.arrive_and_wait();
	// Dropping out counts as arriving at the second meeting and also lowers the number the third
	// one waits for.
	if(!arrived_sending)
		sh.sync.arrive_and_drop();
	else
	{
		// Connections stay open until every client has read: an avatar whose goodbye the server
		// handles in the same pass as its last move is sent as gone, not at that last position.
		sh.sync.arrive_and_wait();
	}
	if(receiver)
	{
		report.bytes_received = receiver->bytes;
		report.updates_received = receiver->updates;
		for(const auto& e : receiver->senders)
			if(e.second.out_of_order) ++report.senders_out_of_order;
	}
	if(c)
	{
		try
		{
			// The connection may already be broken, and a failed goodbye must not change the
			// result.
			c->send(ProtocolMsg::VindraloreGoodbye{});
		}
		catch(quelm::Exception&)
		{
		}
	}
	report.cpu_seconds = threadCPUSeconds();
}

} // namespace

Report run(const Options& options)
{
	Shared shared(options);
	Report report;
	// Sized before any thread starts, so each thread writes to its own element and no element
	// moves.
	report.clients.resize(options.clients);
	std::vector<std::thread> threads;
	threads.reserve(options.clients);
	for(size_t i = 0; i < options.clients; ++i)
		threads.emplace_back([&, i] { runClient(i, shared, report.clients[i]); });
	for(auto& t : threads)
		t.join();
	report.sending_start_ns = shared.start_ns;
	report.sending_end_ns = shared.last_send_ns;
	report.sending_wall_seconds =
	    std::chrono::duration<double>(Clock::duration(shared.last_send_ns.load() - shared.start_ns.load())).count();
	return report;
}

} // namespace AvatarLoad

namespace AvatarLoad
{

using Clock = std::chrono::steady_clock;

ServerUnderLoad::ServerUnderLoad()
{
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	if(tls_config_set_cert_file(tls_configuration.getConfig(), certs.server_cert.c_str()) != 0 ||
	   tls_config_set_key_file(tls_configuration.getConfig(), certs.server_key.c_str()) != 0)
		throw std::runtime_error("the test certificate could not be loaded");
	// Port 0 lets the system choose a free port, which is read back below.
	RefCountedPtr<ListenerThread> listener = new ListenerThread(0, &server, tls_configuration.getConfig());
	listener_threads.addAndLaunch(listener);
	bound_port = listener->getBoundPort(60);
	if(bound_port <= 0)
	{
		// The destructor does not run when the constructor throws, so the listener is stopped
		// here.
		listener_threads.stopAllAndWait();
		throw std::runtime_error("the listener did not bind");
	}
	main_loop.save_clock = [] { return 0.0; }; // no saving: the store is not backed by a file
	// Started last, when everything the loop uses is ready.
	loop_thread = std::thread([this] { loop(); });
}

ServerUnderLoad::~ServerUnderLoad()
{
	// A loop that is asleep still runs one more pass before it sees the flag. The listener stops
	// before the workers, so no new connection adds a worker while they are being stopped.
	stop = 1;
	loop_thread.join();
	listener_threads.stopAllAndWait();
	server.client_worker_threads.stopAllAndWait();
}

void ServerUnderLoad::loop()
{
	while(stop == 0)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the main loop's own period
		const auto t0 = Clock::now();
		main_loop.runPass();
		const double s = std::chrono::duration<double>(Clock::now() - t0).count();
		// The lock covers only the append, so passSeconds never waits for a running pass.
		std::lock_guard<std::mutex> lock(mutex);
		passes.emplace_back(t0.time_since_epoch().count(), s);
	}
}

std::vector<double> ServerUnderLoad::passSeconds(int64_t from_ns, int64_t to_ns)
{
	std::lock_guard<std::mutex> lock(mutex);
	std::vector<double> out;
	// A pass counts by its start, so one that begins inside the span and ends after it is included
	// whole.
	for(const auto& [start, s] : passes)
		if(start >= from_ns && start <= to_ns) out.push_back(s);
	return out;
}

} // namespace AvatarLoad
