// Any text through the manifest reader: it gives a manifest, null or a JSON error, nothing
// else. A manifest it gives is written as JSON that reads back to the same text, and the lookup
// runs over it for every key and class.
#include "service/json/JsonError.h"
#include "upgrade/FirmwareManifestJson.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/ManifestLookup.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvik::upgrade;
    using orvik::records::McuClass;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::shared_ptr<FirmwareManifest> manifest;
    try
    {
        manifest = FirmwareRepository::ParseManifest(text);
    }
    catch (const orvik::json::JsonError&)
    {
        return 0;
    }
    if (!manifest)
        return 0;

    const std::string written = orvik::json::ToJson(*manifest);
    for (const unsigned char c : written)
    {
        if (c >= 0x80)
            std::abort();
    }
    if (orvik::json::ToJson(orvik::json::ReadJson<FirmwareManifest>(written)) != written)
        std::abort();

    for (const auto& [key, entry] : manifest->Devices)
    {
        if (!entry)
            std::abort(); // the document reader never makes a null entry
        for (const McuClass mcuClass : {McuClass::Unknown, McuClass::Stellaris, McuClass::Tiva})
        {
            const auto match = ManifestLookup::MatchByModelAndMcu(manifest.get(), key, mcuClass);
            if (mcuClass == McuClass::Unknown || key.empty())
            {
                if (match.Key || match.Entry)
                    std::abort();
                continue;
            }
            if (match.Key.has_value() != (match.Entry != nullptr))
                std::abort();
            if (match.Key && (!ManifestLookup::IsKeyForModel(*match.Key, key) || match.Entry->McuClass != mcuClass))
                std::abort();
            // The key itself fits its own model, so an entry of that class is always found.
            if (entry->McuClass == mcuClass && !match.Key)
                std::abort();
        }
    }
    return 0;
}
