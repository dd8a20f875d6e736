/*
 * Looks up request fields by key with one linear search, findField, which the text, presence and
 * integer accessors share. The integer accessors go through intValueOf, which reports a missing,
 * empty or unparsable value as a WebsiteExcep.
 */
#include "networking/web/ParsedRequest.h"

#include "foundation/StringUtils.h"
#include "networking/web/WebsiteExcep.h"

namespace web
{

namespace
{
// The pointer refers into the vector, so it holds only until the vector changes; null means no
// such key.
const FormField* findField(const std::vector<FormField>& fields, std::string_view key)
{
	for(const FormField& f : fields)
		if(f.key == key) return &f;
	return nullptr;
}

int intValueOf(const std::vector<FormField>& fields, std::string_view key)
{
	const FormField* f = findField(fields, key);
	if(!f || f->value.empty()) throw WebsiteExcep("value for key '" + std::string(key) + "' not found or empty");
	try
	{
		return StringUtils::textToInt(f->value.str());
	}
	catch(StringUtilsExcep&)
	{
		// Translated so that callers have one exception type to handle. The message names the key,
		// not the value received.
		throw WebsiteExcep("value for key '" + std::string(key) + "' could not be parsed as an int.");
	}
}
} // namespace

ParsedRequest::ParsedRequest()
    : accepts_deflate(false), accepts_zstd(false), is_tls(false), suppress_error_logging(false)
{
}

UntrustedString ParsedRequest::getPostField(std::string_view key) const
{
	const FormField* f = findField(post_fields, key);
	return f ? f->value : UntrustedString();
}

UntrustedString ParsedRequest::getURLParam(std::string_view key) const
{
	const FormField* f = findField(url_params, key);
	return f ? f->value : UntrustedString();
}

bool ParsedRequest::isURLParamPresent(std::string_view key) const
{
	// Tells "?debug=" from an absent debug, which getURLParam both returns as empty.
	return findField(url_params, key) != nullptr;
}

int ParsedRequest::getPostIntField(std::string_view key) const
{
	return intValueOf(post_fields, key);
}

int ParsedRequest::getURLIntParam(std::string_view key) const
{
	return intValueOf(url_params, key);
}

} // namespace web
