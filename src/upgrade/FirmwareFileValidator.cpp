#include "upgrade/FirmwareFileValidator.h"

#include "records/models/McuClassDetector.h"
#include "records/models/RecordText.h"
#include "service/text/AsciiCase.h"

#include <ostream>

namespace orvik::upgrade {

namespace {

using records::DeviceFamily;
using records::McuClass;
using records::McuClassDetector;

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) noexcept
{
    return text.size() >= prefix.size() && text::EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view OrEmpty(const std::optional<std::string>& text) noexcept
{
    return text ? std::string_view(*text) : std::string_view();
}

FirmwareCompatibilityResult Result(CompatibilityLevel level, WarningList warnings)
{
    if (warnings.empty())
        return {level, EmptyWarningList()};
    return {level, std::make_shared<const WarningList>(std::move(warnings))};
}

} // namespace

const std::shared_ptr<const WarningList>& EmptyWarningList()
{
    static const std::shared_ptr<const WarningList> empty = std::make_shared<const WarningList>();
    return empty;
}

std::string FirmwareCompatibilityResult::ToString() const
{
    return records::RecordText("FirmwareCompatibilityResult").Add("Level", Level).Add("Warnings", Warnings).Finish();
}

std::ostream& operator<<(std::ostream& out, const FirmwareCompatibilityResult& result)
{
    return out << result.ToString();
}

std::optional<std::string> FirmwareFileValidator::ExtractFamilyPrefix(std::string_view modelNumber)
{
    for (const std::string_view prefix : FamilyPrefixes)
    {
        if (StartsWithIgnoreAsciiCase(modelNumber, prefix))
            return std::string(prefix.substr(0, 2));
    }
    return std::nullopt;
}

std::string FirmwareFileValidator::NormalizeModelNumber(std::string_view modelNumber)
{
    std::string text(modelNumber);
    for (const std::string_view prefix : FamilyPrefixes)
    {
        // One pass per prefix, left to right; what a removal joins together is not looked at
        // again for the same prefix.
        std::string rest;
        std::size_t i = 0;
        while (i < text.size())
        {
            if (StartsWithIgnoreAsciiCase(std::string_view(text).substr(i), prefix))
            {
                i += prefix.size();
                continue;
            }
            rest.push_back(text[i++]);
        }
        text = std::move(rest);
    }
    return text;
}

bool FirmwareFileValidator::IsCompatible(const FirmwareFile& image, std::string_view modelNumber)
{
    if (!image.Family || !image.Model)
        return false;
    if (const auto prefix = ExtractFamilyPrefix(modelNumber); prefix && !text::EqualsIgnoreAsciiCase(*prefix, *image.Family))
        return false;
    return text::EqualsIgnoreAsciiCase(*image.Model, NormalizeModelNumber(modelNumber));
}

FirmwareCompatibilityResult FirmwareFileValidator::CheckCompatibility(
    const FirmwareFile& image, std::string_view deviceModelNumber,
    const std::optional<std::string>& deviceFirmwareVersion, DeviceFamily deviceFamily,
    const std::optional<records::McuMetadata>& metadata)
{
    if (!IsCompatible(image, deviceModelNumber))
    {
        std::string reason = "Firmware is for model ";
        reason.append(OrEmpty(image.Family)).append("-").append(OrEmpty(image.Model));
        reason.append(" but device is ").append(deviceModelNumber).append(".");
        return Result(CompatibilityLevel::Incompatible, {std::move(reason)});
    }

    const std::string_view imageVersion = OrEmpty(image.Version);
    const std::string_view deviceVersion = OrEmpty(deviceFirmwareVersion);
    WarningList warnings;

    const McuClass deviceClass = McuClassDetector::Detect(deviceFamily, deviceFirmwareVersion, std::nullopt);
    const McuClass imageClass = McuClassDetector::DetectTarget(image.Family, image.Version, image.Variant);
    if (deviceClass != McuClass::Unknown && imageClass != McuClass::Unknown && deviceClass != imageClass)
    {
        const bool imageIsTiva = imageClass == McuClass::Tiva;
        std::string warning = "Firmware V";
        warning.append(imageVersion)
            .append(imageIsTiva ? " is for TIVA hardware but device appears to be Stellaris "
                                : " is for Stellaris hardware but device appears to be TIVA ")
            .append("(current firmware V")
            .append(deviceVersion)
            .append("). This may brick the device.");
        warnings.push_back(std::move(warning));
    }

    if (deviceFamily == DeviceFamily::KR && deviceClass == McuClass::Tiva && imageClass == McuClass::Tiva &&
        McuClassDetector::RequiresFullSizeTiva(DeviceFamily::KR, image.Version))
    {
        const std::optional<std::int32_t> flashKb = metadata ? metadata->FlashKb : std::nullopt;
        if (!flashKb)
        {
            std::string warning = "Firmware V";
            warning.append(imageVersion)
                .append(" requires a full-sized TIVA chip (TM4C1294NCPDT). KR firmware below V8.18 cannot run on "
                        "half-sized TIVA devices.");
            warnings.push_back(std::move(warning));
        }
        else if (*flashKb < FullSizeTivaFlashKb)
        {
            std::string reason = "Firmware V";
            reason.append(imageVersion)
                .append(" requires a 1024KB TIVA chip (TM4C1294NCPDT) but the device reports only ")
                .append(std::to_string(*flashKb))
                .append("KB flash (TM4C1294KCPDT). Flashing this firmware would brick the device.");
            return Result(CompatibilityLevel::Incompatible, {std::move(reason)});
        }
    }

    if (deviceFirmwareVersion && image.Version)
    {
        const auto device = McuClassDetector::TryParseVersion(deviceFirmwareVersion);
        const auto offered = McuClassDetector::TryParseVersion(image.Version);
        if (device && offered && *offered < *device)
        {
            std::string warning = "This is a firmware downgrade from V";
            warning.append(deviceVersion).append(" to V").append(imageVersion).append(".");
            warnings.push_back(std::move(warning));
        }
    }

    if (warnings.empty())
        return Result(CompatibilityLevel::Compatible, {});
    return Result(CompatibilityLevel::CompatibleWithWarnings, std::move(warnings));
}

} // namespace orvik::upgrade
