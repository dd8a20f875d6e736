// The table of resource records, keyed by URL, and the naming of resource files in the resource
// directory.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "world/Resource.h"

#include <cstdint>
#include <map>
#include <string>

// A path in the resource directory must stay shorter than this many bytes; longer names are hashed.
inline constexpr size_t RESOURCE_MAX_PATH_LENGTH = 260;

class ResourceManager : public ThreadSafeRefCounted
{
public:
	explicit ResourceManager(const std::string& resource_dir);

	const std::string& getResourceDir() const { return resource_dir; }

	// table[URL] = resource, replacing an earlier record of that URL.
	void addResource(const ResourceRef& resource);
	// Null when the URL has no record.
	ResourceRef findResourceForURL(const std::string& URL);
	// The URL's record, created when missing: present when its file is already there.
	ResourceRef findOrCreateResourceForURL(const std::string& URL);
	// True when the URL has a record in state present; creates no record.
	bool isResourcePresentForURL(const std::string& URL);
	// localPathForResource of the URL's record when it is present, in one hold of the mutex; ""
	// otherwise. Creates no record.
	std::string presentLocalPathForURL(const std::string& URL);
	// resource_dir + "/" + the local path of the URL's record (created when missing).
	std::string localPathForURL(const std::string& URL);
	// resource_dir + "/" + the resource's local path. Takes no lock.
	std::string localPathForResource(const Resource& resource) const;

	// Finds or creates the URL's record and marks it present. Throws quelm::Exception for a URL
	// without a file name ("", ".", "..").
	void markResourcePresentForURL(const std::string& URL);
	// Copies the source file to the URL's file (unless that exists already) and marks the record
	// present. File errors are thrown as quelm::Exception, leaving the state as it was; so is a URL
	// without a file name.
	void copyFileIntoResourceDir(const std::string& source_path, const std::string& URL);

	// The local file name of a new URL: the escaped URL, or when resource_dir + "/" + that would be
	// RESOURCE_MAX_PATH_LENGTH bytes or longer, hashedResourceFileName. Empty for the URLs "", "."
	// and "..", which have no file.
	std::string computeLocalPathForURL(const std::string& URL) const;

	// ASCII letters, digits, '_' and '.' are kept; every other byte becomes '_' and its value as a
	// signed 8-bit number in decimal (':' gives "_58", 0xC3 gives "_-61").
	static std::string escapeURLForFileName(const std::string& URL);
	// Upper-case hex XXH64 (seed 1) of the URL, "." and the escaped name's extension.
	static std::string hashedResourceFileName(const std::string& URL);

	// Names of generated resources: base name with every byte other than letters and digits made
	// '_', then "_", the hash in decimal, "." and the extension.
	static std::string makeHashedResourceURL(const std::string& base_name, const std::string& extension, uint64_t hash);
	// The same from a file path: "d/foo.png" with hash 123 gives "foo_png_123.png".
	static std::string makeHashedResourceURLForPath(const std::string& path, uint64_t hash);

	// The table, for the saver at start-up (before other threads run, so without the mutex).
	const std::map<std::string, ResourceRef>& getResourcesForURL() const { return resource_for_url; }

private:
	// Requires mutex held.
	ResourceRef findOrCreateResourceForURLLocked(const std::string& URL);

	const std::string resource_dir;
	Mutex mutex;
	std::map<std::string, ResourceRef> resource_for_url; // guarded by mutex
};

using ResourceManagerRef = RefCountedPtr<ResourceManager>;
