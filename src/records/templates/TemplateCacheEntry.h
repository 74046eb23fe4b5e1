#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "records/templates/DeviceTemplate.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::records
{

// The content of one per-device template cache file: a device's baseline template with the
// device's MAC and the time of capture. Made positionally: {mac, template, capturedAt}.
//
// The entries the system makes have all three members. One read from a file the store did not
// write may lack the MAC or the template; users treat such an entry as having no usable baseline.
struct TemplateCacheEntry
{
    // As the registry held it at capture: six upper-case hex pairs joined by ':'. Data only; the
    // cache file's name comes from the canonical form of it.
    std::optional<std::string> Mac;
    std::shared_ptr<const DeviceTemplate> Template;
    // UTC for the entries the system makes; 0001-01-01T00:00:00+00:00 when a file has none.
    DateTimeOffset CapturedAt;

    // Mac ordinally, Template as the same object, CapturedAt as the same instant (offsets aside).
    friend bool operator==(const TemplateCacheEntry&, const TemplateCacheEntry&) = default;

    // "TemplateCacheEntry { Mac = …, Template = DeviceTemplate, CapturedAt = … }", a null member
    // shown as nothing; the template has no text form of its own.
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const TemplateCacheEntry& entry);

} // namespace orvik::records
