#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "records/models/DeviceEnums.h"
#include "records/models/ExactDecimal.h"
#include "records/models/McuClass.h"

namespace orvik::records
{

// Rules that decide a device's or an image's microcontroller generation from the texts at hand.
// Stateless; every rule takes plain values, never fails and never blocks. A null text is
// passed as std::nullopt.
class McuClassDetector
{
public:
    // TL versions up to and including this one run on the older generation.
    static const ExactDecimal& TlBoundary();
    // KR versions up to and including this one run on the older generation; a full-size image
    // of the newer generation is needed only above it.
    static const ExactDecimal& KrLowerBoundary();
    // KR versions from this one upwards run on the newer generation.
    static const ExactDecimal& KrUpperBoundary();
    // A full-size image of the newer generation is needed only below this version.
    static const ExactDecimal& FullSizeTivaBoundary();

    // Model-number endings that name a variant, tried in this order.
    static constexpr std::array<std::string_view, 4> VariantSuffixCandidates{"T4", "R2", "R3", "T"};

    // The device's own firmware-type text: a first non-blank letter s gives Stellaris, t Tiva.
    static McuClass FromFwtTextContent(std::optional<std::string_view> text);

    // The generation of a device: the variant decides when it can, otherwise the family and
    // firmware version.
    static McuClass Detect(DeviceFamily family, std::optional<std::string_view> version,
                           std::optional<std::string_view> variant);

    static McuClass DetectKrMcuClass(const ExactDecimal& version);

    // The generation an image targets, from its header's family code, version and variant.
    static McuClass DetectTarget(std::optional<std::string_view> familyCode,
                                 std::optional<std::string_view> version,
                                 std::optional<std::string_view> variant);

    // Unknown when the variant decides nothing.
    static McuClass DetectFromVariant(std::string_view variant);

    // One of VariantSuffixCandidates (a view of that static text), or null.
    static std::optional<std::string_view>
    TryExtractVariantSuffix(std::optional<std::string_view> modelNumber);

    static bool RequiresFullSizeTiva(DeviceFamily family, std::optional<std::string_view> version);

    // The generation to assume for a device that reports none.
    static McuClass InferForLegacyDevice(DeviceFamily family);

    // A version is digits with at most one point; anything else (blanks, sign, exponent,
    // letters, a comma) does not parse.
    static std::optional<ExactDecimal> TryParseVersion(std::optional<std::string_view> version);
};

} // namespace orvik::records
