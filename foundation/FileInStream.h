// Input stream over the whole of a file, mapped read-only.
#pragma once

#include "foundation/MappedFileView.h"
#include "foundation/RandomAccessInStream.h"

#include <string>

class FileInStream : public RandomAccessInStream
{
public:
	// The mapping errors propagate unchanged; an empty file gives a stream of size 0.
	explicit FileInStream(const std::string& path);

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override;

	bool canRead(size_t num_bytes) const override;
	void setReadIndex(uint64_t index) override;
	void advanceReadIndex(uint64_t num_bytes) override;
	uint64_t getReadIndex() const override { return read_index; }
	uint64_t size() const override { return file.fileSize(); }
	// Zero-copy access to the mapped bytes.
	const void* getReadPtr() const override { return bytes() + read_index; }

private:
	const uint8_t* bytes() const { return static_cast<const uint8_t*>(file.fileData()); }

	MappedFileView file;
	uint64_t read_index = 0;
};
