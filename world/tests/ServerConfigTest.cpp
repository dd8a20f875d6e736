/*
 * Feeds small configuration and credential files, written into a per-test directory, to the
 * parsers and compares the result with expected fields and key/value pairs. Credential text is
 * also parsed directly, which pins down spacing, line ends and repeated keys without a file.
 * Unreadable or malformed input has to surface as quelm::Exception, not as a partly filled result.
 */
#include "world/ServerConfig.h"
#include "world/tests/WorldStateTestSupport.h"

#include <gtest/gtest.h>

TEST(ServerConfigTest, RootElementAloneGivesTheDefaults)
{
	WorldStateTestDir dir;
	writeWholeFile(dir.file("c.xml"), "<config/>");
	const ServerConfig c = parseServerConfig(dir.file("c.xml"));
	EXPECT_EQ(c.webserver_fragments_dir, "");
	EXPECT_EQ(c.webserver_public_files_dir, "");
	EXPECT_EQ(c.webclient_dir, "");
	EXPECT_EQ(c.tls_certificate_path, "");
	EXPECT_EQ(c.tls_private_key_path, "");
	EXPECT_FALSE(c.allow_light_mapper_bot_full_perms);
	EXPECT_FALSE(c.update_parcel_sales);
	// The one flag here that is on when its element is absent.
	EXPECT_TRUE(c.do_lua_http_request_rate_limiting);
}

TEST(ServerConfigTest, ReadsEveryField)
{
	WorldStateTestDir dir;
	// The root may have another name and attributes, and unknown children are passed over. Each
	// flag is given the opposite of its default, so a flag left unread shows up.
	writeWholeFile(dir.file("c.xml"),
	               "<anything extra='1'><webserver_fragments_dir>/f</webserver_fragments_dir>"
	               "<webserver_public_files_dir>/p</webserver_public_files_dir>"
	               "<webclient_dir>/w c</webclient_dir><tls_certificate_path>/c.crt</tls_certificate_path>"
	               "<tls_private_key_path>/k.key</tls_private_key_path>"
	               "<allow_light_mapper_bot_full_perms>true</allow_light_mapper_bot_full_perms>"
	               "<update_parcel_sales>true</update_parcel_sales>"
	               "<do_lua_http_request_rate_limiting>false</do_lua_http_request_rate_limiting>"
	               "<unknown>ignored</unknown></anything>");
	const ServerConfig c = parseServerConfig(dir.file("c.xml"));
	EXPECT_EQ(c.webserver_fragments_dir, "/f");
	EXPECT_EQ(c.webserver_public_files_dir, "/p");
	EXPECT_EQ(c.webclient_dir, "/w c");
	EXPECT_EQ(c.tls_certificate_path, "/c.crt");
	EXPECT_EQ(c.tls_private_key_path, "/k.key");
	EXPECT_TRUE(c.allow_light_mapper_bot_full_perms);
	EXPECT_TRUE(c.update_parcel_sales);
	EXPECT_FALSE(c.do_lua_http_request_rate_limiting);
}

TEST(ServerConfigTest, CapitalisedBoolAndEmptyFileAreErrors)
{
	WorldStateTestDir dir;
	writeWholeFile(dir.file("bool.xml"),
	               "<c><allow_light_mapper_bot_full_perms>True</allow_light_mapper_bot_full_perms></c>");
	// `True` must throw; reading it as false would silently ignore the setting.
	EXPECT_THROW(parseServerConfig(dir.file("bool.xml")), quelm::Exception);
	writeWholeFile(dir.file("empty.xml"), "");
	EXPECT_THROW(parseServerConfig(dir.file("empty.xml")), quelm::Exception);
	EXPECT_THROW(parseServerConfig(dir.file("missing.xml")), quelm::Exception);
}

TEST(ServerConfigTest, CredentialEntries)
{
	struct Case
	{
		const char* text;
		ServerCredentials expected;
	};
	// `a :  x` keeps the space before the colon in the key but drops the spaces before the value.
	// `url: x:y` splits at the first colon. A lone CR ends a line too, and for a repeated key the
	// last value wins.
	const Case cases[] = {
	    {"a: 1\nb:2\n", {{"a", "1"}, {"b", "2"}}},
	    {"a :  x\n", {{"a ", "x"}}},
	    {"a:\nb: 2\n", {{"a", "b: 2"}}}, // nothing after the colon: the next line is the value
	    {"url: x:y", {{"url", "x:y"}}},
	    {"a:1\r\nb:2\rc:3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
	    {"k:1\nk: 2 \t\n", {{"k", "2"}}},
	    {"", {}},
	};
	for(const Case& c : cases)
		EXPECT_EQ(parseCredentialsText(c.text, "p"), c.expected) << c.text;
}

TEST(ServerConfigTest, CredentialsFileWithTextWithoutColonFailsWhole)
{
	WorldStateTestDir dir;
	const std::string path = dir.path + "/morlevant_server_credentials.txt";
	// A blank line counts as a line without a colon, so `a: 1\n\n` fails although a single final
	// newline is fine. The valid first entry does not save the rest.
	for(const char* text : {"a: 1\n\n", "a: 1\nno colon here"})
	{
		writeWholeFile(path, text);
		EXPECT_EQ(messageThrownBy([&] { parseCredentials(dir.path); }), "Error parsing key from '" + path + "'.")
		    << text;
	}
	// CR LF pairs are read as LF.
	writeWholeFile(path, "a: 1\r\nb:  two words \r\n");
	EXPECT_EQ(parseCredentials(dir.path), (ServerCredentials{{"a", "1"}, {"b", "two words"}}));
	EXPECT_THROW(parseCredentials(dir.file("nowhere")), quelm::Exception);
}
