// Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/, with the project's own
// writers wherever it has one: records, databases, journals, world-state files, Base64 and
// WebSocket frames, batched meshes and their animation data, client protocol frames; UDP
// datagrams, znmesh, OBJ, MTL and STL files and small GLTF documents are laid out here.
// Usage: make_corpus <corpus directory>
#include "foundation/Base64.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/SocketBufferOutStream.h"
#include "foundation/StringUtils.h"
#include "fuzz/ClientWorkerFuzzWorld.h"
#include "fuzz/DatabaseSeeds.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzSocket.h"
#include "graphics/mesh/BatchedMesh.h"
#include "networking/WebSocket.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/support/ProtocolMessageTypes.h"
#include "world/DatabaseJournal.h"
#include "world/WorldStateStore.h"
#include <zstd.h>

#include <xxhash.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Builds seed inputs in memory and writes each as one file under corpus_root/<target>/. main sets
// corpus_root from its argument and then runs the seed functions in turn; they share that path and
// the scratch directory of fuzz_files, which some of them clear. A seed is usually a control byte
// or two that the target reads first, followed by a body that a project writer or a local layout
// helper produced. Order counts in places: chunkObjectSeeds reads back a voxel file that lodSeeds
// has written.
std::string corpus_root;

// Copies by the string's size, not up to a zero byte, so seeds with zeros inside arrive whole,
// provided the string itself was built with an explicit length.
Bytes bytesOf(const std::string& s)
{
	return Bytes(s.begin(), s.end());
}

// Puts a target's control bytes in front of a copy of the body; the body is left unchanged, so the
// same bytes can serve several seeds.
Bytes withPrefix(std::initializer_list<uint8_t> prefix, const Bytes& rest)
{
	Bytes b(prefix);
	b.insert(b.end(), rest.begin(), rest.end());
	return b;
}

// Target and name together are the path, so two seeds of one target need different names or they
// end up in the same file.
void put(const std::string& target, const std::string& name, const Bytes& data)
{
	const std::string dir = corpus_root + "/" + target;
	// Does nothing when the directory is already there, which lets every seed call it and lets the
	// program run again over an existing corpus.
	std::filesystem::create_directories(dir);
	fuzz_files::writeFile(dir + "/" + name, data.data(), data.size());
}

// Chosen for string literals as well, since a literal converts to std::string but not to Bytes. A
// literal ends at its first zero byte, which is why seeds whose control byte is zero start with
// std::string(1, '\0') or give an explicit length.
void put(const std::string& target, const std::string& name, const std::string& text)
{
	put(target, name, bytesOf(text));
}

// Runs the given writer on a fresh stream and returns a copy of what it wrote; the copy is needed
// because the stream and its buffer are gone once the function returns.
template <class F> Bytes written(F write)
{
	BufferOutStream out;
	write(out);
	return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
}

// The words joined by zero bytes after the given control byte(s) (none: a zero byte).
Bytes wordsWithZeros(const std::string& control, std::initializer_list<std::string> words)
{
	// An empty control string still gives one byte, a zero, so the first byte is a control byte in
	// any case and not the start of a word. With words "--triple" and "a" the result is a zero,
	// "--triple", a zero, "a".
	std::string s = control.empty() ? std::string(1, '\0') : control;
	bool first = true;
	for(const std::string& w : words)
	{
		// The separator goes before each word but the first, so n words have n - 1 zeros between
		// them and no zero follows the last one.
		if(!first) s.push_back('\0');
		s += w;
		first = false;
	}
	return bytesOf(s);
}

void textSeeds()
{
	put("fuzz_json", "object", R"({"name": "Morlevant", "port": 7600, "scale": -1.5e3, "ok": true, "none": null,
 "list": [1, 2.25, "three\n\u00e9\ud83d\ude00", [], {}], "nested": {"a": {"b": [false]}}})");
	// This literal is not raw, so each backslash is doubled: the last element reaches the parser
	// as the short escapes for the quote, backslash, slash, \b, \f, \n, \r and \t. The numbers
	// include negative zero, a double near the top of its range and the largest unsigned 64-bit
	// integer.
	put("fuzz_json", "array", "[0, -0, 1e308, 18446744073709551615, \"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]");
	// A document that is a bare number, with blanks on both sides to be skipped.
	put("fuzz_json", "number", "  42  ");

	// The port has blanks around its digits, the CDATA section holds text that would otherwise be
	// markup, and the last element mixes named entities with a hexadecimal character reference.
	put("fuzz_xml", "config", R"(<?xml version="1.0" encoding="utf-8"?>
<config>
	<hostname>example.org</hostname>
	<port> 7600 </port>
	<enabled>true</enabled>
	<nested><value>-12</value><flag>false</flag></nested>
	<![CDATA[raw <text>]]><!-- comment -->
	<entity>&lt;&amp;&#x41;</entity>
</config>)");

	// The length 14 is given because the third byte is zero and would end the literal after two
	// bytes. The text after it has values at the limits of their types: the lowest 32-bit integer,
	// the lowest finite double and the largest unsigned 64-bit integer.
	put("fuzz_parser", "numbers",
	    std::string("\x0c\x06\x00\x07\x08\x09\x0a\x0b\x03\x04\x05\x01\x02\x06", 14) + "  12345 abc _id9 -2147483648 " +
	        StringUtils::formatDoubleShortest(0.1) + " " + StringUtils::formatDoubleShortest(-1.7976931348623157e308) +
	        " 2.5f, Inf -Inf 18446744073709551615 true");
	// The two leading bytes are a literal of their own: a hex escape takes in every hex digit that
	// follows it, so "\x0aDEAD" would be read as a single escape.
	put("fuzz_parser", "hex", std::string("\x01\x0a", 2) + "DEADbeef0123");
	// 5e-324 is the smallest positive double, a subnormal. Its first control byte is zero, hence
	// the explicit length.
	put("fuzz_parser", "double", std::string("\x00\x0a", 2) + StringUtils::formatDoubleShortest(5e-324));

	std::string b64;
	const std::string plain = "Morlevant \x01\x02\xff bytes";
	Base64::encode(plain.data(), plain.size(), b64);
	put("fuzz_base64", "encoded", b64);
	// Four bytes are one full group of three and one byte over, which Base64 writes as eight
	// characters, the last two being '='.
	Base64::encode(plain.data(), 4, b64);
	put("fuzz_base64", "padded", b64);

	put("fuzz_arguments", "options",
	    wordsWithZeros("\x01", {"--port", "7600", "--name", "world", "--scale", "2.5", "--flag", "unnamed"}));
	// The empty control string makes wordsWithZeros put a zero byte first, where the seed above
	// has 1.
	put("fuzz_arguments", "triple", wordsWithZeros("", {"--triple", "a", "-3", "1e3"}));

	// The three URLs differ in which parts they have: all of scheme, host, port, path, query and
	// fragment; then only a path and a query; then a scheme and a host with nothing behind them.
	put("fuzz_url", "full", "https://user.example.org:7601/path/to/page.html?x=1&y=%20#frag");
	put("fuzz_url", "relative", "/webclient/index.html?world=w2");
	put("fuzz_url", "plain", "http://localhost");

	// fuzz_server_config: byte 0 then a credentials file, byte 1 then a configuration document.
	put("fuzz_server_config", "credentials",
	    std::string(1, '\0') + "password_hash_pepper:abcdefghijklmn\r\nsmtp password : x:y \n"
	                           "empty:\n  next line value\rlast: value");
	put("fuzz_server_config", "credentials_bad", std::string(1, '\0') + "a: 1\n\n");
	// fuzz_server_config sends any first byte other than 0 to parseServerConfig, so the 1 here
	// selects the configuration document.
	put("fuzz_server_config", "config", std::string(1, '\1') + R"(<?xml version="1.0" encoding="utf-8"?>
<morlevant_server_config>
	<webserver_fragments_dir>/srv/fragments</webserver_fragments_dir>
	<webserver_public_files_dir>/srv/public</webserver_public_files_dir>
	<webclient_dir>/srv/webclient</webclient_dir>
	<tls_certificate_path>/etc/cert.crt</tls_certificate_path>
	<tls_private_key_path>/etc/key.key</tls_private_key_path>
	<allow_light_mapper_bot_full_perms>false</allow_light_mapper_bot_full_perms>
	<update_parcel_sales>true</update_parcel_sales>
	<do_lua_http_request_rate_limiting>false</do_lua_http_request_rate_limiting>
</morlevant_server_config>)");
}

// Makes the first seed by letting WebSocket write into a recording socket, and lays out the second
// by hand because it needs the masking a client applies.
void webSocketSeeds()
{
	// Frames as the server writes them (unmasked), and one masked as a client sends them.
	Bytes frames{0x00}; // control byte: whole reads, default read sizes
	{
		// The socket has no input, as nothing is read from it; recorded points at out, which
		// collects the bytes that writeFrame sends.
		RefCountedPtr<FuzzSocket> rec = new FuzzSocket(nullptr, 0);
		Bytes out;
		rec->recorded = &out;
		RefCountedPtr<WebSocket> ws = new WebSocket(RefCountedPtr<SocketInterface>(rec.getPointer()));
		const uint32_t x = 0x01020304;
		// The first argument is the frame's opcode. The payload is x as it lies in memory, so its
		// bytes are in the host's order.
		ws->writeFrame(2, &x, 4);                             // binary
		ws->writeFrame(9, "ping", 4);                         // ping
		// 125 is the longest payload whose length fits in the frame's second byte; 200 is above it
		// and so needs the extended length field.
		ws->writeFrame(1, std::string(200, 'a').data(), 200); // 16-bit length
		ws->writeFrame(2, "", 0);
		// A close frame's payload starts with a big-endian status code: 0x03e8 is 1000, normal
		// closure.
		ws->writeFrame(8, "\x03\xe8", 2); // close
		frames.insert(frames.end(), out.begin(), out.end());
	}
	// Under control byte 0, fuzz_websocket first takes a 32-bit integer, which the four bytes of
	// the first frame supply, and then a block of block_sizes[1], that is 3 bytes.
	put("fuzz_websocket", "server_frames", frames);

	// The high bit makes the connection hand over small pieces: 1 + (0x83 & 7) gives pieces of 4
	// bytes, so the frame's header and masking key are split between reads.
	Bytes masked{0x83};
	const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
	const std::string payload = "masked client payload";
	// 0x82 is the final-fragment bit together with opcode 2, a binary message.
	masked.push_back(0x82);
	// The high bit says that a masking key follows. The payload has 21 bytes, so the byte is 0x95.
	// This one-byte form holds only up to 125, because 126 and 127 announce a longer length field.
	masked.push_back(0x80 | (uint8_t)payload.size());
	masked.insert(masked.end(), key, key + 4);
	// Masking is an XOR with the key repeated every four bytes, so the receiver gets the payload
	// back by doing the same again.
	for(size_t i = 0; i < payload.size(); ++i)
		masked.push_back((uint8_t)payload[i] ^ key[i % 4]);
	put("fuzz_websocket", "masked_fragments", masked);
}

void httpSeeds()
{
	// The five bytes of "hello" match Content-Length exactly.
	put("fuzz_http_reply", "fixed",
	    "\x02HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
	// The sizes are hexadecimal and count only the data: "Wiki" is 4 and "pedia " with its blank
	// is 6, joined to "Wikipedia ". The second size line carries a chunk extension, and the chunk
	// of size 0 ends the body.
	put("fuzz_http_reply", "chunked",
	    "\x85HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n6;ext=1\r\npedia \r\n0\r\n\r\n");
	// There is neither a length nor chunked coding here, so only the end of the connection marks
	// the end of the body.
	put("fuzz_http_reply", "until_close", "\x02HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nno such page");
	put("fuzz_http_reply", "redirect", "\x40HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");

	// Two requests back to back on one connection: the first leaves it open and the second asks to
	// close it. The first also has a negative query value, an escaped letter, two cookies and a
	// list of two ranges.
	put("fuzz_http_request", "get",
	    "\x02GET /parcel/12?a=1&n=-7&b=%41 HTTP/1.1\r\nHost: localhost\r\nCookie: site-b=abc; other=1\r\n"
	    "Range: bytes=0-99, 200-\r\nAccept-Encoding: deflate, zstd\r\n\r\n"
	    "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
	// Content-Length must equal the body's 27 bytes; change the form text and this number has to
	// change too.
	put("fuzz_http_request", "post",
	    "\x87POST /login_post HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
	    "Content-Length: 27\r\n\r\nusername=bob&password=a%20b");
	std::string upgrade = "\x01GET /websocket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
	                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
	                      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Version: 13\r\n\r\n";
	// One masked binary frame straight after the request: two header bytes, the key 01 02 03 04
	// and four payload bytes, ten in all. Unmasked, the payload is 00 00 00 01.
	upgrade += std::string("\x82\x84\x01\x02\x03\x04\x01\x02\x03\x05", 10);
	put("fuzz_http_request", "websocket_upgrade", upgrade);
	// The two length headers are written differently but have the same value, 3. The next request
	// starts right after "a=b" with no separator, so it is found only if exactly three body bytes
	// were taken.
	put("fuzz_http_request", "post_equal_lengths_in_small_reads",
	    "\x83POST /a HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 003\r\n\r\na=bGET /b HTTP/1.1\r\n\r\n");
	put("fuzz_http_request", "post_chunked",
	    "\x04POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=b\r\n0\r\n\r\n");
	// Announces ten million bytes and sends three, so the input ends in the middle of the body.
	put("fuzz_http_request", "post_largest_announced", "\x02POST / HTTP/1.1\r\nContent-Length: 10000000\r\n\r\na=b");
}

void webSiteSeeds()
{
	// Control byte: bit 0 TLS, bit 1 development mode, bit 2 read-only mode, bit 7 small reads.
	const std::string h = " HTTP/1.1\r\nHost: localhost\r\n";
	// h ends after the Host line and leaves the header block open. Every request therefore needs
	// one more empty line, and that is why the pieces below start with "\r\n": it closes the
	// request before. Further header lines go between h and that empty line.
	put("fuzz_web_site", "public_files_by_encoding",
	    "\x01GET /files/main.css" + h + "Accept-Encoding: zstd\r\n\r\nGET /files/main.css" + h +
	        "Accept-Encoding: deflate\r\n\r\nGET /files/logo.png" + h + "\r\nGET /files/nope" + h + "\r\n");
	// The POST stands last and its length covers exactly "a=b".
	put("fuzz_web_site", "webclient_forms",
	    "\x01GET /webclient" + h + "\r\nGET /gui_client.data" + h + "\r\nGET /webclient/sub/x.js" + h +
	        "\r\nGET /webclient/" + h + "\r\nGET /about" + h + "\r\nPOST /login_post" + h +
	        "Content-Length: 3\r\n\r\na=b");
	// 0x83 sets TLS, development mode and small reads, the pieces being 1 + (0x83 & 31) = 4 bytes.
	// The parent-directory step comes once percent-encoded and once plainly.
	put("fuzz_web_site", "dev_mode_disk",
	    "\x83GET /webclient/sub/x.js" + h + "\r\nGET /webclient/%2e%2e/x" + h + "\r\nGET /webclient/../x" + h + "\r\n");
	// The control byte is zero, so it is added as a one-character string, and TLS is off. The
	// requests have a foreign host, the same host twice in different case, no host, and a control
	// character in the host. The literal is split before "b" because \x01b would be one escape.
	put("fuzz_web_site", "plain_redirects",
	    std::string(1, '\0') +
	        std::string("GET /parcel/1?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n"
	                    "Host: LOCALHOST\r\n\r\nGET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: a\x01"
	                    "b\r\n\r\n"));
	// Origin and Host name the same host and two subprotocols are offered. The cookie's key abc
	// belongs to neither of the sessions that restoreAccounts makes.
	std::string upgrade = "\x01GET /websocket HTTP/1.1\r\nHost: localhost\r\nOrigin: https://localhost\r\n"
	                      "Cookie: site-b=abc\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
	                      "Sec-WebSocket-Protocol: a, b\r\n\r\n";
	// The frame gives ReadingLauncher something to read once the connection has been handed over.
	upgrade += std::string("\x82\x84\x01\x02\x03\x04\x01\x02\x03\x05", 10);
	put("fuzz_web_site", "websocket_upgrade", upgrade);
	// a.bin holds the ten bytes 0123456789, so 2-5 asks for "2345" and 10- starts just past the
	// end. empty.bin has no bytes at all, absent.bin is known to the resource manager but has no
	// file, and %zz is not a valid escape.
	put("fuzz_web_site", "resources_and_ranges",
	    "\x01GET /resource/a.bin" + h + "Range: bytes=2-5\r\n\r\nGET /resource/a.bin" + h +
	        "Range: bytes=10-\r\n\r\nGET /resource/my%20file.jpg" + h + "If-Modified-Since: x\r\n\r\n" +
	        "GET /resource/empty.bin" + h + "Range: bytes=0-\r\n\r\nGET /resource/absent.bin" + h +
	        "\r\nGET /resource/%zz" + h + "\r\n");
	// Tile (0, 0, 0) has screenshot 1 as its current one and tile (1, 0, 0) has no current one;
	// the last request leaves out z. The screenshot ids are a number with a letter behind it and
	// no number at all.
	put("fuzz_web_site", "screenshots_and_tiles",
	    "\x01GET /screenshot/1x" + h + "\r\nGET /screenshot/x" + h + "\r\nGET /tile?x=0&y=0&z=0" + h +
	        "\r\nGET /tile?x=1&y=0&z=0" + h + "\r\nGET /tile?x=0&y=0" + h + "\r\n");
	// Builds a whole POST request, with a session cookie only when a key is given. The length is
	// taken from the body, so the next request in the string starts exactly where the server
	// expects it.
	const auto post = [&h](const std::string& path, const std::string& body, const std::string& key = "")
	{
		return "POST " + path + h +
		       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
		       "\r\n" + (key.empty() ? "" : "Cookie: site-b=" + key + "\r\n") + "\r\n" + body;
	};
	// The name u%3Cuser-key decodes to "u<user-key", which is user 1, whose password is
	// "password1"; so the first log-in matches and the second fails on the password. The last
	// request shows the cookie of the session that was just logged out.
	put("fuzz_web_site", "sign_up_log_in_log_out",
	    "\x01" +
	        post("/signup_post?return=%2Fa", "username=newcomer&email=n%40x.test&password=123456&return=%2Faccount") +
	        post("/signup_post", "username=ab&password=1") +
	        post("/login_post", "username=u%3Cuser-key&password=password1") +
	        post("/login_post", "username=u%3Cuser-key&password=wrong&return=%2Fx%3Fy") +
	        post("/logout_post", "", "user-key") + "GET /account" + h + "Cookie: site-b=user-key\r\n\r\n");
	// The session keys, the e-mail address and the token "fuzz-token" all come from
	// restoreAccounts, which gives user 1 a pending reset. The token is first used with a long
	// password and then again with one of two characters.
	put("fuzz_web_site", "password_change_and_reset",
	    "\x01" + post("/change_password_post", "current_password=password1&new_password=another+one", "user-key") +
	        post("/change_password_post", "new_password=123", "admin-key") +
	        post("/reset_password_post", "username=user-key%40x.test") + "GET /reset_password_email?token=fuzz-token" +
	        h + "\r\n" + post("/set_new_password_post", "reset_token=fuzz-token&password=fresh+password") +
	        post("/set_new_password_post", "reset_token=fuzz-token&password=12"));
	// The query values decode to text with '<' and '"' in it, which the pages have to escape where
	// they show it.
	put("fuzz_web_site", "account_form_pages",
	    "\x01GET /login?return=/parcel/3&msg=a%3Cb" + h + "\r\nGET /signup?return=%22" + h + "\r\nGET /reset_password" +
	        h + "\r\nGET /change_password" + h + "Cookie: site-b=admin-key\r\n\r\nGET /account" + h +
	        "Cookie: site-b=admin-key\r\n\r\n");
	// restoreAccounts gives user 1 the secrets B, a and "a<b". So adding "a" meets a name that is
	// taken, deleting B finds its record and deleting zz finds none. Only user 1 has a script log;
	// the administrator's request meets the case without one.
	put("fuzz_web_site", "secrets_and_script_log",
	    "\x01GET /secrets" + h + "Cookie: site-b=user-key\r\n\r\n" +
	        post("/add_secret_post", "secret_name=n&secret_value=v", "user-key") +
	        post("/add_secret_post", "secret_name=a&secret_value=v", "user-key") +
	        post("/delete_secret_post", "secret_name=B", "user-key") +
	        post("/delete_secret_post", "secret_name=zz", "user-key") + "GET /script_log" + h +
	        "Cookie: site-b=user-key\r\n\r\nGET /script_log" + h + "Cookie: site-b=admin-key\r\n\r\n");
	// 0x05 sets TLS and read-only mode, in which the two posts try to change accounts and secrets.
	put("fuzz_web_site", "read_only_accounts",
	    "\x05" + post("/signup_post", "username=newcomer&password=123456") +
	        post("/add_secret_post", "secret_name=n", "user-key") + "GET /signup" + h + "\r\n");
	const std::string user = "Cookie: site-b=user-key\r\n";
	const std::string admin = "Cookie: site-b=admin-key\r\n";
	// Like post, but takes a complete cookie line, such as user or admin above, with its own line
	// end. An empty string leaves the cookie out and makes the request a visitor's.
	const auto form = [&](const std::string& path, const std::string& cookie, const std::string& body)
	{
		return "POST " + path + h + cookie +
		       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
		       "\r\n\r\n" + body;
	};
	// Parcel 1 exists and parcel 7 does not. The ids also come with a letter behind the number and
	// without any number, and parcel 1 is shown both to its owner and to the administrator.
	put("fuzz_web_site", "public_pages",
	    "\x01GET /" + h + user + "\r\nGET /map" + h + "\r\nGET /parcel/1x" + h + user + "\r\nGET /parcel/1" + h +
	        admin + "\r\nGET /parcel/abc" + h + "\r\nGET /p/1" + h + "\r\nGET /p/7" + h + "\r\nGET /faq" + h +
	        "\r\nGET /bot_status" + h + "\r\nGET /about_scripting" + h + "\r\n");
	// Auction 1 is running and auction 2 is sold, so the buying pages and posts meet both states.
	// Of the orders, 1 belongs to user 1, 2 to the administrator and 3 to a user who does not
	// exist. 4294967296 is 2^32, one more than 32 bits can hold.
	put("fuzz_web_site", "auction_and_order_pages",
	    "\x01GET /parcel_auction_list" + h + "\r\nGET /recent_parcel_sales" + h + "\r\nGET /parcel_auction/1" + h +
	        admin + "\r\nGET /parcel_auction/2x" + h + "\r\nGET /parcel_auction/abc" + h +
	        "\r\nGET /buy_parcel_with_paypal/1" + h + user + "\r\nGET /buy_parcel_with_coinbase/1" + h +
	        "\r\nGET /buy_parcel_with_coinbase/2" + h + user + "\r\n" +
	        form("/buy_parcel_now_paypal", "", "parcel_auction_id=1") + form("/buy_parcel_now_coinbase", "", "x=1") +
	        form("/buy_parcel_with_paypal_post", user, "parcel_auction_id=1") +
	        form("/buy_parcel_with_paypal_post", user, "parcel_auction_id=2") + "GET /parcel_auction/1" + h +
	        "\r\nGET /order/1" + h + user + "\r\nGET /order/2" + h + user + "\r\nGET /order/3" + h + user +
	        "\r\nGET /order/2" + h + admin + "\r\nGET /order/4294967296" + h + user + "\r\nGET /order/1" + h + "\r\n");
	// The start offsets are the largest signed 32-bit integer and a negative number. Post 1 is
	// published and post 2 a draft, which the administrator views and then edits.
	put("fuzz_web_site", "news_pages_and_edits",
	    "\x01GET /news?start=2147483647" + h + "\r\nGET /news?start=-3" + h + "\r\nGET /news_post/2" + h + admin +
	        "\r\nGET /news_post/abc" + h + "\r\nGET /edit_news_post?post_id=1" + h + admin + "\r\n" +
	        form("/edit_news_post_post", admin, "post_id=2&title=%3Cb%3E&content=c&published=checked") +
	        form("/delete_news_post", admin, "post_id=x"));
	// Parcel 1 belongs to user 1 and has the administrator, user 0, as its writer. So the name
	// added is one that is already on the list, and the removal that follows takes that entry off.
	// The description decodes to the characters '"', '<' and '&'.
	put("fuzz_web_site", "parcel_edits",
	    "\x01GET /add_parcel_writer?parcel_id=1" + h + user + "\r\nGET /remove_parcel_writer?parcel_id=1&writer_id=0" +
	        h + "\r\nGET /edit_parcel_description?parcel_id=1" + h + "\r\n" +
	        form("/add_parcel_writer_post", user, "parcel_id=1&writer_name=u%3Cadmin-key") +
	        form("/remove_parcel_writer_post", user, "parcel_id=1&writer_id=0") +
	        form("/edit_parcel_description_post", user, "parcel_id=1&description=%22%3C%26") +
	        form("/regenerate_parcel_screenshots", user, "parcel_id=1") +
	        form("/add_parcel_writer_post", user, "parcel_id=&writer_name=x") + "GET /add_parcel_writer?parcel_id=q" +
	        h + "\r\n");
	// The administrator's record and form pages, good ids, then refused by a user, then one malformed
	// id, which ends the connection.
	put("fuzz_web_site", "admin_record_and_form_pages",
	    "\x01GET /admin_lod_chunks" + h + admin + "\r\nGET /admin_news_posts" + h + admin + "\r\nGET /admin_order/1" +
	        h + admin + "\r\nGET /admin_order/2x" + h + admin + "\r\nGET /admin_parcel_auction/1" + h + admin +
	        "\r\nGET /admin_parcel_auction/9" + h + admin + "\r\nGET /admin_orv_eth_transaction/1" + h + admin +
	        "\r\nGET /admin_orv_eth_transaction/7" + h + admin + "\r\nGET /admin_user/1" + h + admin +
	        "\r\nGET /admin_user/4294967295" + h + admin + "\r\nGET /admin_create_parcel_auction/1" + h + admin +
	        "\r\nGET /admin_set_parcel_owner/1" + h + admin + "\r\nGET /admin_set_parcel_owner/3" + h + admin +
	        "\r\nGET /admin_map" + h + admin + "\r\nGET /admin_user/1" + h + user + "\r\nGET /admin_map" + h +
	        "\r\nGET /admin_user/4294967296" + h + admin + "\r\n");
	// The order page without an id is requested first with the user's cookie and then with the
	// administrator's, so that the refusal of a user and the handling of the id are both met.
	put("fuzz_web_site", "admin_record_page_bad_id",
	    "\x05GET /admin_orv_eth_transaction/1" + h + admin + "\r\nGET /admin_order/" + h + user +
	        "\r\nGET /admin_order/" + h + admin + "\r\nGET /admin_map" + h + admin + "\r\n");
	// The administration actions, by the administrator, a user and a visitor, with good and bad fields.
	put("fuzz_web_site", "admin_parcel_actions",
	    "\x01" +
	        form("/admin_create_parcel_auction_post", admin,
	             "parcel_id=1&auction_start_time=0&auction_end_time=72&auction_start_price=10&auction_end_price=1") +
	        form("/admin_create_parcel_auction_post", admin,
	             "parcel_id=1&auction_start_time=1e300&auction_end_time=Inf&auction_start_price=x") +
	        form("/admin_set_parcel_owner_post", admin, "parcel_id=1&new_owner_id=0") +
	        form("/admin_regenerate_parcel_auction_screenshots", admin, "parcel_auction_id=1") +
	        form("/admin_regenerate_parcel_screenshots", admin, "parcel_id=1") +
	        form("/admin_regenerate_multiple_parcel_screenshots", admin, "start_parcel_id=0&end_parcel_id=5") +
	        form("/admin_terminate_parcel_auction", admin, "parcel_auction_id=1") +
	        form("/admin_mark_parcel_as_nft_minted_post", admin, "parcel_id=1") +
	        form("/admin_mark_parcel_as_not_nft_post", user, "parcel_id=1") +
	        form("/admin_mark_parcel_as_not_nft_post", "", "parcel_id=x"));
	// Read-only mode is already on from the control byte. Flag index 64 is one past the last bit
	// of a 64-bit word, and user 9 does not exist. At the end, one action comes from an ordinary
	// user and one as a GET instead of a POST.
	put("fuzz_web_site", "admin_site_actions",
	    "\x05" + form("/admin_set_server_admin_message_post", admin, "msg=a%3Cb") +
	        form("/admin_set_read_only_mode_post", admin, "read_only_mode=1") +
	        form("/admin_set_feature_flag_post", admin, "flag_bit_index=64&new_value=1") +
	        form("/admin_force_dyn_tex_update_post", admin, "") +
	        form("/admin_set_user_as_world_gardener_post", admin, "user_id=1&gardener=1") +
	        form("/admin_set_user_allow_dyn_tex_update_post", admin, "user_id=9&allow=") +
	        form("/admin_new_news_post", admin, "") + form("/admin_regen_map_tiles_post", admin, "") +
	        form("/admin_recreate_map_tiles_post", admin, "") +
	        form("/admin_rebuild_world_lod_chunks", admin, "world_name=") + form("/admin_new_news_post", user, "") +
	        "GET /admin_new_news_post" + h + admin + "\r\n");
	// 64 hex digits after 0x, which is 32 bytes. The second request below keeps the length but
	// ends in 'g', which is not a hex digit.
	const std::string hash = "0x" + std::string(63, 'a') + "b";
	// restoreAdminRecords leaves only transaction 1, so id 2 names none when it is first used.
	// Deleting transaction 1 comes near the end because the requests before it still need the
	// record. The nonces are negative on purpose.
	put("fuzz_web_site", "admin_eth_transaction_actions",
	    "\x01" + form("/admin_set_transaction_state_hash", admin, "transaction_id=1&hash=" + hash) +
	        form("/admin_set_transaction_state_hash", admin, "transaction_id=1&hash=0x" + std::string(63, 'a') + "g") +
	        form("/admin_set_transaction_nonce", admin, "transaction_id=1&nonce=-1") +
	        form("/admin_set_transaction_state_to_completed_post", admin, "transaction_id=1") +
	        form("/admin_set_transaction_state_to_new_post", admin, "transaction_id=2") +
	        form("/admin_retry_parcel_mint_post", admin, "parcel_id=1") +
	        form("/admin_retry_parcel_mint_post", admin, "parcel_id=2") +
	        form("/admin_set_min_next_nonce_post", admin, "min_next_nonce=-7") +
	        form("/admin_delete_transaction_post", admin, "transaction_id=1") +
	        form("/admin_delete_transaction_post", user, "transaction_id=x"));
	// The administration pages, by the administrator, a user and a visitor, read-only mode on.
	put("fuzz_web_site", "admin_pages",
	    "\x05GET /admin" + h + admin + "\r\nGET /admin_users" + h + admin + "\r\nGET /admin_parcels" + h + admin +
	        "\r\nGET /admin_parcel_auctions" + h + admin + "\r\nGET /admin_orders" + h + admin +
	        "\r\nGET /admin_orv_eth_transactions" + h + admin + "\r\nGET /admin_orders" + h + user + "\r\nGET /admin" +
	        h + "\r\n" + form("/admin_set_transaction_state_to_new_post", admin, "transaction_id=1") +
	        "GET /admin_orv_eth_transactions" + h + admin + "\r\n");
	// Decoded, the start time is 2024-03-05T18:30, while the end time breaks off after the first
	// digit of the hour, so one date is complete and the other is not.
	put("fuzz_web_site", "event_pages_and_edits",
	    "\x01GET /events?start=-3" + h + "\r\nGET /event/1" + h + user + "\r\nGET /event/x" + h +
	        "\r\nGET /edit_event?event_id=1" + h + user + "\r\nGET /create_event" + h + user + "\r\n" +
	        form("/create_event_post", user, "title=%3Cb%3E&start_time=2024-03-05T18%3A30&end_time=2024-03-05+1") +
	        form("/edit_event_post", user, "event_id=1&parcel_id=&published=checked&start_time=x") +
	        form("/delete_event_post", user, "event_id=-1"));
	// The address and signature stand in the query and the body is empty. Both are much shorter
	// than the 20 bytes of an address and the 65 bytes of a signature.
	put("fuzz_web_site", "eth_pages_and_actions",
	    "\x01GET /prove_eth_address_owner" + h + user + "\r\n" +
	        form("/account_eth_sign_message_post?address=0x00&sig=0x1234", user, "") +
	        "GET /make_parcel_into_nft?parcel_id=1" + h + user + "\r\n" +
	        form("/make_parcel_into_nft_post", user, "parcel_id=1") +
	        form("/claim_parcel_owner_by_nft_post", user, "parcel_id=1") + "GET /prove_parcel_owner_by_nft" + h + user +
	        "\r\nGET /making_parcel_into_nft?parcel_id=1" + h + "\r\nGET /parcel_claim_invalid" + h + "\r\n");
	// /about comes from the store's generic page table. The last request sends two cookies of the
	// same name, the first with an unknown key and the second with a valid one, so the outcome
	// depends on which of them is taken.
	put("fuzz_web_site", "generic_page_with_sessions",
	    "\x01GET /about" + h + "Cookie: site-b=admin-key\r\n\r\nGET /about" + h +
	        "Cookie: a=b; site-b=user-key\r\n\r\nGET /about" + h + "Cookie: site-b=nope; site-b=user-key\r\n\r\n");
}

// The first byte says what the rest is: 0 a signature and its message, 1 an address, 2 a hash, 3 a
// node's reply behind a two-byte status, 4 a date and time.
void ethSeeds()
{
	// 128 hex digits, the two 32-byte halves of a signature. The seeds add the one-byte recovery
	// value themselves, which makes 65 bytes.
	const std::string rs = "d1f63a18b4b1a38f5505165432f66da7a2c5d2e352c9bdf2e3bdc6f5ca40c0ee"
	                       "52f4b59b75420f13d045f7a7cd12407f1232abe7abccb151f63fcab57adbc0ae";
	put("fuzz_eth", "signature",
	    std::string(1, '\0') + "0x" + rs +
	        "1c\nPlease sign this message to confirm you own the Ethereum account.\n"
	        "(Unique string: 00112233445566778899aabbccddeeff)");
	// The same 64 bytes with 0x1f, decimal 31, as the last byte instead of 0x1c, decimal 28.
	put("fuzz_eth", "signature_bad_v", std::string(1, '\0') + "0x" + rs + "1f\nmessage");
	// The control byte is a separate literal because the '0' of "0x" is a hex digit and would
	// become part of the escape.
	put("fuzz_eth", "address",
	    "\x01"
	    "0x8fc64eaf6934e314be288a4d9f0643cde1a9d0a0");
	put("fuzz_eth", "hash",
	    "\x02"
	    "0x" +
	        rs.substr(0, 64));
	// The address padded on the left with zeros to a 32-byte word: 24 zeros and 40 address digits.
	const std::string word = "0x0000000000000000000000008fc64eaf6934e314be288a4d9f0643cde1a9d0a0";
	// The status follows the control byte with its high byte first, so 0x00c8 is 200. The length 3
	// is needed because the middle byte is zero.
	put("fuzz_eth", "reply_result",
	    std::string("\x03\x00\xc8", 3) + "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"" + word + "\"}");
	put("fuzz_eth", "reply_error",
	    std::string("\x03\x00\xc8", 3) + "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"reverted\"}}");
	// 0x01f4 is 500, an error status with a body that is still valid JSON.
	put("fuzz_eth", "reply_500", std::string("\x03\x01\xf4", 3) + "{}");
	put("fuzz_eth", "date_time",
	    "\x04"
	    "2024-03-05T18:30");
	put("fuzz_eth", "date_time_space",
	    "\x04"
	    "2024-03-05 18:30:59");
}

void recordSeeds()
{
	// Every record seed starts with two bytes, its kind and a protocol version. The version is
	// nonzero only for the parcel's network form.
	auto rec = [](uint8_t kind, const std::string& name, const Bytes& body, uint8_t protocol = 0) {
		put("fuzz_records", name, withPrefix({kind, protocol}, body));
	};

	WorldObjectRef ob = new WorldObject();
	ob->uid = 17;
	ob->model_url = "model_17.bmesh";
	ob->content = "content";
	ob->materials.push_back(new WorldMaterial());
	ob->materials[0]->colour_texture_url = "tex.png";
	setAABBOSAndDerivedValues(*ob, Vec3f(-1, -1, -1), Vec3f(1, 2, 3));
	rec(0, "world_object", written([&](BufferOutStream& o) { writeWorldObjectToStream(*ob, o); }));
	Bytes net = written([&](BufferOutStream& o) { writeWorldObjectToNetworkStream(*ob, o); });
	// The network writer puts the UID first, but the matching reader expects it to have been taken
	// off already, so the seed begins after it.
	rec(1, "world_object_network", Bytes(net.begin() + sizeof(UID), net.end()));
	rec(2, "world_material", written([&](BufferOutStream& o) { writeWorldMaterialToStream(*ob->materials[0], o); }));

	WorldSettings settings;
	settings.value_a = 0.5f;
	settings.url_set_a[0] = "sky.png";
	rec(3, "world_settings", written([&](BufferOutStream& o) { settings.writeToStream(o); }));

	AvatarRef avatar = new Avatar();
	avatar->name = "alice";
	Bytes av = written([&](BufferOutStream& o) { writeAvatarToNetworkStream(*avatar, o); });
	// Cut after the UID for the same reason as the object's network form.
	rec(4, "avatar_network", Bytes(av.begin() + sizeof(UID), av.end()));
	AvatarSettings avatar_settings;
	avatar_settings.model_url = "avatar.glb";
	avatar_settings.materials.push_back(new WorldMaterial());
	rec(5, "avatar_settings", written([&](BufferOutStream& o) { writeAvatarSettingsToStream(avatar_settings, o); }));

	ParcelRef parcel = new Parcel();
	parcel->id = 12;
	parcel->description = "a parcel by the sea";
	parcel->admin_ids = {3, 4};
	parcel->writer_ids = {4};
	parcel->parcel_auction_ids = {2};
	rec(6, "parcel", written([&](BufferOutStream& o) { parcel->writeToStream(o); }));
	// The writer gets the protocol version as an argument and the same number goes into the seed's
	// second byte, so reader and writer can agree on the layout. The parcel's id is cut off the
	// front.
	for(uint8_t protocol : {31, 32, 40})
	{
		const Bytes b = written([&](BufferOutStream& o) { parcel->writeToNetworkStream(o, protocol); });
		rec(7, "parcel_network_" + std::to_string(protocol), Bytes(b.begin() + sizeof(ParcelID), b.end()), protocol);
	}

	LODChunkRef chunk = new LODChunk();
	chunk->mesh_url = "chunk.bmesh";
	chunk->compressed_mat_info = {1, 2, 3};
	rec(8, "lod_chunk", written([&](BufferOutStream& o) { writeLODChunkToStream(*chunk, o); }));

	UserRef user = new User();
	user->id = 3;
	user->name = "alice";
	user->email_address = "alice@mail.example.org";
	PasswordReset reset;
	reset.created_time = TimeStamp(1700000000);
	reset.token_hash.fill(0x55);
	user->password_resets.push_back(reset);
	rec(9, "user", written([&](BufferOutStream& o) { writeUserToStream(*user, o); }));
	rec(10, "password_reset", written([&](BufferOutStream& o) { writePasswordResetToStream(reset, o); }));

	WebSessionRef session = new WebSession();
	session->user_id = 3;
	rec(11, "web_session", written([&](BufferOutStream& o) { writeWebSessionToStream(*session, o); }));
	OrderRef order = new Order();
	order->id = 7;
	order->currency = "EUR";
	rec(12, "order", written([&](BufferOutStream& o) { writeOrderToStream(*order, o); }));
	ParcelAuctionRef auction = new ParcelAuction();
	auction->id = 2;
	rec(13, "parcel_auction", written([&](BufferOutStream& o) { writeParcelAuctionToStream(*auction, o); }));
	AuctionLock lock(TimeStamp(1700000000), 3600, 3);
	rec(14, "auction_lock", written([&](BufferOutStream& o) { lock.writeToStream(o); }));
	ScreenshotRef shot = new Screenshot();
	shot->local_path = "shot_1.jpg";
	rec(15, "screenshot", written([&](BufferOutStream& o) { writeScreenshotToStream(*shot, o); }));
	NewsPostRef post = new NewsPost();
	post->title = "Opening day";
	rec(16, "news_post", written([&](BufferOutStream& o) { writeNewsPostToStream(*post, o); }));
	OrvEventRef event = new OrvEvent();
	event->title = "Party";
	event->attendee_ids = {3, 4};
	rec(17, "event", written([&](BufferOutStream& o) { writeOrvEventToStream(*event, o); }));
	OrvEthTransactionRef txn = new OrvEthTransaction();
	txn->user_eth_address = "0x0000000000000000000000000000000000000001";
	rec(18, "eth_transaction", written([&](BufferOutStream& o) { writeOrvEthTransactionToStream(*txn, o); }));
	ResourceRef resource = new Resource("model_5.bmesh", "model_5.bmesh", Resource::State_Present, 3);
	rec(19, "resource", written([&](BufferOutStream& o) { resource->writeToStream(o); }));
}

// Makes a small database, saves three changes to a copy of it and derives from the two files the
// journal that would turn the first into the second.
void databaseSeeds()
{
	// Starts from an empty scratch directory, so that no file of an earlier seed function is
	// picked up under the same name.
	fuzz_files::clearDir();
	const std::string a_path = fuzz_files::dir() + "/a.db";
	const Bytes a = fuzz_seeds::makeSmallDatabase(a_path);
	put("fuzz_database", "small", a);
	{
		// The block ends the Database object's life before its file is read back.
		Database db;
		db.createNewDatabase(fuzz_files::dir() + "/empty.db");
	}
	put("fuzz_database", "empty", fuzz_seeds::readFileBytes(fuzz_files::dir() + "/empty.db"));

	// A journal for the same database: the byte ranges that a further save changed, as the
	// record store's journal writer encodes them.
	const std::string b_path = fuzz_files::dir() + "/b.db";
	// The changes go to a copy, because a has to remain the state before the save.
	fuzz_files::writeFile(b_path, a.data(), a.size());
	{
		Database db;
		db.openAndReadDB(b_path);
		const std::string grown(100, 'g'), small = "3";
		db.updateRecord(3, small.data(), small.size());                   // in place
		db.updateRecord(db.allocUnusedKey(), grown.data(), grown.size()); // appended
		db.deleteRecord(1);
		// Flushes the three changes before the object goes away, as b is read from the file and
		// not from the object.
		db.flush();
	}
	const Bytes b = fuzz_seeds::readFileBytes(b_path);
	DatabaseJournal journal;
	// Collects the longest runs of bytes that differ. Bytes past the end of a count as different.
	// With a = "abcde" and b = "abXdeFG" it finds offset 2 with length 1, then offset 5 with
	// length 2.
	for(size_t i = 0; i < b.size();)
	{
		if(i < a.size() && a[i] == b[i])
		{
			++i;
			continue;
		}
		size_t end = i;
		while(end < b.size() && (end >= a.size() || a[end] != b[end]))
			++end;
		// addWrite returns the place for the new bytes inside the journal's body; it is filled at
		// once, before the next write is added.
		uint8_t* dst = journal.addWrite(i, (uint32_t)(end - i), a.size());
		std::memcpy(dst, b.data() + i, end - i);
		i = end;
	}
	// The hashes are taken over a, the file as it was before the save, and not over b: they
	// describe what a write is about to replace.
	for(const DatabaseJournal::PreImageRegion& r : journal.preImageRegions())
		journal.setPreImageHash(r.header_pos, DatabaseJournal::hashBytes(a.data() + r.offset, r.length));
	// The header is encoded last, once the writes and their hashes are in place and the body no
	// longer changes; it goes in front of the body and carries both file sizes.
	Bytes j(DatabaseJournal::HEADER_SIZE);
	journal.encodeHeader(a.size(), b.size(), j.data());
	j.insert(j.end(), journal.bodyData(), journal.bodyData() + journal.bodySize());
	put("fuzz_database_journal", "committed", j);
	// The same save in the older format, whose writes carry no pre-image hash.
	{
		DatabaseJournal::Contents contents;
		// Reads the finished journal back to get its writes, so that the older format holds
		// exactly the same changes.
		DatabaseJournal::parse(j.data(), j.size(), contents);
		Bytes old_body;
		for(const DatabaseJournal::Write& w : contents.writes)
		{
			const size_t pos = old_body.size();
			// Each old write is its offset in 8 bytes, its length in 4 and then the data, which
			// starts at byte 12.
			old_body.resize(pos + DatabaseJournal::OLD_WRITE_HEADER_SIZE + w.length);
			std::memcpy(old_body.data() + pos, &w.offset, 8);
			std::memcpy(old_body.data() + pos + 8, &w.length, 4);
			std::memcpy(old_body.data() + pos + 12, w.data, w.length);
		}
		// Takes over the first 40 header bytes and changes just two fields: the version at byte 4
		// and the body size at byte 32. Both must be set before the checksum is computed, since it
		// covers them.
		Bytes old(j.begin(), j.begin() + 40);
		const uint32_t old_version = DatabaseJournal::OLD_FORMAT_VERSION;
		const uint64_t old_body_size = old_body.size();
		std::memcpy(old.data() + 4, &old_version, 4);
		std::memcpy(old.data() + 32, &old_body_size, 8);
		XXH64_state_t* st = XXH64_createState();
		XXH64_reset(st, 1);
		// The checksum runs over the 40 header bytes and then the body, in that order and with
		// seed 1. It is stored behind them at bytes 40 to 47, so it does not cover itself.
		XXH64_update(st, old.data(), 40);
		XXH64_update(st, old_body.data(), old_body.size());
		const uint64_t sum = XXH64_digest(st);
		XXH64_freeState(st);
		old.resize(48);
		std::memcpy(old.data() + 40, &sum, 8);
		old.insert(old.end(), old_body.begin(), old_body.end());
		put("fuzz_database_journal", "committed_old_format", old);
	}
	// Three bytes short, so the body ends before the size given in the header, as after a write
	// that was interrupted.
	put("fuzz_database_journal", "incomplete", Bytes(j.begin(), j.end() - 3));
	// The header alone: it announces a body of which not one byte is there.
	put("fuzz_database_journal", "header_only", Bytes(j.begin(), j.begin() + DatabaseJournal::HEADER_SIZE));
	// Seeds of the database target too: a grown file.
	put("fuzz_database", "after_save", b);
}

// Writes one world state in each of the two forms the loader takes: a database saved by the store
// itself, and a chunked file put together record by record.
void worldStateSeeds()
{
	fuzz_files::clearDir();
	const std::string path = fuzz_files::dir() + "/server_state.bin";
	{
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->resource_manager = new ResourceManager(fuzz_files::dir() + "/res");
		store->createNewDatabase(path);
		{
			// Held while the records are added; the block around it releases the lock before
			// serialiseToDisk is called.
			Lock lock(store->mutex);
			RefCountedPtr<PerWorldState> root = store->getRootWorldState();
			RefCountedPtr<PerWorldState> w2 = store->getOrCreateWorldState("w2");
			WorldObjectRef ob = new WorldObject();
			ob->uid = 5;
			ob->model_url = "model_5.bmesh";
			setAABBOSAndDerivedValues(*ob, Vec3f(-1, -1, -1), Vec3f(1, 2, 3));
			// Each record goes into its map and is also marked dirty, through a set, a helper or a
			// flag. The mark is what queues it for the save below; the map alone would not.
			w2->objects[ob->uid] = ob;
			w2->addWorldObjectAsDBDirty(ob);
			ParcelRef parcel = new Parcel();
			parcel->id = 12;
			parcel->admin_ids = {3};
			root->parcels[parcel->id] = parcel;
			root->addParcelAsDBDirty(parcel);
			LODChunkRef chunk = new LODChunk();
			chunk->mesh_url = "chunk.bmesh";
			w2->lod_chunks[chunk->coords] = chunk;
			w2->db_dirty_lod_chunks.insert(chunk);
			w2->world_settings.value_a = 0.75f;
			w2->world_settings.db_dirty = true;

			UserRef user = new User();
			user->id = 3;
			user->name = "alice";
			// A user is entered under both id and name, and the two maps have to agree.
			store->user_id_to_users[user->id] = user;
			store->name_to_users[user->name] = user;
			store->addUserAsDBDirty(user);
			ResourceRef resource = new Resource("model_5.bmesh", "model_5.bmesh", Resource::State_Present, 3);
			store->resource_manager->addResource(resource);
			store->addResourceAsDBDirty(resource);
			OrderRef order = new Order();
			order->id = 7;
			store->orders[order->id] = order;
			store->addOrderAsDBDirty(order);
			WebSessionRef session = new WebSession();
			// The session is stored under the hash of its key, not under the key itself.
			session->id = WebSession::hashKey("SessionKey0123");
			session->user_id = 3;
			store->user_web_sessions[session->id] = session;
			store->db_dirty_user_web_sessions.insert(session);
			ParcelAuctionRef auction = new ParcelAuction();
			auction->id = 2;
			store->parcel_auctions[auction->id] = auction;
			store->addParcelAuctionAsDBDirty(auction);
			ScreenshotRef shot = new Screenshot();
			shot->id = 1;
			store->screenshots[shot->id] = shot;
			store->addScreenshotAsDBDirty(shot);
			OrvEthTransactionRef txn = new OrvEthTransaction();
			txn->id = 9;
			store->eth_transactions[txn->id] = txn;
			store->addEthTransactionAsDBDirty(txn);
			NewsPostRef post = new NewsPost();
			post->id = 4;
			store->news_posts[post->id] = post;
			store->db_dirty_news_posts.insert(post);
			// 5 is the UID of the object made above, so the stored item belongs to an object that
			// exists.
			ObjectStorageItemRef item = store->getOrCreateObjectStorageItem(5, "score");
			item->data = {9, 8, 7};
			store->db_dirty_object_storage_items.insert(item);
			UserSecretRef secret = new UserSecret();
			secret->key = UserSecretKey{3, "api_key"};
			secret->value = "value";
			store->user_secrets[secret->key] = secret;
			store->db_dirty_user_secrets.insert(secret);
			OrvEventRef event = new OrvEvent();
			event->id = 10;
			event->attendee_ids = {3};
			store->events[event->id] = event;
			store->addEventAsDBDirty(event);
			ScreenshotRef tile_shot = new Screenshot();
			tile_shot->id = 40;
			tile_shot->is_map_tile = true;
			// The tile's screenshot is reached through the tile table and is not entered among the
			// ordinary screenshots.
			store->map_tile_info.info[Vec3i(1, -2, 3)] = MapTileInfo{tile_shot, nullptr};
			store->map_tile_info.db_dirty = true;
			store->parcel_sale_update_info.values[0] = 11;
			store->parcel_sale_update_info.db_dirty = true;
			store->eth_info.min_next_nonce = 5;
			store->eth_info.db_dirty = true;
			store->feature_flag_info.feature_flags = 5;
			store->feature_flag_info.db_dirty = true;
		}
		store->serialiseToDisk();
	}
	put("fuzz_world_state", "database", fuzz_seeds::readFileBytes(path));

	// The old chunked file, put together from the records' own writers.
	BufferOutStream chunked;
	// The file starts with the magic number and the version. After that each record is a 32-bit
	// type code directly followed by its body, so a code must match the writer called after it.
	chunked.writeUInt32(WORLD_STATE_CHUNKED_FILE_MAGIC);
	chunked.writeUInt32(WORLD_STATE_CHUNKED_FILE_MAX_VERSION);
	// The world's name comes before the object, which carries no world name of its own.
	chunked.writeUInt32(WorldStateRecord_WorldName);
	chunked.writeLengthPrefixedString("w2");
	WorldObjectRef ob = new WorldObject();
	ob->uid = 8;
	chunked.writeUInt32(WorldStateRecord_WorldObject);
	writeWorldObjectToStream(*ob, chunked);
	UserRef user = new User();
	user->id = 3;
	user->name = "bob";
	chunked.writeUInt32(WorldStateRecord_User);
	writeUserToStream(*user, chunked);
	ParcelRef parcel = new Parcel();
	chunked.writeUInt32(WorldStateRecord_Parcel);
	parcel->writeToStream(chunked);
	ResourceRef resource = new Resource("a.png", "a.png", Resource::State_Present, 3);
	chunked.writeUInt32(WorldStateRecord_Resource);
	resource->writeToStream(chunked);
	chunked.writeUInt32(WorldStateRecord_EthInfo);
	chunked.writeUInt32(1);
	chunked.writeUInt32(7);
	chunked.writeUInt32(WorldStateRecord_MapTileInfo);
	chunked.writeUInt32(1);
	chunked.writeUInt32(1);
	for(uint32_t x : {1u, 2u, 3u, 1u})
		chunked.writeUInt32(x);
	writeScreenshotToStream(Screenshot(), chunked);
	chunked.writeUInt32(0);
	// Closes the list of records; it has to be the last thing written.
	chunked.writeUInt32(WorldStateRecord_EndOfChunks);
	put("fuzz_world_state", "chunked", Bytes(chunked.buf.data(), chunked.buf.data() + chunked.buf.size()));
}

// A small mesh of every attribute the meshopt encoding takes (positions, packed normals, half UVs,
// material indices), optionally with a skeleton and one clip for the animation tail.
RefCountedPtr<BatchedMesh> seedMesh(bool skeleton)
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	uint64_t offset = 0;
	// Each attribute starts where the one before it ends. Three floats, a packed normal, two half
	// floats and a 32-bit index make 12 + 4 + 4 + 4 = 24 bytes, and the loop that writes the
	// vertices must follow the same order and sizes.
	for(const auto& [type, ctype] :
	    {std::pair{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float},
	     std::pair{BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal},
	     std::pair{BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Half},
	     std::pair{BatchedMesh::VertAttribute_MatIndex, BatchedMesh::ComponentType_UInt32}})
	{
		mesh->vert_attributes.emplace_back(type, ctype, offset);
		offset += BatchedMesh::vertAttributeSize(mesh->vert_attributes.back());
	}
	const uint32_t num_verts = 8;
	BufferOutStream v;
	for(uint32_t i = 0; i < num_verts; ++i)
	{
		// The bits of i choose the corner of a unit cube: i = 5 gives (1, 0, 1).
		v.writeFloat((float)(i & 1));
		v.writeFloat((float)((i >> 1) & 1));
		v.writeFloat((float)(i >> 2));
		// A packed normal has 10-bit signed fields and 511 is the largest value of one. The shift
		// picks the field, so i = 4 sets the second one, the y axis.
		v.writeUInt32(511u << (10 * (i % 3))); // a unit axis
		// Two half floats in one word: 0x3800 is 0.5 in the low half, and 0x3C00 is 1.0 in the
		// high half for odd vertices. Vertex 1 gets 0x3C003800.
		v.writeUInt32(0x3C000000u * (i & 1) + 0x3800u);
		v.writeUInt32(i % 2);
	}
	mesh->vertex_data.resize(v.buf.size());
	std::memcpy(mesh->vertex_data.data(), v.buf.data(), v.buf.size());
	mesh->assignIndexData({0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7, 0, 4, 1}, num_verts);
	// First index, index count and material: 6 and 9 indices, together the 15 assigned above, and
	// both counts are multiples of three.
	mesh->batches = {{0, 6, 0}, {6, 9, 1}};
	mesh->aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f(1, 1, 1, 1));
	if(skeleton)
	{
		AnimationData& anim = mesh->animation_data;
		anim.nodes.resize(2);
		anim.nodes[0].name = "hips";
		anim.nodes[1].name = "spine";
		anim.nodes[1].parent_index = 0;
		// The parent, node 0, is listed before its child, node 1.
		anim.sorted_nodes = {0, 1};
		anim.joint_nodes = {0, 1};
		KeyframeTimeInfo times;
		times.times = {0, 0.5f, 1};
		anim.keyframe_times.push_back(times);
		// One rotation for each of the three key times; the two lists are paired by index.
		AlignedArray<Vec4f> rotations(3);
		for(size_t i = 0; i < 3; ++i)
			rotations[i] = Vec4f(0, (float)i * 0.1f, 0, 1);
		anim.output_data.push_back(rotations);
		RefCountedPtr<AnimationClip> clip = new AnimationClip();
		clip->name = "nod";
		// One channel per node. Only the second, for "spine", is given a track: entry 0 of
		// keyframe_times as input and entry 0 of output_data as output. The first keeps its
		// defaults.
		clip->channels.resize(2);
		clip->channels[1].rotation_input = 0;
		clip->channels[1].rotation_output = 0;
		anim.animations.push_back(clip);
		anim.vrm_data = new VRMData();
		anim.vrm_data->human_bones = {{"hips", 0}, {"spine", 1}};
		// Called once nodes, tracks and clips are complete, as it works from them.
		anim.build();
	}
	return mesh;
}

// A bumpy 12 x 12 quad grid in two batches, enough triangles for the simplifiers to work on.
RefCountedPtr<BatchedMesh> seedGridMesh()
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->vert_attributes.emplace_back(BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0);
	const uint32_t n = 12;
	BufferOutStream v;
	// The bound is inclusive: 12 quads along a side need 13 vertices, 169 in all.
	for(uint32_t y = 0; y <= n; ++y)
		for(uint32_t x = 0; x <= n; ++x)
		{
			v.writeFloat((float)x);
			v.writeFloat((float)y);
			// Sine times cosine stays within -1 and 1, so the height stays within 0.5 either way,
			// which the bounding box below relies on.
			v.writeFloat(0.5f * std::sin(0.6f * (float)x) * std::cos(0.4f * (float)y));
		}
	mesh->vertex_data.resize(v.buf.size());
	std::memcpy(mesh->vertex_data.data(), v.buf.data(), v.buf.size());
	std::vector<uint32_t> indices;
	for(uint32_t y = 0; y < n; ++y)
		for(uint32_t x = 0; x < n; ++x)
		{
			// Vertices lie row by row, 13 to a row. The first quad has a = 0, b = 1, c = 13 and d
			// = 14 and gives the triangles (0, 1, 13) and (13, 1, 14).
			const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
			indices.insert(indices.end(), {a, b, c, c, b, d});
		}
	mesh->assignIndexData(indices, (n + 1) * (n + 1));
	// 144 quads make 864 indices, so each half has 432. That is a multiple of three, and no
	// triangle is split between the batches.
	const uint32_t half = (uint32_t)indices.size() / 2;
	mesh->batches = {{0, half, 0}, {half, half, 1}};
	mesh->aabb_os = AABBox(Vec4f(0, 0, -0.5f, 1), Vec4f((float)n, (float)n, 0.5f, 1));
	return mesh;
}

// Writes the batched mesh files in three encodings, the animation data on its own and the script
// texts.
void meshSeeds()
{
	BatchedMesh::WriteOptions raw;
	raw.use_compression = false;
	BatchedMesh::WriteOptions zstd;
	BatchedMesh::WriteOptions meshopt;
	meshopt.use_meshopt = true;
	meshopt.compression_level = 19;
	// Each encoding is written for the plain and for the animated mesh, so the same content is
	// read back along different paths.
	for(bool skeleton : {false, true})
	{
		RefCountedPtr<BatchedMesh> mesh = seedMesh(skeleton);
		const std::string suffix = skeleton ? "_animated" : "";
		put("fuzz_bmesh", "raw" + suffix, mesh->writeToBytes(raw));
		put("fuzz_bmesh", "zstd" + suffix, mesh->writeToBytes(zstd));
		put("fuzz_bmesh", "meshopt" + suffix, mesh->writeToBytes(meshopt));
	}
	put("fuzz_bmesh", "bumpy_grid", seedGridMesh()->writeToBytes(raw));
	RefCountedPtr<BatchedMesh> animated = seedMesh(true);
	put("fuzz_animation", "skeleton_and_clip",
	    written([&](BufferOutStream& o) { writeAnimationDataToStream(animated->animation_data, o); }));
	// A default-constructed AnimationData, for the case where every list is empty.
	put("fuzz_animation", "empty", written([](BufferOutStream& o) { writeAnimationDataToStream(AnimationData(), o); }));

	put("fuzz_script", "functions_and_tables",
	    "local t = {1, 2, x = 'a'}\nlocal function f(a, ...) return a + select('#', ...) end\n"
	    "for i, v in ipairs(t) do print(i, v, f(v, 1, 2)) end\nfor k in pairs(t) do t[k] = nil end\n"
	    "print(#t, tostring(nil), ('%d %s'):format(3, 'x'), ('abc'):sub(2), ('x'):rep(3, ','))\n");
	// The sum is (5, 7, 9), so the comparison with its negative is true. The rest raises errors
	// under pcall and xpcall and passes values in and out of a coroutine.
	put("fuzz_script", "vectors_and_errors",
	    "local v = Vec3d(1, 2, 3) + Vec3d(4, 5, 6)\nprint(v.x, -v == Vec3d(-5, -7, -9))\n"
	    "print(pcall(error, {}), xpcall(function() error('e') end, function(m) return m end))\n"
	    "local co = coroutine.wrap(function(a) local b = coroutine.yield(a) return b end)\nprint(co(1), co(2))\n");
	// Doubling takes the string from 1 to 2^20 = 1048576 characters, the first power of two not
	// below 1e6. The last line never ends by itself, so the run depends on the target's own limit
	// to stop.
	put("fuzz_script", "limits",
	    "local s = 'x' while #s < 1e6 do s = s .. s end\nlocal t = {}\n"
	    "for i = 1, 1000 do t[i] = -i end\ntable.sort(t)\nprint(s:find('xx', 1, true))\n"
	    "while true do end\n");
	// Goes through the special pattern items: balanced brackets, a frontier, a back reference, a
	// table as the replacement and an empty pattern, which matches between characters.
	put("fuzz_script", "patterns",
	    "print(('key = value'):match('^(%w+)%s*=%s*(%w+)$'), ('f(a(b))'):find('%b()'), ('THE x'):match('%f[%a]%a+'))\n"
	    "print(('a1b2'):gsub('%d', {['1'] = 'one'}), ('abc'):gsub('', '-'), ('hi hi'):match('(h%a) %1'))\n"
	    "for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do print(k, v) end\n");
	// The expression gives (2, 4, 6) - (0.125, 0, 0) = (1.875, 4, 6). Field access is tried with a
	// small and with a capital letter.
	put("fuzz_script", "vec3f",
	    "local v = Vec3f(1, 2, 3) * 2 - Vec3f(0.5, 0, 0) / 4\nprint(v, v.x, v.Z, -v, type(v), v == -(-v))\n");
	// The compound assignments take t.x from 1 to 3, then by floor division to 1, then to the
	// string "1!1". In the long string literal \z skips the line break and the blanks after it, so
	// its three escapes yield "HA".
	put("fuzz_script", "luau_syntax",
	    "type P<T> = {x: T, [string]: number?}\nlocal t: P<number> = {x = 1}\nt.x += 2; t.x //= 2; t.x ..= `!{t.x}`\n"
	    "local function f<T>(a: T, ...: number): (T, number) return a, select('#', ...) end\n"
	    "for k, v in t do if k == 'y' then continue end print(k, v :: any) end\n"
	    "local i = 0 repeat i += 1 if i < 3 then continue end local j = i until i > 4\n"
	    "print(if i > 4 then false else 'x', f('a', 1, 2), \"\\u{48}\\z\n  \\x41\")\n"
	    "return f(1)\n");
	// The attempts to write into library tables run under pcall, so the script goes on to the next
	// check whether or not they are refused.
	put("fuzz_script", "sandbox",
	    "print(pcall(rawset, string, 'x', 1), pcall(function() math.pi = 1 end))\n"
	    "print(getmetatable(''), _VERSION, next(math) ~= nil)\nx = 1 print(_G.x)\n");
	// The local t is declared before createTimer is called so that the callback can refer to it;
	// declared in the same statement, t inside the function would be a global.
	put("fuzz_script", "bindings",
	    "--lua\nlocal o = getObjectForUID(2)\nprint(getSecret('key'), parseJSON('[1,{\"a\":2}]')[2].a, "
	    "getCurrentTime(), rawget(o, 'uid'))\n"
	    "showMessageToUser('m', {uid = 1})\nfunction onUserUsedObject(av, ob) print(av, ob) "
	    "end\naddEventListener('onUserEnteredParcel', 2, function(a, o, p) print(p.uid) end)\nlocal t t = "
	    "createTimer(function(o) destroyTimer(t) end, 0.5, true)\n");
	put("fuzz_script", "classes",
	    "--lua\nlocal o = getObjectForUID(2)\nprint(o.pos, o.content, this_object.collidable, o:getNumMaterials())\n"
	    "this_object.content = 'c' this_object.pos = Vec3d(1, 2, 3) this_object.axis = Vec3f(0, 0, 1)\n"
	    "this_object.mass = 2 this_object.dynamic = true\n"
	    "local m = this_object:getMaterial(0) m.colour = Vec3f(1, 0, 0) m.tex_matrix = {1, 0, 0, 1}\n"
	    "function onUserUsedObject(av, ob) print(av.name, av.pos, av.vehicle_inside, ob.model_url) "
	    "av.pos = Vec3d(0, 0, 0) end\n"
	    "print(m.colour, m.roughness_val, m.hologram)\n");
}

// A frame per id and direction: the first byte picks the version and the direction.
void clientProtocolSeeds()
{
	// Packs version and direction into one number: versions count from 35, and a message from the
	// server adds 7. Version 40 gives 5 from the client and 12 from the server.
	const auto control = [](uint32_t version, bool from_client)
	{ return (uint8_t)((version - 35) + (from_client ? 0 : 7)); };
	for(uint32_t id : ProtocolTypes::framed_ids)
		for(bool from_client : {true, false})
			for(uint32_t version : {35u, 40u})
			{
				// Only the two queries differ below version 36.
				if(version == 35 && id != Protocol::QueryObjects && id != Protocol::QueryObjectsInAABB) continue;
				SocketBufferOutStream out(/*use_host_byte_order=*/true);
				// visitBodyType calls the lambda with the id's message type and returns false
				// where the id has no body in this direction; then nothing was written and no seed
				// is made.
				if(!ProtocolTypes::visitBodyType(
				       id, from_client,
				       [&]<class Msg>() { Protocol::writeMessage(out, ProtocolTypes::sampleBody<Msg>(), version); }))
					continue;
				// The name holds direction, id and version, for example c1004_v40, which keeps the
				// files of the nested loops apart.
				put("fuzz_client_protocol",
				    std::string(from_client ? "c" : "s") + uint32ToString(id) + "_v" + uint32ToString(version),
				    withPrefix({control(version, from_client)}, out.buf));
			}

	// The handshake, then two frames.
	SocketBufferOutStream handshake(true);
	// A connection opens with three plain 32-bit words, magic, version and connection type, before
	// the first framed message.
	for(uint32_t x : {Protocol::HelloMagic, 40u, Protocol::ConnectionTypeWorldUpdates})
		handshake.writeUInt32(x);
	Protocol::writeMessage(handshake, ProtocolTypes::sampleBody<ProtocolMsg::AvatarTransformUpdate>(), 40);
	Protocol::writeMessage(handshake, ProtocolTypes::sampleBody<ProtocolMsg::QueryObjects>(), 40);
	// The high bit marks an input that begins with the handshake; here the control byte is 0x80 |
	// 5 = 0x85.
	put("fuzz_client_protocol", "handshake", withPrefix({(uint8_t)(0x80 | control(40, true))}, handshake.buf));

	// Unframed values of the download and bot connections, as their writers send them.
	Bytes unframed;
	// These messages write to a socket, not to a buffer stream, so a recording socket with no
	// input collects them one after another.
	FuzzSocket recorder(nullptr, 0);
	recorder.recorded = &unframed;
	ProtocolMsg::GetFiles get;
	get.urls = {"a.jpg", "b.bmesh"};
	get.write(recorder);
	ProtocolMsg::ScreenshotRequest().write(recorder);
	ProtocolMsg::TileScreenshotRequest().write(recorder);
	ProtocolMsg::SubmitEthTransaction submit;
	submit.transaction = new OrvEthTransaction();
	submit.write(recorder);
	ProtocolMsg::EthTransactionSubmitted().write(recorder);
	ProtocolMsg::EthTransactionSubmissionFailed failed;
	failed.error_text = "error";
	failed.write(recorder);
	ProtocolMsg::LogInFailed login_failed;
	login_failed.text = "Login failed";
	login_failed.write(recorder);
	// The 0x40 bit marks a run of values without frames.
	put("fuzz_client_protocol", "unframed", withPrefix({0x40}, unframed));
}

// Client worker streams: the first byte picks the world's optional parts, then what a client sends,
// from the handshake on, for every connection type.
struct ClientStream
{
	ClientStream(uint32_t version, uint32_t connection_type) : version(version)
	{
		// From here on everything sent through socket ends up in bytes, starting with the
		// handshake below.
		socket.recorded = &bytes;
		for(uint32_t x : {Protocol::HelloMagic, version, connection_type})
			Protocol::writeUInt32(socket, x);
	}
	// socket holds a pointer to this object's own bytes; a copy would go on recording into the
	// original.
	ClientStream(const ClientStream&) = delete;

	// Builds the whole frame in a buffer before sending it, in the layout of the version announced
	// in the handshake, so the two cannot disagree.
	template <class Msg> void frame(const Msg& m)
	{
		SocketBufferOutStream out(/*use_host_byte_order=*/true);
		Protocol::writeMessage(out, m, version);
		socket.writeData(out.buf.data(), out.buf.size());
	}

	// A frame of the id with the sample body, speaking for the avatar `uid` where the body names
	// an avatar (6000 and 6001 name an object).
	void sampleFrame(uint32_t id, UID uid)
	{
		// An id without a client body leaves the stream as it is, since the result of the call is
		// ignored.
		ProtocolTypes::visitBodyType(id, /*from_client=*/true,
		                             [&]<class Msg>()
		                             {
			                             // Starts from the sample body and then replaces the
			                             // avatar's UID. Each requires test is settled at compile
			                             // time, so a message type is touched only in the fields
			                             // it has.
			                             Msg m = ProtocolTypes::sampleBody<Msg>();
			                             if constexpr(requires { m.avatar_uid; }) m.avatar_uid = uid;
			                             if constexpr(requires { m.avatar; }) m.avatar->uid = uid;
			                             if constexpr(requires { m.uid; })
				                             if(id != Protocol::AvatarObjectRelay &&
				                                id != Protocol::AvatarObjectRelayEnd)
					                             m.uid = uid;
			                             frame(m);
		                             });
	}

	void logIn(const std::string& user, const std::string& password)
	{
		ProtocolMsg::LogInMessage m;
		m.username = user;
		m.password = password;
		frame(m);
	}

	// Used again for every frame, so it must be the number that was sent in the handshake.
	uint32_t version;
	Bytes bytes;
	FuzzSocket socket{nullptr, 0};
};

// Every stream is put together as a client would send it: handshake, world name or credentials,
// then messages. The UIDs that messages have to name are found out beforehand from a store filled
// in the same way as the target's.
void clientWorkerSeeds()
{
	namespace cw = client_worker_fuzz;
	const std::string target = "fuzz_client_worker";
	UID own_uid;
	{
		WorldStateStore store;
		WorldStateLock lock(store.mutex);
		cw::fillStore(store, 0);
		// The avatar UID that the next connection is given. It is read from a filled store instead
		// of being written here as a number, so it follows any change in fillStore.
		own_uid = store.next_avatar_uid;
	}
	const auto put_stream = [&](const std::string& name, uint8_t control, const ClientStream& stream)
	{ put(target, name, withPrefix({control}, stream.bytes)); };

	// Every client id once, in the root world and in a user's world, logged in by cookie or not.
	for(const auto& [name, control, version, world] :
	    {std::tuple<std::string, uint8_t, uint32_t, std::string>{"every_client_id", 0, 40, ""},
	     {"every_client_id_cookie_admin_message", cw::ControlLogInByCookie | cw::ControlAdminMessage, 40, ""},
	     {"every_client_id_personal_world_v39", 0, 39, cw::UserName}})
	{
		ClientStream s(version, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(s.socket, world);
		// framed_ids also holds ids that only the server sends; these are left out.
		for(uint32_t id : ProtocolTypes::framed_ids)
			if(Protocol::isClientFramedMessageId(id)) s.sampleFrame(id, own_uid);
		put_stream(name, control, s);
	}
	{
		ClientStream s(40, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(s.socket, "nobody");
		put_stream("invalid_world_name", 0, s);
	}
	{
		ClientStream s(37, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(s.socket, "");
		s.sampleFrame(Protocol::QueryObjects, own_uid);
		put_stream("too_old_client", 0, s);
	}

	// Avatar, chat and relay messages for the connection's own avatar, then for another one.
	for(const auto& [name, control, uid] : {std::tuple<std::string, uint8_t, UID>{"own_avatar", 0, own_uid},
	                                        {"own_avatar_logged_in_by_cookie", cw::ControlLogInByCookie, own_uid},
	                                        {"other_avatar", 0, cw::OtherAvatarUID}})
	{
		ClientStream s(40, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(s.socket, "");
		// The same list of messages is sent for each of the three cases, so the seeds differ only
		// in the log-in and in whose avatar is named.
		for(uint32_t id :
		    {1004, 1002, 1003, 1010, 1011, 1100, 1101, 2000, 6000, 6001, 10003, 10020, 10021, 1001, 10010})
			s.sampleFrame(id, uid);
		put_stream(name, control, s);
	}
	{
		ClientStream s(40, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(s.socket, "");
		// An unknown user and a wrong password come before the correct log-in, so both refusals
		// happen on a connection that then carries on.
		s.logIn("nobody", cw::UserPassword);
		s.logIn(cw::UserName, "wrong password");
		s.logIn(cw::UserName, cw::UserPassword);
		for(uint32_t id : {1004, 2000, 1002, 8010, 8011, 8001, 2000, 10010})
			s.sampleFrame(id, own_uid);
		put_stream("log_in_chat_log_out", 0, s);
	}
	{
		// A new user first, who then takes part, logs out and logs in again.
		ClientStream s(40, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(s.socket, "");
		ProtocolMsg::SignUpMessage sign_up;
		sign_up.username = "carol";
		sign_up.email = "carol@example.test";
		sign_up.password = "carol's password";
		s.frame(sign_up);
		// Only the name changes between the two attempts; e-mail and password stay those of the
		// first.
		sign_up.username = cw::UserName; // taken
		s.frame(sign_up);
		for(uint32_t id : {1004, 2000, 1002, 1010, 1011, 8001})
			s.sampleFrame(id, own_uid);
		// Works only with the password given at sign-up above, so the two texts must stay the
		// same.
		s.logIn("carol", "carol's password");
		s.sampleFrame(Protocol::ChatMessage, own_uid);
		s.sampleFrame(Protocol::VindraloreGoodbye, own_uid);
		put_stream("sign_up_first", 0, s);
	}

	// Objects built, changed, queried and destroyed, with the parcel, world-settings and script-event
	// messages: as the administrator (by cookie), as a new user owning no parcel, and anonymously.
	{
		UID next_object_uid;
		{
			WorldStateStore store;
			WorldStateLock lock(store.mutex);
			cw::fillStore(store, 0);
			next_object_uid = UID(store.next_object_uid); // the UID the first created object takes
		}
		// The three cases send the same messages and differ only in who sends them, which sets
		// what each is allowed to do.
		for(const auto& [name, control, sign_up] :
		    {std::tuple<std::string, uint8_t, bool>{"objects_administrator", cw::ControlLogInByCookie, false},
		     {"objects_new_user", 0, true},
		     {"objects_anonymous", 0, false}})
		{
			ClientStream s(40, Protocol::ConnectionTypeWorldUpdates);
			Protocol::writeString(s.socket, "");
			if(sign_up)
			{
				ProtocolMsg::SignUpMessage m;
				m.username = "dave";
				m.email = "dave@example.test";
				m.password = "dave's password";
				s.frame(m);
			}
			s.sampleFrame(1004, own_uid);
			// The creating message has to come before those that name the object. They use
			// next_object_uid, which is right only for the first object created on the
			// connection's world.
			s.sampleFrame(3004, next_object_uid);
			for(uint32_t id : {3002, 3003, 3010, 3011, 3012, 3013, 3016, 3030})
				s.sampleFrame(id, next_object_uid);
			for(uint32_t id : {3020, 3022, 3103, 3150, 3600, 3701, 3800, 3900})
				s.sampleFrame(id, own_uid);
			// Not every number in this range is a client message, hence the filter.
			for(uint32_t id = 6500; id <= 6513; ++id)
				if(Protocol::isClientFramedMessageId(id)) s.sampleFrame(id, own_uid);
			// Sent after everything that needs the object to exist.
			s.sampleFrame(3005, next_object_uid);
			s.sampleFrame(3013, next_object_uid); // relayed even when the object is gone
			put_stream(name, control, s);
		}
	}

	// The other connection types, with what their clients send.
	{
		ClientStream s(40, Protocol::ConnectionTypeResourceUpload);
		Protocol::writeString(s.socket, cw::UserName);
		Protocol::writeString(s.socket, cw::UserPassword);
		Protocol::writeString(s.socket, "uploaded.glb");
		// The length is a 64-bit number and must equal the count of bytes that follow, here the 5
		// of "glTF!".
		Protocol::writeUInt64(s.socket, 5);
		s.socket.writeData("glTF!", 5);
		put_stream("upload", 0, s);
	}
	{
		ClientStream s(40, Protocol::ConnectionTypeResourceDownload);
		ProtocolMsg::GetFiles get;
		get.urls = {"a.jpg", "chunk.bmesh"};
		// Written straight to the socket, because the download connection uses messages without
		// frames.
		get.write(s.socket);
		Protocol::writeUInt32(s.socket, Protocol::VindraloreGoodbye);
		put_stream("download", 0, s);
	}
	{
		ClientStream s(40, Protocol::ConnectionTypeScreenshotBot);
		Protocol::writeString(s.socket, "screenshot bot password");
		Protocol::writeUInt32(s.socket, Protocol::ScreenshotResult);
		Protocol::writeUInt64(s.socket, 4);
		// Four bytes, as announced: the start and end markers of a JPEG with nothing in between.
		s.socket.writeData("\xFF\xD8\xFF\xD9", 4);
		put_stream("screenshot_bot", 0, s);
		// The map tile after the screenshot.
		Protocol::writeUInt32(s.socket, Protocol::ScreenshotResult);
		// The same stream is continued, so the second seed contains all of the first and then one
		// more result.
		Protocol::writeUInt64(s.socket, 4);
		s.socket.writeData("\xFF\xD8\xFF\xD9", 4);
		put_stream("screenshot_bot_then_tile", 0, s);
	}
	{
		ClientStream s(40, Protocol::ConnectionTypeEthBot);
		Protocol::writeString(s.socket, "eth bot password");
		// One reply of each kind, success and failure, in the order in which two transactions
		// would be answered.
		ProtocolMsg::EthTransactionSubmitted().write(s.socket);
		ProtocolMsg::EthTransactionSubmissionFailed failed;
		failed.error_text = "nonce too low";
		failed.write(s.socket);
		put_stream("eth_bot", 0, s);
	}
	{
		ClientStream s(40, 503);
		put_stream("unknown_connection_type", 0, s);
	}
}

// A znmesh file: two materials, one UV set, four positions with normals, two UV pairs, one
// triangle and (version 2 on) one quad; version 4 with compression holds the geometry in a zstd
// frame with delta-coded polygons.
Bytes znmeshFile(uint32_t version, bool compressed)
{
	BufferOutStream w;
	w.writeUInt32(5456751);
	w.writeUInt32(version);
	// Only version 4 has these two words; the first tells whether the geometry is compressed.
	if(version >= 4)
	{
		w.writeUInt32(compressed ? 1 : 0);
		w.writeUInt32(0);
	}
	w.writeUInt32(1); // UV sets
	w.writeUInt32(2);
	for(const std::string name : {"stone", "a name longer than sixteen"})
		w.writeLengthPrefixedString(name);
	w.writeUInt32(1);
	w.writeLengthPrefixedString("uv0");
	w.writeUInt32(0);

	// The geometry goes into a stream of its own, so that it can be appended as it is or
	// compressed as one block.
	BufferOutStream g;
	g.writeUInt32(4);
	// The low two bits of i give the corners of a unit square at height 0.5: i = 3 gives (1, 1,
	// 0.5).
	for(int i = 0; i < 4; ++i)
		for(float f : {(float)(i & 1), (float)(i >> 1), 0.5f})
			g.writeFloat(f);
	g.writeUInt32(4);
	for(int i = 0; i < 4; ++i)
		for(float f : {0.f, 0.f, 1.f})
			g.writeFloat(f);
	if(version >= 3 || compressed) g.writeUInt32(0);
	g.writeUInt32(2);
	for(float f : {0.f, 0.f, 1.f, 1.f})
		g.writeFloat(f);
	// Delta-coded, the second corners are offsets: (0, 1, 2) and (0, 1, 2, 3) either way here.
	g.writeUInt32(1);
	// Three corner indices, three UV indices and a material. The UV indices must stay below the
	// two pairs and the material below the two names written above.
	for(uint32_t v : {0u, 1u, 2u, 0u, 1u, 0u, 1u})
		g.writeUInt32(v);
	if(version >= 2 || compressed)
	{
		g.writeUInt32(1);
		// Four corners, four UV indices and a material, in the same layout as the triangle.
		for(uint32_t v : {0u, 1u, 3u, 2u, 0u, 1u, 1u, 0u, 0u})
			g.writeUInt32(v);
	}
	if(compressed)
	{
		// ZSTD_compressBound gives the largest size the result can have. Only the first n bytes
		// are used, and n is written in front of them as a 64-bit number.
		Bytes frame(ZSTD_compressBound(g.buf.size()));
		const size_t n = ZSTD_compress(frame.data(), frame.size(), g.buf.data(), g.buf.size(), 3);
		if(ZSTD_isError(n)) throw quelm::Exception("zstd failed");
		w.writeUInt64(n);
		w.writeData(frame.data(), n);
	}
	else
		w.writeData(g.buf.data(), g.buf.size());
	return Bytes(w.buf.data(), w.buf.data() + w.buf.size());
}

// The size is 80 + 4 + 50 bytes per triangle: 84 for none and 184 for two. The header is blank, so
// it does not begin with "solid" as an ASCII file does.
Bytes binaryStl(uint32_t num_triangles)
{
	BufferOutStream w;
	const std::string header(80, ' ');
	w.writeData(header.data(), 80);
	w.writeUInt32(num_triangles);
	for(uint32_t t = 0; t < num_triangles; ++t)
	{
		// The normal and then three corners, twelve floats in all. t serves as the height, so the
		// triangles lie above one another and do not coincide.
		for(float f : {0.f, 0.f, 1.f, 0.f, 0.f, (float)t, 1.f, 0.f, (float)t, 0.f, 1.f, (float)t})
			w.writeFloat(f);
		const uint16_t attribute = 0;
		w.writeData(&attribute, 2);
	}
	return Bytes(w.buf.data(), w.buf.data() + w.buf.size());
}

void zarnetMeshSeeds()
{
	for(uint32_t version : {1u, 2u, 3u, 4u})
		put("fuzz_znmesh", "v" + std::to_string(version), znmeshFile(version, false));
	put("fuzz_znmesh", "v4_zstd", znmeshFile(4, true));

	// The negative indices count back from the latest vertex: with five vertices, -5 is the first
	// and -1 the last. One face is continued on the next line by a backslash. The material text
	// follows the #MTL line, which OBJ itself reads as a comment.
	put("fuzz_obj", "quad_fan_uv_normals",
	    std::string("mtllib lib.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0.5 1.5 0\nvt 0 0\nvt 1 0\nvt 1 1\n"
	                "vn 0 0 1\nusemtl a\nf 1/1/1 2/2/1 3/3/1 4/1/1\nusemtl b\nf -5//1 -4//1 -3//1 -2//1 -1//1\n"
	                "f 1/1 2/2 \\\n 3/3\n#MTL\nnewmtl a\nKd 1 0 0\nmap_Kd a.png\nnewmtl b\nNs 10\nd 0.5\n"));
	// Each line breaks a different rule: a position with two numbers, a face with two corners, a
	// texture coordinate that is no number and a colour before any newmtl.
	put("fuzz_obj", "errors", std::string("v 1 2\nf 1 2\nvt x\n#MTL\nKd 1 1 1\n"));
	put("fuzz_stl", "ascii",
	    std::string("solid s\nfacet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n"
	                " endloop\nendfacet\nendsolid s\n"));
	put("fuzz_stl", "binary_2", binaryStl(2));
	put("fuzz_stl", "binary_0", binaryStl(0));
}

// A triangle's float positions, UVs and normals, an index list, key times and translations.
Bytes gltfBuffer()
{
	// 9 + 6 + 9 + 2 + 6 = 32 floats, or 128 bytes. The views in gltfDocument have these offsets
	// written out as numbers: 0, 36, 60, 96 and 104, with the indices at 128. A change here needs
	// the same change there.
	const float floats[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, // positions
	                        0, 0, 1, 0, 0, 1,          // UVs
	                        0, 0, 1, 0, 0, 1, 0, 0, 1, // normals
	                        0, 1,                      // key times
	                        0, 0, 0, 1, 2, 3};         // translations
	// Three indices are used, 6 bytes; the fourth value only fills the buffer up to a multiple of
	// four.
	const uint16_t indices[] = {0, 1, 2, 0};
	Bytes b(sizeof(floats) + sizeof(indices));
	std::memcpy(b.data(), floats, sizeof(floats));
	std::memcpy(b.data() + sizeof(floats), indices, sizeof(indices));
	return b;
}

// Views: 0 positions, 1 UVs, 2 normals, 3 key times, 4 translations, 5 indices.
std::string gltfDocument(const std::string& buffer_uri, const std::string& extra)
{
	// extra is placed behind the last member of the top-level object, so it must be empty or begin
	// with a comma. The second primitive has positions only, without indices, UVs or normals, and
	// node 1 is a child of node 0.
	return "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"" + buffer_uri +
	       "\"}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36,"
	       "\"byteLength\":24},{\"buffer\":0,\"byteOffset\":60,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":96,"
	       "\"byteLength\":8},{\"buffer\":0,\"byteOffset\":104,\"byteLength\":24},{\"buffer\":0,\"byteOffset\":128,"
	       "\"byteLength\":6}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":"
	       "\"VEC3\"},{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"type\":\"VEC2\"},{\"bufferView\":2,"
	       "\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"},{\"bufferView\":3,\"componentType\":5126,"
	       "\"count\":2,\"type\":\"SCALAR\"},{\"bufferView\":4,\"componentType\":5126,\"count\":2,\"type\":"
	       "\"VEC3\"},{\"bufferView\":5,\"componentType\":5123,\"count\":3,\"type\":\"SCALAR\"}],"
	       "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"TEXCOORD_0\":1,\"NORMAL\":2},"
	       "\"indices\":5,\"material\":0},{\"attributes\":{\"POSITION\":0}}]}],"
	       "\"nodes\":[{\"mesh\":0,\"children\":[1],\"translation\":[1,2,3]},{\"mesh\":0,\"rotation\":[0,0,0,1],"
	       "\"scale\":[2,2,2]}],\"scenes\":[{\"nodes\":[0]}],\"scene\":0" +
	       extra + "}";
}

void gltfSeeds()
{
	std::string base64;
	const Bytes buffer = gltfBuffer();
	Base64::encode(buffer.data(), buffer.size(), base64);
	const std::string embedded = "data:application/gltf-buffer;base64," + base64;
	// Material 0 uses the metallic-roughness form with blending, material 1 the
	// specular-glossiness extension. One image is embedded as a data URI, while the other takes
	// its bytes from view 3.
	const std::string materials =
	    ",\"materials\":[{\"alphaMode\":\"BLEND\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,0.5,0.5,0.5],"
	    "\"baseColorTexture\":{\"index\":0},\"metallicFactor\":0}},{\"extensions\":{"
	    "\"KHR_materials_pbrSpecularGlossiness\":{\"glossinessFactor\":0.5,\"diffuseTexture\":{\"index\":1}}}}],"
	    "\"textures\":[{\"source\":0},{\"source\":1}],\"images\":[{\"name\":\"a.png\",\"uri\":"
	    "\"data:image/png;base64,iVBORw0KGgo=\"},{\"bufferView\":3,\"mimeType\":\"image/jpeg\"}],"
	    "\"extensionsRequired\":[\"KHR_materials_pbrSpecularGlossiness\"]";
	// The sampler pairs accessor 3, the two key times, with accessor 4, the two translations, and
	// moves node 1.
	const std::string animation =
	    ",\"animations\":[{\"name\":\"move\",\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,\"path\":"
	    "\"translation\"}}],\"samplers\":[{\"input\":3,\"output\":4,\"interpolation\":\"STEP\"}]}],"
	    "\"extensions\":{\"VRM\":{\"humanoid\":{\"humanBones\":[{\"bone\":\"hips\",\"node\":0}]}}}";
	const std::string skin = ",\"skins\":[{\"joints\":[0,1]}]";
	put("fuzz_gltf", "embedded_buffer", gltfDocument(embedded, ""));
	put("fuzz_gltf", "materials_and_images", gltfDocument(embedded, materials));
	put("fuzz_gltf", "animated", gltfDocument(embedded, animation));
	put("fuzz_gltf", "skinned", gltfDocument(embedded, skin + animation));
	std::string external = gltfDocument("b.bin", materials + animation);
	Bytes with_bin = bytesOf(external);
	// The zero byte ends the document's text; what comes after it is the content of the buffer
	// that the document refers to as b.bin.
	with_bin.push_back(0);
	with_bin.insert(with_bin.end(), buffer.begin(), buffer.end());
	put("fuzz_gltf", "external_buffer", with_bin);
}

} // namespace

// The texture fixtures of the image tests, as files made by basisu and ktx-parse: fuzz_ktx takes a
// first byte choosing the reader (0: KTX 1, 1: KTX 2).
void textureSeeds()
{
	// The fixtures are read from the source tree named at build time, so that tree has to be there
	// when the program runs.
	const std::string data = std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/";
	for(const char* name : {"ktx_bc1_256.ktx", "ktx_bc3_256.ktx", "ktx_etc1_16.ktx"})
		put("fuzz_ktx", name, withPrefix({0}, fuzz_seeds::readFileBytes(data + name)));
	for(const char* name : {"ktx2_bc1_zstd.ktx2", "ktx2_bc1_zstd_no_content_size.ktx2", "ktx2_bc3.ktx2",
	                        "ktx2_etc1s_16.ktx2", "ktx2_uastc_16.ktx2"})
		put("fuzz_ktx", name, withPrefix({1}, fuzz_seeds::readFileBytes(data + name)));
	for(const char* name : {"rgb16.basis", "rgba16.basis"})
		put("fuzz_basis", name, fuzz_seeds::readFileBytes(data + name));
}

// fuzz_lod_assets: a first byte whose low four bits pick the source's extension (0 jpg, 1 png, 2 gif,
// 6 obj, 7 stl, 10 bmesh, ...) and whose bits 4-5 the level, bit 6 a PNG destination; then the
// file, taken from the other targets' seeds. fuzz_voxel_mesh: a first byte whose low bit picks
// subsample factor 2, then compressed voxel data.
void lodSeeds()
{
	// Reads from the source tree's corpus and not from corpus_root. The JPEG, PNG and GIF seeds
	// are not made by this program and must exist there already; fuzz_bmesh/zstd is the one just
	// written only if both paths are the same directory.
	const std::string corpus = std::string(MORLEVANT_SOURCE_DIR) + "/fuzz/corpus/";
	const std::string image_data = std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/";
	put("fuzz_lod_assets", "jpg_level0", withPrefix({0x00}, fuzz_seeds::readFileBytes(corpus + "fuzz_jpeg/rgb.jpg")));
	// 0x60 has bit 6 for a PNG destination, 2 in bits 4-5 for the level and 0 for a jpg source.
	put("fuzz_lod_assets", "jpg_grey_level2_png",
	    withPrefix({0x60}, fuzz_seeds::readFileBytes(corpus + "fuzz_jpeg/grey.jpg")));
	put("fuzz_lod_assets", "png_alpha_level1_png",
	    withPrefix({0x51}, fuzz_seeds::readFileBytes(corpus + "fuzz_png/basn4a08.png")));
	put("fuzz_lod_assets", "png16_level0",
	    withPrefix({0x01}, fuzz_seeds::readFileBytes(corpus + "fuzz_png/basn0g16.png")));
	Bytes gif = fuzz_seeds::readFileBytes(corpus + "fuzz_gif/anim_mode0");
	gif.erase(gif.begin()); // that target's mode byte
	put("fuzz_lod_assets", "gif_level1", withPrefix({0x12}, gif));
	put("fuzz_lod_assets", "ktx_level1", withPrefix({0x14}, fuzz_seeds::readFileBytes(image_data + "ktx_bc1_256.ktx")));
	// 0x16 is level 1 with source 6. The mesh is a pyramid: a square base of two triangles and
	// four sides that meet at vertex 5.
	put("fuzz_lod_assets", "obj_level1",
	    withPrefix({0x16}, bytesOf("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
	                               "f 1 2 3\nf 1 3 4\nf 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n")));
	put("fuzz_lod_assets", "stl_level2", withPrefix({0x27}, binaryStl(2)));
	put("fuzz_lod_assets", "bmesh_level1", withPrefix({0x1A}, fuzz_seeds::readFileBytes(corpus + "fuzz_bmesh/zstd")));

	// Lays out the number of materials, then for each its voxel count and that many triples, and
	// compresses the whole. The first byte stays outside the compressed frame.
	const auto voxels = [](uint8_t first, const std::vector<std::vector<std::array<int32_t, 3>>>& per_material)
	{
		BufferOutStream raw;
		raw.writeUInt32((uint32_t)per_material.size());
		for(const auto& deltas : per_material)
		{
			raw.writeUInt32((uint32_t)deltas.size());
			for(const auto& d : deltas)
				for(int32_t c : d)
					raw.writeInt32(c);
		}
		Bytes frame(ZSTD_compressBound(raw.buf.size()));
		const size_t n = ZSTD_compress(frame.data(), frame.size(), raw.buf.data(), raw.buf.size(), 3);
		if(ZSTD_isError(n)) throw quelm::Exception("zstd failed");
		// Cuts the buffer from its largest possible size down to the bytes really used; otherwise
		// the frame would have unused bytes behind it.
		frame.resize(n);
		return withPrefix({first}, frame);
	};
	put("fuzz_voxel_mesh", "single", voxels(0, {{{0, 0, 0}}}));
	put("fuzz_voxel_mesh", "bar_and_second_material",
	    voxels(0, {{{0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {{0, 1, 0}, {-1, 0, 0}}}));
	// Each triple is a step from the voxel before. The first row runs from x = -2 to 1; (-3, 1, 0)
	// then goes back to x = -2 one row up. First byte 1 selects factor 2, here with coordinates on
	// both sides of zero.
	put("fuzz_voxel_mesh", "block_factor_2",
	    voxels(1, {{{-2, -2, -2},
	                {1, 0, 0},
	                {1, 0, 0},
	                {1, 0, 0},
	                {-3, 1, 0},
	                {1, 0, 0},
	                {1, 0, 0},
	                {1, 0, 0},
	                {-3, -1, 1},
	                {1, 0, 0},
	                {1, 1, 0},
	                {1, 0, 1}}}));
	// The step of 33554432 leads from x = -2^24 to x = +2^24, so two voxels span a very large
	// range.
	put("fuzz_voxel_mesh", "far_apart", voxels(0, {{{-16777216, 0, 0}, {33554432, 5, 0}}}));
}

// fuzz_chunk_objects: a flags byte (bit 0: reduce), the object's network form after its UID as a
// uint32-length block, then a mesh file: models over the seed meshes, skinned too, and a voxel group.
void chunkObjectSeeds()
{
	// Makes an object with a fixed placement, so that the seeds differ only in type, voxel data
	// and the opacity of the second material. Type 0 names a model, the others leave the URL
	// empty.
	const auto object = [](uint32_t type, const Bytes& voxel_data, float opacity)
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = 1;
		ob->object_type = type;
		ob->model_url = type == 0 ? "model.bmesh" : "";
		ob->pos = Vec3d(30, 40, 5);
		ob->axis = Vec3f(0, 0, 1);
		ob->angle = 0.5f;
		ob->scale = Vec3f(2, 2, 2);
		ob->compressed_voxels = voxel_data;
		for(int i = 0; i < 2; ++i)
		{
			ob->materials.push_back(new WorldMaterial());
			ob->materials.back()->opacity.val = i == 0 ? 1 : opacity;
			ob->materials.back()->colour_texture_url = "tex.png";
		}
		// Called after position, rotation and scale are set, so that the derived values belong to
		// the final placement.
		setAABBOSAndDerivedValues(*ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
		Bytes net = written([&](BufferOutStream& o) { writeWorldObjectToNetworkStream(*ob, o); });
		return Bytes(net.begin() + sizeof(UID), net.end());
	};
	const auto input = [](uint8_t flags, const Bytes& ob, const Bytes& mesh)
	{
		Bytes b{flags};
		const uint32_t len = (uint32_t)ob.size();
		// Copies the length as it lies in memory, in the host's byte order.
		b.insert(b.end(), (const uint8_t*)&len, (const uint8_t*)&len + 4);
		b.insert(b.end(), ob.begin(), ob.end());
		b.insert(b.end(), mesh.begin(), mesh.end());
		return b;
	};
	BatchedMesh::WriteOptions raw;
	raw.use_compression = false;
	const Bytes plain = seedMesh(false)->writeToBytes(raw);
	// The animated seed mesh with joints and weights on every vertex: half on each of its two joints.
	RefCountedPtr<BatchedMesh> skin = seedMesh(true);
	// Both values are read before the new attributes are added, because the old vertex size is
	// needed to step through the data that is still in the old layout.
	const uint64_t old_size = skin->vertexSize(), num_verts = skin->numVerts();
	skin->vert_attributes.emplace_back(BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_UInt16, old_size);
	// Four 16-bit joint indices take 8 bytes, so the weights start 8 after the joints. With four
	// bytes of weights a vertex grows from 24 to 36 bytes.
	skin->vert_attributes.emplace_back(BatchedMesh::VertAttribute_Weights, BatchedMesh::ComponentType_UInt8,
	                                   old_size + 8);
	BufferOutStream sv;
	for(uint64_t i = 0; i < num_verts; ++i)
	{
		sv.writeData(skin->vertex_data.data() + i * old_size, old_size);
		for(uint16_t j : {0, 1, 0, 0})
			sv.writeData(&j, 2);
		// The weights add up to 255, which is 1 in 8 bits; half of it is not a whole number, hence
		// 128 and 127.
		for(uint8_t w : {128, 127, 0, 0})
			sv.writeData(&w, 1);
	}
	// Replaced only after the loop, which was still copying from the old data.
	skin->vertex_data.resize(sv.buf.size());
	std::memcpy(skin->vertex_data.data(), sv.buf.data(), sv.buf.size());
	const Bytes skinned = skin->writeToBytes(raw);
	put("fuzz_chunk_objects", "model_raw", input(0, object(0, {}, 0.5f), plain));
	put("fuzz_chunk_objects", "model_reduced", input(1, object(0, {}, 0.5f), plain));
	put("fuzz_chunk_objects", "model_opaque", input(0, object(0, {}, 1), plain));
	put("fuzz_chunk_objects", "skinned_raw", input(0, object(0, {}, 0.5f), skinned));
	put("fuzz_chunk_objects", "skinned_reduced", input(1, object(0, {}, 0.5f), skinned));
	put("fuzz_chunk_objects", "grid_reduced", input(1, object(0, {}, 1), seedGridMesh()->writeToBytes(raw)));
	// Written by lodSeeds earlier in the same run, which is why main calls that function first.
	Bytes voxels = fuzz_seeds::readFileBytes(corpus_root + "/fuzz_voxel_mesh/block_factor_2");
	voxels.erase(voxels.begin()); // that target's factor byte
	put("fuzz_chunk_objects", "voxel_group", input(0, object(2, voxels, 1), {}));
	// For the membership pass: excluded by a script, and by reaching far beyond its area.
	const auto excluded = [&](const std::string& script, float size)
	{
		// Takes the finished network form, reads it back, changes script and box and writes it
		// again. The UID is set by hand because it is not part of the bytes that are read.
		Bytes ob = object(0, {}, 1);
		WorldObject back;
		BufferViewInStream in(ob.data(), ob.size());
		readWorldObjectFromNetworkStream(in, back);
		back.uid = 1;
		back.script = script;
		setAABBOSAndDerivedValues(back, Vec3f(0, 0, 0), Vec3f(size, size, size));
		const Bytes net = written([&](BufferOutStream& o) { writeWorldObjectToNetworkStream(back, o); });
		return Bytes(net.begin() + sizeof(UID), net.end());
	};
	put("fuzz_chunk_objects", "scripted", input(0, excluded("--lua", 1), plain));
	// A box of 50 units on an object scaled by 2 is 100 units long, starting at its position.
	put("fuzz_chunk_objects", "overhanging", input(0, excluded("", 50), plain));
}

// Datagrams for the UDP relay: sender byte, big-endian length, bytes.
void udpSeeds()
{
	const auto datagram = [](uint8_t sender, const Bytes& bytes)
	{
		// The length has two bytes, so a datagram built here must stay below 65536 bytes for the
		// number to be right.
		Bytes d = {sender, (uint8_t)(bytes.size() >> 8), (uint8_t)bytes.size()};
		d.insert(d.end(), bytes.begin(), bytes.end());
		return d;
	};
	const auto packet = [](uint32_t type, const Bytes& rest)
	{
		// The packet type is stored with its low byte first, unlike the length in front of the
		// datagram.
		Bytes p = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)(type >> 16), (uint8_t)(type >> 24)};
		p.insert(p.end(), rest.begin(), rest.end());
		return p;
	};
	// A registration is packet type 2 with a 64-bit UID, low byte first. The target opens its
	// three clients with the UIDs 100, 101 and 102.
	const auto registration = [&](uint64_t uid)
	{
		Bytes b;
		for(int k = 0; k < 8; ++k)
			b.push_back((uint8_t)(uid >> (8 * k)));
		return packet(2, b);
	};
	Bytes run;
	// Registers all three clients first, so that the relayed packet below has destinations to go
	// to.
	for(uint8_t s = 0; s < 3; ++s)
	{
		const Bytes d = datagram(s, registration(100 + s));
		run.insert(run.end(), d.begin(), d.end());
	}
	// In order: a packet to relay, the same kind from the stranger, client 1 registering with
	// client 0's UID, a datagram too short for a type, a registration one byte short and an
	// unknown type.
	for(const Bytes& d : {datagram(0, packet(1, bytesOf("voice"))), datagram(3, packet(1, bytesOf("stranger"))),
	                      datagram(1, registration(100)), datagram(2, Bytes{1, 0, 0}),
	                      datagram(2, packet(2, Bytes(7, 0))), datagram(1, packet(9, bytesOf("unknown")))})
		run.insert(run.end(), d.begin(), d.end());
	put("fuzz_udp_packet", "register_and_relay", run);
	// No registration comes before it, so the sender is not yet a destination.
	put("fuzz_udp_packet", "relay_unregistered", datagram(0, packet(1, bytesOf("nobody knows me"))));
}

// Stored script values laid out here byte by byte, and XML object scripts.
void scriptStorageSeeds()
{
	// Each stored value begins with the same four bytes, the 32-bit number 1 with its low byte
	// first.
	auto value = [&](const Bytes& v) { return withPrefix({1, 0, 0, 0}, v); };
	auto u32 = [](uint32_t x) { return Bytes{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}; };
	auto cat = [](std::initializer_list<Bytes> parts)
	{
		Bytes b;
		for(const Bytes& p : parts)
			b.insert(b.end(), p.begin(), p.end());
		return b;
	};
	// A string is tag 0, its length and its bytes. The length is stored, so zeros inside the text
	// are allowed.
	auto str = [&](const std::string& s) { return cat({Bytes{0}, u32(uint32_t(s.size())), bytesOf(s)}); };
	auto num = [](double d)
	{
		Bytes b{2};
		const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
		b.insert(b.end(), p, p + 8);
		return b;
	};
	// A table is tag 3, a uid, the number of pairs and then keys and values in turn. The count is
	// passed separately and must match the pairs by hand.
	auto table = [&](uint32_t uid, uint32_t count, const Bytes& pairs) {
		return cat({Bytes{3}, u32(uid), u32(count), pairs});
	};
	put("fuzz_lua_value", "number", value(num(1.5)));
	put("fuzz_lua_value", "string_with_zeros", value(str(std::string("a\0b\0", 4))));
	put("fuzz_lua_value", "vec3d", value(table(1, 3, cat({str("x"), num(1), str("y"), num(2), str("z"), num(3)}))));
	// Four pairs, as the count says: two with number keys, one whose value is a table of its own,
	// and one whose key is not a string or number but a tag 4 value, with an empty table as its
	// value.
	put("fuzz_lua_value", "nested",
	    value(table(0xFFFFFFFF, 4,
	                cat({num(1), Bytes{1, 1}, num(2), Bytes{5}, str("t"), table(100, 1, cat({str("uid"), num(7)})),
	                     Bytes{4, 0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64}, table(0xFFFFFFFF, 0, {})}))));

	put("fuzz_xml_script", "full",
	    "<script><dynamic_texture_update><base_url>https://example.com/a.png</base_url>"
	    "<material_index>2</material_index><material_texture>colour</material_texture>"
	    "</dynamic_texture_update></script>");
	put("fuzz_xml_script", "no_update", "<?xml version=\"1.0\"?><script><other/></script>");
	// A script that is not XML at all, for the reader's refusal.
	put("fuzz_xml_script", "lua", "--lua\nprint('x')\n");
}

// Dynamic texture fetches: the script's URL, LF, the reply's MIME type, LF, the body.
void dynamicTextureSeeds()
{
	const std::string corpus = std::string(MORLEVANT_SOURCE_DIR) + "/fuzz/corpus/";
	const Bytes png = fuzz_seeds::readFileBytes(corpus + "fuzz_png/basn2c08.png");
	const Bytes jpeg = fuzz_seeds::readFileBytes(corpus + "fuzz_jpeg/rgb.jpg");
	// The two header lines end in LF and the body follows directly, so neither the URL nor the
	// MIME type may contain a line break.
	auto fetch = [](const std::string& url, const std::string& mime, const Bytes& body)
	{
		Bytes b = bytesOf(url + "\n" + mime + "\n");
		b.insert(b.end(), body.begin(), body.end());
		return b;
	};
	put("fuzz_dyn_tex_url", "png", fetch("https://example.com/signs/today.png", "image/png", png));
	// The URL has no extension, so only the MIME type tells the format.
	put("fuzz_dyn_tex_url", "jpeg_by_mime", fetch("https://example/latest", "image/jpeg", jpeg));
	// The last dot of this URL is in the host name. A search for an extension over the whole text
	// would find "com/image".
	put("fuzz_dyn_tex_url", "host_dot", fetch("https://example.com/image", "image/png", png));
	// URL and MIME type both say PNG, while the body is a JPEG.
	put("fuzz_dyn_tex_url", "wrong_magic", fetch("https://example.com/a.png", "image/png", jpeg));
}

void paymentSeeds()
{
	// One field per line, with the values percent-encoded, so %40 stands for '@'.
	const std::string fields = "mc_gross=964.67\nitem_number=order-17\npayer_email=buyer%40example.com\n"
	                           "receiver_email=seller%40shop.test\nbusiness=seller%40shop.test\nmc_currency=EUR\n"
	                           "payment_status=Completed\ntxn_id=TX1\n";
	put("fuzz_payments", "pdt_completed", std::string(1, '\0') + "SUCCESS\n" + fields);
	// Lines that do not fit the usual form: a value with a second '=', a line of only a blank and
	// a carriage return, and a word without any '='.
	put("fuzz_payments", "pdt_pending_odd_lines",
	    std::string(1, '\0') + "SUCCESS\nitem_number=17\npayment_status=Pending\ncustom=a=b\n \r\nlonely\n");
	put("fuzz_payments", "pdt_fail", std::string(1, '\0') + "FAIL\nError: 4003");
	put("fuzz_payments", "ipn_completed",
	    "\x01mc_gross=964.67&item_number=order-17&payer_email=buyer%40example.com&receiver_email=seller%40shop.test&"
	    "business=seller%40shop.test&mc_currency=EUR&payment_status=Completed&txn_id=TX1");
	// Differs from the completed payment in the amount, 964.6 instead of 964.67, and leaves out
	// the payer and the transaction id.
	put("fuzz_payments", "ipn_wrong_amount",
	    "\x01mc_gross=964.6&item_number=order-17&receiver_email=seller%40shop.test&business=seller%40shop.test&"
	    "mc_currency=EUR&payment_status=Completed");
	put("fuzz_payments", "validation_verified", "\x02VERIFIED");

	// Coinbase; the signed seeds use the target's secret.
	const std::string confirmed = R"({"id":1,"event":{"type":"charge:confirmed","data":{"code":"66BEOV2A"}}})";
	const std::string empty_code = R"({"id":2,"event":{"type":"charge:confirmed","data":{"code":""}}})";
	const std::string pending = R"({"id":3,"event":{"type":"charge:pending","data":{"code":"66BEOV2A"}}})";
	std::vector<uint8_t> digest;
	// The signature covers the exact bytes of the event, so the text sent behind it must be the
	// same string; even a changed blank would no longer match.
	CryptoHashes::hmacSha256("whsec-fuzz", confirmed, digest);
	const std::string signature = StringUtils::bytesToLowerHex(digest.data(), digest.size());
	put("fuzz_payments", "coinbase_signature", "\x03" + signature + "\n" + confirmed);
	// Has the length of a real signature, 64 hex digits, so it is the comparison that has to
	// reject it and not a length check.
	put("fuzz_payments", "coinbase_signature_wrong", "\x03" + std::string(64, '0') + "\n" + confirmed);
	put("fuzz_payments", "coinbase_event_confirmed", "\x04" + confirmed);
	put("fuzz_payments", "coinbase_event_pending", "\x04" + pending);
	put("fuzz_payments", "coinbase_signed_confirmed", "\x05" + confirmed);
	put("fuzz_payments", "coinbase_signed_empty_code", "\x05" + empty_code);
	const std::string charge = R"({"data":{"code":"66BEOV2A","hosted_url":"https://commerce.test/pay/66BEOV2A"}})";
	// The status follows the control byte with its high byte first: 0x00c9 is 201. In the seed
	// below, 0x0191 is 401.
	put("fuzz_payments", "coinbase_charge", std::string("\x06\x00\xc9", 3) + charge);
	put("fuzz_payments", "coinbase_charge_401", std::string("\x06\x01\x91", 3) + R"({"error":{}})");
	put("fuzz_payments", "coinbase_timeline",
	    std::string("\x07\x00\xc8", 3) + R"({"data":{"timeline":[{"status":"NEW"},{"status":"COMPLETED"}]}})");
	put("fuzz_payments", "coinbase_timeline_empty", std::string("\x07\x00\xc8", 3) + R"({"data":{"timeline":[]}})");
	put("fuzz_payments", "coinbase_rates",
	    std::string("\x08\x00\xc8", 3) + R"({"data":{"currency":"EUR","rates":{"BTC":"0.0000251","ETH":"0.000412"}}})");
	put("fuzz_payments", "coinbase_rates_503", std::string("\x08\x01\xf7", 3) + "{}");
	// Builds 22 listings whose token ids run from 400 to 406 and then start again, so there are
	// many duplicates among them. The closing brackets are added where the seed is written.
	std::string listings = "{\"orders\":[";
	for(int i = 0; i < 22; ++i)
		listings += std::string(i ? "," : "") + "{\"asset\":{\"token_id\":\"" + std::to_string(400 + i % 7) + "\"}}";
	put("fuzz_payments", "opensea_listings", "\x09" + listings + "]}");
	// The token id starts with digits and goes on with letters, so a reader that stops at the
	// first letter would take it for 412.
	put("fuzz_payments", "opensea_listing_trailing",
	    std::string("\x09") + R"({"orders":[{"asset":{"token_id":"412abc"}}]})");
}

// Returns 2 for a wrong call, 1 when a seed function throws and 0 when all have run.
int main(int argc, char** argv)
{
	if(argc != 2)
	{
		std::fprintf(stderr, "Usage: make_corpus <corpus directory>\n");
		return 2;
	}
	// Set before the first seed function, since put builds every path from it.
	corpus_root = argv[1];
	try
	{
		// The order is not free. lodSeeds must run before chunkObjectSeeds, which reads one of its
		// files, and meshSeeds comes before lodSeeds, which reads a batched mesh seed from the
		// source tree's corpus.
		textSeeds();
		webSocketSeeds();
		httpSeeds();
		webSiteSeeds();
		recordSeeds();
		databaseSeeds();
		worldStateSeeds();
		ethSeeds();
		paymentSeeds();
		meshSeeds();
		clientProtocolSeeds();
		clientWorkerSeeds();
		zarnetMeshSeeds();
		gltfSeeds();
		udpSeeds();
		textureSeeds();
		lodSeeds();
		chunkObjectSeeds();
		scriptStorageSeeds();
		dynamicTextureSeeds();
	}
	catch(quelm::Exception& e)
	{
		// The first failure ends the run; seeds written before it stay on disk, and the functions
		// after it are not called.
		std::fprintf(stderr, "make_corpus: %s\n", e.what().c_str());
		return 1;
	}
	return 0;
}
