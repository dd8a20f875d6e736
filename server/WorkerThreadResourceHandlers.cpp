// The upload and download connections: one file in, or any number of files out, as unframed
// values straight on the connection.
//
// An upload streams into a temporary file beside the resource's file and is renamed over it only
// once complete and durable: a reader that has the old file mapped keeps its pages (truncating in
// place would kill it with SIGBUS), and a cut upload never shows as present. The record is made
// only then, under the store mutex, after the owner rule is checked again.
#include "content/CheckGenResourcesForObject.h"
#include "content/ResourceExtensions.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/MappedFileView.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/WorkerThread.h"
#include "world/ResourceManager.h"
#include "world/WorldStateStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

namespace
{

void logLine(const std::string& text)
{
	conPrint("WorkerThread: " + text);
}

constexpr size_t MaxUploadStringLength = 10000;
constexpr uint64_t MaxUploadFileSize = 1000000000;
constexpr size_t UploadChunkSize = 16384;
// Over a WebSocket every flushed piece is one frame held in memory: pieces keep that bounded.
constexpr size_t DownloadPieceSize = 1 << 20;

void sendText(SocketInterface& socket, uint32_t id, const std::string& text)
{
	Protocol::writeUInt32(socket, id);
	Protocol::writeString(socket, text);
	socket.flush();
}

std::string errnoText()
{
	return std::strerror(errno);
}

// Whether user may not write the URL's file. REQUIRES the store mutex held.
// An owned resource belongs to its owner; a present one without an owner (the default avatar
// model, generated files, map tiles) only the administrator may replace.
bool uploadRefused(const ResourceRef& resource, UserID user)
{
	if(resource.isNull()) return false;
	if(resource->owner_id != INVALID_USER_ID) return resource->owner_id != user;
	return resource->isPresent() && user != 0;
}

// The temporary file of an upload, removed unless committed.
class UploadTempFile
{
public:
	explicit UploadTempFile(const std::string& target_path)
	{
		// '~' never occurs in an escaped resource name, so no resource's file can have this name.
		path = target_path + "~XXXXXX";
		fd = mkstemp(path.data());
		if(fd < 0) throw quelm::Exception("Failed to create file '" + path + "': " + errnoText());
	}
	~UploadTempFile()
	{
		if(fd >= 0) ::close(fd);
		if(!committed) ::unlink(path.c_str());
	}
	UploadTempFile(const UploadTempFile&) = delete;
	UploadTempFile& operator=(const UploadTempFile&) = delete;

	void write(const uint8_t* data, size_t size)
	{
		while(size > 0)
		{
			const ssize_t n = ::write(fd, data, size);
			if(n < 0 && errno == EINTR) continue;
			if(n <= 0) throw quelm::Exception("Failed to write file '" + path + "': " + errnoText());
			data += n;
			size -= (size_t)n;
		}
	}
	void syncAndClose()
	{
		int err = 0;
		while((err = ::fdatasync(fd)) != 0 && errno == EINTR)
		{
		}
		if(err != 0) throw quelm::Exception("Failed to sync file '" + path + "': " + errnoText());
		const int c = ::close(fd);
		fd = -1;
		if(c != 0) throw quelm::Exception("close failed.");
	}
	// Renames the file over target_path and syncs the directory.
	void commit(const std::string& target_path, const std::string& dir)
	{
		if(::rename(path.c_str(), target_path.c_str()) != 0)
			throw quelm::Exception("Failed to rename '" + path + "' to '" + target_path + "': " + errnoText());
		committed = true;
		const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if(dir_fd >= 0)
		{
			::fsync(dir_fd);
			::close(dir_fd);
		}
	}

private:
	std::string path;
	int fd = -1;
	bool committed = false;
};

} // namespace

void WorkerThread::handleResourceUploadConnection()
{
	std::string peer = "[unknown peer]";
	try
	{
		peer = peerDescription();
		logLine("handleResourceUploadConnection()");
		WorldStateStore& store = *server->world_state;

		const std::string username = Protocol::readString(*socket, MaxUploadStringLength);
		const std::string password = Protocol::readString(*socket, MaxUploadStringLength);
		logLine("\tusername: '" + username + "'");

		UserID user_id = INVALID_USER_ID;
		{
			WorldStateLock lock(store.mutex);
			const auto it = store.name_to_users.find(username);
			if(it != store.name_to_users.end())
			{
				try
				{
					if(it->second->isPasswordValid(password)) user_id = it->second->id;
				}
				catch(quelm::Exception& e)
				{
					// No pepper: no password can be checked, so none is accepted.
					logLine("\tLog in failed, internal error: " + e.what());
				}
			}
		}
		if(user_id == INVALID_USER_ID)
		{
			logLine("\tLogin failed.");
			sendText(*socket, Protocol::LogInFailed, "Login failed.");
			return;
		}

		if(store.isInReadOnlyMode())
		{
			logLine("\tin read only-mode..");
			sendText(*socket, Protocol::ServerIsInReadOnlyMode, "Server is in read-only mode, can't upload files.");
			return;
		}

		const std::string URL = Protocol::readString(*socket, MaxUploadStringLength);
		logLine("\tURL: '" + URL + "'");

		const ResourceManagerRef manager = store.resource_manager;
		if(manager.isNull()) throw quelm::Exception("No resource manager.");
		const std::string refused_text =
		    "Not allowed to upload resource to URL '" + URL + ", someone else created a resource at this URL already.";
		std::string target_path;
		{
			WorldStateLock lock(store.mutex);
			const ResourceRef existing = manager->findResourceForURL(URL);
			if(uploadRefused(existing, user_id))
			{
				sendText(*socket, Protocol::NoWritePermissions, refused_text);
				return;
			}
			if(existing.nonNull()) target_path = manager->localPathForResource(*existing);
		}

		if(!hasSupportedResourceExtension(URL))
		{
			sendText(*socket, Protocol::InvalidFileType, "Invalid file extension.");
			return;
		}

		const uint64_t file_len = Protocol::readUInt64(*socket);
		logLine("\tfile_len: " + uint64ToString(file_len) + " B");
		if(file_len == 0)
		{
			sendText(*socket, Protocol::InvalidFileSize, "Invalid file len of zero.");
			return;
		}
		if(file_len > MaxUploadFileSize)
		{
			sendText(*socket, Protocol::InvalidFileSize, "uploaded file too large.");
			return;
		}

		if(target_path.empty())
		{
			const std::string name = manager->computeLocalPathForURL(URL);
			if(name.empty()) throw quelm::Exception("The URL '" + URL + "' has no file name.");
			target_path = manager->getResourceDir() + "/" + name;
		}
		// Made before the reply, so that a folder or file that cannot be made is never answered 5100.
		std::error_code dir_error;
		std::filesystem::create_directories(manager->getResourceDir(), dir_error);
		if(dir_error)
			throw quelm::Exception("Failed to create directory '" + manager->getResourceDir() +
			                       "': " + dir_error.message());
		UploadTempFile temp(target_path);

		Protocol::writeUInt32(*socket, Protocol::UploadAllowed);
		socket->flush();
		logLine("\tStreaming to disk at '" + target_path + "'...");

		std::vector<uint8_t> chunk(UploadChunkSize);
		uint64_t received = 0;
		while(received < file_len)
		{
			const size_t n = (size_t)std::min<uint64_t>(UploadChunkSize, file_len - received);
			socket->readData(chunk.data(), n);
			temp.write(chunk.data(), n);
			received += n;
		}
		temp.syncAndClose();
		logLine("\tReceived file with URL '" + URL + "' from client. (" + uint64ToString(file_len) + " B)");

		{
			WorldStateLock lock(store.mutex);
			// Another upload of a new URL may have finished first.
			if(uploadRefused(manager->findResourceForURL(URL), user_id))
			{
				logLine("\tURL '" + URL + "' was taken by another user during the upload; the file is dropped.");
				return;
			}
			temp.commit(target_path, manager->getResourceDir());
			const ResourceRef resource = manager->findOrCreateResourceForURL(URL);
			resource->owner_id = user_id;
			resource->state = Resource::State_Present;
			store.addResourceAsDBDirty(resource);
		}

		{
			ProtocolMsg::NewResourceOnServer msg;
			msg.text = URL;
			packet.buf.clear();
			Protocol::writeMessage(packet, msg, Protocol::ServerProtocolVersion);
			enqueuePacketToAllClients(packet, *server);
		}

		std::vector<UID> uids;
		{
			WorldStateLock lock(store.mutex);
			for(const auto& world : store.world_states)
				for(const auto& [uid, ob] : world.second->objects)
					if(ob->collectDependencyURLsAllLODLevels().count(URL) != 0)
					{
						uids.push_back(uid);
						// A chunk built while the file was missing left the object out of it.
						world.second->setLODChunkNeedsRebuildForObject(*ob);
					}
		}
		for(UID uid : uids)
			server->mesh_lod_gen_threads.broadcastMessage(new CheckGenResourcesForObject(uid));

		socket->shutdownWriting();
		socket->waitForPeerClose();
	}
	catch(MySocketExcep& e)
	{
		if(e.getKind() == MySocketExcep::ConnectionClosed)
			logLine("Resource upload client from " + peer + " closed connection gracefully.");
		else
			logLine("Socket error: " + std::string(e.what()));
	}
	catch(quelm::Exception& e)
	{
		logLine("quelm::Exception: " + std::string(e.what()));
	}
	catch(std::bad_alloc&)
	{
		logLine("Caught std::bad_alloc.");
	}
}

void WorkerThread::handleResourceDownloadConnection()
{
	std::string peer = "[unknown peer]";
	try
	{
		peer = peerDescription();
		logLine("handleResourceDownloadConnection()");
		WorldStateStore& store = *server->world_state;
		const ResourceManagerRef manager = store.resource_manager;

		while(quit_flag == 0)
		{
			const uint32_t id = Protocol::readUInt32(*socket);
			if(id == Protocol::GetFiles)
			{
				const uint64_t n = ProtocolMsg::GetFiles::readCount(*socket);
				logLine("Handling GetFiles:\tnum resources requested: " + uint64ToString(n));
				for(uint64_t i = 0; i < n; ++i)
				{
					const std::string URL = ProtocolMsg::GetFiles::readURL(*socket);
					logLine("\tRequested URL: '" + URL + "'");
					std::string path;
					{
						const ResourceRef resource =
						    manager.nonNull() ? manager->findResourceForURL(URL) : ResourceRef();
						WorldStateLock lock(store.mutex);
						if(resource.nonNull() && resource->isPresent()) path = manager->localPathForResource(*resource);
					}
					if(path.empty())
					{
						logLine("\tRequested URL was not present on disk.");
						Protocol::writeUInt32(*socket, 1);
						socket->flush();
						continue;
					}
					std::unique_ptr<MappedFileView> file;
					try
					{
						file = std::make_unique<MappedFileView>(path);
					}
					catch(quelm::Exception& e)
					{
						logLine("\tException while trying to load file for URL: " + std::string(e.what()));
						Protocol::writeUInt32(*socket, 1);
						socket->flush();
						continue;
					}
					// A failure while sending leaves the stream mid-file: it ends the connection.
					Protocol::writeUInt32(*socket, 0);
					Protocol::writeUInt64(*socket, file->size());
					socket->flush();
					const uint8_t* data = static_cast<const uint8_t*>(file->data());
					for(uint64_t sent = 0; sent < file->size();)
					{
						const size_t piece = (size_t)std::min<uint64_t>(DownloadPieceSize, file->size() - sent);
						socket->writeData(data + sent, piece);
						socket->flush();
						sent += piece;
					}
					logLine("\tSent file '" + path + "' to client. (" + uint64ToString(file->size()) + " B)");
				}
			}
			else if(id == Protocol::VindraloreGoodbye)
			{
				socket->shutdownWriting();
				socket->waitForPeerClose();
				return;
			}
			else
			{
				logLine("handleResourceDownloadConnection(): Unhandled msg type: " + uint32ToString(id));
				return;
			}
		}
	}
	catch(MySocketExcep& e)
	{
		if(e.getKind() == MySocketExcep::ConnectionClosed)
			logLine("Resource download client from " + peer + " closed connection gracefully.");
		else
			logLine("Socket error: " + std::string(e.what()));
	}
	catch(quelm::Exception& e)
	{
		logLine("quelm::Exception: " + std::string(e.what()));
	}
	catch(std::bad_alloc&)
	{
		logLine("Caught std::bad_alloc.");
	}
}
