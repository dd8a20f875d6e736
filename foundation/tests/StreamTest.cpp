/*
 * Checks the bytes that the output streams produce and how the input streams read them back.
 * writeSample, checkSample and sample_bytes describe one sequence of values, so a change to one
 * needs the same change in the others. The bounds tests run one body over the readers from
 * readerCases, which holds owning, borrowing and file-backed streams to the same rules. Other
 * tests force failures, through bad indexes, a full device or an allocator that throws, and check
 * what state the stream is left in. Expected bytes in host order are those of a little-endian
 * machine.
 */
#include "foundation/AlignedArray.h"
#include "foundation/BufferInStream.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/FileInStream.h"
#include "foundation/FileOutStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

// The copy into a standard vector lets the result be compared with, and printed beside, the
// expected vectors.
std::vector<uint8_t> bytesOf(const BufferOutStream& s)
{
	return std::vector<uint8_t>(s.buf.begin(), s.buf.end());
}

// Writes one of every basic encoding.
void writeSample(OutStream& out)
{
	out.writeInt32(-123456789);
	out.writeUInt32(0xDEADBEEFu);
	out.writeUInt64(0x0102030405060708ull);
	out.writeFloat(-1.5f);
	out.writeDouble(3.141592653589793);
	out.writeLengthPrefixedString("");
	// The zero byte inside shows that the string is carried by its length and not ended by a
	// terminator.
	out.writeLengthPrefixedString(std::string("h\0llo", 5));
	// Raw data gets no length prefix, so the reader has to know that three bytes follow.
	out.writeData("xyz", 3);
}

void checkSample(InStream& in)
{
	EXPECT_EQ(in.readInt32(), -123456789);
	EXPECT_EQ(in.readUInt32(), 0xDEADBEEFu);
	EXPECT_EQ(in.readUInt64(), 0x0102030405060708ull);
	EXPECT_EQ(in.readFloat(), -1.5f);
	EXPECT_EQ(in.readDouble(), 3.141592653589793);
	EXPECT_EQ(in.readLengthPrefixedString(100), "");
	// The limit equals the string's length, which shows that the bound is inclusive.
	EXPECT_EQ(in.readLengthPrefixedString(5), std::string("h\0llo", 5));
	char xyz[3];
	in.readData(xyz, 3);
	EXPECT_EQ(std::string(xyz, 3), "xyz");
	// Nothing may be left over; this catches a writer that adds bytes which no read above would
	// notice.
	EXPECT_TRUE(in.endOfStream());
}

const std::vector<uint8_t> sample_bytes = {0xEB, 0x32, 0xA4, 0xF8,                         // -123456789 little-endian
                                           0xEF, 0xBE, 0xAD, 0xDE,                         // 0xDEADBEEF
                                           0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // uint64
                                           0x00, 0x00, 0xC0, 0xBF,                         // -1.5f
                                           0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40, // pi
                                           0x00, 0x00, 0x00, 0x00,                         // ""
                                           0x05, 0x00, 0x00, 0x00, 'h',  0x00, 'l',  'l',
                                           'o',  'x',  'y',  'z'}; // "h\0llo", "xyz"

} // namespace

TEST(StreamTest, BufferOutStreamWritesTheDocumentedBytes)
{
	BufferOutStream out;
	writeSample(out);
	EXPECT_EQ(bytesOf(out), sample_bytes);
	EXPECT_EQ(out.getWriteIndex(), sample_bytes.size());
}

TEST(StreamTest, EveryEncodingRoundTripsThroughBufferStreams)
{
	BufferOutStream out;
	writeSample(out);

	BufferInStream in;
	in.buf.resize(out.buf.size());
	std::memcpy(in.buf.data(), out.buf.data(), out.buf.size());
	checkSample(in);

	// The view reads out's storage in place, so out must stay alive and unchanged until the check
	// is done.
	BufferViewInStream view(out.buf.data(), out.buf.size());
	checkSample(view);
}

TEST(StreamTest, EveryEncodingRoundTripsThroughFileStreams)
{
	TempDir dir;
	const std::string path = dir.file("sample.bin");
	{
		FileOutStream out(path, std::ios::binary | std::ios::trunc);
		writeSample(out);
		EXPECT_EQ(out.getWriteIndex(), sample_bytes.size());
		// An explicit close flushes the buffer and can still report a failed write by an
		// exception.
		out.close();
	}
	const std::string raw = readRawFile(path);
	EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), sample_bytes);

	FileInStream in(path);
	EXPECT_EQ(in.size(), sample_bytes.size());
	checkSample(in);
}

TEST(StreamTest, SocketBufferOutStreamByteOrders)
{
	SocketBufferOutStream network(/*use_host_byte_order=*/false);
	network.writeUInt32(0x01020304u);
	network.writeInt32(-2);
	network.writeUInt64(0x0102030405060708ull);
	network.writeLengthPrefixedString("ab");
	network.writeFloat(1.0f); // never swapped
	// The 64-bit value is not plain big-endian: the low half comes first and each half is swapped
	// on its own, so 0x0102030405060708 becomes 05 06 07 08 01 02 03 04. The string's length
	// prefix is swapped too, as 00 00 00 02.
	EXPECT_EQ(network.buf,
	          (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 0x05, 0x06, 0x07, 0x08, 0x01,
	                                0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02, 'a',  'b',  0x00, 0x00, 0x80, 0x3F}));

	SocketBufferOutStream host(/*use_host_byte_order=*/true);
	host.writeUInt32(0x01020304u);
	host.writeUInt64(0x0102030405060708ull);
	host.writeLengthPrefixedString("ab");
	EXPECT_EQ(host.buf, (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
	                                          0x02, 0x00, 0x00, 0x00, 'a', 'b'}));

	// Through the base class the 64-bit write is never swapped.
	SocketBufferOutStream network2(false);
	// The same call gives other bytes through the base reference, so writeUInt64 is not a virtual
	// override. Code that holds an OutStream& writes 64-bit values in host order even to a
	// network-order stream.
	static_cast<OutStream&>(network2).writeUInt64(0x0102030405060708ull);
	EXPECT_EQ(network2.buf, (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

TEST(StreamTest, WritePointerPatchesAFieldAndRefusesTheEnd)
{
	BufferOutStream out;
	out.writeUInt32(0);
	out.writeData("abcdef", 6);
	const uint32_t len = 6;
	// A length field can be reserved first and filled in once the size is known. The pointer is
	// used at once, since a later write may move the buffer.
	std::memcpy(out.getWritePtrAtIndex(0), &len, 4);
	EXPECT_EQ(bytesOf(out), (std::vector<uint8_t>{6, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f'}));
	EXPECT_EQ(messageOf([&] { out.getWritePtrAtIndex(out.getWriteIndex()); }),
	          "getWritePtrAtIndex called with an index past end of buffer.");

	SocketBufferOutStream sock(true);
	// In an empty stream index 0 is already the end, so it is refused like any other index at the
	// end.
	EXPECT_EQ(messageOf([&] { sock.getWritePtrAtIndex(0); }),
	          "getWritePtrAtIndex called with an index past end of buffer.");
	sock.writeUInt32(7);
	EXPECT_EQ(*static_cast<uint8_t*>(sock.getWritePtrAtIndex(0)), 7);
}

namespace
{

// One reader kind over the given bytes; keeps whatever backs the stream alive.
struct ReaderCase
{
	const char* name;
	const char* past_end_text;
	// The returned pointer has to own all that the stream reads from, because the caller keeps
	// nothing else but dir.
	std::function<std::shared_ptr<RandomAccessInStream>(const std::string& bytes, TempDir& dir)> make;
};

std::vector<ReaderCase> readerCases()
{
	return {
	    {"BufferInStream", "Read past end of buffer.",
	     [](const std::string& bytes, TempDir&)
	     {
		     auto s = std::make_shared<BufferInStream>();
		     s->buf.resize(bytes.size());
		     // The data pointer of an empty array may be null, and memcpy must not be given a null
		     // pointer even for zero bytes.
		     if(!bytes.empty()) std::memcpy(s->buf.data(), bytes.data(), bytes.size());
		     return std::shared_ptr<RandomAccessInStream>(s);
	     }},
	    {"BufferViewInStream", "Read past end of buffer.",
	     [](const std::string& bytes, TempDir&)
	     {
		     // The view borrows: keep the bytes alive beside the stream.
		     auto holder = std::make_shared<std::pair<std::string, std::unique_ptr<BufferViewInStream>>>();
		     // The bytes are stored in their final place before the view is made. A short string
		     // keeps its characters inside the object itself, so moving the pair afterwards would
		     // leave the view pointing at the old place.
		     holder->first = bytes;
		     holder->second = std::make_unique<BufferViewInStream>(holder->first.data(), holder->first.size());
		     // This shared_ptr points at the stream but shares ownership of the pair, so the bytes
		     // live as long as the stream. The pair destroys its second member first, so the view
		     // goes before its bytes.
		     return std::shared_ptr<RandomAccessInStream>(holder, holder->second.get());
	     }},
	    {"FileInStream", "Read past end of file.",
	     [](const std::string& bytes, TempDir& dir)
	     {
		     // The counter gives each file a new name, since one test makes several streams in the
		     // same folder.
		     static int counter = 0;
		     const std::string path = dir.file("in" + std::to_string(counter++));
		     writeRawFile(path, bytes);
		     return std::shared_ptr<RandomAccessInStream>(std::make_shared<FileInStream>(path));
	     }},
	};
}

} // namespace

TEST(StreamTest, RandomAccessReadersCheckEveryMoveAgainstTheEnd)
{
	for(const ReaderCase& c : readerCases())
	{
		SCOPED_TRACE(c.name);
		TempDir dir;
		// Seven bytes leave three after the first 32-bit read, one too few for another.
		auto s = c.make(std::string("\x01\x02\x03\x04\x05\x06\x07", 7), dir);
		EXPECT_EQ(s->size(), 7u);
		EXPECT_EQ(s->readUInt32(), 0x04030201u);

		// Three bytes left.
		EXPECT_TRUE(s->canRead(3));
		EXPECT_FALSE(s->canRead(4));
		// From index 4 the largest size_t would wrap the sum to 3, which looks like a position
		// inside the stream, so the check must not simply add.
		EXPECT_FALSE(s->canRead(std::numeric_limits<size_t>::max()));
		EXPECT_EQ(messageOf([&] { s->readUInt32(); }), c.past_end_text);
		EXPECT_EQ(messageOf([&] { s->readInt32(); }), c.past_end_text);
		char buf[8];
		EXPECT_EQ(messageOf([&] { s->readData(buf, 4); }), c.past_end_text);
		EXPECT_EQ(messageOf([&] { s->readUInt64(); }), c.past_end_text);
		EXPECT_EQ(s->getReadIndex(), 4u) << "a failed read leaves the index";
		EXPECT_EQ(*static_cast<const uint8_t*>(s->getReadPtr()), 5);

		s->advanceReadIndex(3);
		EXPECT_TRUE(s->endOfStream());
		s->readData(buf, 0); // nothing to read, nothing happens
		EXPECT_EQ(s->getReadIndex(), 7u);

		// The end itself is a valid index; only positions behind it are refused.
		s->setReadIndex(7);
		EXPECT_TRUE(s->endOfStream());
		EXPECT_EQ(messageOf([&] { s->setReadIndex(8); }), "Invalid read index for setReadIndex().");
		s->setReadIndex(2);
		EXPECT_FALSE(s->endOfStream());
		EXPECT_EQ(messageOf([&] { s->advanceReadIndex(6); }),
		          "Invalid number of bytes to advance for advanceReadIndex - read past end of file.");
		// 2 + (2^64 - 2) wraps to 0, which a plain comparison with the size would accept.
		EXPECT_EQ(messageOf([&] { s->advanceReadIndex(std::numeric_limits<uint64_t>::max() - 1); }),
		          "Invalid number of bytes to advance for advanceReadIndex - read past end of file.")
		    << "a wrapping sum must not move backwards";
		EXPECT_EQ(s->getReadIndex(), 2u);
	}
}

TEST(StreamTest, LengthPrefixedStringBoundIsCheckedBeforeReading)
{
	for(const ReaderCase& c : readerCases())
	{
		SCOPED_TRACE(c.name);
		TempDir dir;
		// The count and the digits are separate literals because "\0" followed by the digit 0
		// would be read as one longer octal escape.
		const std::string ten = std::string("\x0A\0\0\0", 4) + "0123456789";
		EXPECT_EQ(c.make(ten, dir)->readLengthPrefixedString(10), "0123456789");

		auto over = c.make(std::string("\x0B\0\0\0", 4) + "0123456789A", dir);
		EXPECT_EQ(messageOf([&] { over->readLengthPrefixedString(10); }), "String length too long (length=11)");
		// Unlike a failed fixed-size read, this one does move the index: the four bytes of the
		// count are consumed before the limit is checked.
		EXPECT_EQ(over->getReadIndex(), 4u) << "nothing read past the count";

		// A hostile count is refused without allocating it.
		auto hostile = c.make(std::string("\xFF\xFF\xFF\xFF", 4), dir);
		EXPECT_EQ(messageOf([&] { hostile->readLengthPrefixedString(1000); }),
		          "String length too long (length=4294967295)");

		// The count 5 is within the limit of 10, but only two characters follow, so the refusal
		// comes from the end of the stream.
		auto shortened = c.make(std::string("\x05\0\0\0ab", 6), dir);
		EXPECT_EQ(messageOf([&] { shortened->readLengthPrefixedString(10); }), c.past_end_text);
	}
}

TEST(StreamTest, BufferViewReadsSingleBytes)
{
	const uint8_t bytes[] = {0xAB};
	BufferViewInStream s(bytes, 1);
	EXPECT_EQ(s.readUInt8(), 0xAB);
	EXPECT_EQ(messageOf([&] { s.readUInt8(); }), "Read past end of buffer.");
}

TEST(StreamTest, ReadDataToBufferChecksTheTargetRange)
{
	const uint8_t bytes[] = {1, 2, 3, 4};
	BufferViewInStream s(bytes, 4);
	std::vector<uint8_t> buf(4, 0);
	s.readDataToBuffer(buf, 1, 3);
	EXPECT_EQ(buf, (std::vector<uint8_t>{0, 1, 2, 3}));

	s.setReadIndex(0);
	// The message is the text of the checked condition itself, so rewording that condition changes
	// what is expected here.
	const std::string check =
	    "!Maths::unsignedIntAdditionWraps(buf_index, num_bytes) && ((buf_index + num_bytes) <= buf.size())";
	EXPECT_EQ(messageOf([&] { s.readDataToBuffer(buf, 2, 3); }), check);
	// The sum wraps to 1, which is below the buffer size of 4, so only the test for wrapping
	// refuses it.
	EXPECT_EQ(messageOf([&] { s.readDataToBuffer(buf, std::numeric_limits<size_t>::max(), 2); }), check);
	// The target range is checked before anything is taken from the stream, so both refusals leave
	// the index at 0.
	EXPECT_EQ(s.getReadIndex(), 0u);
	s.readDataToBuffer(buf, 100, 0); // zero bytes: no check, nothing done
}

TEST(StreamTest, EmptyFileGivesAnEmptyStream)
{
	TempDir dir;
	writeRawFile(dir.file("empty"), "");
	FileInStream s(dir.file("empty"));
	EXPECT_EQ(s.size(), 0u);
	EXPECT_TRUE(s.endOfStream());
	EXPECT_FALSE(s.canRead(1));
	EXPECT_EQ(messageOf([&] { s.readUInt32(); }), "Read past end of file.");
}

TEST(StreamTest, FileInStreamOnAMissingFileGivesTheMappingError)
{
	TempDir dir;
	const std::string path = dir.file("missing");
	EXPECT_EQ(messageOf([&] { FileInStream s(path); }),
	          "Failed to open file '" + path + "': No such file or directory (code 2)");
}

TEST(StreamTest, FileOutStreamUpdatesInPlaceWithoutTruncating)
{
	TempDir dir;
	const std::string path = dir.file("f");
	// Opening with std::ios::in requires an existing file, which is why this mode can update a
	// file but not create one.
	EXPECT_EQ(messageOf([&] { FileOutStream s(path, std::ios::binary | std::ios::in); }),
	          "Failed to open file '" + path + "' for writing.");
	EXPECT_FALSE(std::filesystem::exists(path)) << "update in place must not create the file";

	writeRawFile(path, "0123456789");
	{
		FileOutStream s(path, std::ios::binary | std::ios::in);
		s.writeData("ab", 2);
		// The seek leaves bytes 2 to 7 untouched. Writing four bytes at 8 replaces the last two
		// and extends the file from 10 to 12.
		s.seek(8);
		EXPECT_EQ(s.getWriteIndex(), 8u);
		s.writeUInt32(0x44434241u); // "ABCD" past the old end
		EXPECT_EQ(s.getWriteIndex(), 12u);
		s.close();
	}
	EXPECT_EQ(readRawFile(path), "ab234567ABCD");

	{
		FileOutStream s(path, std::ios::binary | std::ios::trunc);
		s.writeData("z", 1);
		// The flush makes the byte visible to a second reader while s is still open.
		s.flush();
		EXPECT_EQ(readRawFile(path), "z");
	}
	EXPECT_EQ(readRawFile(path), "z");
}

TEST(StreamTest, FileOutStreamReportsAFailedBufferedWriteOnClose)
{
	if(!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
	FileOutStream s("/dev/full", std::ios::binary);
	// /dev/full accepts an open but fails each write as if the disk were full.
	s.writeData("abc", 3); // stays in the stream's buffer; the failure shows when it is flushed
	EXPECT_EQ(messageOf([&] { s.close(); }), "Write to file failed.");
}

TEST(StreamTest, FileOutStreamStaysFailedAfterAFailedWrite)
{
	if(!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
	FileOutStream s("/dev/full", std::ios::binary);
	const std::vector<char> big(1 << 20, 'x'); // larger than the stream's buffer: written at once
	EXPECT_EQ(messageOf([&] { s.writeData(big.data(), big.size()); }), "Write to file failed.");
	// The write index counts only bytes from successful writes, so it stays at 0.
	EXPECT_EQ(s.getWriteIndex(), 0u);
	// Four bytes would fit in the buffer, yet the call throws because the earlier failure is still
	// set in the stream.
	EXPECT_EQ(messageOf([&] { s.writeUInt32(1); }), "Write to file failed.");
}

namespace
{

// Counts its blocks; fails every allocation while fail is set.
class CountingAllocator : public quelm::Allocator
{
public:
	void* alloc(size_t size, size_t alignment) override
	{
		// The throw comes before the count, so a failed allocation does not show up in live.
		if(fail) throw std::bad_alloc();
		++live;
		last_alignment = alignment;
		// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded
		// up: 17 bytes at alignment 16 become 32.
		return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
	}
	void free(void* p) override
	{
		--live;
		// The std:: prefix is needed, because a bare free here would call this method again.
		std::free(p);
	}
	// Blocks handed out and not yet returned; 0 at the end of a test means that nothing leaked.
	int live = 0;
	size_t last_alignment = 0;
	bool fail = false;
};

} // namespace

TEST(StreamTest, BufferOutStreamOutOfMemoryLeavesTheStreamAsItWas)
{
	// This reference outlives the stream in the inner block, so live can still be read after the
	// stream is destroyed.
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	{
		BufferOutStream out;
		out.buf.setAllocator(allocator);
		out.writeData("abcd", 4);
		EXPECT_EQ(allocator->live, 1);
		EXPECT_EQ(allocator->last_alignment, 16u);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(out.buf.data()) % 16, 0u);

		allocator->fail = true;
		// One byte more than the capacity forces the buffer to grow, whatever its growth policy
		// is.
		const std::vector<char> more(out.buf.capacity() + 1, 'x');
		EXPECT_EQ(messageOf([&] { out.writeData(more.data(), more.size()); }),
		          "Memory alloc failure while writing to buffer.");
		// The old block has to stay in place until the new one is obtained, or these four bytes
		// would be lost.
		EXPECT_EQ(bytesOf(out), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
		allocator->fail = false;
	}
	EXPECT_EQ(allocator->live, 0) << "destruction returns the storage to the allocator";
}

TEST(StreamTest, AllocatorBackedArrayCopiesAndMovesKeepTheAllocator)
{
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	{
		AllocatorBackedArray<uint8_t> a;
		a.setAllocator(allocator);
		a.resize(3);
		std::memcpy(a.data(), "abc", 3);

		AllocatorBackedArray<uint8_t> copy(a);
		EXPECT_EQ(copy.getAllocator().ptr(), allocator.ptr());
		EXPECT_EQ(allocator->live, 2) << "a copy takes its storage from the same allocator";
		EXPECT_EQ(std::memcmp(copy.data(), "abc", 3), 0);

		AllocatorBackedArray<uint8_t> moved(std::move(copy));
		EXPECT_EQ(allocator->live, 2) << "a move takes the storage over";
		EXPECT_EQ(moved.getAllocator().ptr(), allocator.ptr());
		EXPECT_EQ(std::memcmp(moved.data(), "abc", 3), 0);

		AllocatorBackedArray<uint8_t> plain;
		// This block does not come from the counting allocator. The assignment below has to free
		// it the way it was obtained before taking over the other allocator, or live would drop to
		// 1.
		plain.resize(1);
		plain = std::move(moved); // frees its own block through the aligned free, then takes moved's
		// The two blocks are a's own and the one that went from copy to moved to plain.
		EXPECT_EQ(allocator->live, 2);
		EXPECT_EQ(plain.getAllocator().ptr(), allocator.ptr());
	}
	EXPECT_EQ(allocator->live, 0);
	// The array without an allocator holds only data, size and capacity.
	EXPECT_EQ(sizeof(AlignedArray<uint8_t>), 3 * sizeof(void*));
}
