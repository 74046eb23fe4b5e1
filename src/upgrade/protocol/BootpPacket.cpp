#include "upgrade/protocol/BootpPacket.h"

#include "service/runtime/Errors.h"

#include <algorithm>

namespace orvik::upgrade::protocol {

namespace {

std::uint16_t ReadU16(std::span<const std::uint8_t> data, std::size_t at)
{
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

std::uint32_t ReadU32(std::span<const std::uint8_t> data, std::size_t at)
{
    return (static_cast<std::uint32_t>(data[at]) << 24) | (static_cast<std::uint32_t>(data[at + 1]) << 16) |
           (static_cast<std::uint32_t>(data[at + 2]) << 8) | static_cast<std::uint32_t>(data[at + 3]);
}

void WriteU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value)
{
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

void WriteU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

template <std::size_t N> void ReadField(std::span<const std::uint8_t> data, std::size_t at, std::array<std::uint8_t, N>& field)
{
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), N, field.begin());
}

template <std::size_t N> std::string FieldText(const std::array<std::uint8_t, N>& field)
{
    std::string text;
    for (const std::uint8_t byte : field)
    {
        if (byte == 0)
            break;
        text.push_back(byte > 127 ? '?' : static_cast<char>(byte));
    }
    return text;
}

template <std::size_t N> void SetFieldText(std::array<std::uint8_t, N>& field, std::string_view text)
{
    field.fill(0);
    const std::size_t count = std::min(text.size(), N - 1);
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        field[i] = c > 127 ? static_cast<std::uint8_t>('?') : c;
    }
}

} // namespace

BootpPacket BootpPacket::Deserialize(std::span<const std::uint8_t> data)
{
    if (data.size() < Size)
    {
        throw runtime::ArgumentError("BOOTP packet must be at least 300 bytes, got " + std::to_string(data.size()) +
                                     ". (Parameter 'data')");
    }
    BootpPacket packet;
    packet.Op = data[0];
    packet.Htype = data[1];
    packet.Hlen = data[2];
    packet.Hops = data[3];
    packet.Xid = ReadU32(data, 4);
    packet.Secs = ReadU16(data, 8);
    packet.Flags = ReadU16(data, 10);
    packet.Ciaddr = ReadU32(data, 12);
    packet.Yiaddr = ReadU32(data, 16);
    packet.Siaddr = ReadU32(data, 20);
    packet.Giaddr = ReadU32(data, 24);
    ReadField(data, 28, packet.Chaddr);
    ReadField(data, 44, packet.Sname);
    ReadField(data, 108, packet.File);
    ReadField(data, 236, packet.Vend);
    return packet;
}

std::vector<std::uint8_t> BootpPacket::Serialize() const
{
    std::vector<std::uint8_t> out(Size, 0);
    out[0] = Op;
    out[1] = Htype;
    out[2] = Hlen;
    out[3] = Hops;
    WriteU32(out, 4, Xid);
    WriteU16(out, 8, Secs);
    WriteU16(out, 10, Flags);
    WriteU32(out, 12, Ciaddr);
    WriteU32(out, 16, Yiaddr);
    WriteU32(out, 20, Siaddr);
    WriteU32(out, 24, Giaddr);
    std::copy(Chaddr.begin(), Chaddr.end(), out.begin() + 28);
    std::copy(Sname.begin(), Sname.end(), out.begin() + 44);
    std::copy(File.begin(), File.end(), out.begin() + 108);
    std::copy(Vend.begin(), Vend.end(), out.begin() + 236);
    return out;
}

std::string BootpPacket::GetServerNameString() const { return FieldText(Sname); }
std::string BootpPacket::GetVendorString() const { return FieldText(Vend); }
std::string BootpPacket::GetBootFileString() const { return FieldText(File); }

void BootpPacket::SetServerName(std::string_view text) { SetFieldText(Sname, text); }
void BootpPacket::SetBootFile(std::string_view text) { SetFieldText(File, text); }
void BootpPacket::SetVendor(std::string_view text) { SetFieldText(Vend, text); }

} // namespace orvik::upgrade::protocol
