// The client worker's message loop: after set-up, a TLS client on loopback streams 1,000,000
// AvatarTransformUpdate frames (1002) naming another avatar, which the worker reads and ignores,
// then a frame of an unknown id, on which the worker closes the connection; the time runs from the
// first byte written until the client sees the close. Beside it, a bare TLSSocket read loop on the
// server side of the same kind of loopback pair reads the same bytes frame by frame (header, then
// body) and closes on the same frame.
#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "world/WorldStateStore.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

constexpr int NUM_FRAMES = 1000000;
constexpr UID OTHER_AVATAR_UID = 1001;
constexpr uint32_t UNKNOWN_ID = 9999;

// The frames, then the closing one, as the client sends them.
const std::vector<uint8_t>& streamBytes()
{
	static const std::vector<uint8_t> bytes = []
	{
		SocketBufferOutStream out(/*use_host_byte_order=*/true);
		ProtocolMsg::AvatarTransformUpdate m;
		m.avatar_uid = OTHER_AVATAR_UID;
		m.rotation = Vec3f(0, 0, 1);
		for(int i = 0; i < NUM_FRAMES; ++i)
		{
			m.pos = Vec3d(i * 0.25, 2, 3);
			m.anim_state = (uint32_t)i & 7;
			Protocol::writeMessage(out, m, Protocol::ServerProtocolVersion);
		}
		const uint32_t end[2] = {UNKNOWN_ID, 8};
		const size_t at = out.buf.size();
		out.buf.resize(at + 8);
		std::memcpy(out.buf.data() + at, end, 8);
		return out.buf;
	}();
	return bytes;
}

// Writes the stream and waits for the server to close; the seconds this took.
double streamUntilClosed(SocketInterface& client)
{
	const std::vector<uint8_t>& bytes = streamBytes();
	const auto start = std::chrono::steady_clock::now();
	constexpr size_t chunk = 1 << 20;
	for(size_t at = 0; at < bytes.size(); at += chunk)
		client.writeData(bytes.data() + at, std::min(chunk, bytes.size() - at));
	client.flush();
	uint8_t b[256];
	try
	{
		while(client.readSomeBytes(b, sizeof(b)) > 0)
		{
		}
	}
	catch(const quelm::Exception&)
	{
		// A reset after the close ends the wait as well.
	}
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ServerWithAvatar
{
	ServerWithAvatar()
	{
		NetTest::initNetworking();
		WorldStateLock lock(server.world_state->mutex);
		AvatarRef other = new Avatar();
		other->uid = OTHER_AVATAR_UID;
		other->name = "another avatar";
		server.world_state->world_states[""]->avatars[OTHER_AVATAR_UID] = other;
	}
	Server server;
	NetTest::TLSServerContext tls_server{NetTest::getTestCertificates().server_cert,
	                                     NetTest::getTestCertificates().server_key};
};

void BM_ClientWorker_IgnoredAvatarUpdates(benchmark::State& state)
{
	ServerWithAvatar s;
	for(auto _ : state)
	{
		NetTest::SocketPair pair = NetTest::makeLoopbackPair();
		s.server.launchClientConnection(s.tls_server.accept(pair.server), nullptr);
		ProtocolTestClient client(
		    NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost"),
		    Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(client.getSocket(), "");
		client.getSocket().flush();
		(void)Protocol::readUInt64(client.getSocket());
		BufferInStream m;
		for(uint32_t expected : {9000u, 3700u, 1005u})
			if(Protocol::readMessage(client.getSocket(), m) != expected) throw std::runtime_error("unexpected set-up");

		state.SetIterationTime(streamUntilClosed(client.getSocket()));

		for(int i = 0; i < 10000 && s.server.client_worker_threads.threadCount() != 0; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	state.SetItemsProcessed(state.iterations() * NUM_FRAMES);
	state.SetBytesProcessed(state.iterations() * (int64_t)streamBytes().size());
}
BENCHMARK(BM_ClientWorker_IgnoredAvatarUpdates)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same bytes through a bare read loop: readData of the header, then of the body.
void BM_PlainTLSSocket_FrameReadLoop(benchmark::State& state)
{
	ServerWithAvatar s;
	for(auto _ : state)
	{
		NetTest::SocketPair pair = NetTest::makeLoopbackPair();
		RefCountedPtr<TLSSocket> server_side = s.tls_server.accept(pair.server);
		// Started first: the client's handshake needs the server side's first write.
		std::thread reader(
		    [&]
		    {
			    try
			    {
				    server_side->writeUInt32(1); // the TLS handshake, before the time runs
				    server_side->flush();
				    std::vector<uint8_t> body(Protocol::MaxMessageLength);
				    uint64_t frames = 0;
				    for(;;)
				    {
					    uint32_t header[2];
					    server_side->readData(header, 8);
					    if(header[0] == UNKNOWN_ID) break;
					    if(header[1] < 8 || header[1] > Protocol::MaxMessageLength) break;
					    server_side->readData(body.data(), header[1] - 8);
					    ++frames;
				    }
				    benchmark::DoNotOptimize(frames);
			    }
			    catch(const quelm::Exception&)
			    {
			    }
			    server_side->shutdownAndClose();
		    });
		RefCountedPtr<TLSSocket> client =
		    NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost");
		(void)client->readUInt32();

		state.SetIterationTime(streamUntilClosed(*client));
		reader.join();
	}
	state.SetItemsProcessed(state.iterations() * NUM_FRAMES);
	state.SetBytesProcessed(state.iterations() * (int64_t)streamBytes().size());
}
BENCHMARK(BM_PlainTLSSocket_FrameReadLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
