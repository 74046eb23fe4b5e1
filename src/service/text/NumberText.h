#pragma once

#include <cstdint>
#include <string>

namespace orvik::text {

// The system's one text form of a double, used by JSON, log messages and device commands:
// the shortest decimal digits that read back to the same value, in plain notation from 0.0001
// up to (not including) 1E+15 and in exponent notation outside that range, with an upper-case
// E and a signed exponent of at least two digits (1E+15, 1.5E-05). Negative zero is "-0".
// Precondition: the value is finite (callers decide how a non-finite value fails).
std::string FormatDouble(double value);

// Appends the same text to `out`; avoids a temporary on hot paths.
void AppendDouble(std::string& out, double value);

// A whole number with "," between groups of three digits, whatever the user's locale:
// 12288 gives "12,288", -1234567 gives "-1,234,567". User-facing byte counts use it.
std::string FormatWithThousands(std::int64_t value);

} // namespace orvik::text
