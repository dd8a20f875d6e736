// The output file of the image writers: written beside the destination and renamed into place
// only when complete, so a failed write leaves neither a truncated file nor a lost old one.
#pragma once

#include <cstdio>
#include <string>

class ReplacingOutputFile
{
public:
	// Creates a new temporary file beside destination with the given permissions (less the
	// umask). Throws quelm::Exception "Failed to open file '<destination>': <error text>".
	ReplacingOutputFile(const std::string& destination, int permissions = 0666);
	// Removes the temporary file unless commit() succeeded.
	~ReplacingOutputFile();
	ReplacingOutputFile(const ReplacingOutputFile&) = delete;
	ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;

	// The open file as a C stream; the stream owns the descriptor.
	FILE* file();

	// Flushes and closes the file and renames it over the destination. Throws quelm::Exception
	// "Failed to write file '<destination>': <error text>" (the temporary file is then removed).
	void commit();

private:
	std::string destination;
	std::string temp_path;
	int fd = -1;
	FILE* stream = nullptr;
	bool committed = false;
};
