/*
 * Writes raw bytes through a std::ofstream and turns stream failures into exceptions. The integer
 * writers go through writeData(). Bytes may wait in the stream's buffer, so a disk error can first
 * show in a later write, flush() or close().
 */
#include "foundation/FileOutStream.h"

#include "foundation/Exception.h"

#include <limits>

namespace
{

const char* const write_failed_msg = "Write to file failed.";

} // namespace

FileOutStream::FileOutStream(const std::string& path, std::ios_base::openmode mode)
{
	file.open(path, mode | std::ios::out);
	if(!file.is_open()) throw quelm::Exception("Failed to open file '" + path + "' for writing.");
}

FileOutStream::~FileOutStream()
{
	if(file.is_open()) file.close();
}

void FileOutStream::writeData(const void* src, size_t num_bytes)
{
	// streamsize is signed, so a larger count could turn negative in the cast.
	if(num_bytes > (size_t)std::numeric_limits<std::streamsize>::max()) throw quelm::Exception(write_failed_msg);
	file.write(static_cast<const char*>(src), (std::streamsize)num_bytes);
	if(file.fail()) throw quelm::Exception(write_failed_msg);
	write_index += num_bytes;
}

void FileOutStream::writeInt32(int32_t x)
{
	// The bytes go out in the machine's own order.
	writeData(&x, sizeof(x));
}

void FileOutStream::writeUInt32(uint32_t x)
{
	writeData(&x, sizeof(x));
}

void FileOutStream::writeUInt64(uint64_t x)
{
	writeData(&x, sizeof(x));
}

void FileOutStream::seek(uint64_t position)
{
	if(position > (uint64_t)std::numeric_limits<std::streamoff>::max()) throw quelm::Exception("Seek failed.");
	file.seekp((std::streamoff)position, std::ios::beg);
	if(file.fail()) throw quelm::Exception("Seek failed.");
	// write_index is a position, not a byte total: seek(8) and then a 4-byte write leave it at 12.
	write_index = position;
}

void FileOutStream::flush()
{
	file.flush();
	if(file.fail()) throw quelm::Exception(write_failed_msg);
}

void FileOutStream::close()
{
	if(!file.is_open()) return;
	// Flushing first tells a failed write apart from a failed close.
	if(!file.fail()) file.flush();
	if(file.fail())
	{
		file.close();
		throw quelm::Exception(write_failed_msg);
	}
	file.close();
	if(file.fail()) throw quelm::Exception("close failed.");
}
