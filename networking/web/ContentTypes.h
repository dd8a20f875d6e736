// The content type of a reply chosen from a file name's extension.
#pragma once

#include <string>
#include <string_view>

namespace web
{

// By the extension after the last '.', letters compared without case: jpg, jpeg, png, gif, pdf,
// mp4, css, js, wasm, html, exr, data; anything else is "text/plain".
std::string contentTypeForExtension(std::string_view path);

} // namespace web
