#include "foundation/FileUtils.h"

#include "foundation/PlatformUtils.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace FileUtils
{

namespace
{

bool isSeparator(char c)
{
	return c == '/' || c == '\\';
}

// The error text of errno value e (captured before any other call can change errno).
std::string errText(int e)
{
	return PlatformUtils::systemErrorText(e);
}

// A descriptor closed on scope exit.
struct FD
{
	explicit FD(int fd_) : fd(fd_) {}
	~FD()
	{
		if(fd != -1) ::close(fd);
	}
	FD(const FD&) = delete;
	FD& operator=(const FD&) = delete;
	int fd;
};

// Reads the whole of fd into out; returns 0 or the errno of the failure.
int readAll(int fd, std::string& out)
{
	out.clear();
	struct stat st;
	if(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve((size_t)st.st_size);
	char buf[65536];
	while(true)
	{
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		if(n == 0) return 0;
		if(n < 0)
		{
			if(errno == EINTR) continue;
			return errno;
		}
		out.append(buf, (size_t)n);
	}
}

// Writes all of the bytes; returns 0 or the errno of the failure.
int writeAll(int fd, const void* data, size_t length)
{
	const char* p = static_cast<const char*>(data);
	while(length > 0)
	{
		const ssize_t n = ::write(fd, p, length);
		if(n < 0)
		{
			if(errno == EINTR) continue;
			return errno;
		}
		p += n;
		length -= (size_t)n;
	}
	return 0;
}

std::atomic<uint64_t> temp_file_counter{0};

// Creates a new file beside path (mode 0666 less the umask, as a plain create would give) and
// returns its descriptor, or -1 with errno set.
int createTempFileBeside(const std::string& path, std::string& temp_path_out)
{
	for(int attempt = 0; attempt < 100; ++attempt)
	{
		temp_path_out = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(temp_file_counter++);
		const int fd = ::open(temp_path_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if(fd != -1 || errno != EEXIST) return fd;
	}
	return -1;
}

// Syncs the directory holding path so that a rename into it survives a crash; best effort.
void syncParentDirectory(const std::string& path)
{
	std::string dir = getParentDirectoryPath(path);
	if(dir.empty()) dir = ".";
	const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(fd != -1)
	{
		::fsync(fd);
		::close(fd);
	}
}

enum class ReplaceResult
{
	Ok,
	OpenFailed,
	WriteFailed
};

// Fills a temporary file beside path through write_contents (which returns 0 or an errno), syncs
// it and renames it over path. On failure the temporary file is removed and errno_out holds the
// cause.
ReplaceResult replaceFile(const std::string& path, const std::function<int(int)>& write_contents, int& errno_out)
{
	std::string temp_path;
	const int fd = createTempFileBeside(path, temp_path);
	if(fd == -1)
	{
		errno_out = errno;
		return ReplaceResult::OpenFailed;
	}

	// A replaced file keeps its permissions (a file an operator made private stays private).
	struct stat old_st;
	if(::stat(path.c_str(), &old_st) == 0) ::fchmod(fd, old_st.st_mode & 07777);

	int e = write_contents(fd);
	if(e == 0 && ::fsync(fd) != 0) e = errno;
	if(::close(fd) != 0 && e == 0) e = errno;
	if(e == 0 && ::rename(temp_path.c_str(), path.c_str()) != 0) e = errno;
	if(e != 0)
	{
		::unlink(temp_path.c_str());
		errno_out = e;
		return ReplaceResult::WriteFailed;
	}
	syncParentDirectory(path);
	return ReplaceResult::Ok;
}

ReplaceResult replaceFileContents(const std::string& path, const void* data, size_t length, int& errno_out)
{
	return replaceFile(
	    path, [&](int fd) { return writeAll(fd, data, length); }, errno_out);
}

} // namespace

bool fileExists(const std::string& path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0;
}

void createDirectory(const std::string& path)
{
	if(::mkdir(path.c_str(), 0777) != 0)
		throw FileUtilsExcep("Failed to create directory '" + path + "': " + PlatformUtils::lastSystemErrorText());
}

void ensureDirectoryExists(const std::string& path)
{
	if(!fileExists(path)) createDirectory(path);
}

void createDirectoriesForPath(const std::string& path)
{
	const std::vector<std::string> components = splitPathIntoComponents(path);
	std::string prefix;
	for(size_t i = 0; i < components.size(); ++i)
	{
		if(components[i].empty())
		{
			// A leading separator starts at the root. A doubled separator further in names the
			// same directory on Linux, so it is skipped.
			if(i == 0) prefix = "/";
			continue;
		}
		prefix += components[i];
		if(!fileExists(prefix)) createDirectory(prefix);
		prefix += "/";
	}
}

void copyFile(const std::string& src, const std::string& dst)
{
	const std::string msg = "Failed to copy file '" + src + "' to '" + dst + "': ";
	FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
	if(in.fd == -1) throw FileUtilsExcep(msg + PlatformUtils::lastSystemErrorText());
	const auto copy_contents = [&](int out_fd) -> int
	{
		char buf[65536];
		while(true)
		{
			const ssize_t n = ::read(in.fd, buf, sizeof(buf));
			if(n == 0) return 0;
			if(n < 0)
			{
				if(errno == EINTR) continue;
				return errno;
			}
			const int e = writeAll(out_fd, buf, (size_t)n);
			if(e != 0) return e;
		}
	};
	int e = 0;
	if(replaceFile(dst, copy_contents, e) != ReplaceResult::Ok) throw FileUtilsExcep(msg + errText(e));
}

void moveFile(const std::string& src, const std::string& dst)
{
	if(::rename(src.c_str(), dst.c_str()) == 0) return;
	const int e = errno;
	if(e != EXDEV) throw FileUtilsExcep("Failed to move file '" + src + "' to '" + dst + "': " + errText(e));

	// rename(2) does not cross file systems (the temporary folder often is another one).
	try
	{
		copyFile(src, dst);
	}
	catch(FileUtilsExcep& ex)
	{
		throw FileUtilsExcep("Failed to move file '" + src + "' to '" + dst + "': " + ex.what());
	}
	if(::unlink(src.c_str()) != 0)
		throw FileUtilsExcep("Failed to move file '" + src + "' to '" + dst +
		                     "': " + PlatformUtils::lastSystemErrorText());
}

std::vector<std::string> listDirectoryEntries(const std::string& dir)
{
	DIR* d = ::opendir(dir.c_str());
	if(d == nullptr) throw FileUtilsExcep("Failed to open dir '" + dir + "': " + PlatformUtils::lastSystemErrorText());

	std::vector<std::string> names;
	while(true)
	{
		errno = 0;
		const dirent* entry = ::readdir(d);
		if(entry == nullptr)
		{
			const int e = errno;
			::closedir(d);
			if(e != 0) throw FileUtilsExcep("Failed to open dir '" + dir + "': " + errText(e));
			return names;
		}
		const std::string name = entry->d_name;
		if(name != "." && name != "..") names.push_back(name);
	}
}

namespace
{

void walkDirectory(const std::string& dir, const std::string& relative_prefix, std::vector<std::string>& paths)
{
	for(const std::string& name : listDirectoryEntries(dir))
	{
		const std::string full = joinPaths(dir, name);
		const std::string relative = joinPaths(relative_prefix, name);
		struct stat st;
		// An entry whose attributes cannot be read counts as a file.
		if(::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			walkDirectory(full, relative, paths);
		else
			paths.push_back(relative);
	}
}

} // namespace

std::vector<std::string> listFilesRecursive(const std::string& dir)
{
	std::vector<std::string> paths;
	walkDirectory(dir, "", paths);
	return paths;
}

void readEntireFile(const std::string& path, std::string& contents_out)
{
	const std::string prefix = "Could not open '" + path + "' for reading: ";
	FD in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if(in.fd == -1)
		throw FileUtilsExcep(prefix + "Failed to open file '" + path + "': " + PlatformUtils::lastSystemErrorText());
	const int e = readAll(in.fd, contents_out);
	if(e != 0) throw FileUtilsExcep(prefix + "Failed to read file '" + path + "': " + errText(e));
}

std::string readEntireFile(const std::string& path)
{
	std::string s;
	readEntireFile(path, s);
	return s;
}

std::string readEntireTextFile(const std::string& path)
{
	const std::string raw = readEntireFile(path);
	std::string s;
	s.reserve(raw.size());
	for(size_t i = 0; i < raw.size(); ++i)
	{
		if(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue; // The LF that follows is kept.
		s.push_back(raw[i]);
	}
	return s;
}

void writeEntireFileFromBytes(const std::string& path, const void* data, size_t length)
{
	int e = 0;
	switch(replaceFileContents(path, data, length, e))
	{
	case ReplaceResult::Ok:
		return;
	case ReplaceResult::OpenFailed:
		throw FileUtilsExcep("Could not open '" + path + "' for writing.");
	case ReplaceResult::WriteFailed:
		throw FileUtilsExcep("Write to '" + path + "' failed.");
	}
}

void writeEntireFile(const std::string& path, const std::vector<uint8_t>& data)
{
	writeEntireFileFromBytes(path, data.data(), data.size());
}

void writeEntireFile(const std::string& path, const std::string& data)
{
	writeEntireFileFromBytes(path, data.data(), data.size());
}

int openFileDescriptor(const std::string& path, int flags)
{
	return ::open(path.c_str(), flags);
}

int openFileDescriptorWithPermissions(const std::string& path, int flags, int permissions)
{
	return ::open(path.c_str(), flags, (mode_t)permissions);
}

const std::string& pathSeparator()
{
	static const std::string sep = "/";
	return sep;
}

std::string joinPaths(const std::string& a, const std::string& b)
{
	if(a.empty()) return b;
	if(b.size() >= 2 && b[1] == ':') return b;
	if(!b.empty() && isSeparator(b[0])) return b;
	return a + "/" + b;
}

std::vector<std::string> splitPathIntoComponents(const std::string& path)
{
	std::vector<std::string> components;
	size_t start = 0;
	for(size_t i = 0; i < path.size(); ++i)
		if(isSeparator(path[i]))
		{
			components.push_back(path.substr(start, i - start));
			start = i + 1;
		}
	return components;
}

std::string getParentDirectoryPath(const std::string& path)
{
	const size_t pos = path.find_last_of("/\\");
	return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string getFileNameFromPath(const std::string& path)
{
	const size_t pos = path.find_last_of("/\\");
	return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool isSafeRelativePath(const std::string& path)
{
	if(path.empty()) return false;
	if(path.size() >= 2 && path[1] == ':') return false;
	if(isSeparator(path[0])) return false;
	size_t start = 0;
	for(size_t i = 0; i <= path.size(); ++i)
		if(i == path.size() || isSeparator(path[i]))
		{
			if(i - start == 2 && path[start] == '.' && path[start + 1] == '.') return false;
			start = i + 1;
		}
	return true;
}

} // namespace FileUtils
