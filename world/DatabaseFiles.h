// The file calls of the record store (Database, its journal, compaction) and of the conversion of
// the old world-state file. They are the POSIX calls themselves unless a test has replaced them:
// a power-cut test keeps only what was synced. In production each call is one load and one
// predictable branch before the system call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// What a test puts in place of the system calls; the same contracts (return value, errno).
class DatabaseFileCalls
{
public:
	virtual ~DatabaseFileCalls() = default;
	virtual int open(const char* path, int flags, mode_t mode) = 0;
	virtual int close(int fd) = 0;
	virtual ssize_t pread(int fd, void* buf, size_t n, off_t offset) = 0;
	virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) = 0;
	virtual int ftruncate(int fd, off_t length) = 0;
	virtual int fstat(int fd, struct stat* st) = 0;
	virtual int stat(const char* path, struct stat* st) = 0;
	// fdatasync for files; fsync, which the code uses only on directories.
	virtual int fdatasync(int fd) = 0;
	virtual int fsync(int fd) = 0;
	virtual int rename(const char* from, const char* to) = 0;
	virtual int link(const char* from, const char* to) = 0;
	virtual int unlink(const char* path) = 0;
};

// The system calls themselves: a test derives from this and changes what it needs.
class SystemFileCalls : public DatabaseFileCalls
{
public:
	int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
	int close(int fd) override { return ::close(fd); }
	ssize_t pread(int fd, void* buf, size_t n, off_t offset) override { return ::pread(fd, buf, n, offset); }
	ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override { return ::pwrite(fd, buf, n, offset); }
	int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
	int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
	int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
	int fdatasync(int fd) override { return ::fdatasync(fd); }
	int fsync(int fd) override { return ::fsync(fd); }
	int rename(const char* from, const char* to) override { return ::rename(from, to); }
	int link(const char* from, const char* to) override { return ::link(from, to); }
	int unlink(const char* path) override { return ::unlink(path); }
};

namespace DatabaseFiles
{
// Null: the system calls. Set only while no Database is in use (tests).
extern DatabaseFileCalls* replacement_for_testing;

inline int open(const char* path, int flags, mode_t mode = 0)
{
	return replacement_for_testing ? replacement_for_testing->open(path, flags, mode) : ::open(path, flags, mode);
}
inline int close(int fd)
{
	return replacement_for_testing ? replacement_for_testing->close(fd) : ::close(fd);
}
inline ssize_t pread(int fd, void* buf, size_t n, off_t offset)
{
	return replacement_for_testing ? replacement_for_testing->pread(fd, buf, n, offset) : ::pread(fd, buf, n, offset);
}
inline ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
	return replacement_for_testing ? replacement_for_testing->pwrite(fd, buf, n, offset) : ::pwrite(fd, buf, n, offset);
}
inline int ftruncate(int fd, off_t length)
{
	return replacement_for_testing ? replacement_for_testing->ftruncate(fd, length) : ::ftruncate(fd, length);
}
inline int fstat(int fd, struct stat* st)
{
	return replacement_for_testing ? replacement_for_testing->fstat(fd, st) : ::fstat(fd, st);
}
inline int stat(const char* path, struct stat* st)
{
	return replacement_for_testing ? replacement_for_testing->stat(path, st) : ::stat(path, st);
}
inline int fdatasync(int fd)
{
	return replacement_for_testing ? replacement_for_testing->fdatasync(fd) : ::fdatasync(fd);
}
inline int fsync(int fd)
{
	return replacement_for_testing ? replacement_for_testing->fsync(fd) : ::fsync(fd);
}
inline int rename(const char* from, const char* to)
{
	return replacement_for_testing ? replacement_for_testing->rename(from, to) : ::rename(from, to);
}
inline int link(const char* from, const char* to)
{
	return replacement_for_testing ? replacement_for_testing->link(from, to) : ::link(from, to);
}
inline int unlink(const char* path)
{
	return replacement_for_testing ? replacement_for_testing->unlink(path) : ::unlink(path);
}
} // namespace DatabaseFiles
