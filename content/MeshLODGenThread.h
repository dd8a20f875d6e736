// Makes the level-of-detail (LOD) meshes and textures of the models and textures that world
// objects use, records each as a present resource, and counts the KTX2 textures that would be
// missing (it writes none). One pass over every object at start, then one pass per message:
// a CheckGenResourcesForObject limits it to that object.
#pragma once

#include "foundation/MessageableThread.h"
#include "world/UID.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class WorldObject;
namespace quelm
{
class TaskManager;
}

struct LODGenJob
{
	std::string source_path; // local path of the file to reduce
	std::string dest_path;   // local path of the file to write
	std::string url;         // resource URL of the file to write
	int32_t lod_level;
	UserID owner_id; // of the source's resource
};

struct KTXTextureJob
{
	std::string source_path;
	std::string dest_path;
	std::string url;
	int32_t min_lod_level; // -1 when the material's textures have level -1, else 0
	int32_t lod_level;
	UserID owner_id;
};

// The collectors of one pass. REQUIRES: store.mutex held. They append jobs for what is missing and
// add every target URL they consider to urls, so that a URL gets at most one job per pass. The
// resource manager's localPathForURL leaves records behind for the URLs considered.
void collectLODMeshJobs(WorldStateStore& store, const WorldObject& ob, std::unordered_set<std::string>& urls,
                        std::vector<LODGenJob>& jobs_out);
void collectLODTextureJobs(WorldStateStore& store, const WorldObject& ob, std::unordered_set<std::string>& urls,
                           std::vector<LODGenJob>& jobs_out);
void collectKTXTextureJobs(WorldStateStore& store, const WorldObject& ob, std::unordered_set<std::string>& urls,
                           std::vector<KTXTextureJob>& jobs_out);

class MeshLODGenThread : public MessageableThread
{
public:
	explicit MeshLODGenThread(const WorldStateStoreRef& world_state);
	~MeshLODGenThread() override;

	void threadMain() override;

	// Ends the pass after the file being made; the KillThreadMessage then ends the thread. Without
	// it shut-down would wait for every missing file of the pass.
	void kill() override;

private:
	// Every object when target is null, else the object of that UID in whichever world holds it.
	void runPass(const UID* target);
	void recordGeneratedFile(const LODGenJob& job);

	WorldStateStoreRef world_state;
	std::atomic<bool> kill_requested{false};
	// Resizes textures on processors - 1 runners. Made with the thread object, so that its runners
	// are up before start-up goes on (the server's thread count then holds still); destroyed when
	// threadMain ends.
	std::unique_ptr<quelm::TaskManager> task_manager;
};
