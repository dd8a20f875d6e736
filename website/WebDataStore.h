// The web site's files in memory: HTML fragments, public files ("/files/") and the browser
// client's files, with precompressed copies, and the generic page table.
#pragma once

#include "foundation/AlignedArray.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One loaded file. Never changed once it is in a map, so replies read its bytes without a lock.
class WebDataFile : public ThreadSafeRefCounted
{
public:
	AlignedArray<uint8_t, 16> data;
	std::vector<uint8_t> deflate_data; // zlib format; empty when the file is not precompressed
	std::vector<uint8_t> zstd_data;    // one zstd frame; empty when the file is not precompressed
	std::string content_type;
};
using WebDataFileRef = RefCountedPtr<WebDataFile>;

// A page that is one fragment under a title, found by its exact request path.
class GenericPage : public ThreadSafeRefCounted
{
public:
	std::string page_title;
	std::string fragment_path;
	std::string url_path;
};
using GenericPageRef = RefCountedPtr<GenericPage>;

// Shared by start-up, the world-state store, the request handlers and the watcher, which is the
// only writer after start-up.
class WebDataStore : public ThreadSafeRefCounted
{
public:
	WebDataStore();
	~WebDataStore() override;

	// (Re)loads the three directories and the generic page table. A file that cannot be read or
	// compressed is logged and keeps its old record; a directory that cannot be listed ends the
	// reload with the listing's FileUtils::FileUtilsExcep. A file whose bytes did not change keeps
	// its loaded record (and its compressed copies). Compression runs on a task manager made for
	// the load.
	void loadAndCompressFiles();

	// Rebuilds the generic page map from fragments_dir + "/generic_page_config.xml"; failures are
	// logged, never thrown.
	void parseGenericPageConfig();

	// Lookups under maps_mutex; null when absent.
	WebDataFileRef getFragment(const std::string& name);
	WebDataFileRef getPublicFile(const std::string& name);
	WebDataFileRef getWebClientFile(const std::string& key);
	GenericPageRef getGenericPage(const std::string& url_path);

	// Under hash_mutex.
	std::string getMainCSSHash();

	// The file's bytes with its content type, and compressed copies for compressible extensions.
	// Throws quelm::Exception (FileUtilsExcep when it cannot be read).
	static WebDataFileRef loadFile(const std::string& path);
	// "js", "css", "wasm", "html", "data", "bin", "ktx2", any letter case.
	static bool isCompressibleExtension(std::string_view path);
	// Fills the file's deflate (zlib 9) and zstd (level 19) copies and logs both results.
	static void compressFile(const std::string& path, WebDataFile& file);
	// The first 8 upper-case hex digits of the hash without leading zeros (fewer when it has fewer).
	static std::string shortHashText(uint64_t hash);

	// Set by the owner before the first load.
	std::string fragments_dir;
	std::string public_files_dir;
	std::string webclient_dir;

	Mutex maps_mutex; // guards the four maps
	std::map<std::string, WebDataFileRef> fragments;
	std::map<std::string, WebDataFileRef> public_files;
	std::map<std::string, WebDataFileRef> webclient_files; // relative path, "/" between components
	std::map<std::string, GenericPageRef> generic_pages;   // by url_path

	Mutex hash_mutex; // guards main_css_hash; taken after maps_mutex when both are held
	std::string main_css_hash;
};

using WebDataStoreRef = RefCountedPtr<WebDataStore>;

class WorldStateStore;
// The store's web data, set at start-up; null before.
WebDataStore* webDataStoreOf(const WorldStateStore& world_state);
