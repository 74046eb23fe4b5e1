#pragma once

#include <string>
#include <string_view>

namespace orvik::text
{

// ISO-8859-1, one byte per character: what the I/O modules' ASCII protocol carries on the wire.
// Text inside the service is UTF-8; these convert at the wire's edge.

// Each character from U+0000 to U+00FF becomes its byte; any other character, and every byte of a
// sequence that is not valid UTF-8, becomes '?'.
std::string EncodeLatin1(std::string_view utf8);

// Each byte becomes the character of the same number, as UTF-8.
std::string DecodeLatin1(std::string_view bytes);

} // namespace orvik::text
