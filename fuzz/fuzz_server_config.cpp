// The server's two settings files: the credentials text (first byte 0) and the configuration
// document (first byte 1), both read from a file as start-up reads them.
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFiles.h"
#include "world/ServerConfig.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
bool isTrimWhitespace(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void credentials(const uint8_t* data, size_t size)
{
	const std::string& dir = fuzz_files::dir();
	fuzz_files::writeFile(dir + SERVER_CREDENTIALS_FILE_NAME, data, size);
	ServerCredentials from_file;
	bool file_ok = true;
	try
	{
		from_file = parseCredentials(dir);
	}
	catch(quelm::Exception&)
	{
		file_ok = false;
	}

	// The file reader turns every CR LF into LF before parsing.
	std::string text;
	for(size_t i = 0; i < size; ++i)
		if(!(data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')) text.push_back((char)data[i]);
	ServerCredentials from_text;
	bool text_ok = true;
	try
	{
		from_text = parseCredentialsText(text, "fuzz");
	}
	catch(quelm::Exception&)
	{
		text_ok = false;
	}
	FUZZ_CHECK(file_ok == text_ok);
	if(!text_ok) return;
	FUZZ_CHECK(from_file == from_text);
	for(const auto& [key, value] : from_text)
	{
		FUZZ_CHECK(key.find(':') == std::string::npos);
		FUZZ_CHECK(value.empty() || (!isTrimWhitespace(value.front()) && !isTrimWhitespace(value.back())));
	}
}

void configuration(const uint8_t* data, size_t size)
{
	const std::string path = fuzz_files::dir() + "/morlevant_server_config.xml";
	fuzz_files::writeFile(path, data, size);
	try
	{
		(void)parseServerConfig(path);
	}
	catch(quelm::Exception&)
	{
	}
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size == 0) return 0;
	if(data[0] == 0)
		credentials(data + 1, size - 1);
	else
		configuration(data + 1, size - 1);
	return 0;
}
