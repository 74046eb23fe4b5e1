#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::records
{

// The line types, one per group of the line page.
inline constexpr std::string_view DigitalInputLineType = "digitalInput";
inline constexpr std::string_view DigitalOutputLineType = "digitalOutput";
inline constexpr std::string_view AnalogInputLineType = "analogInput";
inline constexpr std::string_view AnalogOutputLineType = "analogOutput";

// One line of a device's line page. Built in one step from its seven members in this order.
struct IOLineMetadata
{
    std::string Name;                       // never null
    std::string LineType;                   // one of the line types above
    std::optional<std::string> Unit;        // attribute "u"
    std::optional<double> InitialValue;     // child "v"; always finite
    bool Enabled = false;                   // attribute "en", else "e": anything but "0"
    std::optional<std::int32_t> SensorCode; // attribute "tc"
    std::optional<std::int32_t> WireType;   // attribute "rtd"

    friend bool operator==(const IOLineMetadata&, const IOLineMetadata&) = default;
    std::string ToString() const;
};

using IOLineList = std::vector<IOLineMetadata>;

// The one shared empty list that records built without lines hold.
const std::shared_ptr<const IOLineList>& EmptyIOLineList();

// A device's line page ("lineinfo.xml"): the lines in four groups, supply readings and the
// current connections. Immutable once read; a device keeps the last one it was given.
struct LineInfo
{
    std::int32_t DigitalInputCount = 0;
    std::int32_t DigitalOutputCount = 0;
    std::int32_t AnalogInputCount = 0;
    std::int32_t AnalogOutputCount = 0;
    // Digital inputs, digital outputs, analogue inputs, analogue outputs, each group in page
    // order. Never null; compared by identity, like every list held by a record.
    std::shared_ptr<const IOLineList> Lines = EmptyIOLineList();
    std::optional<std::string> VA;
    std::optional<std::string> VB;
    std::optional<std::string> V5;
    std::optional<std::string> V3V3;
    std::optional<std::string> Tc;
    std::int32_t NoOfCurrentConnections = 0;
    // Entries separated by '|', each beginning with the client's address and ':'.
    std::optional<std::string> ListOfCurrentConnections;

    friend bool operator==(const LineInfo&, const LineInfo&) = default;
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const IOLineMetadata& line);
std::ostream& operator<<(std::ostream& out, const LineInfo& info);

} // namespace orvik::records
