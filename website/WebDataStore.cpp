#include "website/WebDataStore.h"

#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/Task.h"
#include "foundation/TaskManager.h"
#include "foundation/XMLChildValues.h"
#include "foundation/ZarnetXMLDoc.h"
#include "networking/web/ContentTypes.h"
#include "world/WorldStateStore.h"

#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

namespace
{

void logCompression(const std::string& path, size_t src_size, size_t dst_size, const char* method,
                    const StopWatch& timer)
{
	const double ratio = src_size == 0 ? 0.0 : (double)dst_size / (double)src_size;
	conPrint("Compressed file '" + path + "' from " + StringUtils::formatUInt64(src_size) + " B to " +
	         StringUtils::formatUInt64(dst_size) + " B with " + method + " (" +
	         StringUtils::formatDoubleSigFigs(ratio, 4) +
	         " dest/src size ratio).  Elapsed: " + timer.elapsedStringFixed(3));
}

// The bytes and content type of the file at path, without compressed copies.
WebDataFileRef readFileRecord(const std::string& path)
{
	// read(2), never a mapping: a file truncated while mapped would raise SIGBUS here.
	const std::string bytes = FileUtils::readEntireFile(path);
	WebDataFileRef file = new WebDataFile();
	file->data.resize(bytes.size());
	if(!bytes.empty()) std::memcpy(file->data.data(), bytes.data(), bytes.size());
	file->content_type = web::contentTypeForExtension(path);
	return file;
}

bool sameContents(const WebDataFile& a, const WebDataFile& b)
{
	return a.content_type == b.content_type && a.data.size() == b.data.size() &&
	       (a.data.size() == 0 || std::memcmp(a.data.data(), b.data.data(), a.data.size()) == 0);
}

class CompressTask : public quelm::Task
{
public:
	CompressTask(std::string path_, WebDataFileRef file_) : path(std::move(path_)), file(std::move(file_)) {}

	void run(size_t /*thread_index*/) override
	{
		try
		{
			WebDataStore::compressFile(path, *file);
		}
		catch(quelm::Exception& e)
		{
			error = e.what();
			failed = true;
		}
		catch(std::bad_alloc&)
		{
			error = "Out of memory while compressing '" + path + "'.";
			failed = true;
		}
	}

	std::string path;
	WebDataFileRef file;
	std::string error;
	bool failed = false;
};

struct DirectoryEntry
{
	std::string key;
	std::string path;
};

const char* const WARNING_PREFIX = "WebDataStore::loadAndCompressFiles: warning: ";

// Reads every entry, compresses the new or changed ones in parallel, then puts each finished
// record into the map, holding the mutex for one insertion at a time.
void loadEntries(const std::vector<DirectoryEntry>& entries, bool log_loading,
                 std::map<std::string, WebDataFileRef>& map, Mutex& maps_mutex,
                 std::unique_ptr<quelm::TaskManager>& task_manager)
{
	std::vector<std::pair<std::string, WebDataFileRef>> loaded;
	std::vector<RefCountedPtr<CompressTask>> tasks;
	for(const DirectoryEntry& entry : entries)
	{
		if(log_loading) conPrint("Loading fragment from '" + entry.path + "'...");
		try
		{
			WebDataFileRef file = readFileRecord(entry.path);
			{
				Lock lock(maps_mutex);
				const auto existing = map.find(entry.key);
				if(existing != map.end() && sameContents(*existing->second, *file)) continue;
			}
			if(WebDataStore::isCompressibleExtension(entry.path))
				tasks.push_back(new CompressTask(entry.path, file));
			else
				loaded.emplace_back(entry.key, file);
		}
		catch(quelm::Exception& e)
		{
			conPrint(WARNING_PREFIX + std::string(e.what()));
		}
	}

	if(!tasks.empty())
	{
		if(!task_manager) task_manager = std::make_unique<quelm::TaskManager>("web data compression");
		for(const RefCountedPtr<CompressTask>& t : tasks)
			task_manager->submitTask(t);
		task_manager->waitUntilAllTasksDone();
	}

	// Compressed records go in entry order, after the ones that needed no compression.
	size_t next_task = 0;
	for(const DirectoryEntry& entry : entries)
	{
		if(next_task < tasks.size() && tasks[next_task]->path == entry.path)
		{
			const RefCountedPtr<CompressTask>& t = tasks[next_task++];
			if(t->failed)
				conPrint(WARNING_PREFIX + t->error);
			else
				loaded.emplace_back(entry.key, t->file);
		}
	}

	for(auto& [key, file] : loaded)
	{
		Lock lock(maps_mutex);
		map[key] = file;
	}
}

} // namespace

WebDataStore::WebDataStore() = default;
WebDataStore::~WebDataStore() = default;

bool WebDataStore::isCompressibleExtension(std::string_view path)
{
	for(const char* ext : {"js", "css", "wasm", "html", "data", "bin", "ktx2"})
		if(StringUtils::viewEndsWithExtensionIgnoringCase(path, ext)) return true;
	return false;
}

void WebDataStore::compressFile(const std::string& path, WebDataFile& file)
{
	const size_t size = file.data.size();
	StopWatch timer;
	{
		uLongf dest_len = compressBound((uLong)size);
		file.deflate_data.resize(dest_len);
		// zlib wants a valid source pointer even for no bytes.
		static const uint8_t empty = 0;
		const Bytef* src = size ? (const Bytef*)file.data.data() : &empty;
		if(compress2(file.deflate_data.data(), &dest_len, src, (uLong)size, 9) != Z_OK)
			throw quelm::Exception("Compression failed.");
		file.deflate_data.resize(dest_len);
		logCompression(path, size, dest_len, "deflate", timer);
	}
	timer = StopWatch();
	{
		file.zstd_data.resize(ZSTD_compressBound(size));
		const size_t result = ZSTD_compress(file.zstd_data.data(), file.zstd_data.size(), file.data.data(), size, 19);
		if(ZSTD_isError(result))
			throw quelm::Exception("Compression failed: " + std::string(ZSTD_getErrorName(result)));
		file.zstd_data.resize(result);
		logCompression(path, size, result, "zstd", timer);
	}
}

WebDataFileRef WebDataStore::loadFile(const std::string& path)
{
	WebDataFileRef file = readFileRecord(path);
	if(isCompressibleExtension(path)) compressFile(path, *file);
	return file;
}

std::string WebDataStore::shortHashText(uint64_t hash)
{
	return StringUtils::formatUInt64Hex(hash).substr(0, 8);
}

void WebDataStore::parseGenericPageConfig()
{
	Lock lock(maps_mutex);
	generic_pages.clear();
	try
	{
		const std::string path = fragments_dir + "/generic_page_config.xml";
		const std::string bytes = FileUtils::readEntireFile(path);
		std::unique_ptr<ZarnetXMLDoc> doc = ZarnetXMLDoc::openFromBuffer(bytes.data(), bytes.size());
		pugi::xml_node root = doc->getRootElement();
		if(!root) throw quelm::Exception("Could not find root element in file '" + path + "'.");
		for(pugi::xml_node page = root.child("page"); page; page = page.next_sibling("page"))
		{
			GenericPageRef p = new GenericPage();
			p->page_title = XMLChildValues::requiredString(page, "page_title");
			p->fragment_path = XMLChildValues::requiredString(page, "fragment_path");
			p->url_path = XMLChildValues::requiredString(page, "url_path");
			generic_pages[p->url_path] = p;
		}
	}
	catch(quelm::Exception& e)
	{
		conPrint("WebDataStore::parseGenericPageConfig(): " + std::string(e.what()));
	}
}

void WebDataStore::loadAndCompressFiles()
{
	conPrint("WebDataStore::loadAndCompressFiles");
	parseGenericPageConfig();

	std::unique_ptr<quelm::TaskManager> task_manager; // made when a file needs compressing

	std::vector<DirectoryEntry> entries;
	for(const std::string& name : FileUtils::listDirectoryEntries(fragments_dir))
		entries.push_back({name, fragments_dir + "/" + name});
	loadEntries(entries, /*log_loading=*/true, fragments, maps_mutex, task_manager);

	entries.clear();
	for(const std::string& name : FileUtils::listDirectoryEntries(public_files_dir))
		entries.push_back({name, public_files_dir + "/" + name});
	loadEntries(entries, false, public_files, maps_mutex, task_manager);

	entries.clear();
	for(const std::string& relative : FileUtils::listFilesRecursive(webclient_dir))
		entries.push_back({StringUtils::withCharReplaced(relative, '\\', '/'), webclient_dir + "/" + relative});
	loadEntries(entries, false, webclient_files, maps_mutex, task_manager);

	Lock lock(maps_mutex);
	const auto css = public_files.find("main.css");
	if(css != public_files.end())
	{
		const WebDataFile& file = *css->second;
		const std::string hash =
		    shortHashText(XXH64(file.data.size() ? file.data.data() : nullptr, file.data.size(), 1));
		Lock hash_lock(hash_mutex);
		main_css_hash = hash;
	}
}

namespace
{
template <class Map> typename Map::mapped_type lookUp(Mutex& mutex, const Map& map, const std::string& key)
{
	Lock lock(mutex);
	const auto it = map.find(key);
	return it == map.end() ? typename Map::mapped_type() : it->second;
}
} // namespace

WebDataFileRef WebDataStore::getFragment(const std::string& name)
{
	return lookUp(maps_mutex, fragments, name);
}

WebDataFileRef WebDataStore::getPublicFile(const std::string& name)
{
	return lookUp(maps_mutex, public_files, name);
}

WebDataFileRef WebDataStore::getWebClientFile(const std::string& key)
{
	return lookUp(maps_mutex, webclient_files, key);
}

GenericPageRef WebDataStore::getGenericPage(const std::string& url_path)
{
	return lookUp(maps_mutex, generic_pages, url_path);
}

std::string WebDataStore::getMainCSSHash()
{
	Lock lock(hash_mutex);
	return main_css_hash;
}

WebDataStore* webDataStoreOf(const WorldStateStore& world_state)
{
	// Start-up puts nothing else there.
	return static_cast<WebDataStore*>(world_state.web_data_store.ptr());
}
