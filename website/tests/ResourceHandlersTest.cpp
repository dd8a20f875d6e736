// Resource, screenshot and map-tile downloads over HTTPS through the site's real handler, checked
// with curl and raw sockets: conditional requests, byte ranges, escapes, error texts, and a
// stalled client that holds no lock.
#include "website/ResourceHandlers.h"

#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/PageTemplates.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <filesystem>

using SiteTest::fetch;
using SiteTest::TIMEOUT_S;
using SiteTest::WebDataDirs;
using WebTest::Response;

namespace
{

// Serves resources, screenshots and map tiles from a temporary folder over TLS and compares what
// comes back, often byte for byte including the head. Downloads prepares the files and their
// records first and starts the server last; tests then add files, records or tiles of their own.
// Requests go through curl where its view of the exchange matters, and through raw text or a plain
// connection where odd headers, reuse or stalling are tested. okHead and partialHead spell out the
// expected heads, and patternBytes supplies content in which a misplaced slice shows.
std::string patternBytes(size_t n)
{
	std::string s(n, '\0');
	// Multiplying by 7, which shares no factor with 26, puts each letter once into a run of 26
	// bytes, and i / 26 shifts each run by one letter. Byte 0 is 'a', byte 1 'h', byte 25 't' and
	// byte 26 'b'. The text therefore repeats after 676 bytes, not after 26, and a range served
	// from a slightly wrong offset does not match.
	for(size_t i = 0; i < n; ++i)
		s[i] = (char)('a' + (i * 7 + i / 26) % 26);
	return s;
}

const std::string THOUSAND = patternBytes(1000);

// A TLS site over a world state with a resource manager in a temporary folder.
struct Downloads
{
	// Order matters here: the resources folder must exist before addResource writes into it, and
	// the page configuration before the store loads. The server starts last, so none of this needs
	// the world state mutex.
	Downloads()
	{
		world_state->resource_manager = new ResourceManager(dirs.root + "/resources");
		FileUtils::createDirectory(dirs.root + "/resources");
		world_state->web_data_store = dirs.store;
		// Names a fragment that is not written here; the test that asks for /page writes
		// p.htmlfrag and loads the store again.
		WebDataDirs::write(dirs.store->fragments_dir, "generic_page_config.xml",
		                   "<pages><page><page_title>P</page_title><fragment_path>p.htmlfrag</fragment_path>"
		                   "<url_path>/page</url_path></page></pages>");
		dirs.store->loadAndCompressFiles();
		addResource("thousand.bin", THOUSAND);
		addResource("empty.bin", "");
		addResource("my file+x.jpg", "JPEG");
		// A record whose file is not present.
		world_state->resource_manager->findOrCreateResourceForURL("absent.bin");
		server = SiteTest::startSite(dirs.store.ptr(), /*tls=*/true, false, nullptr, world_state.ptr());
	}

	// Writes the bytes before marking the record present, so a request cannot find a record marked
	// present whose file is still missing. It is also used while the server is running.
	void addResource(const std::string& URL, const std::string& bytes)
	{
		FileUtils::writeEntireFile(world_state->resource_manager->localPathForURL(URL), bytes);
		world_state->resource_manager->markResourcePresentForURL(URL);
	}

	// A screenshot record whose image is at root/name, entered in the store's map when in_map.
	ScreenshotRef screenshot(uint64_t id, const std::string& name, uint32_t state, bool in_map = true)
	{
		ScreenshotRef s = new Screenshot();
		s->id = id;
		s->local_path = dirs.root + "/" + name;
		s->state = state;
		// Map tiles hold their screenshots directly, so those are made with in_map false and can
		// share id 0 without replacing each other in the map.
		if(in_map) world_state->screenshots[id] = s;
		return s;
	}

	// extra_headers must consist of complete lines, each with its own "\r\n", because the blank
	// line that ends the head is added straight after it.
	Response get(const std::string& path, const std::string& extra_headers = "")
	{
		return fetch(*server, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
	}

	// curl -i with the extra arguments; the whole output (head and body).
	std::string curl(std::vector<std::string> args, const std::string& path)
	{
		std::string out;
		// With -i curl prints the head before the body, so one string comparison covers both.
		// Replies such as 404 and 416 still let curl exit with 0, as no option asks it to fail on
		// them.
		args.insert(args.begin(), "-i");
		args.push_back(server->baseURL() + path);
		EXPECT_EQ(server->curl(args, out), 0) << out;
		return out;
	}

	WebDataDirs dirs;
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	// Declared last and so destroyed first: the server was given raw pointers to the store and the
	// world state, which must outlive it.
	std::unique_ptr<WebTest::TestServer> server;
};

std::string okHead(const std::string& cache_control, const std::string& type, size_t length)
{
	return "HTTP/1.1 200 OK\r\nCache-Control: " + cache_control + "\r\nContent-Type: " + type +
	       "\r\nCross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n"
	       "Connection: Keep-Alive\r\nContent-Length: " +
	       std::to_string(length) + "\r\n\r\n";
}

// s and e are both inclusive, as in the Range header, so the length is e - s + 1: bytes 5-9 of
// 1000 give "bytes 5-9/1000" and length 5. Unlike the full reply, this head has no Cross-Origin
// lines.
std::string partialHead(size_t s, size_t e, size_t n)
{
	return "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\nContent-Range: bytes " + std::to_string(s) +
	       "-" + std::to_string(e) + "/" + std::to_string(n) +
	       "\r\nCache-Control: max-age=1000000000, immutable\r\nConnection: Keep-Alive\r\nContent-Length: " +
	       std::to_string(e - s + 1) + "\r\n\r\n";
}

} // namespace

// The presence of If-Modified-Since is enough for a 304; a past date, a future one and plain
// garbage are treated alike. The resource must still be known, though, as an unknown name gives
// 404 even with the header.
TEST(ResourceHandlersTest, ConditionalRequestsGet304WithoutTheFile)
{
	Downloads d;
	const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n";
	for(const std::string value : {"Sat, 26 Dec 2026 10:00:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT", "garbage"})
	{
		EXPECT_EQ(d.curl({"-H", "If-Modified-Since: " + value}, "/resource/thousand.bin"), not_modified) << value;
		EXPECT_EQ(d.curl({"-H", "If-Modified-Since: " + value}, "/resource/nope.bin"),
		          "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\nresource not found.")
		    << value;
	}
	// Any letter case of the name, an empty value; the file is not opened (gone from disk, still
	// answered).
	std::filesystem::remove(d.world_state->resource_manager->localPathForURL("thousand.bin"));
	const Response r = d.get("/resource/thousand.bin", "iF-mOdIfIeD-sInCe:\r\n");
	EXPECT_EQ(r.header_block, not_modified);
	EXPECT_EQ(r.body, "");
	// The same request without the header does need the file, so it now fails; this proves that
	// the 304 above was given without opening it.
	EXPECT_EQ(d.get("/resource/thousand.bin").body, "resource not found.");
}

TEST(ResourceHandlersTest, RangesOnAThousandBytes)
{
	Downloads d;
	struct Case
	{
		std::string range;
		std::string expected; // whole output of curl -i
	};
	// Also the answer to ranges that are not supported or make no sense: a reversed one, a list of
	// several and a suffix such as "-500" are ignored, and the whole file is sent with status 200.
	const std::string whole = okHead("max-age=1000000000, immutable", "text/plain", 1000) + THOUSAND;
	// Used when the start lies at or past the end. For 1000 bytes the last valid start is 999, so
	// "1000-" is refused, while an end that is too large, as in "995-5000", is cut back to 999.
	const std::string unsatisfiable = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
	                                  "Content-Length: 0\r\n\r\n";
	const std::vector<Case> cases = {
	    {"", whole},
	    {"0-", partialHead(0, 999, 1000) + THOUSAND},
	    {"5-9", partialHead(5, 9, 1000) + THOUSAND.substr(5, 5)},
	    {"995-", partialHead(995, 999, 1000) + THOUSAND.substr(995)},
	    {"995-5000", partialHead(995, 999, 1000) + THOUSAND.substr(995)},
	    {"999-999", partialHead(999, 999, 1000) + THOUSAND.substr(999)},
	    {"1000-", unsatisfiable},
	    {"1000-2000", unsatisfiable},
	    {"9-5", whole},
	    {"0-0, 5-9", whole},
	    {"-500", whole},
	};
	for(const Case& c : cases)
	{
		std::vector<std::string> args;
		if(!c.range.empty()) args = {"-H", "Range: bytes=" + c.range};
		EXPECT_EQ(d.curl(args, "/resource/thousand.bin"), c.expected) << c.range;
	}
	// curl's own option, and an empty file, which no range fits.
	EXPECT_EQ(d.curl({"--range", "10-19"}, "/resource/thousand.bin"),
	          partialHead(10, 19, 1000) + THOUSAND.substr(10, 10));
	// An empty file has no byte 0, so even "0-" cannot be satisfied, while the plain request below
	// succeeds with length 0.
	EXPECT_EQ(d.curl({"--range", "0-"}, "/resource/empty.bin"),
	          "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n\r\n");
	EXPECT_EQ(d.curl({}, "/resource/empty.bin"), okHead("max-age=1000000000, immutable", "text/plain", 0));

	// The connection stays usable after a 416.
	RefCountedPtr<SocketInterface> c = d.server->connect();
	// Holds bytes read beyond the end of one response, so it must be passed on to the next read on
	// the same connection.
	std::string pending;
	WebTest::writeString(*c, "GET /resource/thousand.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=2000-\r\n\r\n");
	EXPECT_EQ(WebTest::readResponse(*c, pending, TIMEOUT_S).status_line, "HTTP/1.1 416 Range Not Satisfiable");
	WebTest::writeString(*c, "GET /resource/thousand.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=1-2\r\n\r\n");
	EXPECT_EQ(WebTest::readResponse(*c, pending, TIMEOUT_S).body, THOUSAND.substr(1, 2));
}

// Names are decoded first and then looked up among the known resources, so dots and slashes just
// make an unknown name. Both "%20" and "+" become a space, and "%2B" in either case becomes a
// plus. A broken escape such as "%zz" or "a%2" gives a different text, which tells a failed
// decoding from a failed lookup.
TEST(ResourceHandlersTest, URLsAreDecodedAndNeverLeaveTheTable)
{
	Downloads d;
	// Lies next to the resources folder, where "../etc/passwd" would lead if the name were used as
	// a path; the body would then be "secret" and not the error text.
	WebDataDirs::write(d.dirs.root, "etc/passwd", "secret");
	struct Case
	{
		std::string path;
		std::string status;
		std::string body;
	};
	for(const Case& c : {
	        Case{"/resource/my%20file%2Bx.jpg", "HTTP/1.1 200 OK", "JPEG"},
	        Case{"/resource/my+file%2bx.jpg", "HTTP/1.1 200 OK", "JPEG"},
	        Case{"/resource/..%2F..%2Fetc%2Fpasswd", "HTTP/1.1 404 Not Found", "resource not found."},
	        Case{"/resource/../etc/passwd", "HTTP/1.1 404 Not Found", "resource not found."},
	        Case{"/resource/absent.bin", "HTTP/1.1 404 Not Found", "resource not found."},
	        Case{"/resource/", "HTTP/1.1 404 Not Found", "resource not found."},
	        Case{"/resource/%zz", "HTTP/1.1 404 Not Found", "Error while returning resource."},
	        Case{"/resource/a%2", "HTTP/1.1 404 Not Found", "Error while returning resource."},
	    })
	{
		const Response r = d.get(c.path);
		EXPECT_EQ(r.status_line, c.status) << c.path;
		EXPECT_EQ(r.body, c.body) << c.path;
	}
	EXPECT_EQ(d.get("/resource/my%20file%2Bx.jpg").header_block,
	          okHead("max-age=1000000000, immutable", "image/jpeg", 4));
}

TEST(ResourceHandlersTest, ScreenshotsAndTiles)
{
	Downloads d;
	WebDataDirs::write(d.dirs.root, "shot12.jpg", "shot twelve");
	WebDataDirs::write(d.dirs.root, "first.png", "first tile");
	WebDataDirs::write(d.dirs.root, "second.jpg", "second tile");
	{
		// The server is already running, so the maps its handlers read are filled under the mutex.
		WorldStateLock lock(d.world_state->mutex);
		d.screenshot(12, "shot12.jpg", Screenshot::ScreenshotState_notdone); // state is not looked at
		d.screenshot(13, "gone.jpg", Screenshot::ScreenshotState_done);
		auto& tiles = d.world_state->map_tile_info.info;
		// Each tile has a first and a second screenshot, and the first one that is done is served.
		// At z = 3 both have state 1 and first.png is sent.
		tiles[Vec3i(1, 2, 3)] =
		    MapTileInfo{d.screenshot(0, "first.png", 1, false), d.screenshot(0, "second.jpg", 1, false)};
		// The first screenshot has state 0, so the second is used, and the content type follows
		// the file sent: image/jpeg instead of image/png.
		tiles[Vec3i(1, 2, 4)] =
		    MapTileInfo{d.screenshot(0, "first.png", 0, false), d.screenshot(0, "second.jpg", 1, false)};
		// With the first not done and no second to fall back on, the tile gives 404; the null
		// entry must be tolerated.
		tiles[Vec3i(1, 2, 5)] = MapTileInfo{d.screenshot(0, "first.png", 0, false), nullptr};
		tiles[Vec3i(-1, 2, 6)] = MapTileInfo{d.screenshot(0, "gone.png", 1, false), nullptr};
	}
	const std::string gone = d.dirs.root + "/gone.jpg";
	const std::string gone_tile = d.dirs.root + "/gone.png";
	struct Case
	{
		std::string path;
		std::string head; // "" for an HTML 200 or a 404, checked by status and body
		std::string status;
		std::string body;
	};
	const std::string html = "HTTP/1.1 200 OK";
	const std::string not_found = "HTTP/1.1 404 Not Found";
	// Failures do not share one status. Screenshot errors come back as 200 with a text, tile
	// errors as 404, and a picture that is done but missing on disk as 200 for both. The id parser
	// accepts "12abc" as 12 but refuses 99999999999, which does not fit in 32 bits.
	for(const Case& c : {
	        Case{"/screenshot/12", okHead("max-age=1209600", "image/jpeg", 11), html, "shot twelve"},
	        Case{"/screenshot/12abc", okHead("max-age=1209600", "image/jpeg", 11), html, "shot twelve"},
	        Case{"/screenshot/abc", "", html, "Error: Failed to parse screenshot_id"},
	        Case{"/screenshot/", "", html, "Error: Failed to parse screenshot_id"},
	        Case{"/screenshot/99999999999", "", html, "Error: Failed to parse screenshot_id"},
	        Case{"/screenshot/14", "", html, "Error: Couldn't find screenshot"},
	        Case{"/screenshot/13", "", html, "Failed to load file '" + gone + "'."},
	        Case{"/tile?x=1&y=2&z=3", okHead("max-age=1209600", "image/png", 10), html, "first tile"},
	        Case{"/tile?x=1&y=2&z=4", okHead("max-age=1209600", "image/jpeg", 11), html, "second tile"},
	        Case{"/tile?x=1&y=2&z=5", "", not_found, "Error: Map tile screenshot not done."},
	        Case{"/tile?x=-1&y=2&z=6", "", html, "Failed to load file '" + gone_tile + "'."},
	        Case{"/tile?x=1&y=2&z=7", "", not_found, "Error: Couldn't find map tile"},
	        Case{"/tile?x=1&y=2", "", not_found, "Error: value for key 'z' not found or empty"},
	        Case{"/tile?x=1&y=2&z=q", "", not_found, "Error: value for key 'z' could not be parsed as an int."},
	    })
	{
		const Response r = d.get(c.path);
		if(!c.head.empty())
		{
			EXPECT_EQ(r.header_block, c.head) << c.path;
		}
		EXPECT_EQ(r.status_line, c.status) << c.path;
		EXPECT_EQ(r.body, c.body) << c.path;
	}
}

TEST(ResourceHandlersTest, StalledClientHoldsNoLockAndACutFileEndsOnlyItsConnection)
{
	Downloads d;
	// 64 MiB, or 67,108,864 bytes, meant to be far more than the socket buffers take, so that the
	// server cannot finish sending while the client does not read.
	const size_t big_size = 64u << 20;
	d.addResource("big.bin", patternBytes(big_size));
	WebDataDirs::write(d.dirs.store->fragments_dir, "p.htmlfrag", "<p>page</p>");
	// The store has to load again, as the fragment for /page was written after the first load.
	d.dirs.store->loadAndCompressFiles();

	// Reads the head and a little of the body, then stops reading: the server blocks in its send.
	const auto startStalled = [&](RefCountedPtr<SocketInterface>& c, std::string& got)
	{
		c = d.server->connect();
		WebTest::writeString(*c, "GET /resource/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
		char buf[4096];
		// The number of reads is bounded, so a server that never completes the head fails the test
		// instead of hanging it. Some body bytes usually arrive with the head and stay in got.
		for(int i = 0; i < 1000 && got.find("\r\n\r\n") == std::string::npos; ++i)
			got.append(buf, c->readSomeBytes(buf, sizeof(buf)));
		// A failed assertion leaves just this lambda, not the test around it.
		ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
		EXPECT_EQ(got.substr(0, got.find("\r\n\r\n") + 4),
		          okHead("max-age=1000000000, immutable", "text/plain", big_size));
	};

	RefCountedPtr<SocketInterface> stalled;
	std::string got;
	startStalled(stalled, got);

	// Meanwhile a page (world-state mutex) and another download (resource manager mutex).
	const Response page = d.get("/page");
	// An answer here shows that the stalled send does not hold the world state mutex; the range
	// request below shows the same for the resource manager's.
	EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
	EXPECT_NE(page.body.find("<p>page</p>"), std::string::npos);
	EXPECT_EQ(d.get("/resource/thousand.bin", "Range: bytes=0-9\r\n").body, THOUSAND.substr(0, 10));

	// The stalled download was still under way: it now completes, whole and in order.
	std::string pending = got;
	// readResponse takes the head from pending and the rest from the socket.
	const Response rest = WebTest::readResponse(*stalled, pending, 120.0);
	EXPECT_EQ(rest.body.size(), big_size);
	// Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 64 MiB.
	EXPECT_TRUE(rest.body == patternBytes(big_size));

	// A file cut short while a client stalls ends that connection with fewer bytes than announced.
	RefCountedPtr<SocketInterface> cut;
	std::string cut_got;
	startStalled(cut, cut_got);
	// Cuts the file to nothing while the server is still sending it, after the full length has
	// already been announced in the head.
	std::filesystem::resize_file(d.world_state->resource_manager->localPathForURL("big.bin"), 0);
	// The server closes it at the short read; an idle keep-alive connection would only be closed
	// after 120 s, past this deadline.
	bool timed_out = false;
	cut_got += WebTest::readUntilClosed(*cut, 60.0, timed_out);
	EXPECT_FALSE(timed_out);
	// cut_got includes the head, so a total below big_size means that the body was certainly cut
	// short.
	EXPECT_LT(cut_got.size(), big_size);
	// A new connection still gets the small file whole, so the failed download did not take the
	// server down with it.
	EXPECT_EQ(d.get("/resource/thousand.bin").body, THOUSAND);
}
