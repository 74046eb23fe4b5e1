#pragma once

#include "records/models/McuClass.h"
#include "upgrade/FirmwareManifest.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::records {
class QuorvexDevice;
}

namespace orvik::upgrade {

// A version read as (major, minor); a part that does not read is -1.
struct ManifestVersion
{
    std::int32_t Major = -1;
    std::int32_t Minor = -1;

    friend bool operator==(const ManifestVersion&, const ManifestVersion&) = default;
};

// The manifest key and entry that fit a device; both null when nothing fits.
struct ManifestMatch
{
    std::optional<std::string> Key;
    std::shared_ptr<const FirmwareManifestEntry> Entry;
};

// Picks the manifest entry for a device: the key is the device's model number, alone or with a
// known variant suffix, the entry is built for the device's microcontroller class, and the
// newest version wins. Stateless, no input or output; safe on any thread.
//
// Versions compare here as (major, minor) integer pairs (8.10 is newer than 8.9), as the update
// check does; the compatibility check compares exact decimals instead.
class ManifestLookup
{
public:
    static constexpr std::array<std::string_view, 7> VariantSuffixes{"Rev2", "Rev3", "Rev4", "T4", "T", "R2", "R3"};

    // (null, null) for a null manifest, a null or empty model number, or class Unknown.
    static ManifestMatch MatchByModelAndMcu(const FirmwareManifest* manifest, std::optional<std::string_view> model,
                                            records::McuClass mcuClass);

    // The device's class, or the class a legacy device of its family has when it names none.
    static records::McuClass ResolveDeviceMcuClass(const records::QuorvexDevice& device);

    // KR-131 fits the keys KR-131, kr-131, KR-131Rev2, KR-131t4, KR-131T and KR-131R3; not
    // KR-1310, KR-131-T4 or KR-131T5.
    static bool IsKeyForModel(std::string_view key, std::string_view model) noexcept;

    // Negative when a is newer, positive when b is newer, zero when equal.
    static int CompareVersionsDescending(std::optional<std::string_view> a, std::optional<std::string_view> b) noexcept;

    // Leading characters that are not digits are skipped; "5.49" gives (5, 49), "V6.38" (6, 38),
    // "6" (6, 0), "1.2.3" (1, -1), a text without digits (-1, -1).
    static ManifestVersion ParseVersion(std::optional<std::string_view> text) noexcept;
};

} // namespace orvik::upgrade
