#pragma once

#include "records/models/DeviceEnums.h"
#include "records/models/McuMetadata.h"
#include "service/json/EnumNames.h"
#include "upgrade/FirmwareFile.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::upgrade {

enum class CompatibilityLevel : std::int32_t
{
    Compatible = 0,
    CompatibleWithWarnings = 1,
    Incompatible = 2,
};

using WarningList = std::vector<std::string>;

// The one shared empty list, so results built without warnings compare equal.
const std::shared_ptr<const WarningList>& EmptyWarningList();

// The verdict on an image for a device.
struct FirmwareCompatibilityResult
{
    CompatibilityLevel Level = CompatibilityLevel::Compatible;
    // Compatible: empty; CompatibleWithWarnings: the warnings in the order the rules gave them;
    // Incompatible: exactly one text, the reason. Never null; compared by identity, like every
    // list held by a record.
    std::shared_ptr<const WarningList> Warnings = EmptyWarningList();

    friend bool operator==(const FirmwareCompatibilityResult&, const FirmwareCompatibilityResult&) = default;

    // "FirmwareCompatibilityResult { Level = Incompatible, Warnings = [reason] }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const FirmwareCompatibilityResult& result);

// Compares an image's header values with what a device record says about the device. A wrong
// model or too little flash makes the image incompatible; a likely wrong microcontroller
// generation, a full-size chip requirement with the flash size unknown, and a downgrade are
// warnings the user may accept. Pure functions of their arguments, safe on any thread.
//
// Versions compare as exact decimals here (8.2 is newer than 8.18), as the microcontroller
// classification does; the manifest lookup compares (major, minor) pairs instead.
class FirmwareFileValidator
{
public:
    static constexpr std::array<std::string_view, 4> FamilyPrefixes{"KR-", "TL-", "QX-", "NX-"};
    static constexpr std::int32_t FullSizeTivaFlashKb = 1024;

    // The device's model number is required (validation made sure of it); a missing version
    // or metadata switches off the rules that need them.
    static FirmwareCompatibilityResult CheckCompatibility(const FirmwareFile& image, std::string_view deviceModelNumber,
                                                          const std::optional<std::string>& deviceFirmwareVersion,
                                                          records::DeviceFamily deviceFamily,
                                                          const std::optional<records::McuMetadata>& metadata);

    // The model rule alone.
    static bool IsCompatible(const FirmwareFile& image, std::string_view modelNumber);

    // "KR" for "kr-131"; null when the model number starts with no known prefix.
    static std::optional<std::string> ExtractFamilyPrefix(std::string_view modelNumber);

    // Every known prefix removed, ignoring case: "kr-131" gives "131".
    static std::string NormalizeModelNumber(std::string_view modelNumber);
};

} // namespace orvik::upgrade

template<>
struct orvik::json::EnumNames<orvik::upgrade::CompatibilityLevel>
{
    using L = orvik::upgrade::CompatibilityLevel;
    static constexpr bool byName = true;
    static constexpr std::array<EnumEntry<L>, 3> entries{{
        {L::Compatible, "Compatible"},
        {L::CompatibleWithWarnings, "CompatibleWithWarnings"},
        {L::Incompatible, "Incompatible"},
    }};
};
