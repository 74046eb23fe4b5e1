#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace orvik::upgrade {

// An available update for one device: the device's values and the matched manifest entry's.
// Built positionally; the last five members have defaults. Equal when all members are equal.
struct FirmwareUpdateInfo
{
    std::optional<std::string> ModelNumber{};
    // The matched entry's LatestVersion.
    std::optional<std::string> AvailableVersion{};
    // The version the device reports.
    std::optional<std::string> CurrentVersion{};
    // The matched entry's FirmwareUrl, which the manifest may leave null.
    std::optional<std::string> DownloadUrl{};
    std::optional<std::string> FirmwareType{};
    std::optional<std::string> Sha256{};
    std::int64_t SizeBytes = 0;
    std::optional<std::string> ReleaseNotes{};
    bool RequiresFactoryReset = false;
    // The image in the local firmware cache; null when it has not been downloaded.
    std::optional<std::string> LocalFilePath{};

    friend bool operator==(const FirmwareUpdateInfo&, const FirmwareUpdateInfo&) = default;

    // "FirmwareUpdateInfo { ModelNumber = …, AvailableVersion = …, … }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const FirmwareUpdateInfo& info);

// "upgrade.check" over every device: one element per device, null for none.
using FirmwareUpdateInfoArray = std::vector<std::optional<FirmwareUpdateInfo>>;

} // namespace orvik::upgrade
