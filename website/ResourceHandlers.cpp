/*
 * Answers requests for stored files: each handler turns the request into a local path, then opens
 * that file and streams it. Screenshot and tile paths are copied out of the world state under its
 * mutex, and sendImageFile starts after the lock has gone out of scope. FileToSend owns the
 * descriptor and supplies the size that the response head announces, so the file is opened before
 * the head is written. Failures up to that point get a reply of their own; later ones leave the
 * handler as exceptions.
 */
#include "website/ResourceHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "networking/web/ContentTypes.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/ResponseWriters.h"
#include "world/WorldStateStore.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>

namespace ResourceHandlers
{

namespace
{

// Bounds the memory one reply uses. With full reads, 150000 bytes go out as 65536, 65536 and
// 18928.
constexpr size_t PIECE_SIZE = 64 * 1024;
// The 206 head in serveResource spells this text out again, so a change here has to be made there
// too.
constexpr std::string_view IMMUTABLE = "max-age=1000000000, immutable";
constexpr std::string_view FOURTEEN_DAYS = "max-age=1209600";

// A file read with pread rather than mapped: a file rewritten in place under a mapping raises
// SIGBUS in the reader, while a short pread only ends this reply.
class FileToSend
{
public:
	// Throws quelm::Exception when the file cannot be opened or is not a regular file.
	explicit FileToSend(const std::string& path_) : path(path_)
	{
		// O_CLOEXEC keeps the descriptor from being inherited by programs the server starts.
		fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if(fd == -1)
			throw quelm::Exception("Failed to open file '" + path + "': " + PlatformUtils::lastSystemErrorText());
		struct stat st;
		// Asks the open descriptor, not the path, so the file checked is the file read. The type
		// test is needed because opening a directory read-only succeeds.
		if(::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		{
			::close(fd);
			// The destructor does not run when the constructor throws, which is why the descriptor
			// is closed by hand first.
			throw quelm::Exception("'" + path + "' is not a readable file");
		}
		file_size = (uint64_t)st.st_size;
	}
	~FileToSend() { ::close(fd); }
	// A copy would close the same descriptor a second time.
	FileToSend(const FileToSend&) = delete;
	FileToSend& operator=(const FileToSend&) = delete;

	uint64_t size() const { return file_size; }

	// Writes length bytes from offset. Throws quelm::Exception when the file ends first (cut short
	// since it was opened) or cannot be read, and the socket's exception when a write fails.
	void send(web::ReplyChannel& reply, uint64_t offset, uint64_t length)
	{
		if(length == 0) return;
		std::unique_ptr<uint8_t[]> buf(new uint8_t[PIECE_SIZE]);
		while(length > 0)
		{
			const size_t want = (size_t)std::min<uint64_t>(length, PIECE_SIZE);
			// pread may return fewer bytes than asked for, so offset and length move by what was
			// read, not by want.
			const ssize_t got = ::pread(fd, buf.get(), want, (off_t)offset);
			if(got < 0)
			{
				// A signal interrupted the read before any data came; the same offset is tried
				// again.
				if(errno == EINTR) continue;
				throw quelm::Exception("Failed to read '" + path + "': " + PlatformUtils::lastSystemErrorText());
			}
			// Zero means end of file. Without the throw, length would stop shrinking and the loop
			// would not end.
			if(got == 0) throw quelm::Exception("'" + path + "' ended while it was being sent");
			reply.writeData(buf.get(), (size_t)got);
			offset += (uint64_t)got;
			length -= (uint64_t)got;
		}
	}

private:
	std::string path;
	int fd = -1;
	uint64_t file_size = 0;
};

// Looks for the header's presence alone; its date is not read. Only the request's side is lowered,
// so the constant must stay in lower case.
bool hasIfModifiedSince(const web::ParsedRequest& request)
{
	constexpr std::string_view name = "if-modified-since";
	for(const web::HeaderField& h : request.headers)
	{
		// Equal sizes also keep h.name[i] within bounds below.
		if(h.name.size() != name.size()) continue;
		bool same = true;
		for(size_t i = 0; i < name.size() && same; ++i)
			same = StringUtils::asciiLowerChar(h.name[i]) == name[i];
		if(same) return true;
	}
	return false;
}

// The image of a screenshot or tile. Once the head is written a failure can only end the
// connection: a second reply would land inside the first one's body.
void sendImageFile(web::ReplyChannel& reply, const std::string& local_path)
{
	// Held by pointer so that the try covers opening alone. An exception from send then leaves the
	// function instead of starting a second reply.
	std::unique_ptr<FileToSend> file;
	try
	{
		file = std::make_unique<FileToSend>(local_path);
	}
	catch(quelm::Exception&)
	{
		web::sendHTMLResponse(reply, "Failed to load file '" + local_path + "'.");
		return;
	}
	web::sendOKResponseHeadWithCacheControl(reply, web::contentTypeForExtension(local_path), FOURTEEN_DAYS,
	                                        file->size());
	file->send(reply, 0, file->size());
}

} // namespace

void serveResource(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string local_path;
	try
	{
		const std::string URL = web::urlUnescape(StringUtils::removePrefix(request.path, "/resource/"));
		local_path = context.world_state->resource_manager->presentLocalPathForURL(URL);
	}
	catch(quelm::Exception&)
	{
		web::sendNotFoundResponse(reply, "Error while returning resource.");
		return;
	}
	catch(std::exception&)
	{
		web::sendNotFoundResponse(reply, "Error while returning resource.");
		return;
	}
	// An empty path is how the resource manager's answer says that the resource is not present.
	if(local_path.empty())
	{
		web::sendNotFoundResponse(reply, "resource not found.");
		return;
	}

	// Resource URLs name immutable content, so any cached copy is current.
	if(hasIfModifiedSince(request))
	{
		conPrint("returning 304 Not Modified...");
		web::writeRawResponse(reply, "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n");
		return;
	}

	// Tells the catch blocks whether a 404 can still be sent. Once it is true they rethrow,
	// because the client is already reading a body of announced length.
	bool head_written = false;
	try
	{
		FileToSend file(local_path);
		const uint64_t n = file.size();
		const std::string content_type = web::contentTypeForExtension(local_path);
		if(request.ranges.size() == 1)
		{
			const web::Range range = request.ranges[0];
			// A last position before the first makes the range invalid, and an invalid range is
			// ignored (RFC 9110).
			const bool valid = range.start >= 0 && (range.end == -1 || range.end >= range.start);
			if(valid)
			{
				const uint64_t s = (uint64_t)range.start;
				// An empty file has n = 0, so any valid range ends here and n - 1 below cannot
				// wrap around.
				if(s >= n)
				{
					web::writeRawResponse(reply, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
					                                 StringUtils::formatUInt64(n) + "\r\nContent-Length: 0\r\n\r\n");
					return;
				}
				// Both ends are inclusive, hence the + 1 in length. With n = 1000, a start of 900
				// and an open end give e = 999 and length 100; 0 to 4999 is cut to e = 999 and
				// length 1000.
				const uint64_t e = (range.end == -1 || (uint64_t)range.end >= n) ? n - 1 : (uint64_t)range.end;
				const uint64_t length = e - s + 1;
				web::writeRawResponse(reply, "HTTP/1.1 206 Partial Content\r\nContent-Type: " + content_type +
				                                 "\r\nContent-Range: bytes " + StringUtils::formatUInt64(s) + "-" +
				                                 StringUtils::formatUInt64(e) + "/" + StringUtils::formatUInt64(n) +
				                                 "\r\nCache-Control: max-age=1000000000, immutable\r\nConnection: "
				                                 "Keep-Alive\r\nContent-Length: " +
				                                 StringUtils::formatUInt64(length) + "\r\n\r\n");
				head_written = true;
				file.send(reply, s, length);
				return;
			}
		}
		web::sendOKResponseHeadWithCacheControl(reply, content_type, IMMUTABLE, n);
		head_written = true;
		file.send(reply, 0, n);
	}
	catch(quelm::Exception&)
	{
		if(head_written) throw;
		web::sendNotFoundResponse(reply, "resource not found.");
	}
	catch(std::exception&)
	{
		if(head_written) throw;
		web::sendNotFoundResponse(reply, "Error while returning resource.");
	}
}

void serveScreenshot(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string local_path;
	try
	{
		Parser parser(request.path);
		if(!parser.matchString("/screenshot/")) throw quelm::Exception("Failed to parse /screenshot/");
		uint32_t id = 0;
		if(!parser.readUInt32(id)) throw quelm::Exception("Failed to parse screenshot_id");
		// Declared inside the try, so it is released before the catch block writes its error and
		// before the image is sent.
		WorldStateLock lock(context.world_state->mutex);
		const auto it = context.world_state->screenshots.find(id);
		if(it == context.world_state->screenshots.end()) throw quelm::Exception("Couldn't find screenshot");
		// A copy, since the screenshot may change once the lock is gone.
		local_path = it->second->local_path;
	}
	catch(quelm::Exception& e)
	{
		web::sendHTMLResponse(reply, "Error: " + std::string(e.what()));
		return;
	}
	sendImageFile(reply, local_path);
}

void serveMapTile(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string local_path;
	try
	{
		const int x = request.getURLIntParam("x");
		const int y = request.getURLIntParam("y");
		const int z = request.getURLIntParam("z");
		WorldStateLock lock(context.world_state->mutex);
		const auto it = context.world_state->map_tile_info.info.find(Vec3i(x, y, z));
		if(it == context.world_state->map_tile_info.info.end()) throw quelm::Exception("Couldn't find map tile");
		const MapTileInfo& tile = it->second;
		// The state is tested as well as the pointer, because a screenshot record can exist before
		// its image is done. Falling back to the previous one keeps the tile visible meanwhile.
		if(tile.cur_tile_screenshot.nonNull() && tile.cur_tile_screenshot->state == Screenshot::ScreenshotState_done)
			local_path = tile.cur_tile_screenshot->local_path;
		else if(tile.prev_tile_screenshot.nonNull() &&
		        tile.prev_tile_screenshot->state == Screenshot::ScreenshotState_done)
			local_path = tile.prev_tile_screenshot->local_path;
		else
			throw quelm::Exception("Map tile screenshot not done.");
	}
	catch(quelm::Exception& e)
	{
		web::sendNotFoundResponse(reply, "Error: " + std::string(e.what()));
		return;
	}
	sendImageFile(reply, local_path);
}

} // namespace ResourceHandlers
