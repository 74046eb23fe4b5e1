#pragma once

#include <string_view>

namespace orvik::text
{

// Unicode white space (the Zs, Zl and Zp categories plus the controls U+0009..U+000D and U+0085):
// devices and users paste no-break and ideographic spaces as readily as ASCII blanks.
bool IsWhiteSpace(char32_t c) noexcept;

// Removes leading and trailing white space from UTF-8 text; bytes that are not valid UTF-8 are
// never taken for white space.
std::string_view TrimWhiteSpace(std::string_view utf8) noexcept;

// True for the empty text and for text made only of white space.
bool IsEmptyOrWhiteSpace(std::string_view utf8) noexcept;

// Length in bytes of the white-space character at the start of `utf8`, or 0 when it starts with
// anything else (including an invalid sequence).
std::size_t LeadingWhiteSpaceLength(std::string_view utf8) noexcept;

} // namespace orvik::text
