// Any bytes through the image parser: it never fails, and every segment it reports is
// non-empty and lies inside the input, whatever the table says.
#include "upgrade/FirmwareFileParser.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orvik::upgrade::FirmwareFileParser;
    const auto file = FirmwareFileParser::Parse(orvik::upgrade::FirmwareBytes(data, data + size));
    const bool acceptable = size >= FirmwareFileParser::MinimumImageBytes && data[0] == 'S' && data[1] == 'I' &&
                            data[2] == 'N' && data[3] == 'F' && data[4] == 0;
    if ((file != nullptr) != acceptable)
        std::abort();
    if (!file)
        return 0;
    if (file->RawData->size() != size)
        std::abort();
    for (const auto& segment : {file->BootloaderSegment, file->FlashSegment, file->FwAppSegment})
    {
        if (!segment)
            continue;
        if (!file->HasExtendedInfo || segment->Length == 0 ||
            std::uint64_t{segment->Offset} + segment->Length > size)
            std::abort();
    }
    if (file->FwAppSegment && file->FwAppSegment->Offset + file->FwAppSegment->Length != size)
        std::abort();
    // Header values come from ASCII fields only.
    for (const auto& value : {file->Family, file->Model, file->Variant, file->Version, file->FirmwareType})
    {
        if (!value)
            continue;
        for (const char c : *value)
        {
            if (static_cast<unsigned char>(c) > 0x7F || c == 0)
                std::abort();
        }
    }
    return 0;
}
