#pragma once

// The generated MAC vendor table (built from the IEEE MA-L listing when the program is built,
// see generator/). Constant data of the program image: nothing builds it at run time.

#include <cstddef>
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

// Prefixes are grouped by their first 16 bits: the rows of group g are
// [OuiBucketStarts[g], OuiBucketStarts[g + 1]) of OuiPrefixes.
inline constexpr std::size_t OuiBucketCount = 0x10000;
extern const std::span<const std::uint32_t, OuiBucketCount + 1> OuiBucketStarts;

} // namespace orvik::oui::detail
