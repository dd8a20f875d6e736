// Loading the web data directories: what is precompressed, keys, deletions, the generic page
// table, the stylesheet hash, unchanged files and failures.
#include "website/WebDataStore.h"

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

using SiteTest::WebDataDirs;

namespace
{

std::string bytesOf(const WebDataFileRef& f)
{
	return f.isNull() ? "[none]" : std::string((const char*)f->data.data(), f->data.size());
}

// The uncompress call expects the zlib format. On entry len is the room in out and on return the
// length produced, so a stream that decodes to any other length than size gives "[bad]".
std::string inflate(const std::vector<uint8_t>& in, size_t size)
{
	std::string out(size, '\0');
	uLongf len = size;
	if(uncompress((Bytef*)out.data(), &len, in.data(), in.size()) != Z_OK || len != size) return "[bad]";
	return out;
}

// The output has room for exactly size bytes: longer content comes back as an error code and
// shorter content as a smaller count, and both give "[bad]".
std::string unzstd(const std::vector<uint8_t>& in, size_t size)
{
	std::string out(size, '\0');
	const size_t r = ZSTD_decompress(out.data(), size, in.data(), in.size());
	return ZSTD_isError(r) || r != size ? "[bad]" : out;
}

} // namespace

TEST(WebDataStoreTest, WhatIsPrecompressedAndHowFilesAreKeyed)
{
	WebDataDirs d;
	WebDataStore& s = *d.store;
	// 27 bytes of script and 200 semicolons, a text that compresses well. It is also used for
	// logo.png, to show that the name decides and not the content.
	const std::string text = "function f() { return 1; }\n" + std::string(200, ';');
	struct Case
	{
		std::string dir_name;
		std::string key;
		std::string bytes;
		bool compressed;
		std::string content_type;
	};
	// The extension decides in any letter case, while the key keeps the case of the file name.
	// Content type and compression are separate: notes.txt and b.bin are both text/plain, but only
	// b.bin is compressed. Web client keys keep their folders, as in "a/b/c.js".
	const std::vector<Case> cases = {
	    {"public", "empty.js", "", true, "text/javascript"},
	    {"public", "empty.png", "", false, "image/png"},
	    {"public", "UPPER.JS", text, true, "text/javascript"},
	    {"public", "Style.CSS", text, true, "text/css"},
	    {"public", "logo.png", text, false, "image/png"},
	    {"public", "notes.txt", text, false, "text/plain"},
	    {"public", "m.wasm", text, true, "application/wasm"},
	    {"public", "p.html", text, true, "text/html; charset=UTF-8"},
	    {"public", "d.data", text, true, "application/octet-stream"},
	    {"public", "b.bin", text, true, "text/plain"},
	    {"public", "t.ktx2", text, true, "text/plain"},
	    {"fragments", "root_page.htmlfrag", text, false, "text/plain"},
	    {"webclient", "a/b/c.js", text, true, "text/javascript"},
	    {"webclient", "webclient.html", text, true, "text/html; charset=UTF-8"},
	};
	// The directory names match those that WebDataDirs made under root, so each file lands where
	// the store looks for it.
	for(const Case& c : cases)
		WebDataDirs::write(d.root + "/" + c.dir_name, c.key, c.bytes);
	s.loadAndCompressFiles();
	for(const Case& c : cases)
	{
		// Each directory has its own lookup, so a key is only asked for where its file was
		// written.
		const WebDataFileRef f = c.dir_name == "public"      ? s.getPublicFile(c.key)
		                         : c.dir_name == "fragments" ? s.getFragment(c.key)
		                                                     : s.getWebClientFile(c.key);
		ASSERT_FALSE(f.isNull()) << c.key;
		EXPECT_EQ(bytesOf(f), c.bytes) << c.key;
		// The bytes must start on a 16-byte boundary, for every kind of file.
		EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data.data()) % 16, 0u) << c.key;
		EXPECT_EQ(f->content_type, c.content_type) << c.key;
		// Holds for empty.js too: compressing no bytes still gives a stream with a header, so the
		// compressed data is not empty.
		EXPECT_EQ(!f->deflate_data.empty(), c.compressed) << c.key;
		EXPECT_EQ(!f->zstd_data.empty(), c.compressed) << c.key;
		if(c.compressed)
		{
			// Decoding back to the original shows that the stored streams are whole, not merely
			// present.
			EXPECT_EQ(inflate(f->deflate_data, c.bytes.size()), c.bytes) << c.key;
			EXPECT_EQ(unzstd(f->zstd_data, c.bytes.size()), c.bytes) << c.key;
		}
	}
	// Subdirectories of public files and fragments are not listed into.
	WebDataDirs::write(s.public_files_dir, "sub/inner.css", text);
	s.loadAndCompressFiles();
	// Asked for by relative path and by bare name, since a listing that did go down could have
	// used either as the key.
	EXPECT_TRUE(s.getPublicFile("sub/inner.css").isNull());
	EXPECT_TRUE(s.getPublicFile("inner.css").isNull());
}

TEST(WebDataStoreTest, CompressionLogLines)
{
	// The capture is set up before the load, as that is when the lines are printed.
	ConsoleCapture console;
	WebDataDirs d;
	WebDataDirs::write(d.store->public_files_dir, "main.css", std::string(1000, 'a'));
	d.store->loadAndCompressFiles();
	const WebDataFileRef f = d.store->getPublicFile("main.css");
	const std::string path = d.store->public_files_dir + "/main.css";
	// The sizes come from the loaded record, so the expected text follows whatever the compression
	// libraries produce.
	for(const auto& [method, size] :
	    {std::pair<std::string, size_t>{"deflate", f->deflate_data.size()}, {"zstd", f->zstd_data.size()}})
	{
		// The ratio has 4 significant figures and the time 3 decimals.
		const std::string start =
		    "Compressed file '" + path + "' from 1000 B to " + std::to_string(size) + " B with " + method + " (";
		const std::string middle = " dest/src size ratio).  Elapsed: ";
		bool found = false;
		for(const std::string& line : console.lines())
		{
			const size_t m = line.find(middle);
			// rfind with position 0 tests whether the line begins with start. The other method's
			// line fails here and is passed over.
			if(line.rfind(start, 0) != 0 || m == std::string::npos) continue;
			std::string ratio = line.substr(start.size(), m - start.size());
			if(ratio.rfind("0.", 0) != 0) continue;
			// Drops "0." and then the zeros after it, as they are not significant. A ratio of
			// 0.01700 becomes "01700" and then "1700", which has the 4 digits wanted.
			ratio = ratio.substr(2);
			ratio.erase(0, ratio.find_first_not_of('0'));
			const std::string elapsed = line.substr(m + middle.size());
			const size_t dot = elapsed.find('.');
			// For "0.123 s" the dot is at 1, so the length must be 1 + 4 + 2 = 7 and " s" must
			// start at 5. The length is tested before compare, which would throw if its start lay
			// beyond the end.
			found = ratio.size() == 4 && ratio.find_first_not_of("0123456789") == std::string::npos &&
			        dot != std::string::npos && elapsed.size() == dot + 4 + 2 && elapsed.compare(dot + 4, 2, " s") == 0;
		}
		EXPECT_TRUE(found) << method << "\n" << console.text();
	}
}

TEST(WebDataStoreTest, ReloadKeepsDeletedFilesAndUnchangedRecords)
{
	ConsoleCapture console;
	WebDataDirs d;
	WebDataStore& s = *d.store;
	WebDataDirs::write(s.public_files_dir, "same.js", "var same;");
	WebDataDirs::write(s.public_files_dir, "changed.js", "var v1;");
	WebDataDirs::write(s.public_files_dir, "gone.js", "var gone;");
	WebDataDirs::write(s.public_files_dir, "unreadable.txt", "old");
	s.loadAndCompressFiles();
	// Holding both records also keeps their addresses taken, so the pointer comparisons after the
	// reload cannot be misled by a new record in an old place.
	const WebDataFileRef same = s.getPublicFile("same.js");
	const WebDataFileRef changed = s.getPublicFile("changed.js");

	WebDataDirs::write(s.public_files_dir, "changed.js", "var v2;");
	ASSERT_EQ(::unlink((s.public_files_dir + "/gone.js").c_str()), 0);
	// Read fails (a directory now has the name): logged, the old record stays.
	ASSERT_EQ(::unlink((s.public_files_dir + "/unreadable.txt").c_str()), 0);
	// A directory of the same name makes the open fail, whichever user runs the test.
	FileUtils::createDirectory(s.public_files_dir + "/unreadable.txt");
	// One unreadable file must not stop the reload: the new text of changed.js still has to
	// arrive.
	s.loadAndCompressFiles();

	EXPECT_EQ(s.getPublicFile("same.js").ptr(), same.ptr()); // not read into a new record, not recompressed
	EXPECT_NE(s.getPublicFile("changed.js").ptr(), changed.ptr());
	EXPECT_EQ(bytesOf(s.getPublicFile("changed.js")), "var v2;");
	EXPECT_EQ(bytesOf(changed), "var v1;"); // a holder keeps the old bytes
	// Deleting a file does not remove its record; the last bytes read stay available.
	EXPECT_EQ(bytesOf(s.getPublicFile("gone.js")), "var gone;");
	EXPECT_EQ(bytesOf(s.getPublicFile("unreadable.txt")), "old");
	EXPECT_TRUE(console.waitForLineStart("WebDataStore::loadAndCompressFiles: warning: Could not open '" +
	                                         s.public_files_dir + "/unreadable.txt' for reading: ",
	                                     10));
}

TEST(WebDataStoreTest, GenericPageTable)
{
	ConsoleCapture console;
	WebDataDirs d;
	WebDataStore& s = *d.store;
	// Builds one complete page element, so the cases below differ only in their values or in an
	// element left out by hand.
	const auto page = [](const std::string& title, const std::string& frag, const std::string& url)
	{
		return "<page><page_title>" + title + "</page_title><fragment_path>" + frag + "</fragment_path><url_path>" +
		       url + "</url_path></page>";
	};
	WebDataDirs::write(s.fragments_dir, "generic_page_config.xml",
	                   "<pages>" + page("One", "one.htmlfrag", "/one") + page(" Two ", "two.htmlfrag", "/two") +
	                       page("Later", "later.htmlfrag", "/one") + "</pages>");
	s.loadAndCompressFiles();
	ASSERT_FALSE(s.getGenericPage("/one").isNull());
	// Two pages claim "/one" and the later one wins, so three page elements leave two entries.
	EXPECT_EQ(s.getGenericPage("/one")->page_title, "Later");
	EXPECT_EQ(s.getGenericPage("/one")->fragment_path, "later.htmlfrag");
	EXPECT_EQ(s.getGenericPage("/two")->page_title, " Two "); // taken whole
	EXPECT_EQ(s.generic_pages.size(), 2u);

	// A page without url_path: the ones before it stay, the rest is lost.
	WebDataDirs::write(s.fragments_dir, "generic_page_config.xml",
	                   "<pages>" + page("A", "a.htmlfrag", "/a") +
	                       "<page><page_title>B</page_title><fragment_path>b</fragment_path></page>" +
	                       page("C", "c.htmlfrag", "/c") + "</pages>");
	s.loadAndCompressFiles();
	// The table is built anew on each load: "/a" was read before the incomplete page, "/c" comes
	// after it, and "/one" belonged to the earlier configuration. Files behave differently and
	// outlive their removal.
	EXPECT_FALSE(s.getGenericPage("/a").isNull());
	EXPECT_TRUE(s.getGenericPage("/c").isNull());
	EXPECT_TRUE(s.getGenericPage("/one").isNull());
	EXPECT_TRUE(
	    console.waitForLineStart("WebDataStore::parseGenericPageConfig(): could not find element 'url_path'.", 10));

	// Text that does not parse and an empty file both leave an empty table, not the pages of the
	// load before.
	for(const std::string& bad : {std::string("<pages><page>"), std::string("")})
	{
		WebDataDirs::write(s.fragments_dir, "generic_page_config.xml", bad);
		s.loadAndCompressFiles();
		EXPECT_TRUE(s.generic_pages.empty()) << bad;
	}
	ASSERT_EQ(::unlink((s.fragments_dir + "/generic_page_config.xml").c_str()), 0);
	// The table was already empty before this load, so the log line below is what shows that the
	// missing file was noticed.
	s.loadAndCompressFiles();
	EXPECT_TRUE(s.generic_pages.empty());
	EXPECT_TRUE(console.waitForLineStart("WebDataStore::parseGenericPageConfig(): Could not open '" + s.fragments_dir +
	                                         "/generic_page_config.xml' for reading: ",
	                                     10));
}

TEST(WebDataStoreTest, MainCSSHash)
{
	WebDataDirs d;
	WebDataStore& s = *d.store;
	s.loadAndCompressFiles();
	// With no main.css ever loaded the hash is empty text, which differs from the "0" that a hash
	// of zero gives.
	EXPECT_EQ(s.getMainCSSHash(), "");
	WebDataDirs::write(s.public_files_dir, "main.css", "body{}");
	s.loadAndCompressFiles();
	// The expected value is computed apart from the store: XXH64 over the 6 bytes of "body{}" with
	// seed 1.
	const std::string full = StringUtils::formatUInt64Hex(XXH64("body{}", 6, 1));
	// The short form is the front of the hex text, so it holds the high digits of the hash.
	EXPECT_EQ(s.getMainCSSHash(), full.substr(0, 8));
	EXPECT_EQ(s.getMainCSSHash().size(), 8u);
	// Removing main.css keeps the hash of the last one loaded.
	ASSERT_EQ(::unlink((s.public_files_dir + "/main.css").c_str()), 0);
	s.loadAndCompressFiles();
	EXPECT_EQ(s.getMainCSSHash(), full.substr(0, 8));

	// A hash with fewer than 8 significant hex digits gives a shorter text (no leading zeros).
	EXPECT_EQ(WebDataStore::shortHashText(0xABCDEF0123456789ull), "ABCDEF01");
	// Seven significant digits remain once the leading zeros are gone, so the text has 7
	// characters and is not padded to 8.
	EXPECT_EQ(WebDataStore::shortHashText(0x0000000001234ABCull), "1234ABC");
	EXPECT_EQ(WebDataStore::shortHashText(0), "0");
}

TEST(WebDataStoreTest, ListingFailureEndsTheReloadWithTheListingsException)
{
	WebDataDirs d;
	WebDataStore& s = *d.store;
	WebDataDirs::write(s.fragments_dir, "f.htmlfrag", "frag");
	WebDataDirs::write(s.webclient_dir, "webclient.html", "client");
	// Public files are listed after the fragments and before the web client files, so a failure
	// here splits the load in two, as the last checks show.
	s.public_files_dir = d.root + "/absent";
	try
	{
		s.loadAndCompressFiles();
		// Reached only when nothing was thrown; without it the test would pass in silence.
		ADD_FAILURE() << "no exception";
	}
	catch(FileUtils::FileUtilsExcep& e)
	{
		// The path is part of the expected text, but the system's reason after the colon is not
		// compared.
		EXPECT_EQ(std::string(e.what()).rfind("Failed to open dir '" + d.root + "/absent': ", 0), 0u) << e.what();
	}
	EXPECT_EQ(bytesOf(s.getFragment("f.htmlfrag")), "frag");    // the steps before ran
	// The file exists on disk, so a null record means that the web client step was never reached.
	EXPECT_TRUE(s.getWebClientFile("webclient.html").isNull()); // the steps after did not
}

TEST(WebDataStoreTest, TheWorldStateHoldsTheStoreForThePageHandlers)
{
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	// A world state that was given no store yields null, so a caller has to be ready for that.
	EXPECT_EQ(webDataStoreOf(*world_state), nullptr);
	WebDataStoreRef store = new WebDataStore();
	world_state->web_data_store = store;
	// The same object comes back, not a copy, so a page handler sees later reloads.
	EXPECT_EQ(webDataStoreOf(*world_state), store.ptr());
}
