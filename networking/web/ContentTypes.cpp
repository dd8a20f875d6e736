/*
 * Maps a path's file extension to a Content-Type value through a fixed table.
 */
#include "networking/web/ContentTypes.h"

#include "foundation/StringUtils.h"

namespace web
{

namespace
{
struct ExtensionType
{
	const char* extension;
	const char* content_type;
};

const ExtensionType EXTENSION_TYPES[] = {
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"png", "image/png"},         {"gif", "image/gif"},
    {"pdf", "application/pdf"},   {"mp4", "video/mp4"},
    {"css", "text/css"},          {"js", "text/javascript"},
    {"wasm", "application/wasm"}, {"html", "text/html; charset=UTF-8"},
    {"exr", "image/x-exr"},       {"data", "application/octet-stream"},
};
} // namespace

// Tries the table rows in order, ignoring case, and returns the first match, so "a.JPG" gives
// image/jpeg.
std::string contentTypeForExtension(std::string_view path)
{
	for(const ExtensionType& e : EXTENSION_TYPES)
		if(StringUtils::viewEndsWithExtensionIgnoringCase(path, e.extension)) return e.content_type;
	// Also the answer for a path without an extension.
	return "text/plain";
}

} // namespace web
