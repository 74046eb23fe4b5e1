#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "records/models/CaseInsensitiveStringMap.h"
#include "records/xml/XmlAttribute.h"

namespace orvik::records
{

// Chip details that a device reports in the attributes of its "fwt" element.
struct McuMetadata
{
    std::optional<std::string> McuId0;
    std::optional<std::string> McuId1;
    std::optional<std::int32_t> FlashKb;
    std::optional<std::int32_t> SramKb;
    // Every other attribute of the element; null when there is none. Compared by identity,
    // like every list and map held by a record.
    std::shared_ptr<const CaseInsensitiveStringMap> ExtraAttributes;

    friend bool operator==(const McuMetadata&, const McuMetadata&) = default;

    // "McuMetadata { McuId0 = …, McuId1 = …, FlashKb = …, SramKb = …, ExtraAttributes = … }",
    // null and absent members shown as nothing.
    std::string ToString() const;

    // A "FLASH" or "SRAM" value: blanks, decimal digits that fit a 32-bit signed integer, blanks,
    // an optional unit "KB" or "MB" in any case, blanks. The figure is kept as the device wrote
    // it; the unit is accepted but never scales it.
    static std::optional<std::int32_t> TryParseSizeKb(std::string_view value);

    // Reads a "FLASH" or "SRAM" value into kilobytes; no value when it holds none.
    using SizeReader = std::optional<std::int32_t> (*)(std::string_view value);

    // Builds the record from the element's attributes in document order: "mcuID0", "mcuID1",
    // "FLASH" and "SRAM" (any letter case) set the first four members, a later one replacing an
    // earlier one; everything else goes into ExtraAttributes. Null when nothing was recognised
    // and nothing else was present, also when a size attribute held no number. The sizes are read
    // with `readSize` (the device XML client passes its own pattern-based reader).
    static std::optional<McuMetadata> FromFwtAttributes(std::span<const XmlAttribute> attributes,
                                                        SizeReader readSize = &TryParseSizeKb);
};

std::ostream& operator<<(std::ostream& out, const McuMetadata& metadata);

} // namespace orvik::records
