/*
 * Turns the server's two set-up files into plain values. The configuration is looked up element by
 * element in an XML document, with a default for each missing one. The credentials are scanned
 * once from front to back, pos moving over a key, its colon, white space and the value to the
 * start of the next entry.
 */
#include "world/ServerConfig.h"

#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XMLChildValues.h"
#include "foundation/ZarnetXMLDoc.h"

ServerConfig parseServerConfig(const std::string& path)
{
	std::unique_ptr<ZarnetXMLDoc> doc = ZarnetXMLDoc::openFromPath(path);
	pugi::xml_node root = doc->getRootElement();

	ServerConfig config;
	config.webserver_fragments_dir = XMLChildValues::stringOrDefault(root, "webserver_fragments_dir", "");
	config.webserver_public_files_dir = XMLChildValues::stringOrDefault(root, "webserver_public_files_dir", "");
	config.webclient_dir = XMLChildValues::stringOrDefault(root, "webclient_dir", "");
	config.tls_certificate_path = XMLChildValues::stringOrDefault(root, "tls_certificate_path", "");
	config.tls_private_key_path = XMLChildValues::stringOrDefault(root, "tls_private_key_path", "");
	// The flags pass their own initial value as the default, so the defaults are stated in the
	// struct alone.
	config.allow_light_mapper_bot_full_perms = XMLChildValues::boolOrDefault(root, "allow_light_mapper_bot_full_perms",
	                                                                         config.allow_light_mapper_bot_full_perms);
	config.update_parcel_sales = XMLChildValues::boolOrDefault(root, "update_parcel_sales", config.update_parcel_sales);
	config.do_lua_http_request_rate_limiting = XMLChildValues::boolOrDefault(root, "do_lua_http_request_rate_limiting",
	                                                                         config.do_lua_http_request_rate_limiting);
	return config;
}

ServerCredentials parseCredentialsText(const std::string& text, const std::string& path)
{
	ServerCredentials creds;
	const size_t n = text.size();
	size_t pos = 0;
	while(pos < n)
	{
		// Only the first colon splits an entry, so values may hold more: "k: a:b" gives key "k"
		// and value "a:b".
		const size_t colon = text.find(':', pos);
		if(colon == std::string::npos) throw quelm::Exception("Error parsing key from '" + path + "'.");
		std::string key = text.substr(pos, colon - pos);
		pos = colon + 1;

		while(pos < n && StringUtils::isWhitespace(text[pos]))
			++pos;

		// The value runs to the line end (LF, CR LF or a lone CR), which belongs to it before the trim.
		const size_t value_start = pos;
		while(pos < n && text[pos] != '\n' && text[pos] != '\r')
			++pos;
		if(pos < n)
		{
			// CR LF is passed as a pair; otherwise the LF would become the first character of the
			// next key.
			if(text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') ++pos;
			++pos;
		}
		// A key that occurs twice keeps its last value.
		creds[std::move(key)] =
		    StringUtils::trimWhitespace(std::string_view(text).substr(value_start, pos - value_start));
	}
	return creds;
}

ServerCredentials parseCredentials(const std::string& state_dir)
{
	const std::string path = state_dir + SERVER_CREDENTIALS_FILE_NAME;
	return parseCredentialsText(FileUtils::readEntireTextFile(path), path);
}
