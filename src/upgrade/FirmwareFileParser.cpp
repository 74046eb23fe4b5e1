#include "upgrade/FirmwareFileParser.h"
#include "service/runtime/FileDescriptor.h"

#include "records/models/RecordText.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"
#include "upgrade/FirmwareHeaderPatterns.h"

#include <array>
#include <cerrno>
#include <limits>
#include <ostream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::upgrade {

namespace {

constexpr std::array<std::uint8_t, 5> Magic{'S', 'I', 'N', 'F', 0};
constexpr std::array<std::uint8_t, 4> ExtendedInfoTag{0x45, 0x45, 0x49, 0x6E}; // "EEIn"
constexpr std::array<std::string_view, 4> FamilyCodes{"KR", "TL", "QX", "NX"};
constexpr std::uint64_t Max32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t ReadLittleEndian32(std::span<const std::uint8_t> data, std::size_t offset) noexcept
{
    return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

std::optional<FirmwareSegment> Segment(std::uint64_t offset, std::uint64_t length) noexcept
{
    // Only an input beyond 4 GiB gets here with values that do not fit; such a segment could
    // not be addressed, so it is left out like any other that does not fit.
    if (offset > Max32 || length > Max32)
        return std::nullopt;
    return FirmwareSegment{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
}

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = text::AsciiToUpper(c);
    return out;
}

using runtime::FileDescriptor;

[[noreturn]] void ThrowReadError(int error, const std::filesystem::path& path)
{
    throw std::system_error(error, std::generic_category(), "Could not read firmware file " + path.string());
}

bool IsAcceptableFile(const struct stat& status) noexcept
{
    return S_ISREG(status.st_mode) && status.st_size >= 0 &&
           static_cast<std::uintmax_t>(status.st_size) <= FirmwareFileParser::MaxImageFileBytes;
}

} // namespace

std::string FirmwareSegment::ToString() const
{
    return records::RecordText("FirmwareSegment").Add("Offset", Offset).Add("Length", Length).Finish();
}

std::ostream& operator<<(std::ostream& out, const FirmwareSegment& segment)
{
    return out << segment.ToString();
}

std::shared_ptr<const FirmwareFile> FirmwareFileParser::Parse(FirmwareBytes data)
{
    return Parse(std::make_shared<const FirmwareBytes>(std::move(data)));
}

std::shared_ptr<const FirmwareFile> FirmwareFileParser::Parse(std::shared_ptr<const FirmwareBytes> data)
{
    if (!data || data->size() < MinimumImageBytes || !std::equal(Magic.begin(), Magic.end(), data->begin()))
        return nullptr;
    const std::span<const std::uint8_t> bytes(*data);

    HeaderValues header = ParseHeaderFields(ExtractNullSeparatedFields(bytes, HeaderStart));
    const ExtendedInfo extended = ParseExtendedInfo(bytes);

    auto file = std::make_shared<FirmwareFile>();
    file->RawData = std::move(data);
    file->Family = std::move(header.Family);
    file->Model = std::move(header.Model);
    file->Variant = std::move(header.Variant);
    file->Version = std::move(header.Version);
    file->FirmwareType = std::move(header.FirmwareType);
    file->BootloaderSegment = extended.Bootloader;
    file->FlashSegment = extended.Flash;
    file->FwAppSegment = extended.FwApp;
    file->HasExtendedInfo = extended.HasExtendedInfo;
    return file;
}

std::shared_ptr<const FirmwareFile> FirmwareFileParser::ParseFromFile(const std::filesystem::path& path)
{
    // Whatever is not a regular file is turned away before it is opened: opening a device node
    // can act on the device, and a FIFO would wait for a writer. The check is repeated on the
    // open descriptor, and the open never blocks, in case the path changes in between.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0 || !IsAcceptableFile(status))
        return nullptr;

    int fd = -1;
    do
    {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr; // gone since the check
        ThrowReadError(errno, path);
    }
    const FileDescriptor file(fd);
    if (::fstat(file.Get(), &status) != 0)
        ThrowReadError(errno, path);
    if (!IsAcceptableFile(status))
        return nullptr;

    // One read of the size the file had when opened; a file that shrinks meanwhile gives what
    // was there, one that grows is read only up to that size.
    FirmwareBytes data(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < data.size())
    {
        const ssize_t n = ::read(file.Get(), data.data() + filled, data.size() - filled);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            ThrowReadError(errno, path);
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    data.resize(filled);
    return Parse(std::move(data));
}

std::vector<std::string> FirmwareFileParser::ExtractNullSeparatedFields(std::span<const std::uint8_t> data,
                                                                        std::size_t start)
{
    std::vector<std::string> fields;
    const std::size_t end = std::min(data.size(), start + MaxHeaderBytes);
    std::size_t position = start;
    while (position < end && data[position] != 0)
    {
        std::string field;
        for (; position < end && data[position] != 0; ++position)
            field.push_back(data[position] > 0x7F ? '?' : static_cast<char>(data[position]));
        fields.push_back(std::move(field));
        ++position;
    }
    return fields;
}

FirmwareFileParser::HeaderValues FirmwareFileParser::ParseHeaderFields(const std::vector<std::string>& fields)
{
    HeaderValues values;
    std::optional<std::string_view> lastVersion;
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        const std::string_view field = text::TrimWhiteSpace(fields[i]);
        bool isFamily = false;
        for (const std::string_view code : FamilyCodes)
            isFamily = isFamily || text::EqualsIgnoreAsciiCase(field, code);
        if (isFamily)
        {
            // The model field follows the family code; nothing after it is looked at.
            values.Family = Upper(field);
            ModelAndVariant model = ParseModelVariant(fields, i + 1);
            values.Model = std::move(model.Model);
            values.Variant = std::move(model.Variant);
            break;
        }
        if (IsVersionField(field))
            lastVersion = field;
        else if (field == "F" || field == "V")
            continue;
        else if (!values.FirmwareType && IsFirmwareTypeField(field))
            values.FirmwareType = std::string(field);
    }
    if (lastVersion)
        values.Version = std::string(lastVersion->substr(0, lastVersion->find('-')));
    return values;
}

FirmwareFileParser::ModelAndVariant FirmwareFileParser::ParseModelVariant(const std::vector<std::string>& fields,
                                                                          std::size_t index)
{
    if (index >= fields.size())
        return {};
    const std::string_view field = text::TrimWhiteSpace(fields[index]);
    const auto match = MatchModelVariant(field);
    if (!match)
        return {std::string(field), std::nullopt};
    ModelAndVariant result{std::string(match->Model), std::nullopt};
    if (!match->Variant.empty())
        result.Variant = std::string(match->Variant);
    return result;
}

std::optional<std::size_t> FirmwareFileParser::FindExtendedInfoTag(std::span<const std::uint8_t> data) noexcept
{
    const std::size_t size = data.size();
    const std::uint8_t* bytes = data.data();
    const auto tagAt = [bytes](std::size_t i) {
        return bytes[i] == ExtendedInfoTag[0] && bytes[i + 1] == ExtendedInfoTag[1] &&
               bytes[i + 2] == ExtendedInfoTag[2] && bytes[i + 3] == ExtendedInfoTag[3];
    };
    // One pass in blocks of 64 positions: the test of a block has no branch and no early exit,
    // so the compiler turns it into vector compares, and only a block whose first and last
    // tag bytes line up somewhere is looked at byte by byte. Images are arbitrary binary
    // data, on which the C library's memmem runs several times slower.
    constexpr std::size_t Block = 64;
    std::size_t i = HeaderStart;
    for (; i + Block + 3 <= size; i += Block)
    {
        // Bytes, not wider integers, so that the compares stay in full-width vector lanes.
        std::uint8_t hit = 0;
        for (std::size_t k = 0; k < Block; ++k)
            hit |= static_cast<std::uint8_t>(bytes[i + k] == ExtendedInfoTag[0]) &
                   static_cast<std::uint8_t>(bytes[i + k + 3] == ExtendedInfoTag[3]);
        if (hit == 0)
            continue;
        for (std::size_t k = i; k < i + Block; ++k)
        {
            if (tagAt(k))
                return k;
        }
    }
    for (; i + ExtendedInfoTag.size() <= size; ++i)
    {
        if (tagAt(i))
            return i;
    }
    return std::nullopt;
}

FirmwareFileParser::ExtendedInfo FirmwareFileParser::ParseExtendedInfo(std::span<const std::uint8_t> data) noexcept
{
    ExtendedInfo info;
    const auto tag = FindExtendedInfoTag(data);
    if (!tag)
        return info;
    info.HasExtendedInfo = true;
    const std::uint64_t t = *tag;
    if (data.size() < t + ExtendedInfoBytes)
        return info;
    const std::uint32_t a = ReadLittleEndian32(data, t + 8);
    const std::uint32_t b = ReadLittleEndian32(data, t + 12);
    const std::uint32_t c = ReadLittleEndian32(data, t + 16);
    const std::uint32_t d = ReadLittleEndian32(data, t + 20);
    const std::uint32_t e = ReadLittleEndian32(data, t + 24);
    const std::uint64_t base = t + TableBaseOffset;
    info.Bootloader = ParseBootloaderSegment(base, a, b, data.size());
    info.Flash = ParseFlashSegment(base, c, d, data.size());
    info.FwApp = ParseFwAppSegment(base, e, data.size());
    return info;
}

std::optional<FirmwareSegment> FirmwareFileParser::ParseBootloaderSegment(std::uint64_t base, std::uint32_t a,
                                                                          std::uint32_t b,
                                                                          std::uint64_t fileLength) noexcept
{
    const std::uint64_t length = std::uint64_t{a} + b;
    if (length == 0 || length > Max32 || base + length > fileLength)
        return std::nullopt;
    return Segment(base, length);
}

std::optional<FirmwareSegment> FirmwareFileParser::ParseFlashSegment(std::uint64_t base, std::uint32_t c,
                                                                     std::uint32_t d, std::uint64_t fileLength) noexcept
{
    const std::uint64_t offset = base + c;
    if (d == 0 || offset > Max32 || offset + d > fileLength)
        return std::nullopt;
    return Segment(offset, d);
}

std::optional<FirmwareSegment> FirmwareFileParser::ParseFwAppSegment(std::uint64_t base, std::uint32_t e,
                                                                     std::uint64_t fileLength) noexcept
{
    const std::uint64_t offset = base + e;
    if (e == 0 || offset >= fileLength)
        return std::nullopt;
    return Segment(offset, fileLength - offset);
}

} // namespace orvik::upgrade
