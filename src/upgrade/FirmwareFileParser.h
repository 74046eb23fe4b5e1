#pragma once

#include "upgrade/FirmwareFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::upgrade {

// Reads firmware image files into FirmwareFile. Images come from outside (the maker's server,
// or any path a client names, opened by an instance that may run as root), so every read is
// bounded and malformed content never fails: it gives null or leaves values out.
//
// Layout: "SINF" and a zero byte; up to 512 bytes of zero-terminated ASCII header fields; then,
// anywhere from offset 5 on, an optional extended-info table tagged "EEIn" that splits the rest
// of the file into bootloader, flash and application segments.
//
// Stateless and safe on any thread.
class FirmwareFileParser
{
public:
    static constexpr std::size_t MinimumImageBytes = 10;
    static constexpr std::size_t HeaderStart = 5;
    static constexpr std::size_t MaxHeaderBytes = 512;
    // The table needs this many bytes from its tag on; the segments begin at TableBaseOffset.
    static constexpr std::size_t ExtendedInfoBytes = 32;
    static constexpr std::size_t TableBaseOffset = 30;
    // Far above any published image (and above the largest image a TFTP transfer of 65,535
    // blocks can carry), so only a wrong path, a device node or a hostile file meets it.
    static constexpr std::uintmax_t MaxImageFileBytes = 256u * 1024u * 1024u;

    // Null for a null or too-short input or a wrong magic; any other input gives an image, even
    // when no header value could be read.
    static std::shared_ptr<const FirmwareFile> Parse(std::shared_ptr<const FirmwareBytes> data);
    static std::shared_ptr<const FirmwareFile> Parse(FirmwareBytes data);

    // Null unless the path names a regular file (links followed) of at most MaxImageFileBytes
    // that parses. Never blocks on a FIFO or reads a device node. A regular file that cannot be
    // opened or read fails with std::system_error.
    static std::shared_ptr<const FirmwareFile> ParseFromFile(const std::filesystem::path& path);

    // ---- the steps of Parse ----------------------------------------------------------------

    // The header's fields from `start`, at most MaxHeaderBytes bytes; an empty field ends the
    // list, a field cut at the limit is still taken. Bytes above 0x7F read as "?".
    static std::vector<std::string> ExtractNullSeparatedFields(std::span<const std::uint8_t> data, std::size_t start);

    struct HeaderValues
    {
        std::optional<std::string> Family;
        std::optional<std::string> FirmwareType;
        std::optional<std::string> Model;
        std::optional<std::string> Variant;
        std::optional<std::string> Version;
    };

    // Walks the fields up to the family code and the model field after it.
    static HeaderValues ParseHeaderFields(const std::vector<std::string>& fields);

    struct ModelAndVariant
    {
        std::optional<std::string> Model;
        std::optional<std::string> Variant;
    };

    static ModelAndVariant ParseModelVariant(const std::vector<std::string>& fields, std::size_t index);

    // The first offset from HeaderStart on where "EEIn" starts.
    static std::optional<std::size_t> FindExtendedInfoTag(std::span<const std::uint8_t> data) noexcept;

    struct ExtendedInfo
    {
        std::optional<FirmwareSegment> Bootloader;
        std::optional<FirmwareSegment> Flash;
        std::optional<FirmwareSegment> FwApp;
        bool HasExtendedInfo = false;
    };

    static ExtendedInfo ParseExtendedInfo(std::span<const std::uint8_t> data) noexcept;

    // Each gives null unless the segment is non-empty, lies wholly inside a file of
    // `fileLength` bytes and its offset and length fit 32 bits. Sums are taken in 64 bits.
    static std::optional<FirmwareSegment> ParseBootloaderSegment(std::uint64_t base, std::uint32_t a, std::uint32_t b,
                                                                 std::uint64_t fileLength) noexcept;
    static std::optional<FirmwareSegment> ParseFlashSegment(std::uint64_t base, std::uint32_t c, std::uint32_t d,
                                                            std::uint64_t fileLength) noexcept;
    static std::optional<FirmwareSegment> ParseFwAppSegment(std::uint64_t base, std::uint32_t e,
                                                            std::uint64_t fileLength) noexcept;
};

} // namespace orvik::upgrade
