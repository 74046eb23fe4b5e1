#pragma once

#include <optional>
#include <string_view>

namespace orvik::oui
{

// Names the organisation that owns the first 24 bits of a MAC address, from a snapshot of the
// IEEE MA-L registry compiled into the program (MakerOui.h names the maker's own prefix).
// Stateless and lock-free: any thread may call it at any time; nothing is built or read at run
// time.
class OuiLookup
{
public:
    OuiLookup() = delete;

    // The organisation's name as the registry spells it (the maker's prefix gives exactly
    // "Quorvex"), or null. The key is the first six characters of `mac` that are neither '-' nor
    // ':', compared ignoring case; anything after them is not read. Null for an absent or empty
    // text, for fewer than six such characters, for a key that is not six hexadecimal digits (so
    // dots and blanks between the groups give null) and for a prefix the registry lacks. Groups
    // are not padded: "0:1a:2b:..." looks up 01A2B3. A locally administered address is looked up
    // as written. The view refers to static storage and stays valid for the life of the process.
    // Takes any text: std::string, std::string_view, a literal, or an optional of them.
    static std::optional<std::string_view> Lookup(std::optional<std::string_view> mac) noexcept;
};

} // namespace orvik::oui
