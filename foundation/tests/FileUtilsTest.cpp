/*
 * Exercises the file helpers and the aligned storage types against real files and real
 * allocations. Most file tests work in a TempDir of their own, prepare input with writeRawFile so
 * that the setup does not rely on the functions under test, and compare complete error messages
 * obtained through messageOf. One test runs a reader thread against a writer that keeps replacing
 * the same file. The last two look at alignment, growth and copying of memory blocks and arrays,
 * with no files involved.
 */
#include "foundation/FileUtils.h"
#include "foundation/AlignedArray.h"
#include "foundation/AlignedMemory.h"
#include "foundation/AllocatorBackedArray.h"
#include "foundation/FileChecksum.h"
#include "foundation/FileHandle.h"
#include "foundation/MappedFileView.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <xxhash.h>

namespace
{

using foundation_test::messageOf;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

// Directory entries come in no guaranteed order, so listings are sorted before they are compared.
// The vector is taken by value, which leaves the caller's copy as it was.
std::vector<std::string> sorted(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

} // namespace

TEST(FileUtilsTest, JoinPaths)
{
	// A second path that starts with a drive or with either slash replaces the first one. An empty
	// first path adds no separator, while an empty second path leaves a trailing one.
	const struct
	{
		const char* a;
		const char* b;
		const char* joined;
	} cases[] = {
	    {"a", "b", "a/b"},
	    {"", "b", "b"},
	    {"a", "C:\\x", "C:\\x"},
	    {"a", "/x", "/x"},
	    {"a", "\\x", "\\x"},
	    {"a", "", "a/"},
	    {"/srv/data", "f.txt", "/srv/data/f.txt"},
	};
	for(const auto& c : cases)
		EXPECT_EQ(FileUtils::joinPaths(c.a, c.b), c.joined) << c.a << " + " << c.b;
	EXPECT_EQ(FileUtils::pathSeparator(), "/");
}

TEST(FileUtilsTest, IsSafeRelativePath)
{
	// ".." is refused only as a whole component, with either slash as the divider: "a..b" passes,
	// "a\\..\\b" does not. Rooted paths, drive prefixes and the empty path are refused as well.
	const struct
	{
		const char* path;
		bool safe;
	} cases[] = {
	    {"a/b.txt", true}, {"a..b", true}, {"a\\b", true},  {".a/b", true},      {"../x", false},
	    {"a/../b", false}, {"..", false},  {"a/..", false}, {"a\\..\\b", false}, {"a\\..", false},
	    {"C:x", false},    {"/x", false},  {"\\x", false},  {"", false},
	};
	for(const auto& c : cases)
		EXPECT_EQ(FileUtils::isSafeRelativePath(c.path), c.safe) << "'" << c.path << "'";
}

TEST(FileUtilsTest, SplittingPaths)
{
	// Only the parts followed by a separator are returned, so the final "c" is dropped and "abc"
	// gives nothing. A leading separator yields an empty first component.
	EXPECT_EQ(FileUtils::splitPathIntoComponents("a/b\\c"), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(FileUtils::splitPathIntoComponents("\\a\\"), (std::vector<std::string>{"", "a"}));
	EXPECT_EQ(FileUtils::splitPathIntoComponents("/a/b/"), (std::vector<std::string>{"", "a", "b"}));
	EXPECT_TRUE(FileUtils::splitPathIntoComponents("abc").empty());

	EXPECT_EQ(FileUtils::getParentDirectoryPath("a/b/c.txt"), "a/b");
	// The split is at the last separator of either kind, and earlier ones stay as they were
	// written.
	EXPECT_EQ(FileUtils::getParentDirectoryPath("a\\b/c.txt"), "a\\b");
	EXPECT_EQ(FileUtils::getParentDirectoryPath("c.txt"), "");
	EXPECT_EQ(FileUtils::getFileNameFromPath("a\\b"), "b");
	EXPECT_EQ(FileUtils::getFileNameFromPath("a/b/c.txt"), "c.txt");
	EXPECT_EQ(FileUtils::getFileNameFromPath("c.txt"), "c.txt");
}

TEST(FileUtilsTest, CreateDirectoriesForPathCreatesOnlyPartsFollowedByASeparator)
{
	TempDir dir;
	// "z" has no separator after it, so it is treated as a file name and is not created.
	FileUtils::createDirectoriesForPath(dir.path + "/x/y/z");
	EXPECT_TRUE(std::filesystem::is_directory(dir.file("x/y")));
	EXPECT_FALSE(std::filesystem::exists(dir.file("x/y/z")));

	FileUtils::createDirectoriesForPath(dir.path + "/x/y/z/");
	EXPECT_TRUE(std::filesystem::is_directory(dir.file("x/y/z")));
	FileUtils::createDirectoriesForPath(dir.path + "/x/y/z/"); // all present: nothing to do

	// Relative paths start at the working directory; a doubled separator is skipped.
	FileUtils::createDirectoriesForPath(dir.path + "//w//v/");
	EXPECT_TRUE(std::filesystem::is_directory(dir.file("w/v")));

	writeRawFile(dir.file("plain"), "x");
	// "plain" exists and is passed over, though it is a file; the failure comes one level down, at
	// "sub", which is why the message names that path.
	EXPECT_EQ(messageOf([&] { FileUtils::createDirectoriesForPath(dir.path + "/plain/sub/"); }),
	          "Failed to create directory '" + dir.path + "/plain/sub': Not a directory (code 20)");
}

TEST(FileUtilsTest, ExistenceAndDirectoryCreation)
{
	TempDir dir;
	EXPECT_TRUE(FileUtils::fileExists(dir.path));
	EXPECT_FALSE(FileUtils::fileExists(dir.file("d")));
	FileUtils::ensureDirectoryExists(dir.file("d"));
	// The repeated call must accept the directory made by the first, whereas createDirectory below
	// treats an existing one as an error.
	FileUtils::ensureDirectoryExists(dir.file("d"));
	EXPECT_TRUE(FileUtils::fileExists(dir.file("d")));
	EXPECT_EQ(messageOf([&] { FileUtils::createDirectory(dir.file("d")); }),
	          "Failed to create directory '" + dir.file("d") + "': File exists (code 17)");
}

TEST(FileUtilsTest, ListingDirectories)
{
	TempDir dir;
	// The trailing slash matters: without it "deeper" would not be created and writing c.txt would
	// fail.
	FileUtils::createDirectoriesForPath(dir.path + "/sub/deeper/");
	writeRawFile(dir.file("a.txt"), "a");
	writeRawFile(dir.file("sub/b.txt"), "b");
	writeRawFile(dir.file("sub/deeper/c.txt"), "c");

	// The plain listing covers one level and includes directories. The recursive one returns files
	// only, with paths relative to the starting directory.
	EXPECT_EQ(sorted(FileUtils::listDirectoryEntries(dir.path)), (std::vector<std::string>{"a.txt", "sub"}));
	EXPECT_EQ(sorted(FileUtils::listFilesRecursive(dir.path)),
	          (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));

	const std::string missing = dir.file("missing");
	EXPECT_EQ(messageOf([&] { FileUtils::listDirectoryEntries(missing); }),
	          "Failed to open dir '" + missing + "': No such file or directory (code 2)");
	EXPECT_EQ(messageOf([&] { FileUtils::listFilesRecursive(missing); }),
	          "Failed to open dir '" + missing + "': No such file or directory (code 2)");
}

TEST(FileUtilsTest, ReadingWholeFiles)
{
	TempDir dir;
	writeRawFile(dir.file("t"), "x\r\ny\r");
	// Text reading turns "\r\n" into "\n" but keeps a lone "\r"; readEntireFile returns the bytes
	// untouched.
	EXPECT_EQ(FileUtils::readEntireTextFile(dir.file("t")), "x\ny\r");
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("t")), "x\r\ny\r");

	std::string big(200000, '\0');
	// As 7 is odd, i * 7 runs through all 256 byte values, including zero bytes and line ends that
	// a text-minded read would stop at or alter.
	for(size_t i = 0; i < big.size(); ++i)
		big[i] = (char)(i * 7);
	writeRawFile(dir.file("big"), big);
	std::string got;
	FileUtils::readEntireFile(dir.file("big"), got);
	EXPECT_EQ(got, big);

	const std::string missing = dir.file("missing");
	// The message of the failed open is wrapped in the outer one, so the path appears twice.
	EXPECT_EQ(messageOf([&] { FileUtils::readEntireFile(missing); }),
	          "Could not open '" + missing + "' for reading: Failed to open file '" + missing +
	              "': No such file or directory (code 2)");
}

TEST(FileUtilsTest, WritingWholeFilesReplacesThemAndLeavesNoTemporaryFile)
{
	TempDir dir;
	const std::string path = dir.file("out.bin");
	FileUtils::writeEntireFile(path, std::vector<uint8_t>{1, 2, 3});
	EXPECT_EQ(FileUtils::readEntireFile(path), std::string("\x01\x02\x03", 3));
	FileUtils::writeEntireFileFromBytes(path, "ab", 2);
	EXPECT_EQ(FileUtils::readEntireFile(path), "ab");
	// Writing an empty string must leave an existing, empty file, not remove it or keep the old
	// contents.
	FileUtils::writeEntireFile(path, std::string());
	EXPECT_EQ(FileUtils::readEntireFile(path), "");
	EXPECT_EQ(FileUtils::listDirectoryEntries(dir.path), (std::vector<std::string>{"out.bin"}));

	// A new file gets the usual mode (0666 less the umask), not a private temporary file's 0600.
	const mode_t mask = ::umask(022);
	::umask(mask);
	struct stat st;
	ASSERT_EQ(::stat(path.c_str(), &st), 0);
	// With a umask of 022, for example, the expected mode is 0666 & ~022 = 0644.
	EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

	// Narrows the mode so that the next write shows whether the replacement takes over the old
	// file's permissions or gets the default ones again.
	ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
	FileUtils::writeEntireFile(path, std::string("secret"));
	ASSERT_EQ(::stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its permissions";

	const std::string bad = dir.file("no/such/dir/f");
	// Writing does not create missing parent directories.
	EXPECT_EQ(messageOf([&] { FileUtils::writeEntireFile(bad, std::string("x")); }),
	          "Could not open '" + bad + "' for writing.");
}

TEST(FileUtilsTest, CopyAndMove)
{
	TempDir dir;
	writeRawFile(dir.file("src"), "source");
	// Longer than the source, so a copy that failed to shorten the target would leave a visible
	// tail.
	writeRawFile(dir.file("dst"), "old contents that are longer");
	FileUtils::copyFile(dir.file("src"), dir.file("dst"));
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("dst")), "source");
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("src")), "source");

	FileUtils::moveFile(dir.file("src"), dir.file("dst2"));
	EXPECT_FALSE(FileUtils::fileExists(dir.file("src")));
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("dst2")), "source");
	writeRawFile(dir.file("src3"), "third");
	FileUtils::moveFile(dir.file("src3"), dir.file("dst2")); // replaces
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("dst2")), "third");

	const std::string missing = dir.file("missing");
	EXPECT_EQ(messageOf([&] { FileUtils::copyFile(missing, dir.file("x")); }),
	          "Failed to copy file '" + missing + "' to '" + dir.file("x") + "': No such file or directory (code 2)");
	EXPECT_EQ(messageOf([&] { FileUtils::moveFile(missing, dir.file("x")); }),
	          "Failed to move file '" + missing + "' to '" + dir.file("x") + "': No such file or directory (code 2)");
	// The failed copy and move must not leave an "x" behind, and both moved sources are gone.
	EXPECT_EQ(sorted(FileUtils::listDirectoryEntries(dir.path)), (std::vector<std::string>{"dst", "dst2"}));
}

TEST(FileUtilsTest, MoveAcrossFileSystemsCopiesThenRemoves)
{
	TempDir dir;
	const char* other_root = "/dev/shm";
	struct stat a, b;
	// The test means something only when the two directories are on different devices, because
	// rename works within one file system. Without a writable /dev/shm on another device it is
	// skipped, not failed.
	if(::stat(other_root, &b) != 0 || ::access(other_root, W_OK) != 0 || ::stat(dir.path.c_str(), &a) != 0 ||
	   a.st_dev == b.st_dev)
		GTEST_SKIP() << "no second writable file system (/dev/shm) beside " << dir.path;

	TempDir other(other_root);
	// The file starts on the other file system, so the move has to carry its bytes across and then
	// delete the original.
	writeRawFile(other.file("f"), "across");
	FileUtils::moveFile(other.file("f"), dir.file("f"));
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("f")), "across");
	EXPECT_FALSE(FileUtils::fileExists(other.file("f")));
}

TEST(FileUtilsTest, MappedFileViewAndChecksum)
{
	TempDir dir;
	writeRawFile(dir.file("empty"), "");
	{
		// mmap does not accept a zero length, so an empty file is represented by a null pointer
		// and size 0, and callers must check the size before reading.
		MappedFileView view(dir.file("empty"));
		EXPECT_EQ(view.fileSize(), 0u);
		EXPECT_EQ(view.fileData(), nullptr);
	}
	EXPECT_EQ(messageOf([&] { computeFileChecksum(dir.file("empty")); }),
	          "Failed to compute checksum over file '" + dir.file("empty") + ", file is empty.");

	// More than one read's worth, so the hash runs over several chunks.
	std::string data(150001, '\0');
	for(size_t i = 0; i < data.size(); ++i)
		data[i] = (char)(i * 31 + 7);
	writeRawFile(dir.file("data"), data);
	{
		MappedFileView view(dir.file("data"));
		ASSERT_EQ(view.fileSize(), data.size());
		EXPECT_EQ(std::memcmp(view.fileData(), data.data(), data.size()), 0);
	}
	// The checksum must equal a one-shot XXH64 with seed 1 over the same bytes; the next check
	// makes sure that seed 0 would be noticed.
	EXPECT_EQ(computeFileChecksum(dir.file("data")), XXH64(data.data(), data.size(), 1));
	EXPECT_NE(computeFileChecksum(dir.file("data")), XXH64(data.data(), data.size(), 0)) << "seed 1";

	const std::string missing = dir.file("missing");
	EXPECT_EQ(messageOf([&] { MappedFileView v(missing); }),
	          "Failed to open file '" + missing + "': No such file or directory (code 2)");
	// A directory is refused in the constructor, with the same form of message as a missing file.
	EXPECT_EQ(messageOf([&] { MappedFileView v(dir.path); }),
	          "Failed to open file '" + dir.path + "': Is a directory (code 21)");
}

// Replacing a file truncates nothing that a reader has mapped, so the reader never touches lost
// pages (SIGBUS) and always sees one whole version.
TEST(FileUtilsTest, ReplacingAFileNeverCrashesAReaderOfItsMapping)
{
	TempDir dir;
	const std::string path = dir.file("shared.bin");
	// Each version of the file repeats a single letter, so a reader that saw a mixture of two
	// versions would find a byte unlike the first.
	FileUtils::writeEntireFile(path, std::string(256 << 10, 'a'));

	// Shared by the two threads, hence atomic: the writer's side sets stop, and the reader counts
	// its completed reads and the inconsistencies it meets.
	std::atomic<bool> stop{false};
	std::atomic<int> bad_versions{0};
	std::atomic<int> reads{0};
	std::thread reader(
	    [&]
	    {
		    while(!stop)
		    {
			    try
			    {
				    // Mapped afresh on every pass, so successive passes can meet different
				    // versions.
				    MappedFileView view(path);
				    const char* p = static_cast<const char*>(view.fileData());
				    const uint64_t n = view.fileSize();
				    // Let the writer replace the file while the mapping is in use.
				    std::this_thread::yield();
				    const char first = n ? p[0] : 0;
				    // A step of 512 touches every memory page without comparing each byte. The
				    // last byte is checked separately because the loop can miss it: in the 10-byte
				    // version it looks at index 0 only.
				    for(uint64_t i = 0; i < n; i += 512)
					    if(p[i] != first) bad_versions++;
				    if(n && p[n - 1] != first) bad_versions++;
				    reads++;
			    }
			    catch(quelm::Exception&)
			    {
				    // rename replaces the path atomically: it is never missing.
				    bad_versions++;
			    }
		    }
	    });

	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	// Alternates between 262144 and 10 bytes, so a write that truncated the file in place would
	// cut away pages the reader still has mapped. The deadline ends the loop early on a slow
	// machine.
	for(int i = 0; i < 60 && std::chrono::steady_clock::now() < deadline; ++i)
		FileUtils::writeEntireFile(path, (i % 2) ? std::string(10, 'b') : std::string(256 << 10, 'a'));
	// Give the reader a few reads after the last write, bounded in time.
	const int reads_before = reads;
	// Waits for three more completed passes, so the reader also runs against the final version,
	// but for no longer than two seconds past the first deadline.
	while(reads < reads_before + 3 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(2))
		std::this_thread::yield();
	// Must come before join, since the reader loops until it sees the flag.
	stop = true;
	reader.join();
	EXPECT_EQ(bad_versions, 0);
	// Without this check a reader that never completed a pass could go unnoticed.
	EXPECT_GT(reads, 0);
}

TEST(FileUtilsTest, FileHandleOpensAndCloses)
{
	TempDir dir;
	{
		// The inner scope closes the handle, which flushes the buffered "hello"; the read below
		// depends on that.
		FileHandle f(dir.file("h"), "wb");
		ASSERT_NE(f.getFile(), nullptr);
		std::fputs("hello", f.getFile());
	}
	EXPECT_EQ(FileUtils::readEntireFile(dir.file("h")), "hello");
	const std::string missing = dir.file("missing/h");
	EXPECT_EQ(messageOf([&] { FileHandle f(missing, "wb"); }),
	          "Failed to open file '" + missing + "': No such file or directory (code 2)");
}

TEST(AlignedStorageTest, AlignedMemoryHonoursTheAlignmentAndStoresTheOffset)
{
	for(size_t alignment : {1, 2, 4, 8, 16, 32, 64, 4096})
	{
		void* p = AlignedMemory::allocate(100, alignment);
		// Alignments below 4 are raised to 4, which leaves room for the 4-byte offset in front of
		// the block.
		const size_t effective = alignment < 4 ? 4 : alignment;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % effective, 0u) << alignment;
		uint32_t offset;
		// The offset sits in the four bytes just below the returned pointer. For an alignment of
		// 16 it lies between 4 and 16.
		std::memcpy(&offset, static_cast<uint8_t*>(p) - 4, 4);
		EXPECT_GE(offset, 4u);
		EXPECT_LE(offset, effective);
		std::memset(p, 0xCD, 100); // the whole block is usable (ASan checks)
		AlignedMemory::free(p);
	}
	AlignedMemory::free(nullptr);
	// Adding 16 to SIZE_MAX - 8 would wrap round to 7, so the request has to be refused before a
	// tiny block is allocated for it.
	EXPECT_THROW(AlignedMemory::allocate(SIZE_MAX - 8, 16), std::bad_alloc);
}

// Covers capacity growth, the contents after a reallocation, independent copies and the alignment
// of the storage.
TEST(AlignedStorageTest, ArraysGrowGeometricallyAndKeepTheirContents)
{
	AllocatorBackedArray<uint8_t> a;
	a.resize(3);
	std::memcpy(a.data(), "abc", 3);
	EXPECT_EQ(a.capacity(), 3u);
	a.resize(4);
	EXPECT_EQ(a.capacity(), 6u) << "max(2 * capacity, n)";
	// Doubling 6 gives only 12, so the requested 20 wins.
	a.resize(20);
	EXPECT_EQ(a.capacity(), 20u);
	EXPECT_EQ(std::memcmp(a.data(), "abc", 3), 0);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 16, 0u);
	// Doubling would have given 40 here.
	a.reserve(25);
	EXPECT_EQ(a.capacity(), 25u) << "reserve is exact";
	EXPECT_EQ(a.size(), 20u);
	// Shrinking keeps the storage, so the capacity remains 25.
	a.resize(0);
	EXPECT_TRUE(a.empty());
	EXPECT_EQ(a.capacity(), 25u);

	AllocatorBackedArray<uint8_t> copy;
	// Growing again within the capacity leaves the old bytes in place; the comparison with "abc"
	// below relies on resize not clearing them.
	a.resize(3);
	copy = a;
	EXPECT_EQ(std::memcmp(copy.data(), "abc", 3), 0);
	// Different addresses show that the assignment copied the elements and does not share the
	// buffer.
	EXPECT_NE(copy.data(), a.data());

	// Eight 4-byte values fill exactly 32 bytes, so once the first element is aligned the
	// following ones are too.
	struct alignas(32) Tri
	{
		uint32_t v[8];
	};
	AlignedArray<Tri, 32> tris;
	tris.resize(5);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(tris.data()) % 32, 0u);
	tris[4].v[7] = 9;
	// Exceeds the doubled capacity of 10, so the array reallocates to exactly 11 and the value set
	// above must survive the move.
	tris.resize(11);
	EXPECT_EQ(tris[4].v[7], 9u);
	EXPECT_EQ(tris.capacity(), 11u);
}
