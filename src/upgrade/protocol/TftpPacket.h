#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::upgrade::protocol {

// The few TFTP packets (RFC 1350) the firmware transfer needs: it reads read requests and
// acknowledgements and writes DATA. Pure functions over bytes; every number is unsigned 16-bit
// big-endian.
class TftpPacket
{
public:
    TftpPacket() = delete;

    static constexpr std::uint16_t OpcodeReadRequest = 1;
    static constexpr std::uint16_t OpcodeData = 3;
    static constexpr std::uint16_t OpcodeAck = 4;
    static constexpr std::size_t HeaderSize = 4;
    static constexpr std::size_t BlockSize = 512;

    // Opcode 3, the block number, then `count` (at most 512) bytes of `data` from `offset`.
    // runtime::ArgumentError when the range lies outside `data` or `count` is above 512.
    static std::vector<std::uint8_t> CreateData(std::uint16_t block, std::span<const std::uint8_t> data,
                                                std::size_t offset, std::size_t count);

    // The file name of a read request: from byte 2 to the first zero byte (or the end), as ASCII
    // with bytes above 127 read as "?". Null for fewer than 4 bytes, another opcode or an empty
    // name; never an error.
    static std::optional<std::string> ParseRrqFilename(std::span<const std::uint8_t> datagram);

    // From the last "|" (included) to the end; empty without one.
    static std::string GetStageSuffix(std::string_view filename);

    struct Header
    {
        std::uint16_t Opcode = 0;
        std::uint16_t Block = 0;
        friend bool operator==(const Header&, const Header&) = default;
    };

    // Opcode and block number. Fewer than 4 bytes: runtime::ArgumentError "TFTP packet must be
    // at least 4 bytes." naming "data".
    static Header ParseHeader(std::span<const std::uint8_t> data);
};

} // namespace orvik::upgrade::protocol
