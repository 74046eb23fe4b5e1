// The manifest document reader of FirmwareRepository.

#include "upgrade/FirmwareRepository.h"

#include "service/json/JsonError.h"
#include "service/json/JsonPrimitives.h"
#include "service/json/JsonReader.h"
#include "service/text/AsciiCase.h"

#include <limits>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

namespace orvik::upgrade {

namespace {

using json::JsonError;

const boost::json::value* FindMember(const boost::json::object& object, std::string_view name)
{
    return object.if_contains(boost::json::string_view(name.data(), name.size()));
}

[[noreturn]] void ThrowWrongKind(std::string_view name, const boost::json::value& value, std::string_view expected)
{
    throw JsonError("\"" + std::string(name) + "\" must be " + std::string(expected) + " but is " +
                    json::KindName(value));
}

std::string_view StringOf(const boost::json::value& value)
{
    const auto& text = value.get_string();
    return {text.data(), text.size()};
}

// Absent or null gives null; a string its text; anything else fails.
std::optional<std::string> OptionalString(const boost::json::object& object, std::string_view name)
{
    const auto* value = FindMember(object, name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        ThrowWrongKind(name, *value, "a string or null");
    return std::string(StringOf(*value));
}

// Must be present; null gives null.
std::optional<std::string> RequiredString(const boost::json::object& object, std::string_view name)
{
    if (FindMember(object, name) == nullptr)
        throw JsonError("The manifest entry has no \"" + std::string(name) + "\"");
    return OptionalString(object, name);
}

// A JSON integer token of the target's range: 2.0 and 1e2 are read as doubles by the parser
// and refused, like any number beyond 64 bits.
template<class I>
I StrictInteger(std::string_view name, const boost::json::value& value)
{
    if (value.is_int64() && std::in_range<I>(value.get_int64()))
        return static_cast<I>(value.get_int64());
    if (value.is_uint64() && std::in_range<I>(value.get_uint64()))
        return static_cast<I>(value.get_uint64());
    if (value.is_number())
        throw JsonError("\"" + std::string(name) + "\" must be a whole number of " +
                        std::to_string(std::numeric_limits<I>::digits + 1) + " bits");
    ThrowWrongKind(name, value, "a number");
}

} // namespace

records::McuClass FirmwareRepository::ParseMcuClass(std::optional<std::string_view> text) noexcept
{
    if (!text || text->empty())
        return records::McuClass::Unknown;
    if (text::EqualsIgnoreAsciiCase(*text, "Stellaris"))
        return records::McuClass::Stellaris;
    if (text::EqualsIgnoreAsciiCase(*text, "Tiva"))
        return records::McuClass::Tiva;
    return records::McuClass::Unknown;
}

FirmwareManifestEntry FirmwareRepository::ParseManifestEntry(const boost::json::value& element)
{
    if (!element.is_object())
        throw JsonError(std::string("A manifest entry must be an object but is ") + json::KindName(element));
    const auto& object = element.get_object();

    // Read in this order, so the first error named is always the same one.
    FirmwareManifestEntry entry;
    entry.LatestVersion = RequiredString(object, "latestVersion");
    entry.FirmwareType = OptionalString(object, "firmwareType");
    if (const auto* value = FindMember(object, "mcuClass"); value != nullptr && !value->is_null())
    {
        if (!value->is_string())
            ThrowWrongKind("mcuClass", *value, "a string or null");
        entry.McuClass = ParseMcuClass(StringOf(*value));
    }
    entry.HardwareRevision = OptionalString(object, "hardwareRevision");
    entry.FirmwareUrl = RequiredString(object, "firmwareUrl");
    entry.Sha256 = OptionalString(object, "sha256").value_or(std::string());
    if (const auto* value = FindMember(object, "sizeBytes"))
        entry.SizeBytes = StrictInteger<std::int64_t>("sizeBytes", *value);
    entry.ReleaseNotes = OptionalString(object, "releaseNotes");
    if (const auto* value = FindMember(object, "requiresFactoryReset"))
    {
        if (!value->is_bool())
            ThrowWrongKind("requiresFactoryReset", *value, "true or false");
        entry.RequiresFactoryReset = value->get_bool();
    }
    entry.MinVersion = OptionalString(object, "minVersion");
    return entry;
}

std::shared_ptr<FirmwareManifest> FirmwareRepository::ParseManifest(std::string_view json)
{
    // A member given twice keeps its first position and its last value.
    const boost::json::value document = json::Parse(json);
    if (!document.is_object())
        throw JsonError(std::string("The manifest must be an object but is ") + json::KindName(document));
    const auto& top = document.get_object();

    const auto* lastUpdated = FindMember(top, "lastUpdated");
    const auto* devices = FindMember(top, "devices");
    if (lastUpdated == nullptr || devices == nullptr || !devices->is_object())
        return nullptr;

    auto manifest = std::make_shared<FirmwareManifest>();
    if (const auto* schema = FindMember(top, "schemaVersion"); schema != nullptr && schema->is_number())
        manifest->SchemaVersion = StrictInteger<std::int32_t>("schemaVersion", *schema);

    if (!lastUpdated->is_string())
        ThrowWrongKind("lastUpdated", *lastUpdated, "a string");
    const std::string_view when = StringOf(*lastUpdated);
    const auto parsed = TryParseIso8601(when);
    if (!parsed)
        throw JsonError("\"lastUpdated\" is not an ISO 8601 date and time: '" + std::string(when) + "'");
    manifest->LastUpdated = *parsed;

    const auto& entries = devices->get_object();
    manifest->Devices.Reserve(entries.size());
    for (const auto& member : entries)
    {
        std::string key(member.key().data(), member.key().size());
        try
        {
            auto entry = std::make_shared<FirmwareManifestEntry>(ParseManifestEntry(member.value()));
            manifest->Devices.insert_or_assign(std::move(key), std::move(entry));
        }
        catch (const JsonError& error)
        {
            throw JsonError(std::string(error.what()) + " (manifest key '" + key + "')");
        }
    }
    return manifest;
}

} // namespace orvik::upgrade
