#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace orvik::templates
{

// One compared setting: where it lives, the template's value and the device's, both as they
// were before normalisation. Equal when all four texts are equal (ordinal).
struct DriftItem
{
    // "network", "io", "device", "security", "io.lines[i]" or "serial.<index>".
    std::string Section;
    // Section, ".", and the setting's key: "network.dhcp", "io.lines[0].sensorType".
    std::string Key;
    // Never null: a setting the template does not hold is not compared.
    std::string TemplateValue;
    // Null when the device did not report the setting.
    std::optional<std::string> ActualValue;

    friend bool operator==(const DriftItem&, const DriftItem&) = default;
};

using DriftItemList = std::vector<DriftItem>;

// The settings on which a device agrees with a template and those on which it does not, each in
// the order the comparison ran.
struct DriftReport
{
    DriftItemList Matches;
    DriftItemList Differences;

    friend bool operator==(const DriftReport&, const DriftReport&) = default;
};

std::ostream& operator<<(std::ostream& out, const DriftItem& item);
std::ostream& operator<<(std::ostream& out, const DriftReport& report);

} // namespace orvik::templates
