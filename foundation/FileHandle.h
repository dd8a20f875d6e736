// Owner of a C FILE pointer.
#pragma once

#include <cstdio>
#include <string>

class FileHandle
{
public:
	// Opens path with a C library mode string such as "wb". Throws quelm::Exception
	// "Failed to open file '<path>': <error text>".
	FileHandle(const std::string& path, const std::string& mode);
	// fclose when open.
	~FileHandle();

	FileHandle(const FileHandle&) = delete;
	FileHandle& operator=(const FileHandle&) = delete;

	FILE* getFile() { return f; }

private:
	FILE* f = nullptr;
};
