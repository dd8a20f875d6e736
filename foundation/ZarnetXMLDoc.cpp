/*
 * Loads XML from a mapped file or from memory into a pugixml document that the object owns. Both
 * constructors refuse empty input and then share parse, which adds the place of a syntax error to
 * the message. Nodes from getRootElement refer into doc, so they must not be used after this
 * object is destroyed.
 */
#include "foundation/ZarnetXMLDoc.h"

#include "foundation/MappedFileView.h"
#include "foundation/StringUtils.h"

ZarnetXMLDoc::ZarnetXMLDoc(const std::string& path_) : path(path_)
{
	try
	{
		MappedFileView file(path);
		if(file.fileSize() == 0) throw ZarnetXMLDocExcep("XML doc '" + path + "' was empty.");
		parse(file.fileData(), (size_t)file.fileSize(), "Failed to open XML doc from path '" + path + "': ");
	}
	catch(ZarnetXMLDocExcep&)
	{
		// This type derives from quelm::Exception, so it has to be caught first to pass unchanged;
		// the handler below converts the other quelm exceptions.
		throw;
	}
	catch(quelm::Exception& e)
	{
		throw ZarnetXMLDocExcep(e.what());
	}
}

ZarnetXMLDoc::ZarnetXMLDoc(const void* data, size_t size)
{
	if(size == 0) throw ZarnetXMLDocExcep("XML buffer was empty.");
	parse(data, size, "Failed to open XML doc from buffer: ");
}

std::unique_ptr<ZarnetXMLDoc> ZarnetXMLDoc::openFromPath(const std::string& path)
{
	return std::make_unique<ZarnetXMLDoc>(path);
}

std::unique_ptr<ZarnetXMLDoc> ZarnetXMLDoc::openFromBuffer(const void* data, size_t size)
{
	return std::make_unique<ZarnetXMLDoc>(data, size);
}

void ZarnetXMLDoc::parse(const void* data, size_t size, const std::string& failure_prefix)
{
	// load_buffer copies the bytes, so the caller's buffer (or mapping) may go afterwards.
	const pugi::xml_parse_result result = doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8);
	if(!result)
	{
		const std::string_view text(static_cast<const char*>(data), size);
		throw ZarnetXMLDocExcep(failure_prefix + result.description() + ": " +
		                        describeErrorPosition(text, (ptrdiff_t)result.offset));
	}
}

pugi::xml_node ZarnetXMLDoc::getRootElement()
{
	pugi::xml_node root = doc.first_child();
	if(!root) throw ZarnetXMLDocExcep("Could not find root element in file '" + path + "'.");
	return root;
}

std::string ZarnetXMLDoc::describeErrorPosition(std::string_view text, ptrdiff_t offset)
{
	if(offset < 0 || (size_t)offset >= text.size()) return std::string();

	const StringUtils::LineAndColumn lc = StringUtils::lineAndColumnAt(text, (size_t)offset);
	const std::string line = StringUtils::lineTextFrom(text, (size_t)offset - (size_t)lc.column);
	std::string s = "Line " + uint64ToString(lc.line + 1) + ", column " + uint64ToString(lc.column + 1) + ".";
	if(line.size() < 200) s += "\nXML around error:\n" + line + "\n" + std::string((size_t)lc.column, ' ') + "^";
	return s;
}
