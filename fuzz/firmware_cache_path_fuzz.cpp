// Any text as an image address: the cache path it gives lies inside the cache directory, below
// it by one or two plain names, or the address is refused with FirmwareAddressError; nothing else.
#include "upgrade/FirmwareRepository.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orvik::upgrade::FirmwareAddressError;
    using orvik::upgrade::FirmwareRepository;
    namespace fs = std::filesystem;
    static const fs::path cache = "/var/cache/orvik-fuzz/firmware";

    std::filesystem::path path;
    try
    {
        path = FirmwareRepository::LocalPathForAddress(cache, std::string(reinterpret_cast<const char*>(data), size));
    }
    catch (const FirmwareAddressError&)
    {
        return 0;
    }
    // An independent rule: the path is the directory followed by one or two components, none of
    // them a dot name or holding a separator, and it normalises to itself.
    const fs::path relative = path.lexically_relative(cache);
    int components = 0;
    for (const fs::path& part : relative)
    {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            std::abort();
        for (const unsigned char c : name)
        {
            if (c < 0x20 || c == 0x7F)
                std::abort();
        }
        ++components;
    }
    if (components < 1 || components > 2 || path.lexically_normal() != path || (cache / relative) != path)
        std::abort();
    return 0;
}
