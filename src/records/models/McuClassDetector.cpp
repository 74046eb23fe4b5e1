#include "records/models/McuClassDetector.h"

#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

namespace orvik::records
{

const ExactDecimal& McuClassDetector::TlBoundary()
{
    static const ExactDecimal value = *ExactDecimal::TryParse("4.77");
    return value;
}

const ExactDecimal& McuClassDetector::KrLowerBoundary()
{
    static const ExactDecimal value = *ExactDecimal::TryParse("5.49");
    return value;
}

const ExactDecimal& McuClassDetector::KrUpperBoundary()
{
    static const ExactDecimal value = *ExactDecimal::TryParse("6.38");
    return value;
}

const ExactDecimal& McuClassDetector::FullSizeTivaBoundary()
{
    static const ExactDecimal value = *ExactDecimal::TryParse("8.18");
    return value;
}

McuClass McuClassDetector::FromFwtTextContent(std::optional<std::string_view> text)
{
    if (!text)
        return McuClass::Unknown;
    const std::string_view trimmed = text::TrimWhiteSpace(*text);
    if (trimmed.empty())
        return McuClass::Unknown;
    switch (trimmed.front())
    {
    case 's':
    case 'S':
        return McuClass::Stellaris;
    case 't':
    case 'T':
        return McuClass::Tiva;
    default:
        return McuClass::Unknown;
    }
}

McuClass McuClassDetector::DetectFromVariant(std::string_view variant)
{
    if (variant.size() >= 2 && (variant[0] == 'R' || variant[0] == 'r'))
    {
        if (variant[1] == '2')
            return McuClass::Stellaris;
        if (variant[1] == '3')
            return McuClass::Tiva;
    }
    if (!variant.empty() && (variant[0] == 'T' || variant[0] == 't'))
        return McuClass::Tiva;
    return McuClass::Unknown;
}

McuClass McuClassDetector::Detect(DeviceFamily family, std::optional<std::string_view> version,
                                  std::optional<std::string_view> variant)
{
    if (variant)
    {
        if (const McuClass byVariant = DetectFromVariant(*variant); byVariant != McuClass::Unknown)
            return byVariant;
    }
    const std::optional<ExactDecimal> parsed = TryParseVersion(version);
    if (!parsed)
        return McuClass::Unknown;
    switch (family)
    {
    case DeviceFamily::KR:
        return DetectKrMcuClass(*parsed);
    case DeviceFamily::TL:
        return *parsed <= TlBoundary() ? McuClass::Stellaris : McuClass::Tiva;
    default:
        return McuClass::Unknown;
    }
}

McuClass McuClassDetector::DetectKrMcuClass(const ExactDecimal& version)
{
    if (version <= KrLowerBoundary())
        return McuClass::Stellaris;
    if (version < KrUpperBoundary())
        return McuClass::Unknown; // between the boundaries the version alone cannot tell
    return McuClass::Tiva;
}

McuClass McuClassDetector::DetectTarget(std::optional<std::string_view> familyCode,
                                        std::optional<std::string_view> version,
                                        std::optional<std::string_view> variant)
{
    if (!familyCode)
        return McuClass::Unknown;
    for (const auto& [family, name] : DeviceFamilyNames)
    {
        if (text::EqualsIgnoreAsciiCase(*familyCode, name))
            return Detect(family, version, variant);
    }
    return McuClass::Unknown;
}

std::optional<std::string_view>
McuClassDetector::TryExtractVariantSuffix(std::optional<std::string_view> modelNumber)
{
    if (!modelNumber || modelNumber->empty())
        return std::nullopt;
    // A model ending in "-T4" also ends in "T4", so the plain ending covers both spellings.
    for (const std::string_view candidate : VariantSuffixCandidates)
    {
        if (text::EndsWithIgnoreAsciiCase(*modelNumber, candidate))
            return candidate;
    }
    return std::nullopt;
}

bool McuClassDetector::RequiresFullSizeTiva(DeviceFamily family, std::optional<std::string_view> version)
{
    if (family != DeviceFamily::KR)
        return false;
    const std::optional<ExactDecimal> parsed = TryParseVersion(version);
    return parsed && *parsed > KrLowerBoundary() && *parsed < FullSizeTivaBoundary();
}

McuClass McuClassDetector::InferForLegacyDevice(DeviceFamily family)
{
    return family == DeviceFamily::KR || family == DeviceFamily::TL ? McuClass::Stellaris : McuClass::Unknown;
}

std::optional<ExactDecimal> McuClassDetector::TryParseVersion(std::optional<std::string_view> version)
{
    if (!version)
        return std::nullopt;
    return ExactDecimal::TryParse(*version);
}

} // namespace orvik::records
