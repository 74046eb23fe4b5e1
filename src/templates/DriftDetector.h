#pragma once

#include "records/templates/DeviceTemplate.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "templates/DriftReport.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::templates
{

// Compares a template with a device's current configuration, setting by setting, and only on the
// settings the template holds: what a template leaves out is not drift. Values are compared as
// texts after normalisation (trimmed, ASCII case ignored, "true"/"DHCP" and "false"/"static" as
// one value each). No I/O, no state, no logging; any number of comparisons may run at once.
class DriftDetector
{
public:
    DriftDetector() = delete;

    // `ports` and `lines` may be null: the device values they would give are then null. Lines are
    // paired by position, ports by their number. Throws runtime::InvalidDataError for a template
    // whose line or port list holds a null element (see RequireNoNullElements).
    static DriftReport Compare(const records::DeviceTemplate& deviceTemplate, const records::DeviceInfo& info,
                               const records::PortInfoList* ports, const records::LineInfo* lines);

    // Records nothing for a null template value; otherwise one item, in `matches` when the two
    // normalised texts are equal ignoring ASCII case, else in `differences`.
    static void CompareField(std::string_view section, std::string_view key,
                             std::optional<std::string_view> templateValue,
                             std::optional<std::string_view> actualValue, DriftItemList& matches,
                             DriftItemList& differences);

    static std::string Normalize(std::optional<std::string_view> value);
    // The same, as a view into `value` or of a static text; empty for null.
    static std::string_view NormalizedView(std::optional<std::string_view> value);

    // The device line's code named from the table the template line's type chooses (the device
    // line's own type when the template gives none); null without a line or a code.
    static std::optional<std::string> InferSensorType(const records::IOLineMetadata* deviceLine,
                                                      std::optional<std::string_view> templateLineType);

    static std::optional<std::string> InferIoProtocol(std::optional<std::string_view> protocolText);

    // MAC texts sorted and joined with ",": ASCII letter case ignored, ties broken ordinally, so the
    // same addresses in any order and any case give texts that compare equal. A null element
    // counts as the empty text.
    static std::string SortAndJoinMacs(std::vector<std::string> macs);

    // A client's template may hold null elements in its line and port lists; those fail here, with
    // "Template io.lines holds a null element" or "Template serialPorts holds a null element",
    // before any device is read or written.
    static void RequireNoNullElements(const records::DeviceTemplate& deviceTemplate);
};

} // namespace orvik::templates
