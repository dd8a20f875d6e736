#include "foundation/PlatformUtils.h"

#include <cerrno>
#include <cstring>

namespace PlatformUtils
{

std::string systemErrorText(int code)
{
	// strerror_r's GNU form may return a static string instead of filling the buffer; glibc
	// answers "Unknown error N" for codes it does not know.
	char buf[2048];
	buf[0] = '\0';
	const char* text = strerror_r(code, buf, sizeof(buf));
	if(text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
		return "[Unknown (error code=" + std::to_string(code) + ")]";

	std::string s(text);
	while(!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
		s.pop_back();
	return s + " (code " + std::to_string(code) + ")";
}

std::string lastSystemErrorText() { return systemErrorText(errno); }

} // namespace PlatformUtils
