// Whole-file reads and writes, directories, and path joining and splitting.
#pragma once

#include "foundation/Exception.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FileUtils
{

class FileUtilsExcep : public quelm::Exception
{
public:
	explicit FileUtilsExcep(const std::string& msg) : quelm::Exception(msg) {}
};

// Paths are UTF-8. Errors are FileUtilsExcep; "error text" is PlatformUtils::lastSystemErrorText().

// True when anything (file or directory) exists at the path.
bool fileExists(const std::string& path);
// "Failed to create directory '<path>': <error text>".
void createDirectory(const std::string& path);
void ensureDirectoryExists(const std::string& path);
// Creates every missing directory along the path; only the parts followed by a separator are
// created, so pass a path ending in "/" to create the last directory too.
void createDirectoriesForPath(const std::string& path);

// Copies src over dst. dst is written to a temporary file beside it and renamed into place, so a
// reader that has dst mapped keeps the old contents.
void copyFile(const std::string& src, const std::string& dst);
// Moves or renames, replacing dst; across file systems this copies and then removes src.
void moveFile(const std::string& src, const std::string& dst);

// Names of all entries in the system's order, without "." and "..".
std::vector<std::string> listDirectoryEntries(const std::string& dir);
// Paths, relative to dir and joined with joinPaths, of every file below dir (depth first).
std::vector<std::string> listFilesRecursive(const std::string& dir);

// "Could not open '<path>' for reading: <message>" on failure. Reads with read(2) rather than a
// mapping, so a file shrunk by another process meanwhile cannot crash the reader.
void readEntireFile(const std::string& path, std::string& contents_out);
std::string readEntireFile(const std::string& path);
// The file's bytes with every CR LF pair turned into LF.
std::string readEntireTextFile(const std::string& path);

// Create or replace the file with the bytes: written to a temporary file in the same directory,
// synced and renamed over path. "Could not open '<path>' for writing." or
// "Write to '<path>' failed.".
void writeEntireFile(const std::string& path, const std::vector<uint8_t>& data);
void writeEntireFile(const std::string& path, const std::string& data);
void writeEntireFileFromBytes(const std::string& path, const void* data, size_t length);

// open(2) with the given flags; -1 on failure, never throws.
int openFileDescriptor(const std::string& path, int flags);
int openFileDescriptorWithPermissions(const std::string& path, int flags, int permissions);

const std::string& pathSeparator(); // "/"

// a empty, or b absolute (a leading '/' or '\', or a drive "X:"): b. Otherwise a + "/" + b.
std::string joinPaths(const std::string& a, const std::string& b);
// Each run of characters followed by a '/' or '\', empty runs included; the text after the last
// separator is not returned.
std::vector<std::string> splitPathIntoComponents(const std::string& path);
// Text before the last '/' or '\'; "" when there is none.
std::string getParentDirectoryPath(const std::string& path);
// Text after the last '/' or '\'; the whole path when there is none.
std::string getFileNameFromPath(const std::string& path);
// Guards file names taken from web requests: false for "", a drive ("X:..."), a leading '/' or
// '\', or any ".." component (separators '/' and '\').
bool isSafeRelativePath(const std::string& path);

} // namespace FileUtils
