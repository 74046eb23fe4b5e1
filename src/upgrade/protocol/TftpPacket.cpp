#include "upgrade/protocol/TftpPacket.h"

#include "service/runtime/Errors.h"

#include <algorithm>

namespace orvik::upgrade::protocol {

std::vector<std::uint8_t> TftpPacket::CreateData(std::uint16_t block, std::span<const std::uint8_t> data,
                                                  std::size_t offset, std::size_t count)
{
    if (count > BlockSize || offset > data.size() || count > data.size() - offset)
        throw runtime::ArgumentError("The block lies outside the image. (Parameter 'count')");
    std::vector<std::uint8_t> packet(HeaderSize + count);
    packet[0] = 0;
    packet[1] = static_cast<std::uint8_t>(OpcodeData);
    packet[2] = static_cast<std::uint8_t>(block >> 8);
    packet[3] = static_cast<std::uint8_t>(block);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), count, packet.begin() + HeaderSize);
    return packet;
}

std::optional<std::string> TftpPacket::ParseRrqFilename(std::span<const std::uint8_t> datagram)
{
    if (datagram.size() < HeaderSize)
        return std::nullopt;
    if (((datagram[0] << 8) | datagram[1]) != OpcodeReadRequest)
        return std::nullopt;
    std::string name;
    for (std::size_t i = 2; i < datagram.size() && datagram[i] != 0; ++i)
        name.push_back(datagram[i] > 127 ? '?' : static_cast<char>(datagram[i]));
    if (name.empty())
        return std::nullopt;
    return name;
}

std::string TftpPacket::GetStageSuffix(std::string_view filename)
{
    const std::size_t bar = filename.rfind('|');
    return bar == std::string_view::npos ? std::string() : std::string(filename.substr(bar));
}

TftpPacket::Header TftpPacket::ParseHeader(std::span<const std::uint8_t> data)
{
    if (data.size() < HeaderSize)
        throw runtime::ArgumentError("TFTP packet must be at least 4 bytes. (Parameter 'data')");
    return Header{static_cast<std::uint16_t>((data[0] << 8) | data[1]),
                  static_cast<std::uint16_t>((data[2] << 8) | data[3])};
}

} // namespace orvik::upgrade::protocol
