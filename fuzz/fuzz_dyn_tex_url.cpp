// A fetched dynamic texture's naming from untrusted parts: the script's URL up to the first LF, the
// reply's MIME type up to the next LF, the body after it. A name that is given must stay one file
// name in the resource directory (letters, digits, '_' and one '.'), end in an image extension
// and belong to a body that starts as that image does.
#include "content/DynamicTextureUpdaterThread.h"
#include "content/ResourceExtensions.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "world/ResourceManager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const uint8_t* end = data + size;
	const uint8_t* url_end = std::find(data, end, '\n');
	const std::string url(data, url_end);
	const uint8_t* mime_start = url_end == end ? end : url_end + 1;
	const uint8_t* mime_end = std::find(mime_start, end, '\n');
	const std::string mime(mime_start, mime_end);
	const uint8_t* body = mime_end == end ? end : mime_end + 1;
	const size_t body_size = (size_t)(end - body);

	std::string name;
	try
	{
		name = dynamicTextureResourceURL(url, mime, body, body_size);
	}
	catch(const quelm::Exception&)
	{
		return 0;
	}
	FUZZ_CHECK(std::count(name.begin(), name.end(), '.') == 1);
	FUZZ_CHECK(ResourceManager::escapeURLForFileName(name) == name);
	const std::string extension = name.substr(name.find('.') + 1);
	FUZZ_CHECK(isImageExtension(extension));
	FUZZ_CHECK(imageMagicBytesMatchExtension(body, body_size, extension));
	return 0;
}
