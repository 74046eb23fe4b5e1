#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/models/McuClass.h"
#include "records/models/McuMetadata.h"

namespace orvik::records
{
class XmlElement;
class XmlPage;
} // namespace orvik::records

namespace orvik::access
{

// What a device's firmware-type element ("fwt", on the description and information pages) says.
struct FwtElement
{
    std::optional<std::string> FirmwareType; // the element's trimmed text; null when absent or empty
    std::optional<records::McuMetadata> McuMetadata;
    records::McuClass McuClass = records::McuClass::Unknown;

    friend bool operator==(const FwtElement&, const FwtElement&) = default;
};

// Reads the firmware-type element. Pure functions: nothing here fails on page content.
class FwtElementParser
{
public:
    FwtElementParser() = delete;

    // The first "fwt" element of the page in document order (local name, any letter case): its
    // trimmed text, the microcontroller class that text names, and the details in its attributes.
    // No element: no type, no details, Unknown. A second "fwt" element is never read.
    static FwtElement Parse(const records::XmlPage& page);

    // The details in the element's attributes; null when none yields anything.
    static std::optional<records::McuMetadata> ParseAttributes(const records::XmlElement& fwt);

    // A memory size in kilobytes ("256KB", "32 kb", "512", "1MB" gives 1: the unit never scales
    // the figure). No value for null, blank or any other text, for digits beyond 32 bits and for
    // digits of another script.
    static std::optional<std::int32_t> ParseKb(std::optional<std::string_view> text);
};

} // namespace orvik::access
