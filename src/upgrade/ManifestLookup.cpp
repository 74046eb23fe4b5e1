#include "upgrade/ManifestLookup.h"

#include "records/models/McuClassDetector.h"
#include "records/models/QuorvexDevice.h"
#include "service/text/AsciiCase.h"
#include "upgrade/VersionInteger.h"

#include <algorithm>
#include <utility>

namespace orvik::upgrade {

namespace {

constexpr bool IsAsciiDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

int Descending(std::int32_t a, std::int32_t b) noexcept
{
    return a > b ? -1 : (a < b ? 1 : 0);
}

struct Candidate
{
    const std::string* key;
    const std::shared_ptr<FirmwareManifestEntry>* entry;
};

} // namespace

ManifestVersion ManifestLookup::ParseVersion(std::optional<std::string_view> text) noexcept
{
    if (!text || text->empty())
        return {};
    std::string_view rest = *text;
    while (!rest.empty() && !IsAsciiDigit(rest.front()))
        rest.remove_prefix(1);
    const std::size_t point = rest.find('.');
    if (point == std::string_view::npos)
    {
        const auto whole = ParseVersionInteger(rest);
        return whole ? ManifestVersion{*whole, 0} : ManifestVersion{};
    }
    return {ParseVersionInteger(rest.substr(0, point)).value_or(-1), ParseVersionInteger(rest.substr(point + 1)).value_or(-1)};
}

int ManifestLookup::CompareVersionsDescending(std::optional<std::string_view> a,
                                              std::optional<std::string_view> b) noexcept
{
    const ManifestVersion first = ParseVersion(a);
    const ManifestVersion second = ParseVersion(b);
    if (first.Major != second.Major)
        return Descending(first.Major, second.Major);
    return Descending(first.Minor, second.Minor);
}

bool ManifestLookup::IsKeyForModel(std::string_view key, std::string_view model) noexcept
{
    if (key.size() < model.size() || !text::EqualsIgnoreAsciiCase(key.substr(0, model.size()), model))
        return false;
    const std::string_view rest = key.substr(model.size());
    if (rest.empty())
        return true;
    return std::any_of(VariantSuffixes.begin(), VariantSuffixes.end(),
                       [rest](std::string_view suffix) { return text::EqualsIgnoreAsciiCase(rest, suffix); });
}

records::McuClass ManifestLookup::ResolveDeviceMcuClass(const records::QuorvexDevice& device)
{
    const records::McuClass own = device.McuClass();
    if (own != records::McuClass::Unknown)
        return own;
    return records::McuClassDetector::InferForLegacyDevice(device.Family());
}

ManifestMatch ManifestLookup::MatchByModelAndMcu(const FirmwareManifest* manifest,
                                                 std::optional<std::string_view> model, records::McuClass mcuClass)
{
    if (manifest == nullptr || !model || model->empty() || mcuClass == records::McuClass::Unknown)
        return {};

    // Newest first; equal versions by key, ignoring ASCII case. Only a strictly better
    // candidate replaces the one held, so keys that differ only in case keep the manifest's
    // order, as a stable sort would.
    const auto better = [](const Candidate& a, const Candidate& b) {
        const int byVersion = CompareVersionsDescending((*a.entry)->LatestVersion, (*b.entry)->LatestVersion);
        if (byVersion != 0)
            return byVersion < 0;
        return text::AsciiCaseInsensitiveLess{}(*a.key, *b.key);
    };
    std::optional<Candidate> best;
    for (const auto& [key, entry] : manifest->Devices)
    {
        if (!entry || entry->McuClass != mcuClass || !IsKeyForModel(key, *model))
            continue;
        const Candidate candidate{&key, &entry};
        if (!best || better(candidate, *best))
            best = candidate;
    }
    if (!best)
        return {};
    return {*best->key, *best->entry};
}

} // namespace orvik::upgrade
