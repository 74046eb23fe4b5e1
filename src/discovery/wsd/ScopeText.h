#pragma once

#include <span>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::discovery::wsd
{

// A datagram's bytes as UTF-8 text: every ill-formed sequence (each maximal invalid subpart)
// becomes U+FFFD, so the text is valid UTF-8 whatever arrived.
std::string DecodeUtf8Lossy(std::span<const std::uint8_t> bytes);

// Decodes the %XX escapes of one scope segment where the bytes they spell form valid UTF-8;
// an escape whose byte does not start or continue a valid sequence stays as written, and "+"
// stays "+". Given valid UTF-8, gives valid UTF-8.
std::string PercentDecodeScope(std::string_view segment);

} // namespace orvik::discovery::wsd
