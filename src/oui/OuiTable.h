#pragma once

// The generated MAC vendor table (built from the IEEE MA-L listing when the program is built,
// see generator/). Constant data of the program image: nothing builds it at run time.

#include <cstdint>
#include <span>

namespace orvik::oui::detail
{

// The 24-bit prefixes, ascending, each once.
extern const std::span<const std::uint32_t> OuiPrefixes;
// Parallel to OuiPrefixes: the organisation's name as (offset in OuiNameText << 8) | length.
// Every distinct name is stored once.
extern const std::span<const std::uint32_t> OuiNameRefs;
extern const char OuiNameText[];

} // namespace orvik::oui::detail
