// Any datagram as a TFTP packet: the read-request reader answers a name or null and never reads
// past the datagram; the header reader refuses only input below 4 bytes.
#include "service/runtime/Errors.h"
#include "upgrade/protocol/TftpPacket.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orvik::upgrade::protocol::TftpPacket;
    // A copy of exactly the datagram, so that a read past it is caught.
    const std::vector<std::uint8_t> datagram(data, data + size);
    const auto name = TftpPacket::ParseRrqFilename(datagram);
    if (name)
    {
        if (size < 4 || datagram[0] != 0 || datagram[1] != 1 || name->empty() || name->size() > size - 2 ||
            name->find('\0') != std::string::npos)
            std::abort();
        const std::string suffix = TftpPacket::GetStageSuffix(*name);
        if (!suffix.empty() && (suffix[0] != '|' || suffix.find('|', 1) != std::string::npos))
            std::abort();
    }
    try
    {
        const auto header = TftpPacket::ParseHeader(datagram);
        if (size < 4 || header.Opcode != ((datagram[0] << 8) | datagram[1]))
            std::abort();
    }
    catch (const orvik::runtime::ArgumentError&)
    {
        if (size >= 4)
            std::abort();
    }
    return 0;
}
