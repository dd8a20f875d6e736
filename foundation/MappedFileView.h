// Read-only memory mapping of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An empty file is opened but not mapped: fileData() is null and fileSize() 0.
// Linux does not stop another process from shrinking a mapped file, and touching the lost pages
// raises SIGBUS; files the server replaces are therefore written to a temporary file and renamed
// over the target, so a mapping keeps the old contents.
class MappedFileView
{
public:
	// Throws quelm::Exception "Failed to open file '<path>': <error text>" (or the texts of the
	// size and mapping steps).
	explicit MappedFileView(const std::string& path);
	~MappedFileView();

	MappedFileView(const MappedFileView&) = delete;
	MappedFileView& operator=(const MappedFileView&) = delete;

	const void* fileData() const { return file_data; }
	uint64_t fileSize() const { return file_size; }
	const void* data() const { return file_data; }
	uint64_t size() const { return file_size; }

private:
	void* file_data = nullptr;
	uint64_t file_size = 0;
};
