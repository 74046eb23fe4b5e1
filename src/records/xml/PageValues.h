#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::records
{

class XmlPage;

// How the values of a device's XML pages become record members. Pure functions: they never
// fail on page content, unusable text gives 0, false, null or no value.

// A decimal integer with optional blanks (space, tab, line feed, vertical tab, form feed,
// carriage return) around it and one optional leading sign; 0 when the text is missing, has
// any other form or does not fit in 32 bits.
std::int32_t ParsePageInteger(std::optional<std::string_view> text) noexcept;

// The same rule for values that stay empty instead of 0 when they cannot be read: null for
// missing text, any other form, or a value beyond 32 bits.
std::optional<std::int32_t> TryParsePageInteger(std::optional<std::string_view> text) noexcept;

// A flag that the device writes as an integer: true when ParsePageInteger gives anything but 0.
bool ParsePageFlag(std::optional<std::string_view> text) noexcept;

// The system's MAC text (six upper-case hex pairs joined by ':') from a device's serial number:
// trimmed, every ':' and '-' removed, and then exactly 12 hex digits. Null for anything else,
// missing, empty or blank text included.
std::optional<std::string> FormatMacAddress(std::optional<std::string_view> serialNumber);

// A presentation URL with a trailing ":80" removed (http://192.168.1.20:80 gives
// http://192.168.1.20), trimmed before and after; missing, empty or blank text comes back as it
// was.
std::optional<std::string> CleanDeviceUrl(std::optional<std::string_view> url);

// The administrator MAC pieces of an information page: the elements adminmac1 to adminmac6 that
// are present, in that order and as sent (an empty one adds an empty piece); when none is,
// the text of "adminmac" without its colons, cut into two-character pieces from the left (an
// odd length leaves a last piece of one character), unless that element is missing or is
// exactly 00:00:00:00:00:00. Joined without separator, the pieces give the one MAC text.
std::vector<std::string> ReadAdminMacAddresses(const XmlPage& page);

// The user MAC list of an information page: the elements mac0 to mac31, in that order, each
// present one that is neither empty nor blank, as sent (not trimmed).
std::vector<std::string> ReadUserMacAddresses(const XmlPage& page);

// The value that a line page gives for a line: the trimmed text as a decimal floating-point
// number with a point as decimal separator, an optional leading sign and an optional exponent.
// No value for any other text, and none for a number beyond the range of a double, so that a
// line's value always has a JSON form.
std::optional<double> ParseLineValue(std::optional<std::string_view> text) noexcept;

} // namespace orvik::records
