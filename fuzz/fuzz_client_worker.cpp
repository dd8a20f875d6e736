// The client worker: the real WorkerThread::threadMain, run on the fuzzer's thread over an
// in-memory connection whose bytes (after the first) are everything the client sends, against a
// Server whose fresh store has users, avatars, parcels and a chunk. The handshake picks the
// connection type, so every type is reached; the end of the input is the client closing, so a
// world-updates loop never waits. The first byte gives the world optional parts (see
// ClientWorkerFuzzWorld.h). After the worker's clean-up its avatar, once it had one, is dead, and no
// world exists but the root world and those of existing users, and its UDP registration is gone.
// Uploads and the screenshot bot write into the scratch folder's resource and screenshot
// directories, emptied after each input.
#include "fuzz/ClientWorkerFuzzWorld.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzSocket.h"
#include "networking/web/ParsedRequest.h"
#include "server/Server.h"
#include "server/WorkerThread.h"
#include "world/ResourceManager.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t control = data[0];

	Server server;
	WorldStateStore& store = *server.world_state;
	const std::string resource_dir = fuzz_files::dir() + "/resources";
	server.screenshot_dir = fuzz_files::dir() + "/screenshots";
	UID own_uid;
	{
		WorldStateLock lock(store.mutex);
		store.resource_manager = new ResourceManager(resource_dir);
		client_worker_fuzz::fillStore(store, control);
		own_uid = store.next_avatar_uid; // the UID the worker takes
	}

	RefCountedPtr<FuzzSocket> socket = new FuzzSocket(data + 1, size - 1);
	RefCountedPtr<WorkerThread> worker = new WorkerThread(RefCountedPtr<SocketInterface>(socket.ptr()), &server);
	if(control & client_worker_fuzz::ControlLogInByCookie)
		worker->upgrade_request.cookies.push_back(
		    web::FormField{"site-b", web::UntrustedString(client_worker_fuzz::SessionKey)});
	worker->threadMain(); // catches everything it throws

	// A connection's UDP registration (10003) goes with it.
	{
		Lock udp_lock(server.mutex);
		FUZZ_CHECK(server.client_udp_info.count(worker.ptr()) == 0);
	}

	std::string joined_world;
	const bool joined = worker->getWorldName(joined_world);
	WorldStateLock lock(store.mutex);
	const bool took_uid = store.next_avatar_uid != own_uid; // set-up reached
	for(const auto& [name, world] : store.world_states)
	{
		FUZZ_CHECK(world.nonNull());
		FUZZ_CHECK(name.empty() || store.name_to_users.count(name) == 1);
		// In the world it joined, the connection's avatar is dead after clean-up.
		const auto own = world->avatars.find(own_uid);
		if(joined && took_uid && name == joined_world && own != world->avatars.end())
			FUZZ_CHECK(own->second->state == Avatar::State_Dead && own->second->other_dirty);
	}
	// No upload leaves its temporary file behind.
	std::error_code ec;
	for(const auto& entry : std::filesystem::directory_iterator(resource_dir, ec))
		FUZZ_CHECK(entry.path().filename().string().find('~') == std::string::npos);
	std::filesystem::remove_all(resource_dir, ec);
	std::filesystem::remove_all(server.screenshot_dir, ec);
	return 0;
}
