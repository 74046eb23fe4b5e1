#pragma once

// Kept apart from TemplateCacheEntry.h so that the entry's users need no JSON library.
//
// Writing: json::ToJson(entry, json::CoreJsonContext) gives the cache file's text, and
// json::ToJson(entry) the compact form of the RPC results. Reading: ReadTemplateCacheEntry.

#include <optional>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "records/templates/DeviceTemplateJson.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/json/JsonForm.h"

template <> struct orvik::json::JsonForm<orvik::records::TemplateCacheEntry>
{
    using E = orvik::records::TemplateCacheEntry;
    static constexpr std::string_view Name = "TemplateCacheEntry";
    static constexpr auto Members = std::make_tuple(Member("Mac", &E::Mac), Member("Template", &E::Template),
                                                    Member("CapturedAt", &E::CapturedAt));
};

namespace orvik::records
{

// Reads an entry: JSON null gives none. "mac" and "template" may be null or absent;
// "capturedAt" absent gives 0001-01-01T00:00:00+00:00, null fails. The template is read by
// ReadDeviceTemplate's rules, and a failure there fails the whole entry. Throws json::JsonError.
std::optional<TemplateCacheEntry> ReadTemplateCacheEntry(const boost::json::value& json);

// The same from JSON text, under the system's JSON reading rules (json::Parse).
std::optional<TemplateCacheEntry> ParseTemplateCacheEntry(std::string_view text);

} // namespace orvik::records
