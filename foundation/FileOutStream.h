// Output stream into a file.
#pragma once

#include "foundation/OutStream.h"

#include <fstream>
#include <ios>
#include <string>

class FileOutStream : public OutStream
{
public:
	// mode: open flags, to which output is always added. std::ios::binary (optionally with
	// std::ios::trunc) creates or empties the file; std::ios::binary | std::ios::in updates an
	// existing file in place from its start and fails when it does not exist.
	// Throws "Failed to open file '<path>' for writing." when the file cannot be opened.
	FileOutStream(const std::string& path, std::ios_base::openmode mode = std::ios::binary);
	// Closes the file and ignores errors: savers call close() to learn of them.
	~FileOutStream();

	// A failed stream stays failed: every later write throws "Write to file failed." too.
	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;
	void writeUInt64(uint64_t x);

	// Absolute position from the start of the file; throws "Seek failed.".
	void seek(uint64_t position);
	void flush();
	// Throws "Write to file failed." when a buffered write or the flush failed, "close failed."
	// when closing failed.
	void close();

	uint64_t getWriteIndex() const { return write_index; }

private:
	std::ofstream file;
	uint64_t write_index = 0;
};
