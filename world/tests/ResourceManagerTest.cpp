/*
 * Checks how resource URLs turn into local file names, how the manager's table of records follows
 * the files on disk, and how single records are read from and written to a stream. The naming and
 * record tests need no disk, while the fixture tests each work in a new temporary directory with a
 * manager rooted in its subdirectory. Source files are put beside that subdirectory, so a stray
 * write by the manager shows up in a directory listing.
 */
#include "world/ResourceManager.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "world/Resource.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <xxhash.h>

namespace
{

// A fresh resource directory (and a sibling file outside it) under $TMPDIR, removed afterwards.
class ResourceManagerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/resmgr_test_XXXXXX";
		// mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable
		// buffer, and base can be taken from templ only after the call.
		ASSERT_NE(mkdtemp(templ.data()), nullptr);
		base = templ;
		dir = base + "/server_resources";
		std::filesystem::create_directory(dir);
		manager = new ResourceManager(dir);
	}
	void TearDown() override { std::filesystem::remove_all(base); }

	void writeFile(const std::string& path, const std::string& contents) { FileUtils::writeEntireFile(path, contents); }

	std::string base, dir;
	ResourceManagerRef manager;
};

// Reads one record and also checks that the reader used up the input, so a field that is skipped
// or read at the wrong width fails even when the values look right. An exception from the read
// passes through to the caller, which the tests of rejected input rely on.
Resource readResource(std::string_view bytes, uint32_t* version_out = nullptr)
{
	Resource r;
	BufferViewInStream s(bytes);
	const uint32_t version = r.readFromStream(s);
	EXPECT_TRUE(s.endOfStream());
	if(version_out) *version_out = version;
	return r;
}

} // namespace

TEST(ResourceNamingTest, Escaping)
{
	struct Case
	{
		std::string URL, escaped;
	};
	// An escaped byte becomes an underscore and its decimal value: ':' is 58, '/' 47 and a space
	// 32. Bytes from 0x80 up count as signed, so 0xC3 gives 195 - 256 = -61. Dots and underscores
	// stay as they are, whereas '-' is escaped to "_45".
	for(const Case& c : {Case{"x://a b", "x_58_47_47a_32b"}, Case{"model_1.bmesh", "model_1.bmesh"},
	                     Case{"\xC3\xA9.png", "_-61_-87.png"}, Case{"a\\b", "a_92b"}, Case{"../up", ".._47up"},
	                     Case{"", ""}, Case{"-", "_45"}})
		EXPECT_EQ(ResourceManager::escapeURLForFileName(c.URL), c.escaped) << c.URL;
}

TEST(ResourceNamingTest, GeneratedResourceNames)
{
	// The extension appears twice: once folded into the base name, where the dot becomes '_', and
	// once after the hash as the real extension. Directories are cut at either separator, the
	// extension keeps its case, and the second hash is the largest 64-bit value.
	EXPECT_EQ(ResourceManager::makeHashedResourceURLForPath("d/foo.png", 123), "foo_png_123.png");
	EXPECT_EQ(ResourceManager::makeHashedResourceURLForPath("c:\\x.y\\bar.b.KTX2", 18446744073709551615ull),
	          "bar_b_KTX2_18446744073709551615.KTX2");
	EXPECT_EQ(ResourceManager::makeHashedResourceURL("my model-2", "bmesh", 7), "my_model_2_7.bmesh");
}

TEST_F(ResourceManagerTest, TwoHundredSixtyByteRule)
{
	// Escaped names up to a total of 259 bytes are kept; at 260 the name is hashed.
	const size_t room = 259 - (dir.size() + 1);
	// room is what 259 leaves after the directory and one slash, so room - 4 letters plus ".png"
	// land exactly on the last length that is kept.
	const std::string kept_url = std::string(room - 4, 'a') + ".png";
	EXPECT_EQ(manager->computeLocalPathForURL(kept_url), kept_url);

	const std::string long_url =
	    "http://" + std::string(room - 4 - 7 + 1 - 6, 'b') + ".png"; // ':' and two '/' grow by 2 each
	ASSERT_EQ(dir.size() + 1 + ResourceManager::escapeURLForFileName(long_url).size(), 260u);
	const std::string hashed = manager->computeLocalPathForURL(long_url);
	// The hash covers the raw URL, not its escaped form, and the extension is carried over behind
	// it.
	EXPECT_EQ(hashed, StringUtils::formatUInt64Hex(XXH64(long_url.data(), long_url.size(), 1)) + ".png");
	for(char c : hashed.substr(0, hashed.size() - 4))
		EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << hashed;

	// Without a dot the hashed name ends in the bare ".". The digest (XXH64, seed 1, of 300 'c'
	// bytes) was computed outside the code.
	EXPECT_EQ(manager->computeLocalPathForURL(std::string(300, 'c')), "F92D31E3084410B8.");
}

TEST_F(ResourceManagerTest, DotNamesAreLikeTheEmptyURL)
{
	for(const std::string url : {"", ".", ".."})
	{
		SCOPED_TRACE(url);
		EXPECT_EQ(manager->computeLocalPathForURL(url), "");
		// The directory and its parent exist, yet the record is not present.
		ResourceRef r = manager->findOrCreateResourceForURL(url);
		EXPECT_EQ(r->local_path, "");
		EXPECT_EQ(r->state, Resource::State_NotPresent);
		EXPECT_FALSE(manager->isResourcePresentForURL(url));

		// The source file exists, so a copy that throws does so because of the target name and not
		// for want of a source.
		writeFile(base + "/src.txt", "data");
		EXPECT_NE(thrownMessage([&] { manager->copyFileIntoResourceDir(base + "/src.txt", url); }), "<no exception>");
		EXPECT_NE(thrownMessage([&] { manager->markResourcePresentForURL(url); }), "<no exception>");
		EXPECT_EQ(r->state, Resource::State_NotPresent);
	}
	// Nothing was written beside or above the resource directory.
	EXPECT_TRUE(FileUtils::listDirectoryEntries(dir).empty());
	EXPECT_EQ(FileUtils::listDirectoryEntries(base).size(), 2u); // server_resources and src.txt
}

TEST_F(ResourceManagerTest, LongExtensionFailsWithFileError)
{
	// A hashed name with a 250-byte extension passes Linux's 255-byte name limit.
	const std::string url = std::string(300, 'u') + "." + std::string(250, 'e');
	const std::string local = manager->computeLocalPathForURL(url);
	// The dot and the extension alone take 251 bytes, and a 64-bit hash in hex adds up to 16 more.
	// Hashing shortens the base name but leaves the extension at full length.
	EXPECT_GT(local.size(), 255u);
	// Looking up a name that the file system cannot hold must give a record that is not present
	// rather than throw; the failure is expected later, from the copy.
	EXPECT_EQ(manager->findOrCreateResourceForURL(url)->state, Resource::State_NotPresent);

	writeFile(base + "/src.bin", "bytes");
	const std::string message = thrownMessage([&] { manager->copyFileIntoResourceDir(base + "/src.bin", url); });
	EXPECT_NE(message, "<no exception>");
	EXPECT_FALSE(manager->isResourcePresentForURL(url));
}

TEST_F(ResourceManagerTest, TableOperations)
{
	// A file already on disk makes a new record present.
	writeFile(dir + "/tex.png", "png");
	EXPECT_EQ(manager->findOrCreateResourceForURL("tex.png")->state, Resource::State_Present);
	// A record made by a lookup has no known owner and carries 0xFFFFFFFF, the largest 32-bit
	// value.
	EXPECT_EQ(manager->findOrCreateResourceForURL("tex.png")->owner_id, 0xFFFFFFFFu);
	EXPECT_TRUE(manager->isResourcePresentForURL("tex.png"));

	// isResourcePresentForURL creates no record; localPathForURL does.
	EXPECT_FALSE(manager->isResourcePresentForURL("x://a b"));
	EXPECT_TRUE(manager->findResourceForURL("x://a b").isNull());
	EXPECT_EQ(manager->localPathForURL("x://a b"), dir + "/x_58_47_47a_32b");
	ASSERT_TRUE(manager->findResourceForURL("x://a b").nonNull());
	EXPECT_EQ(manager->findResourceForURL("x://a b")->state, Resource::State_NotPresent);

	// The second record of a URL replaces the first.
	manager->addResource(new Resource("dup", "one", Resource::State_NotPresent, 1));
	manager->addResource(new Resource("dup", "two", Resource::State_Present, 2));
	EXPECT_EQ(manager->findResourceForURL("dup")->local_path, "two");
	EXPECT_EQ(manager->localPathForResource(*manager->findResourceForURL("dup")), dir + "/two");

	// No record and no file exist for this URL. Marking it is enough to make it present, so the
	// state is taken on the caller's word.
	manager->markResourcePresentForURL("later.bin");
	EXPECT_TRUE(manager->isResourcePresentForURL("later.bin"));
}

TEST_F(ResourceManagerTest, CopyFileIntoResourceDir)
{
	writeFile(base + "/avatar.glb", "model bytes");
	manager->copyFileIntoResourceDir(base + "/avatar.glb", "avatar.glb");
	EXPECT_TRUE(manager->isResourcePresentForURL("avatar.glb"));
	EXPECT_EQ(FileUtils::readEntireFile(dir + "/avatar.glb"), "model bytes");

	// An existing file is kept.
	writeFile(base + "/avatar2.glb", "other");
	// The copy succeeds without touching the target, so a URL keeps the contents it was first
	// given.
	manager->copyFileIntoResourceDir(base + "/avatar2.glb", "avatar.glb");
	EXPECT_EQ(FileUtils::readEntireFile(dir + "/avatar.glb"), "model bytes");

	// A missing source is a quelm::Exception and leaves the record not present.
	EXPECT_NE(thrownMessage([&] { manager->copyFileIntoResourceDir(base + "/missing", "m.bin"); }), "<no exception>");
	EXPECT_FALSE(manager->isResourcePresentForURL("m.bin"));
}

TEST(ResourceRecordTest, StoredVersions)
{
	// Version 1: no local path.
	TestBytes v1;
	// The layout is version, URL and owner. With neither a path nor a state stored, the reader has
	// to fall back to an empty path and not present.
	v1.u32(1).str("a.png").u32(5);
	uint32_t version = 0;
	Resource r1 = readResource(v1.view(), &version);
	EXPECT_EQ(version, 1u);
	EXPECT_EQ(r1.URL, "a.png");
	EXPECT_EQ(r1.local_path, "");
	EXPECT_EQ(r1.owner_id, 5u);
	EXPECT_EQ(r1.state, Resource::State_NotPresent);
	TestBytes v0 = v1; // version 0 has the same layout
	// The version's low byte comes first, so clearing byte 0 turns 1 into 0 and leaves the other
	// fields alone.
	v0.data[0] = 0;
	EXPECT_EQ(readResource(v0.view()).owner_id, 5u);

	// Versions 2 and 3 stored full paths: only the file name stays, for either separator.
	struct Case
	{
		uint32_t version;
		std::string stored, local;
	};
	for(const Case& c :
	    {Case{2, "C:\\res\\x.jpg", "x.jpg"}, Case{3, "a/b/c.png", "c.png"}, Case{3, "a\\b/c.png", "c.png"},
	     Case{3, "d/..", ""}, Case{4, "plain.png", "plain.png"}, Case{4, "..", ""}, Case{4, ".", ""}})
	{
		SCOPED_TRACE(c.stored);
		TestBytes f;
		f.u32(c.version).str("url").str(c.stored).u32(6);
		// The state field exists from version 3 on; writing it for version 2 would leave four
		// unread bytes and fail the end-of-stream check.
		if(c.version >= 3) f.u32(Resource::State_Present);
		const Resource r = readResource(f.view());
		EXPECT_EQ(r.local_path, c.local);
		// A stored path that comes down to nothing, "." or ".." names no file, so the record must
		// not be present even where the stream says it is.
		if(c.local.empty())
		{
			EXPECT_EQ(r.state, Resource::State_NotPresent);
		}
		else if(c.version >= 3)
		{
			EXPECT_EQ(r.state, Resource::State_Present);
		}
	}

	TestBytes v4;
	v4.u32(4).str("x://a b").str("x_58_47_47a_32b").u32(9).u32(2);
	const Resource r4 = readResource(v4.view());
	BufferOutStream out;
	// Version 4 is also what gets written, so reading and writing back must give the same bytes.
	r4.writeToStream(out);
	EXPECT_EQ(std::string((const char*)out.buf.data(), out.buf.size()), v4.view());

	TestBytes v5;
	v5.u32(5);
	EXPECT_EQ(thrownMessage([&] { readResource(v5.view()); }),
	          "Resource readFromStream: Unsupported version 5, expected 4.");

	TestBytes url_at_limit;
	// The limit on the URL is inclusive: 20000 bytes are read and 20001 are refused.
	url_at_limit.u32(4).str(std::string(20000, 'u')).str("").u32(0).u32(0);
	EXPECT_EQ(readResource(url_at_limit.view()).URL.size(), 20000u);
	TestBytes url_over;
	url_over.u32(4).str(std::string(20001, 'u')).str("").u32(0).u32(0);
	EXPECT_EQ(thrownMessage([&] { readResource(url_over.view()); }), "String length too long (length=20001)");
}
