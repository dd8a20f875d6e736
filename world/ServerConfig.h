// The server's configuration file ("morlevant_server_config.xml") and credentials file
// ("morlevant_server_credentials.txt"), both in the state directory.
#pragma once

#include <map>
#include <string>

struct ServerConfig
{
	// An empty path selects the default.
	std::string webserver_fragments_dir;
	std::string webserver_public_files_dir;
	std::string webclient_dir;
	std::string tls_certificate_path; // when set, tls_private_key_path is used too
	std::string tls_private_key_path;
	bool allow_light_mapper_bot_full_perms = false;
	bool update_parcel_sales = false;
	bool do_lua_http_request_rate_limiting = true;
};

// Reads the XML document at path; missing elements keep their defaults. The XML reader's
// exceptions pass unchanged (a malformed file, a bool that is not "true" or "false").
ServerConfig parseServerConfig(const std::string& path);

// Key -> value. Values are deployment secrets: never log them.
using ServerCredentials = std::map<std::string, std::string>;

inline constexpr const char* SERVER_CREDENTIALS_FILE_NAME = "/morlevant_server_credentials.txt";

// Reads state_dir + "/morlevant_server_credentials.txt": entries of key, ':', value to the end of
// the line. Throws quelm::Exception "Error parsing key from '<path>'." when an entry has no ':'
// (then nothing is returned), and the file reader's exception when the file cannot be read.
ServerCredentials parseCredentials(const std::string& state_dir);

// The same over text already read; path is only used in the message.
ServerCredentials parseCredentialsText(const std::string& text, const std::string& path);
