/*
 * Gives request text in its page form, leaving the rules to htmlEscape.
 */
#include "networking/web/UntrustedString.h"

#include "networking/web/Escaping.h"

namespace web
{

std::string UntrustedString::escapedForHTML() const
{
	return htmlEscape(text);
}

} // namespace web
