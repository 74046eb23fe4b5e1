#pragma once

#include <string_view>

namespace orvik::oui
{

// The maker's own 24-bit MAC prefix: six upper-case hexadecimal digits, no separators. Discovery
// and the firmware upgrade recognise the maker's devices and bootloaders by it, and the vendor
// table names it MakerName. The IEEE listing does not assign it; the build stops if an edition
// of the listing ever does.
inline constexpr std::string_view MakerOui = "5C0A5E";

// The vendor table's name for MakerOui, exactly: the device classifier compares against it.
inline constexpr std::string_view MakerName = "Quorvex";

} // namespace orvik::oui
