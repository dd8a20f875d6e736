// Keeps object textures that follow an image on the web up to date: about once an hour (or at once
// when the administrator asks), every object whose XML script names a "dynamic_texture_update" and
// whose creator may use it gets the image fetched again; a changed image becomes a new resource
// named after its content, and the object's texture field then points at it.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/ThreadSet.h"
#include "networking/HTTPClient.h"
#include "networking/IPAddress.h"
#include "scripting/ServerSideScript.h"
#include "world/UID.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class WorldObject;

// Both the body limit and the client's socket buffer limit.
inline constexpr uint64_t DYN_TEX_MAX_DOWNLOAD_SIZE_B = 32 * 1024 * 1024;
inline constexpr size_t DYN_TEX_MAX_RESOURCE_URL_LENGTH = 1000;
inline constexpr double DYN_TEX_CHECK_PERIOD_S = 3600;
inline constexpr double DYN_TEX_DEFAULT_FETCH_DEADLINE_S = 60;

// One object of a pass.
struct DynTexObjectInfo
{
	std::string world_name;
	UID object_uid;
	ServerSideScripting::ServerSideScriptRef script; // never null
};

// The resource URL a fetched image is stored under (the checks and naming of a fetch, without the
// fetch): the extension is the text after the URL's last '.', every character other than an ASCII
// letter or digit made '_', or when that is empty the one of the MIME type (gif, jpeg, png); it
// must be an image's, and the body must begin as such an image does. The name is the URL before
// its last '.' (letters and digits kept, the rest '_'), "_", the XXH64 (seed 1) of the body in
// decimal, "." and the extension. Throws quelm::Exception naming what was wrong.
std::string dynamicTextureResourceURL(const std::string& url, const std::string& mime_type, const uint8_t* body,
                                      size_t body_size);

class DynamicTextureUpdaterThread : public MessageableThread
{
public:
	// mesh_lod_gen_threads: the set whose level-of-detail generator is told about changed objects;
	// not owned, and must outlive the thread. address_policy decides which addresses a script's URL
	// may reach, redirects included (tests admit loopback). A fetch not done within
	// fetch_deadline_s seconds is ended and fails.
	DynamicTextureUpdaterThread(ThreadSet* mesh_lod_gen_threads, const WorldStateStoreRef& world_state,
	                            HTTPClient::AddressFilter address_policy = isPublicUnicastAddress,
	                            double fetch_deadline_s = DYN_TEX_DEFAULT_FETCH_DEADLINE_S);

	void threadMain() override;

	// Ends the fetch in progress, if any, and the pass before the next fetch; the KillThreadMessage
	// then ends the thread. Without it shut-down would wait for every remaining download.
	void kill() override;

	// Appends the object's entry when its script asks for a dynamic texture and its creator carries
	// ALLOW_DYN_TEX_UPDATE_CHECKING. REQUIRES: store.mutex held.
	static void collectDynamicTextureObject(const std::string& world_name, const WorldObject& ob,
	                                        WorldStateStore& store, std::vector<DynTexObjectInfo>& entries);

	// Fetches the entry's URL unless this pass already did (url_map: fetched URL to resource URL,
	// "" for a failed fetch) and points the object's texture at the result. Takes the mutex itself.
	void checkDynamicTextureForObject(const DynTexObjectInfo& entry, std::map<std::string, std::string>& url_map);

	// GETs the URL and stores the image as a present resource unless one of that name is present
	// already; returns its URL. Takes the mutex itself, never during the download or the write.
	std::string fetchDynamicTextureResource(const std::string& url);

private:
	void runPass();
	// Waits up to DYN_TEX_CHECK_PERIOD_S for the force flag; false when the thread is to end.
	bool waitForNextPass();

	ThreadSet* mesh_lod_gen_threads; // not owned
	WorldStateStoreRef world_state;
	const HTTPClient::AddressFilter address_policy;
	const double fetch_deadline_s;

	std::atomic<bool> kill_requested{false};
	std::mutex client_mutex;                  // guards current_client
	RefCountedPtr<HTTPClient> current_client; // of the fetch in progress; null between fetches
};
