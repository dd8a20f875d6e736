/*
 * Periodically downloads the images named by object scripts and points the objects' materials at
 * the stored copies. Each pass first collects the scripted objects under the world state mutex,
 * then checks them one by one, taking the mutex again only for short lookups and updates so that
 * no download blocks the world. Stored URLs contain a hash of the content, so a changed image
 * shows up as a changed URL. A kill from another thread reaches a running download through
 * current_client, which client_mutex guards.
 */
#include "content/DynamicTextureUpdaterThread.h"

#include "content/CheckGenResourcesForObject.h"
#include "content/ResourceExtensions.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/User.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"

#include <xxhash.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

namespace
{
const std::string thread_name = "DynamicTextureUpdaterThread";

// Compares character ranges directly, so the result does not depend on the locale and bytes above
// 127 are refused.
bool isASCIILetterOrDigit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Ends a request that outlives its deadline. The client may be between sockets (resolving or
// connecting) when told, which a kill does not reach, so it is told again until the request ends.
class FetchDeadline
{
public:
	// The watcher uses client by reference, so the client must outlive this object; the destructor
	// joins the thread before returning.
	FetchDeadline(HTTPClient& client, double seconds) : watcher([this, &client, seconds] { watch(client, seconds); }) {}
	~FetchDeadline()
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			// Set under the mutex so that the watcher cannot miss it between testing the predicate
			// and going to sleep.
			request_ended = true;
		}
		cond.notify_all();
		watcher.join();
	}
	FetchDeadline(const FetchDeadline&) = delete;
	FetchDeadline& operator=(const FetchDeadline&) = delete;

	bool passed() const { return deadline_passed.load(); }

private:
	void watch(HTTPClient& client, double seconds)
	{
		std::unique_lock<std::mutex> lock(mutex);
		// The steady clock keeps the limit unaffected by changes to the system time.
		const auto end =
		    std::chrono::steady_clock::now() +
		    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
		if(cond.wait_until(lock, end, [this] { return request_ended; })) return;
		// Set before the first kill, so that when the kill makes the request throw, passed()
		// already tells the catching code why.
		deadline_passed = true;
		do
		{
			// The mutex is released during kill so that the destructor can record the end of the
			// request meanwhile.
			lock.unlock();
			client.kill();
			lock.lock();
		} while(!cond.wait_for(lock, std::chrono::milliseconds(100), [this] { return request_ended; }));
	}

	std::mutex mutex; // guards request_ended
	std::condition_variable cond;
	bool request_ended = false;
	std::atomic<bool> deadline_passed{false};
	std::thread watcher; // last: starts once the members above exist
};
} // namespace

// Names the resource after the text before the last dot of url, a checked extension and a hash of
// the body. Throws when the extension is not an image type or the body does not start like one.
std::string dynamicTextureResourceURL(const std::string& url, const std::string& mime_type, const uint8_t* body,
                                      size_t body_size)
{
	const size_t dot = url.rfind('.');
	std::string extension = dot == std::string::npos ? std::string() : url.substr(dot + 1);
	// Anything but letters and digits becomes an underscore, so slashes or query characters after
	// the last dot cannot get into the resource name: png?v=2 turns into png_v_2.
	for(char& c : extension)
		if(!isASCIILetterOrDigit(c)) c = '_';
	// Reached only when url has no dot or ends in one; the MIME type does not override an
	// extension found in the URL.
	if(extension.empty())
	{
		if(mime_type == "image/gif")
			extension = "gif";
		else if(mime_type == "image/jpeg")
			extension = "jpg";
		else if(mime_type == "image/png")
			extension = "png";
		else
			throw quelm::Exception("Unknown MIME type for image or unsupported MIME type: '" + mime_type + "'");
	}
	if(!isImageExtension(extension)) throw quelm::Exception("Image type extension not supported: '" + extension + "'.");
	if(!imageMagicBytesMatchExtension(body, body_size, extension))
		throw quelm::Exception("Image magic bytes are not valid for extension '" + extension + "'.");

	const uint64_t hash = XXH64(body, body_size, /*seed=*/1);
	// Without a dot, substr(0, npos) takes the whole URL. Equal bytes from the same URL give the
	// same name in every pass, which is how an unchanged image is recognised.
	return ResourceManager::makeHashedResourceURL(url.substr(0, dot), extension, hash);
}

DynamicTextureUpdaterThread::DynamicTextureUpdaterThread(ThreadSet* mesh_lod_gen_threads_,
                                                         const WorldStateStoreRef& world_state_,
                                                         HTTPClient::AddressFilter address_policy_,
                                                         double fetch_deadline_s_)
    : mesh_lod_gen_threads(mesh_lod_gen_threads_), world_state(world_state_),
      address_policy(std::move(address_policy_)), fetch_deadline_s(fetch_deadline_s_)
{
}

// Called from another thread. It ends a running download and makes the pass stop at its next
// check; a thread waiting between passes is ended by KillThreadMessage instead.
void DynamicTextureUpdaterThread::kill()
{
	// The flag is set before current_client is read, while a fetch registers its client before
	// reading the flag. Whichever comes first, either this call finds the client or the fetch sees
	// the flag.
	kill_requested.store(true);
	RefCountedPtr<HTTPClient> client;
	{
		std::lock_guard<std::mutex> lock(client_mutex);
		client = current_client;
	}
	// Done outside client_mutex; the local reference keeps the client alive even if the fetch
	// drops its own now.
	if(client.nonNull()) client->kill();
}

void DynamicTextureUpdaterThread::threadMain()
{
	PlatformUtils::labelCurrentThread(thread_name);
	// Exceptions of single objects are handled inside runPass; one that gets here ends the thread.
	try
	{
		while(waitForNextPass())
		{
			runPass();
			if(kill_requested.load()) break;
		}
	}
	catch(const quelm::Exception& e)
	{
		conPrint(thread_name + ": quelm::Exception: " + e.what());
	}
	catch(const std::exception& e)
	{
		conPrint(thread_name + ": Caught std::exception: " + std::string(e.what()));
	}
}

// Returns true when a pass is due, by elapsed time or by request, and false when the thread is to
// end. The first pass also waits for this.
bool DynamicTextureUpdaterThread::waitForNextPass()
{
	const double start = Clock::currentTimeSeconds();
	while(Clock::currentTimeSeconds() - start < DYN_TEX_CHECK_PERIOD_S)
	{
		RefCountedPtr<ThreadMessage> msg;
		// The 4 second timeout bounds how long a forced update goes unnoticed when no message
		// arrives.
		if(queue.dequeueWithTimeout(4.0, msg) && msg.isType<KillThreadMessage>()) return false;
		msg = nullptr; // any other message only makes the flag be looked at now

		WorldStateStore& store = *world_state;
		WorldStateLock lock(store.mutex);
		if(store.force_dyn_tex_update)
		{
			// Cleared under the same lock that read it, so one request starts one pass and a later
			// one is not lost.
			store.force_dyn_tex_update = false;
			return true;
		}
	}
	return true;
}

void DynamicTextureUpdaterThread::runPass()
{
	// Entries carry the world name, the object's uid and the script rather than the object,
	// because the mutex is released before they are used and the object may be gone by then.
	std::vector<DynTexObjectInfo> entries;
	// Lives for one pass: objects sharing a URL share one download, and the next pass fetches it
	// afresh.
	std::map<std::string, std::string> url_map;

	conPrint(thread_name + ": Iterating over world object(s)...");
	StopWatch timer;
	{
		WorldStateStore& store = *world_state;
		WorldStateLock lock(store.mutex);
		for(const auto& [world_name, world] : store.world_states)
			for(const auto& [uid, ob] : world->objects)
			{
				// Caught per object so that one bad object does not keep the others from being
				// collected.
				try
				{
					collectDynamicTextureObject(world_name, *ob, store, entries);
				}
				catch(const quelm::Exception& e)
				{
					conPrint("\t" + thread_name + ": exception while processing object: " + e.what());
				}
				catch(const std::exception& e)
				{
					conPrint("\t" + thread_name + ": exception while processing object: " + std::string(e.what()));
				}
			}
	}
	conPrint(thread_name + ": Iterating over objects took " + timer.elapsedStringSigFigs(4) +
	         ", obs_with_dyn_textures: " + std::to_string(entries.size()));

	conPrint(thread_name + ": Checking for image updates...");
	timer = StopWatch();
	for(const DynTexObjectInfo& entry : entries)
	{
		if(kill_requested.load()) return;
		conPrint(thread_name + ": Checking dynamic texture for URL '" + entry.script->base_url + "'");
		try
		{
			checkDynamicTextureForObject(entry, url_map);
		}
		catch(const quelm::Exception& e)
		{
			conPrint("\t" + thread_name + ": quelm::Exception while checking dynamic texture changes: " + e.what());
		}
		catch(const std::exception& e)
		{
			conPrint("\t" + thread_name +
			         ": quelm::Exception while checking dynamic texture changes: " + std::string(e.what()));
		}
	}
	conPrint(thread_name + ": Done checking for image updates textures. (Elapsed: " + timer.elapsedStringSigFigs(4) +
	         ")");
}

// Appends an entry if the object has a usable script and its creator holds the needed flag. The
// caller must hold store.mutex, as the users are read here.
void DynamicTextureUpdaterThread::collectDynamicTextureObject(const std::string& world_name, const WorldObject& ob,
                                                              WorldStateStore& store,
                                                              std::vector<DynTexObjectInfo>& entries)
{
	if(ob.script.empty()) return;

	ServerSideScripting::ServerSideScriptRef script;
	try
	{
		script = ServerSideScripting::parseXMLScript(ob.script);
	}
	catch(const quelm::Exception& e)
	{
		conPrint("\t" + thread_name + ": Excep while parsing XML script: " + e.what());
		return;
	}
	if(script.isNull()) return;

	const auto creator = store.user_id_to_users.find(ob.creator_id);
	if(creator == store.user_id_to_users.end()) return;

	if((creator->second->flags & User::ALLOW_DYN_TEX_UPDATE_CHECKING) != 0)
		entries.push_back(DynTexObjectInfo{world_name, ob.uid, script});
	else
		conPrint("\t" + thread_name + ": User '" + creator->second->name +
		         "' must have ALLOW_DYN_TEX_UPDATE_CHECKING flag set to allow checking for dynamic textures.");
}

// Fetches the entry's URL unless this pass has done so, then updates the material if the result
// differs. Must be called without the world state mutex, which it and the fetch take themselves.
void DynamicTextureUpdaterThread::checkDynamicTextureForObject(const DynTexObjectInfo& entry,
                                                               std::map<std::string, std::string>& url_map)
{
	const std::string& url = entry.script->base_url;
	if(url_map.find(url) == url_map.end())
	{
		conPrint("\t" + thread_name + ": Requesting file at URL '" + url + "'...");
		std::string resource_url;
		try
		{
			resource_url = fetchDynamicTextureResource(url);
		}
		catch(const quelm::Exception& e)
		{
			conPrint("\t" + thread_name + ": Excep fetching URL '" + url + "': " + e.what());
		}
		catch(const std::exception& e)
		{
			conPrint("\t" + thread_name + ": Excep fetching URL '" + url + "': " + std::string(e.what()));
		}
		// Failures are stored too, as an empty string, so a dead URL used by many objects costs
		// one attempt per pass.
		url_map[url] = resource_url;
	}

	const std::string& new_url = url_map[url];
	if(new_url.empty())
	{
		conPrint("\t" + thread_name + ": Fetch for URL '" + url + "' failed, skipping");
		return;
	}

	WorldStateStore& store = *world_state;
	WorldStateLock lock(store.mutex);
	// World and object are looked up again, since either may have been removed during the
	// download.
	const auto world = store.world_states.find(entry.world_name);
	if(world == store.world_states.end()) return;
	const auto found = world->second->objects.find(entry.object_uid);
	// A dead object is on its way out of the world: as good as deleted.
	if(found == world->second->objects.end() || found->second->state == WorldObject::State_Dead) return;
	const WorldObjectRef ob = found->second;
	// The index comes from the user's script and the material list may have changed since, so it
	// is checked under the lock.
	if(entry.script->material_index >= ob->materials.size()) return;
	WorldMaterial* material = ob->materials[entry.script->material_index].ptr();
	if(material == nullptr) return;

	// Points into the material, so it may be used only while the lock is held.
	std::string* field;
	if(entry.script->material_texture == "colour")
		field = &material->colour_texture_url;
	else if(entry.script->material_texture == "emission")
		field = &material->emission_texture_url;
	else
		throw quelm::Exception("Invalid material_texture type");

	// Leaving here avoids a database write and a change notice for every unchanged texture in
	// every pass.
	if(*field == new_url)
	{
		conPrint("\t" + thread_name + ": Texture is the same as existing texture on object.");
		return;
	}

	*field = new_url;
	conPrint("\t" + thread_name + ": Texture is different from existing texture, updating object...");
	// Still under the lock: the object is queued for saving and listed as changed together with
	// the new URL.
	world->second->addWorldObjectAsDBDirty(ob);
	store.setChanged();
	ob->other_dirty = true;
	world->second->changed_objects.insert(ob);
	if(mesh_lod_gen_threads != nullptr) mesh_lod_gen_threads->broadcastMessage(new CheckGenResourcesForObject(ob->uid));
}

std::string DynamicTextureUpdaterThread::fetchDynamicTextureResource(const std::string& url)
{
	RefCountedPtr<HTTPClient> client = new HTTPClient();
	// Both limits are set before the request starts, so an oversized response is not collected in
	// full first.
	client->max_data_size = (int64_t)DYN_TEX_MAX_DOWNLOAD_SIZE_B;
	client->max_socket_buffer_size = DYN_TEX_MAX_DOWNLOAD_SIZE_B;
	client->setAddressFilter(address_policy);

	std::vector<uint8_t> data;
	HTTPClient::ResponseInfo info;
	{
		// Registered before kill_requested is tested below; the other order would let a kill slip
		// in between and go unnoticed.
		std::lock_guard<std::mutex> lock(client_mutex);
		current_client = client;
	}
	try
	{
		// A kill that came before the client was registered: not started.
		if(kill_requested.load()) throw quelm::Exception(thread_name + " is stopping");
		// Declared inside the try block so that its watcher has been joined before current_client
		// is cleared, whether the request returns or throws.
		FetchDeadline deadline(*client, fetch_deadline_s);
		try
		{
			info = client->getToBuffer(url, data);
		}
		catch(const quelm::Exception& e)
		{
			// A kill and the deadline both surface as a failed request, so the cause is worked out
			// here; a kill takes precedence, and other errors pass on unchanged.
			if(kill_requested.load()) throw quelm::Exception(thread_name + " is stopping");
			if(deadline.passed())
				throw quelm::Exception("No complete response within " +
				                       StringUtils::formatDoubleShortest(fetch_deadline_s) + " s");
			throw;
		}
	}
	catch(...)
	{
		std::lock_guard<std::mutex> lock(client_mutex);
		current_client = nullptr;
		throw;
	}
	{
		std::lock_guard<std::mutex> lock(client_mutex);
		current_client = nullptr;
	}

	if(info.response_code < 200 || info.response_code > 299)
		throw quelm::Exception("Non 200 HTTP return code: " + std::to_string(info.response_code) + ", msg: '" +
		                       info.response_message + "'");
	conPrint("\t" + thread_name + ": Got HTTP " + std::to_string(info.response_code) +
	         " response, file size: " + StringUtils::formatByteSize(data.size()));

	const std::string new_url = dynamicTextureResourceURL(url, info.mime_type, data.data(), data.size());
	conPrint("\t" + thread_name + ": current/new URL: " + new_url);
	if(new_url.size() > DYN_TEX_MAX_RESOURCE_URL_LENGTH) throw quelm::Exception("URL too long.");

	WorldStateStore& store = *world_state;
	ResourceManager& manager = *store.resource_manager;
	std::string path;
	{
		WorldStateLock lock(store.mutex);
		// The name includes the content hash, so a resource present under it needs no second
		// write.
		if(manager.isResourcePresentForURL(new_url))
		{
			conPrint("\t" + thread_name + ": texture is already present as a resource.");
			return new_url;
		}
		path = manager.localPathForURL(new_url);
	}
	conPrint("\t" + thread_name + ": Resource not already present, adding to resource_manager...");
	// Written without the mutex: up to 32 MiB. The name comes from the content, so a file of that
	// name left by an earlier attempt holds the same bytes.
	FileUtils::writeEntireFile(path, data);

	// Marked present only after the file is complete, so that nobody holding the mutex finds a
	// resource whose file is still being written. If the write throws, it stays unmarked and a
	// later pass tries again.
	WorldStateLock lock(store.mutex);
	manager.markResourcePresentForURL(new_url);
	store.addResourceAsDBDirty(manager.findResourceForURL(new_url));
	store.setChanged();
	return new_url;
}
