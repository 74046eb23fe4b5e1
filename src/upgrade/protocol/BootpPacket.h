#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::upgrade::protocol {

// One BOOTP message (RFC 951) as a bootloader sends it and as the transfer answers it: exactly
// 300 bytes, no DHCP cookie, no options. Pure data: no I/O, any thread.
//
// Addresses are held as numbers whose most significant byte is the first octet
// (IPAddressUtilities::ToUInt32); every number travels big-endian.
class BootpPacket
{
public:
    static constexpr std::size_t Size = 300;

    std::uint8_t Op = 0;
    std::uint8_t Htype = 0;
    std::uint8_t Hlen = 0;
    std::uint8_t Hops = 0;
    std::uint32_t Xid = 0;
    std::uint16_t Secs = 0;
    std::uint16_t Flags = 0;
    std::uint32_t Ciaddr = 0;
    std::uint32_t Yiaddr = 0;
    std::uint32_t Siaddr = 0;
    std::uint32_t Giaddr = 0;
    std::array<std::uint8_t, 16> Chaddr{};
    std::array<std::uint8_t, 64> Sname{};
    std::array<std::uint8_t, 128> File{};
    std::array<std::uint8_t, 64> Vend{};

    // Reads the first 300 bytes; anything after them is ignored. Fewer than 300 bytes:
    // runtime::ArgumentError "BOOTP packet must be at least 300 bytes, got N." naming "data".
    static BootpPacket Deserialize(std::span<const std::uint8_t> data);

    std::vector<std::uint8_t> Serialize() const;

    // The field's bytes up to its first zero byte (all of it without one), a byte above 127
    // read as "?".
    std::string GetServerNameString() const;
    std::string GetVendorString() const;
    std::string GetBootFileString() const;

    // Clear the field, then write at most its width less one characters, so it always ends in a
    // zero byte; a character outside ASCII is written as "?".
    void SetServerName(std::string_view text);
    void SetBootFile(std::string_view text);
    void SetVendor(std::string_view text);

    friend bool operator==(const BootpPacket&, const BootpPacket&) = default;
};

} // namespace orvik::upgrade::protocol
