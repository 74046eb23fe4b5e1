#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvik::upgrade {

using FirmwareBytes = std::vector<std::uint8_t>;

// A byte range of an image: one stage of a transfer. A segment that the parser creates lies
// wholly inside the image and is never empty.
struct FirmwareSegment
{
    std::uint32_t Offset = 0;
    std::uint32_t Length = 0;

    friend bool operator==(const FirmwareSegment&, const FirmwareSegment&) = default;

    // "FirmwareSegment { Offset = 30, Length = 512 }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const FirmwareSegment& segment);

// A parsed firmware image, built only by FirmwareFileParser and shared read-only from then on
// (std::shared_ptr<const FirmwareFile>), so any thread may read it.
struct FirmwareFile
{
    // The whole file as read, held once; segments are ranges into it. Never null in a parsed
    // image.
    std::shared_ptr<const FirmwareBytes> RawData;
    // Family code from the header, upper case ("KR", "TL", "QX", "NX"); null when none.
    std::optional<std::string> Family;
    // Model digits; the whole trimmed model field when it is not digits and a variant; null
    // without a family code or without a field after it.
    std::optional<std::string> Model;
    // A letter, then letters, digits or underscores, after the model digits; null when absent.
    std::optional<std::string> Variant;
    // Major and minor number joined by a point: the header's last version field.
    std::optional<std::string> Version;
    // The header's first all-digit field.
    std::optional<std::string> FirmwareType;
    std::optional<FirmwareSegment> BootloaderSegment;
    std::optional<FirmwareSegment> FlashSegment;
    // Always runs to the end of the file.
    std::optional<FirmwareSegment> FwAppSegment;
    // The extended-info tag was found, whether or not the file is long enough for its table.
    bool HasExtendedInfo = false;

    std::size_t Size() const noexcept { return RawData ? RawData->size() : 0; }

    // The bytes of a segment of this image.
    std::span<const std::uint8_t> Bytes(const FirmwareSegment& segment) const noexcept
    {
        return std::span<const std::uint8_t>(*RawData).subspan(segment.Offset, segment.Length);
    }
};

} // namespace orvik::upgrade
