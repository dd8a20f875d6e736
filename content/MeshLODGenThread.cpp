/*
 * Finds the reduced meshes and textures that world objects lack and makes them on a background
 * thread. Each pass first scans objects under the world-state mutex and copies what it needs into
 * job lists, then releases the mutex and does the slow file work, taking it again briefly to
 * record each finished file. The three collectors share one set of target URLs, so models and
 * textures used by many objects are handled once per pass. KTX jobs are collected only to be
 * counted in the log. A kill flag, checked before each file, cuts a pass short.
 */
#include "content/MeshLODGenThread.h"

#include "content/CheckGenResourcesForObject.h"
#include "content/LODGeneration.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskManager.h"
#include "world/DependencyURLs.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"

#include <exception>
#include <memory>

namespace
{
// The text after the last '/' or '\'.
std::string fileNamePart(const std::string& path)
{
	const size_t sep = path.find_last_of("/\\");
	// Without a separator the whole path is the name; "a/b\c.png" gives "c.png".
	return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The four texture URLs of a material, in the order jobs are made for them.
void textureURLs(const WorldMaterial& mat, const std::string* (&out)[4])
{
	// These point into the material, so they are valid only while it lives and its URLs stay
	// unchanged; the collectors use them under the store's mutex.
	out[0] = &mat.colour_texture_url;
	out[1] = &mat.emission_texture_url;
	out[2] = &mat.roughness.texture_url;
	out[3] = &mat.normal_map_url;
}

// The source resource of a texture URL when it can be reduced: not empty, not a video, present.
ResourceRef presentTextureSource(ResourceManager& manager, const std::string& url)
{
	if(url.empty() || StringUtils::endsWithExtensionIgnoringCase(url, "mp4")) return nullptr;
	ResourceRef resource = manager.findResourceForURL(url);
	if(resource.isNull() || !resource->isPresent()) return nullptr;
	return resource;
}
} // namespace

void collectLODMeshJobs(WorldStateStore& store, const WorldObject& ob, std::unordered_set<std::string>& urls,
                        std::vector<LODGenJob>& jobs_out)
{
	if(ob.object_type != 0 || ob.model_url.empty()) return;
	ResourceManager& manager = *store.resource_manager;
	try
	{
		const std::string model_local_path = manager.localPathForURL(ob.model_url);
		// Only objects whose coarsest model level is 2 get mesh jobs, and those get both levels 1
		// and 2.
		if(ob.max_model_lod_level != 2) return;
		for(int level = 1; level <= 2; ++level)
		{
			const std::string lod_path = makeLODModelURL(model_local_path, level);
			const std::string lod_url = makeLODModelURL(ob.model_url, level);
			// The URL is entered before the presence check, so later objects with the same model
			// skip both the lookup and a second job.
			if(!urls.insert(lod_url).second) continue;
			if(manager.isResourcePresentForURL(lod_url)) continue;
			// Presence of the source is not checked here: without a resource the job gets
			// INVALID_USER_ID as owner, and a file that cannot be loaded fails later in runPass,
			// which logs it and goes on.
			const ResourceRef source = manager.findResourceForURL(ob.model_url);
			jobs_out.push_back(LODGenJob{model_local_path, lod_path, lod_url, level,
			                             source.nonNull() ? source->owner_id : INVALID_USER_ID});
		}
	}
	catch(const quelm::Exception& e)
	{
		// Caught here rather than in runPass, so that a failure over the model still lets the
		// object's textures be collected.
		conPrint("MeshLODGenThread: quelm::Exception: " + e.what());
	}
	catch(const std::exception& e)
	{
		conPrint("MeshLODGenThread: Caught std::exception: " + std::string(e.what()));
	}
}

void collectLODTextureJobs(WorldStateStore& store, const WorldObject& ob, std::unordered_set<std::string>& urls,
                           std::vector<LODGenJob>& jobs_out)
{
	ResourceManager& manager = *store.resource_manager;
	for(const RefCountedPtr<WorldMaterial>& mat : ob.materials)
	{
		if(mat.isNull()) continue;
		const bool has_level_minus_1 = (mat->flags & WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1) != 0;
		const std::string* tex_urls[4];
		textureURLs(*mat, tex_urls);
		// Materials with the level -1 flag need levels 0 to 2 made, others only 1 and 2, which is
		// at most 12 or 8 candidates for the four textures.
		for(int level = has_level_minus_1 ? 0 : 1; level <= 2; ++level)
			for(const std::string* url : tex_urls)
			{
				const ResourceRef source = presentTextureSource(manager, *url);
				if(source.isNull()) continue;
				// Compares the URL text, not the slot: if the emission texture is the same image
				// as the colour texture, both get the same answer and therefore the same LOD URL.
				const bool has_alpha =
				    *url == mat->colour_texture_url && (mat->flags & WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG) != 0;
				const std::string lod_url = mat->makeLODTextureURL(*url, level, has_alpha);
				// The level is served by the source itself; a job here would write over its own
				// input.
				if(lod_url == *url) continue;
				if(!urls.insert(lod_url).second) continue;
				if(manager.isResourcePresentForURL(lod_url)) continue;
				jobs_out.push_back(LODGenJob{manager.localPathForResource(*source), manager.localPathForURL(lod_url),
				                             lod_url, level, source->owner_id});
			}
	}
}

void collectKTXTextureJobs(WorldStateStore& store, const WorldObject& ob, std::unordered_set<std::string>& urls,
                           std::vector<KTXTextureJob>& jobs_out)
{
	ResourceManager& manager = *store.resource_manager;
	for(const RefCountedPtr<WorldMaterial>& mat : ob.materials)
	{
		if(mat.isNull()) continue;
		// Unlike the plain LOD textures, the material's most detailed level is included, so levels
		// start at -1 or 0.
		const int min_level = (mat->flags & WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1) != 0 ? -1 : 0;
		const std::string* tex_urls[4];
		textureURLs(*mat, tex_urls);
		for(int level = min_level; level <= 2; ++level)
			for(const std::string* url : tex_urls)
			{
				if(StringUtils::endsWithExtensionIgnoringCase(*url, "gif")) continue;
				const ResourceRef source = presentTextureSource(manager, *url);
				if(source.isNull()) continue;
				const std::string level_url = mat->makeLODTextureURL(*url, level, false);
				// This level is already in the target format, so there is nothing to convert.
				if(StringUtils::endsWithExtensionIgnoringCase(level_url, "ktx2")) continue;
				// The dot is kept by the helper, so "wood.jpg" becomes "wood.ktx2".
				const std::string ktx_url = StringUtils::stripExtensionKeepDot(level_url) + "ktx2";
				if(!urls.insert(ktx_url).second) continue;
				if(manager.isResourcePresentForURL(ktx_url)) continue;
				jobs_out.push_back(KTXTextureJob{manager.localPathForURL(level_url), manager.localPathForURL(ktx_url),
				                                 ktx_url, min_level, level, source->owner_id});
			}
	}
}

MeshLODGenThread::MeshLODGenThread(const WorldStateStoreRef& world_state_)
    : world_state(world_state_), task_manager(std::make_unique<quelm::TaskManager>("MeshLODGenThread task manager"))
{
}

// Defined here because the header only forward-declares TaskManager, and unique_ptr needs the
// complete type to delete it.
MeshLODGenThread::~MeshLODGenThread() = default;

void MeshLODGenThread::kill()
{
	// Nothing clears the flag, so a pass begun after this still scans the objects but makes no
	// file.
	kill_requested.store(true, std::memory_order_release);
}

// Runs the full pass, then blocks on the queue between messages. The try surrounds the whole loop,
// so an exception that escapes a pass ends the thread's work, not just that pass.
void MeshLODGenThread::threadMain()
{
	PlatformUtils::labelCurrentThread("MeshLODGenThread");
	try
	{
		runPass(nullptr);
		for(;;)
		{
			const RefCountedPtr<ThreadMessage> msg = queue.dequeue();
			if(msg.isType<KillThreadMessage>()) break;
			// A message of another type leaves this value in place, so its pass looks up
			// INVALID_UID instead of scanning every object.
			UID target = INVALID_UID;
			if(const CheckGenResourcesForObject* check = dynamic_cast<const CheckGenResourcesForObject*>(msg.ptr()))
			{
				target = check->ob_uid;
				conPrint("MeshLODGenThread: Received message to scan object with UID " + uint64ToString(target));
			}
			runPass(&target);
		}
	}
	catch(const quelm::Exception& e)
	{
		conPrint("MeshLODGenThread: quelm::Exception: " + e.what());
	}
	catch(const std::exception& e)
	{
		conPrint("MeshLODGenThread: Caught std::exception: " + std::string(e.what()));
	}
	// Reached after a normal end and after a caught exception alike, so the runners stop with this
	// thread rather than with the object.
	task_manager.reset();
}

void MeshLODGenThread::runPass(const UID* target)
{
	std::vector<LODGenJob> mesh_jobs;
	std::vector<LODGenJob> texture_jobs;
	std::vector<KTXTextureJob> ktx_jobs;
	std::unordered_set<std::string> urls;

	conPrint("MeshLODGenThread: Iterating over world object(s)...");
	StopWatch timer;
	{
		WorldStateStore& store = *world_state;
		// Held for the scan only. The jobs own copies of their strings, so objects may change or
		// vanish once it is released.
		WorldStateLock lock(store.mutex);
		auto visit = [&](const WorldObject& ob)
		{
			// One object's failure is logged and the scan goes on; jobs already appended for it
			// are kept.
			try
			{
				collectLODMeshJobs(store, ob, urls, mesh_jobs);
				collectLODTextureJobs(store, ob, urls, texture_jobs);
				collectKTXTextureJobs(store, ob, urls, ktx_jobs);
			}
			catch(const quelm::Exception& e)
			{
				conPrint("\tMeshLODGenThread: exception while processing object: " + e.what());
			}
			catch(const std::exception& e)
			{
				conPrint("\tMeshLODGenThread: exception while processing object: " + std::string(e.what()));
			}
		};
		for(const auto& [world_name, world] : store.world_states)
		{
			if(target == nullptr)
			{
				for(const auto& [uid, ob] : world->objects)
					visit(*ob);
			}
			else
			{
				// Every world is searched, and a world without the UID is simply passed over.
				const auto it = world->objects.find(*target);
				if(it != world->objects.end()) visit(*it->second);
			}
		}
	}
	conPrint("MeshLODGenThread: Iterating over objects took " + timer.elapsedStringSigFigs(4) + ", meshes_to_gen: " +
	         std::to_string(mesh_jobs.size()) + ", lod_textures_to_gen: " + std::to_string(texture_jobs.size()) +
	         ", ktx_textures_to_gen: " + std::to_string(ktx_jobs.size()));

	conPrint("MeshLODGenThread: Generating LOD meshes...");
	timer = StopWatch();
	for(const LODGenJob& job : mesh_jobs)
	{
		// Jobs dropped here are not lost: their URLs are not recorded as present, so a later scan
		// finds them again.
		if(kill_requested.load(std::memory_order_acquire)) return;
		try
		{
			conPrint("MeshLODGenThread: Generating LOD mesh with URL " + job.url);
			// The file must be complete before it is recorded. If generation throws, no resource
			// is added and the URL stays missing.
			generateLODMeshFile(job.source_path, job.lod_level, job.dest_path);
			recordGeneratedFile(job);
		}
		catch(const quelm::Exception& e)
		{
			conPrint("\tMeshLODGenThread: quelm::Exception while generating LOD model: " + e.what());
		}
		catch(const std::exception& e)
		{
			conPrint("\tMeshLODGenThread: quelm::Exception while generating LOD model: " + std::string(e.what()));
		}
	}
	conPrint("MeshLODGenThread: Done generating LOD meshes. (Elapsed: " + timer.elapsedStringSigFigs(4) + ")");

	conPrint("MeshLODGenThread: Generating LOD textures...");
	timer = StopWatch();
	for(size_t i = 0; i < texture_jobs.size(); ++i)
	{
		if(kill_requested.load(std::memory_order_acquire)) return;
		const LODGenJob& job = texture_jobs[i];
		try
		{
			conPrint("MeshLODGenThread:  (LOD tex " + std::to_string(i) + " / " + std::to_string(texture_jobs.size()) +
			         "): Generating LOD texture with URL " + job.url);
			// The resize spreads over task_manager's runners, but textures are made one after
			// another.
			makeLODTexture(job.source_path, job.lod_level, job.dest_path, *task_manager);
			recordGeneratedFile(job);
		}
		catch(const quelm::Exception& e)
		{
			conPrint("\tMeshLODGenThread: excep while generating LOD texture: " + e.what());
		}
		catch(const std::exception& e)
		{
			conPrint("\tMeshLODGenThread: excep while generating LOD texture: " + std::string(e.what()));
		}
	}
	conPrint("MeshLODGenThread: Done generating LOD textures. (Elapsed: " + timer.elapsedStringSigFigs(4) + ")");
}

// Takes the mutex itself, once per file, so other threads wait for this bookkeeping and not for
// the generation.
void MeshLODGenThread::recordGeneratedFile(const LODGenJob& job)
{
	WorldStateStore& store = *world_state;
	WorldStateLock lock(store.mutex);
	const ResourceRef resource =
	    new Resource(job.url, fileNamePart(job.dest_path), Resource::State_Present, job.owner_id);
	// Both calls happen under one lock, so no other holder of the mutex sees the resource queued
	// for saving but unknown to the manager.
	store.addResourceAsDBDirty(resource);
	store.resource_manager->addResource(resource);
}
