// The router behind a real listener: the HTTPS redirect, public and browser-client files by
// encoding, not-found texts, development mode and bad input, with raw sockets and curl.
#include "website/WebServerRequestHandler.h"

#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/SiteTestSupport.h"

#include <gtest/gtest.h>

#include <zstd.h>

using SiteTest::closesUnanswered;
using SiteTest::fetch;
using SiteTest::TIMEOUT_S;
using SiteTest::WebDataDirs;
using WebTest::Response;

namespace
{

// The long run of spaces compresses well, and the .css extension makes the store precompress it.
const std::string CSS = "body { color: red; }\n" + std::string(300, ' ') + "p { margin: 0; }\n";
// The length of 8 is given explicitly for the signature. The .png extension keeps the file
// uncompressed, so its body is the same whatever the client accepts.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');

struct Site
{
	// Writes a file for each kind of route and loads the store before the server starts. The name
	// "a%2e%2eb" really has percent signs in it, which lets a test see whether paths are decoded.
	explicit Site(bool tls, bool dev_mode = false)
	{
		WebDataDirs::write(dirs.store->public_files_dir, "main.css", CSS);
		WebDataDirs::write(dirs.store->public_files_dir, "logo.png", PNG_BYTES);
		WebDataDirs::write(dirs.store->public_files_dir, "a%2e%2eb", "percent");
		WebDataDirs::write(dirs.store->webclient_dir, "webclient.html", "<html>client</html>");
		WebDataDirs::write(dirs.store->webclient_dir, "gui_client.data", "DATA");
		WebDataDirs::write(dirs.store->webclient_dir, "sub/dir/x.js", "let x = 1;");
		dirs.store->loadAndCompressFiles();
		server = SiteTest::startSite(dirs.store.ptr(), tls, dev_mode);
	}

	// Sends Host: localhost, so a plain listener serves the file and does not redirect. Each extra
	// header must end in CRLF, as the blank line that ends the head follows directly.
	Response get(const std::string& path, const std::string& extra_headers = "")
	{
		return fetch(*server, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
	}

	// Declared before the server and so destroyed after it: the store outlives the listener that
	// serves from it.
	WebDataDirs dirs;
	std::unique_ptr<WebTest::TestServer> server;
};

// Takes the output size from the frame header, so a frame that does not state its content size
// counts as bad.
std::string zstdDecompress(const std::string& in)
{
	const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
	if(size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "[bad frame]";
	std::string out(size, '\0');
	const size_t r = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
	return ZSTD_isError(r) ? "[bad frame]" : out;
}

// Gives the whole block in its exact order, as the tests compare it as one string. Vary is
// separate from the encoding because a raw reply of a precompressed file carries Vary too.
std::string fileHeaderBlock(const std::string& cache_control, const std::string& type, const std::string& encoding,
                            bool vary, size_t length)
{
	return "HTTP/1.1 200 OK\r\nCache-Control: " + cache_control + "\r\nContent-Type: " + type +
	       "\r\nCross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n"
	       "Connection: Keep-Alive\r\n" +
	       (encoding.empty() ? "" : "Content-Encoding: " + encoding + "\r\n") +
	       (vary ? "Vary: Accept-Encoding\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// runProgram and curl add to their output; these start it empty.
int curlFresh(WebTest::TestServer& server, const std::vector<std::string>& args, std::string& out)
{
	out.clear();
	return server.curl(args, out);
}

int runFresh(const std::vector<std::string>& argv, double timeout_s, std::string& out)
{
	out.clear();
	return NetTest::runProgram(argv, timeout_s, out);
}

} // namespace

TEST(WebServerRequestHandlerTest, PlainHTTPRedirectsUnlessTheLastHostIsExactlyLocalhost)
{
	Site site(/*tls=*/false);
	struct Case
	{
		const char* what;
		std::string head;     // after the request line
		std::string location; // "" for routed
	};
	const Case cases[] = {
	    {"localhost", "Host: localhost\r\n", ""},
	    {"header name in any case", "hOsT: localhost\r\n", ""},
	    {"capitals", "Host: LOCALHOST\r\n", "https://LOCALHOST/files/logo.png"},
	    {"with a port", "Host: localhost:80\r\n", "https://localhost:80/files/logo.png"},
	    {"none", "", "https:///files/logo.png"},
	    {"two, last wins (redirect)", "Host: localhost\r\nHost: example.com\r\n", "https://example.com/files/logo.png"},
	    {"two, last wins (routed)", "Host: example.com\r\nHost: localhost\r\n", ""},
	};
	for(const Case& c : cases)
	{
		// The same path is used for every case, so the head alone decides between the file and the
		// redirect.
		const Response r = fetch(*site.server, "GET /files/logo.png HTTP/1.1\r\n" + c.head + "\r\n");
		if(c.location.empty())
		{
			EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.what;
			EXPECT_EQ(r.body, PNG_BYTES) << c.what;
		}
		else
		{
			// Content-Length: 0 tells the client that the redirect has no body, so the connection
			// can be used again.
			EXPECT_EQ(r.header_block,
			          "HTTP/1.1 301 Redirect\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n")
			    << c.what;
			EXPECT_EQ(r.body, "") << c.what;
		}
	}
}

TEST(WebServerRequestHandlerTest, RedirectDropsTheQueryAndKeepsTheConnection)
{
	Site site(false);
	RefCountedPtr<SocketInterface> c = site.server->connect();
	WebTest::writeString(*c, "GET /parcel/7?a=1&b=2 HTTP/1.1\r\nHost: example.com\r\n\r\n");
	// Shared by both reads, so bytes that arrive beyond the first reply are not lost to the
	// second.
	std::string pending;
	const Response r = WebTest::readResponse(*c, pending, TIMEOUT_S);
	EXPECT_EQ(r.header_block,
	          "HTTP/1.1 301 Redirect\r\nLocation: https://example.com/parcel/7\r\nContent-Length: 0\r\n\r\n");
	// Sent on the same socket: it is answered only if the redirect left the connection open.
	WebTest::writeString(*c, "GET /files/logo.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
	EXPECT_EQ(WebTest::readResponse(*c, pending, TIMEOUT_S).body, PNG_BYTES);
}

TEST(WebServerRequestHandlerTest, HostWithAControlByteClosesUnanswered)
{
	Site site(false);
	// The host is copied into the Location header, where a line feed would begin a header line of
	// its own. The 16 is the full length of the last text, line feed included. Tab and DEL count
	// as control bytes as well.
	for(const std::string& host : {std::string("exa\x01mple.com"), std::string("a\tb"), std::string("x\x7f"),
	                               std::string("a\nLocation: evil", 16)})
		EXPECT_TRUE(closesUnanswered(*site.server, "GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) << host;
	// A new connection is served as usual, so only the refused ones were closed.
	EXPECT_EQ(site.get("/files/logo.png").body, PNG_BYTES);
}

TEST(WebServerRequestHandlerTest, TLSIsNeverRedirected)
{
	Site site(/*tls=*/true);
	// Each of these heads leads to a redirect on a plain listener, so getting the file shows that
	// TLS skips the host check.
	for(const std::string head : {"Host: example.com\r\n", "", "Host: LOCALHOST\r\n"})
		EXPECT_EQ(fetch(*site.server, "GET /files/logo.png HTTP/1.1\r\n" + head + "\r\n").body, PNG_BYTES) << head;
}

TEST(WebServerRequestHandlerTest, PublicFilesByAcceptEncodingWithExactHeaders)
{
	for(const bool tls : {false, true})
	{
		Site site(tls);
		// The expected lengths come from this record, since the compressed sizes depend on the
		// libraries.
		const WebDataFileRef css = site.dirs.store->getPublicFile("main.css");
		ASSERT_FALSE(css.isNull());
		struct Case
		{
			std::string accept;
			std::string encoding;
			size_t length;
		};
		// zstd is taken whenever it is offered, even when listed last, and deflate comes next.
		// "gzip, br" gets raw bytes, because the store keeps neither form. All five replies carry
		// Vary, the raw ones included, so that a cache keeps the forms apart.
		for(const Case& c : {Case{"Accept-Encoding: gzip, deflate, zstd\r\n", "zstd", css->zstd_data.size()},
		                     Case{"Accept-Encoding: zstd\r\n", "zstd", css->zstd_data.size()},
		                     Case{"Accept-Encoding: gzip, deflate\r\n", "deflate", css->deflate_data.size()},
		                     Case{"Accept-Encoding: gzip, br\r\n", "", CSS.size()}, Case{"", "", CSS.size()}})
		{
			const Response r = site.get("/files/main.css", c.accept);
			// The max-age is in seconds: 1209600 / 86400 = 14 days.
			EXPECT_EQ(r.header_block, fileHeaderBlock("max-age=1209600", "text/css", c.encoding, true, c.length))
			    << c.accept << " tls=" << tls;
			// A deflate body is checked here only by its headers and length; the curl test below
			// decodes one.
			if(c.encoding == "zstd")
			{
				EXPECT_EQ(zstdDecompress(r.body), CSS);
			}
			if(c.encoding.empty())
			{
				EXPECT_EQ(r.body, CSS);
			}
		}
		// Not precompressed: raw whatever is accepted, and no Vary.
		const Response png = site.get("/files/logo.png", "Accept-Encoding: zstd, deflate\r\n");
		EXPECT_EQ(png.header_block, fileHeaderBlock("max-age=1209600", "image/png", "", false, PNG_BYTES.size()));
		EXPECT_EQ(png.body, PNG_BYTES);
	}
}

TEST(WebServerRequestHandlerTest, CurlPlainAndTLSWithBodiesDecodedByOutsideTools)
{
	for(const bool tls : {false, true})
	{
		Site site(tls);
		const std::string dir = NetTest::makeTempDir();
		const std::string url = site.server->baseURL() + "/files/main.css";
		std::string out;
		// On a port other than the default, curl adds the port to Host, which a plain listener
		// answers with a redirect. The override avoids that; over TLS it is not needed.
		const std::vector<std::string> host_args =
		    tls ? std::vector<std::string>{} : std::vector<std::string>{"-H", "Host: localhost"};

		// zstd, decoded by Debian's zstd tool.
		std::vector<std::string> args = host_args;
		// Headers and body go to separate files. curl was not asked to decode, so the body file
		// holds the zstd frame as it was sent.
		args.insert(args.end(), {"-H", "Accept-Encoding: zstd", "-D", dir + "/h1", "-o", dir + "/b1.zst", url});
		ASSERT_EQ(curlFresh(*site.server, args, out), 0) << out;
		EXPECT_NE(FileUtils::readEntireFile(dir + "/h1").find("Content-Encoding: zstd\r\n"), std::string::npos);
		ASSERT_EQ(runFresh({"zstd", "-q", "-d", "-c", dir + "/b1.zst"}, 30, out), 0) << out;
		EXPECT_EQ(out, CSS);

		// deflate (zlib format), decoded by Python's zlib.
		args = host_args;
		args.insert(args.end(), {"-H", "Accept-Encoding: deflate", "-D", dir + "/h2", "-o", dir + "/b2", url});
		ASSERT_EQ(curlFresh(*site.server, args, out), 0) << out;
		EXPECT_NE(FileUtils::readEntireFile(dir + "/h2").find("Content-Encoding: deflate\r\n"), std::string::npos);
		// zlib.decompress needs the zlib header and checksum, so a bare deflate stream would make
		// the program fail.
		ASSERT_EQ(runFresh({"/usr/bin/python3", "-c",
		                    "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
		                    "'rb').read()))",
		                    dir + "/b2"},
		                   30, out),
		          0)
		    << out;
		EXPECT_EQ(out, CSS);

		// Raw.
		args = host_args;
		// With no Accept-Encoding and no output file, the body arrives raw in out.
		args.insert(args.end(), {url});
		ASSERT_EQ(curlFresh(*site.server, args, out), 0) << out;
		EXPECT_EQ(out, CSS);

		if(!tls)
		{
			// curl's own Host carries the port, so it is redirected.
			ASSERT_EQ(curlFresh(*site.server, {"-i", url}, out), 0) << out;
			EXPECT_NE(out.find("HTTP/1.1 301 Redirect\r\nLocation: https://127.0.0.1:" +
			                   std::to_string(site.server->port) + "/files/main.css\r\n"),
			          std::string::npos)
			    << out;
		}
	}
}

TEST(WebServerRequestHandlerTest, BrowserClientFormsFromMemory)
{
	Site site(true);
	struct Case
	{
		std::string path;
		std::string cache_control;
		std::string type;
		std::string body;
		bool vary;
	};
	// The entry page has a fixed URL and must be asked for again each time (max-age=0), while the
	// files it loads may be kept as immutable. "/webclient" yields webclient.html, and a path
	// below it is looked up with its folders.
	for(const Case& c :
	    {Case{"/webclient", "max-age=0", "text/html; charset=UTF-8", "<html>client</html>", true},
	     Case{"/gui_client.data", "max-age=1000000000, immutable", "application/octet-stream", "DATA", true},
	     Case{"/webclient/sub/dir/x.js", "max-age=1000000000, immutable", "text/javascript", "let x = 1;", true}})
	{
		const Response r = site.get(c.path);
		// No encoding was asked for, so the body is raw, yet Vary is present because a compressed
		// form exists.
		EXPECT_EQ(r.header_block, fileHeaderBlock(c.cache_control, c.type, "", c.vary, c.body.size())) << c.path;
		EXPECT_EQ(r.body, c.body) << c.path;
		const Response z = site.get(c.path, "Accept-Encoding: zstd\r\n");
		// The same three files can also be had as zstd, as .html, .data and .js are all
		// precompressed.
		EXPECT_EQ(zstdDecompress(z.body), c.body) << c.path;
	}
}

TEST(WebServerRequestHandlerTest, NotFoundTexts)
{
	Site site(true);
	struct Case
	{
		std::string request;
		std::string status;
		std::string body;
	};
	// Ends after the Host line without the blank line, so that the POST cases can add a
	// Content-Length before it.
	const std::string h = " HTTP/1.1\r\nHost: localhost\r\n";
	// A missing file and an unknown page have different texts but share status 404. An unmatched
	// POST is answered with 200 and its own text, and "/login" is one of those because no POST row
	// has that path. An empty name after "/files/" counts as a missing file.
	for(const Case& c :
	    {Case{"GET /files/nope" + h + "\r\n", "HTTP/1.1 404 Not Found", "No such file found or invalid filename"},
	     Case{"GET /files/" + h + "\r\n", "HTTP/1.1 404 Not Found", "No such file found or invalid filename"},
	     Case{"GET /webclient/" + h + "\r\n", "HTTP/1.1 404 Not Found", "No such file found or invalid filename"},
	     Case{"GET /webclient/nope.js" + h + "\r\n", "HTTP/1.1 404 Not Found",
	          "No such file found or invalid filename"},
	     Case{"GET /nope" + h + "\r\n", "HTTP/1.1 404 Not Found", "Unknown page"},
	     Case{"POST /nope" + h + "Content-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", "Unknown post URL"},
	     Case{"POST /login" + h + "Content-Length: 3\r\n\r\na=b", "HTTP/1.1 200 OK", "Unknown post URL"}})
	{
		const Response r = fetch(*site.server, c.request);
		EXPECT_EQ(r.status_line, c.status) << c.request;
		EXPECT_EQ(r.body, c.body) << c.request;
	}
	// "Unknown page" is 12 bytes long, and the reply has no other headers than its length.
	EXPECT_EQ(fetch(*site.server, "GET /nope" + h + "\r\n").header_block,
	          "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\n");
}

TEST(WebServerRequestHandlerTest, DevModeServesTheWebClientFromDisk)
{
	ConsoleCapture console;
	Site site(true, /*dev_mode=*/true);
	// Changed on disk after the load: development mode reads the disk on each request.
	WebDataDirs::write(site.dirs.store->webclient_dir, "sub/dir/x.js", "let x = 2;");
	// The store still holds "let x = 1;", so the 2 in the reply can only come from the disk. zstd
	// is offered to show that this route does not compress.
	const Response r = site.get("/webclient/sub/dir/x.js", "Accept-Encoding: zstd\r\n");
	// Unlike the replies from memory there is no Cache-Control, Vary or Content-Encoding, and the
	// cross-origin headers are absent too.
	EXPECT_EQ(r.header_block, "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nConnection: Keep-Alive\r\n"
	                          "Content-Length: 10\r\n\r\n");
	EXPECT_EQ(r.body, "let x = 2;");

	const Response missing = site.get("/webclient/gone.js");
	EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
	// The text differs from that of a file missing in memory, which tells the two routes apart.
	EXPECT_EQ(missing.body, "Failed to load file");
	EXPECT_TRUE(console.waitForLineStart("Failed to load file: Could not open '" + site.dirs.store->webclient_dir +
	                                         "/gone.js' for reading: ",
	                                     TIMEOUT_S));
	// The entry page and the data file still come from memory.
	EXPECT_EQ(site.get("/webclient").body, "<html>client</html>");
	EXPECT_EQ(site.get("/gui_client.data").body, "DATA");
}

TEST(WebServerRequestHandlerTest, BadInput)
{
	ConsoleCapture console;
	// Both modes get the shared cases, since only paths below "/webclient/" are handled
	// differently.
	for(const bool dev_mode : {false, true})
	{
		Site site(true, dev_mode);
		// Lies one level above the public and web client directories, so "../x" would reach a real
		// file. Its content, "outside", must not turn up in any reply.
		WebDataDirs::write(site.dirs.root, "x", "outside");
		struct Case
		{
			std::string what;
			std::string request;
			std::string body; // "[closed]": closed without a reply
		};
		// Includes the blank line, so each request built with it is complete and has no body.
		const std::string h = " HTTP/1.1\r\nHost: localhost\r\n\r\n";
		const std::string no_file = "No such file found or invalid filename";
		// Public names are looked up as keys, so dots have no special meaning and "../x" is simply
		// not found. Escapes stay as they are: "a%2e%2eb" finds the file with that very name. The
		// 60 KB path still fits within the header limit, whereas 65 KiB of header closes the
		// connection.
		std::vector<Case> cases = {
		    {"public traversal", "GET /files/../x" + h, no_file},
		    {"escaped dots, not decoded", "GET /files/%2e%2e%2fx" + h, no_file},
		    {"a name with escapes is looked up as it is", "GET /files/a%2e%2eb" + h, "percent"},
		    {"60 KB path", "GET /" + std::string(60000, 'a') + h, "Unknown page"},
		    {"65 KiB header", "GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(65 * 1024, 'a') + "\r\n\r\n",
		     "[closed]"},
		    {"PUT", "PUT /files/logo.png" + h, "[closed]"},
		    {"HEAD", "HEAD /files/logo.png" + h, "[closed]"},
		    {"lower-case get", "get /files/logo.png" + h, "[closed]"},
		};
		if(dev_mode)
		{
			// Reading from disk turns the path into a file name, so ".." and a leading slash are
			// refused by closing the connection. "%2e%2e" is not decoded and names a folder that
			// does not exist, so it ends in an ordinary load failure.
			cases.push_back({"dev traversal", "GET /webclient/../x" + h, "[closed]"});
			cases.push_back({"dev absolute", "GET /webclient//etc/passwd" + h, "[closed]"});
			cases.push_back({"dev escaped dots", "GET /webclient/%2e%2e/x" + h, "Failed to load file"});
		}
		else
		{
			// From memory the same paths are only keys that match nothing, and the client gets the
			// usual text.
			cases.push_back({"traversal from memory", "GET /webclient/../x" + h, no_file});
			cases.push_back({"absolute from memory", "GET /webclient//etc/passwd" + h, no_file});
		}
		for(const Case& c : cases)
		{
			// A refused request has no reply to parse, so it needs the helper that waits for the
			// close.
			if(c.body == "[closed]")
				EXPECT_TRUE(closesUnanswered(*site.server, c.request)) << c.what << " dev=" << dev_mode;
			else
				EXPECT_EQ(fetch(*site.server, c.request).body, c.body) << c.what << " dev=" << dev_mode;
		}
		// Later connections are served.
		EXPECT_EQ(site.get("/files/logo.png").body, PNG_BYTES);
	}
	// The capture spans both rounds, but these lines come from the development round, where the
	// paths are refused and not looked up.
	EXPECT_TRUE(console.waitForLine("Error while handling request with path '/webclient/../x': request "
	                                "'/webclient/../x' is not safe.",
	                                TIMEOUT_S));
	EXPECT_TRUE(console.waitForLine("Error while handling request with path '/webclient//etc/passwd': request "
	                                "'/webclient//etc/passwd' is not safe.",
	                                TIMEOUT_S));
}
