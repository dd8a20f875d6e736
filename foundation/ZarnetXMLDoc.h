// An XML document loaded whole from a file or a memory buffer (pugixml).
#pragma once

#include "foundation/Exception.h"

#include <pugixml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class ZarnetXMLDocExcep : public quelm::Exception
{
public:
	explicit ZarnetXMLDocExcep(const std::string& msg) : quelm::Exception(msg) {}
};

// Parsed with pugixml's default options, the text taken as UTF-8 whatever it declares. Every
// failure is a ZarnetXMLDocExcep whose message shows where the parse failed. One thread at a time.
class ZarnetXMLDoc
{
public:
	// Loads the file at path (mapped, parsed into the document's own copy, then unmapped).
	explicit ZarnetXMLDoc(const std::string& path);
	// Parses size bytes at data; path stays empty.
	ZarnetXMLDoc(const void* data, size_t size);

	static std::unique_ptr<ZarnetXMLDoc> openFromPath(const std::string& path);
	static std::unique_ptr<ZarnetXMLDoc> openFromBuffer(const void* data, size_t size);

	// The document's first child node (with the parse options used, the root element).
	pugi::xml_node getRootElement();

	// "Line L, column C." (1-based) for a byte offset into text, followed by the line and a caret
	// under the column when the line is shorter than 200 bytes; "" for an offset outside text.
	static std::string describeErrorPosition(std::string_view text, ptrdiff_t offset);

	pugi::xml_document doc;
	std::string path;

private:
	void parse(const void* data, size_t size, const std::string& failure_prefix);
};
