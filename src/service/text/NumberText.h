#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::text {

// The system's one text form of a double, used by JSON, log messages and device commands:
// the shortest decimal digits that read back to the same value, in plain notation from 0.0001
// up to (not including) 1E+15 and in exponent notation outside that range, with an upper-case
// E and a signed exponent of at least two digits (1E+15, 1.5E-05). Negative zero is "-0".
// Precondition: the value is finite (callers decide how a non-finite value fails).
std::string FormatDouble(double value);

// Appends the same text to `out`; avoids a temporary on hot paths.
void AppendDouble(std::string& out, double value);

// The same shortest digits, always in plain decimal notation (5E-05 is "0.00005"): for peers that
// read digits and would take an exponent for the end of the number. Precondition: finite.
std::string FormatDoublePlain(double value);

// Reads a double written the invariant way: optional white space (U+0009 to U+000D, U+0020)
// around it, an optional leading sign, digits with ',' thousands separators in the integer part,
// a '.' decimal point, an optional exponent (e or E, optional sign, digits); or "Infinity",
// "-Infinity" and "NaN" in any letter case. Values beyond the range of a double read as
// infinities. Throws runtime::FormatError for anything else.
double ParseInvariantDouble(std::string_view text);

// Reads hexadecimal digits (either case, no "0x") with optional surrounding white space, as a
// 32-bit two's-complement number: "FFFFFFFF" is -1. Throws runtime::FormatError for anything
// else and runtime::OverflowError for more than eight significant digits.
std::int32_t ParseHexInt32(std::string_view text);

// Reads an optional sign and decimal digits, with optional white space around them (as above), as
// a 32-bit integer. None for anything else; `outOfRange`, when given, is set when the text is such
// a number but does not fit.
std::optional<std::int32_t> TryParseInt32(std::string_view text, bool* outOfRange = nullptr) noexcept;

// The same, throwing runtime::FormatError for anything but such a number and
// runtime::OverflowError for one that does not fit.
std::int32_t ParseInt32(std::string_view text);

// A whole number with "," between groups of three digits, whatever the user's locale:
// 12288 gives "12,288", -1234567 gives "-1,234,567". User-facing byte counts use it.
std::string FormatWithThousands(std::int64_t value);

} // namespace orvik::text
