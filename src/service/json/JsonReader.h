#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace orvik::json {

// Reading rules shared by every JSON input of the system: the whole text is one JSON value
// (whitespace around it allowed), nesting at most 64 levels, no comments, no trailing commas,
// well-formed UTF-8 only, and a member given twice keeps its last value.
// Throws JsonError naming the offset of the first offending byte.
boost::json::value Parse(std::string_view text);

struct ParsedDocument
{
    boost::json::value value;
    // Compact re-written text of the captured member, when the top-level value is an object
    // that has it (last occurrence wins). Numbers keep their original digits; strings, keys and
    // nested containers are re-written by JsonWriter's rules.
    std::optional<std::string> capturedText;
};

// Parse with the same rules, also capturing the text of the top-level object's member
// `memberName` in the same pass (the JSON-RPC id must be echoed exactly as sent).
ParsedDocument ParseCapturing(std::string_view text, std::string_view memberName);

} // namespace orvik::json
