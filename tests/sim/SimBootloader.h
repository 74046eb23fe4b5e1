#pragma once

// The bootloader side of a firmware transfer: one BOOTP request (or one every N ms, for a device
// stuck in its bootloader), the reply checked and kept, then one TFTP read request per stage in
// the family's order, each stage fetched block by block with an acknowledgement per block.
// Blocking, on the calling thread; POSIX sockets so it can run inside any network namespace.
//
//   sim::BootloaderOptions options;                  // a KR bootloader at 127.0.0.2
//   options.Files = sim::BootloaderFiles("KR");      // "firmware.bin", "firmware.bin|D"
//   auto result = std::async([&] { return sim::RunBootloader(options); });
//   ... run the server ...
//   EXPECT_EQ(result.get().Stages[1], expectedApplicationBytes);

#include "upgrade/protocol/BootpPacket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvik::sim
{

struct BootloaderOptions
{
    std::array<std::uint8_t, 6> Mac{0x5C, 0x0A, 0x5E, 0x12, 0x34, 0x56};
    std::string ServerName = "velmonet_kr_boot";
    std::string Vendor = "F2V8.18KR131";
    std::uint32_t Xid = 0x1A2B3C4D;
    std::uint16_t Secs = 3;
    std::uint16_t Flags = 0x8000;
    std::uint8_t Op = 1;
    std::uint8_t Hlen = 6;

    // Where the device receives: its BOOTP reply on the client port, its TFTP data on a port of
    // its own. "0.0.0.0" for a device without an address.
    std::string DeviceAddress = "127.0.0.2";
    std::uint16_t ClientPort = 68;
    // Where the BOOTP reply is received; empty: DeviceAddress. "0.0.0.0" hears broadcasts.
    std::string ReplyBindAddress;
    // Where requests go: 255.255.255.255 for a bootloader on a real link.
    std::string BootpTarget = "127.0.0.1";
    std::uint16_t BootpPort = 67;
    // Where read requests go; empty: the reply's server address (siaddr).
    std::string TftpServer;
    std::uint16_t TftpPort = 69;

    // One read request per entry, in this order.
    std::vector<std::string> Files{"firmware.bin", "firmware.bin|D"};
    bool SendBootp = true;
    // The request is sent again this often until a reply comes, as bootloaders do.
    std::chrono::milliseconds BootpRetry{250};
    // Send a request this often for ever (until `stop`); no TFTP then.
    std::optional<std::chrono::milliseconds> BootpEvery;
    // The read requests come from this address instead of DeviceAddress.
    std::optional<std::string> RequestSource;

    // Acknowledgement knobs, by the full block counter of a stage.
    std::set<std::int64_t> WithholdAckOnce; // the first ACK of the block is not sent
    std::set<std::int64_t> RepeatAck;       // the ACK is sent twice
    std::map<std::int64_t, std::chrono::milliseconds> DelayAck;
    // After this block arrives nothing is acknowledged any more; DATA is still recorded until
    // SilentFor has passed.
    std::optional<std::int64_t> StopAtBlock;
    std::chrono::milliseconds SilentFor{std::chrono::seconds(2)};

    std::chrono::milliseconds ReplyTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds DataTimeout{std::chrono::seconds(5)};
};

// The read requests of each family's stages, in the order its bootloader asks for them.
std::vector<std::string> BootloaderFiles(std::string_view family);

struct DataArrival
{
    std::uint16_t WireBlock = 0;
    std::size_t Bytes = 0;
    std::chrono::steady_clock::time_point At;
};

struct BootloaderResult
{
    std::optional<upgrade::protocol::BootpPacket> Reply;
    std::uint16_t ReplyFromPort = 0;
    std::string ReplyFromAddress;
    // The bytes of each stage fetched in full, in request order.
    std::vector<std::vector<std::uint8_t>> Stages;
    // Every DATA datagram that arrived, resends included, per requested stage.
    std::vector<std::vector<DataArrival>> Arrivals;
    std::chrono::steady_clock::time_point Started;
    int BootpRequestsSent = 0;
    // Empty when every requested stage arrived.
    std::string Error;
};

// Runs until every stage has arrived, a time-out passes or `stop` is set.
BootloaderResult RunBootloader(const BootloaderOptions& options, const std::atomic<bool>* stop = nullptr);

// The request the bootloader sends.
upgrade::protocol::BootpPacket MakeBootpRequest(const BootloaderOptions& options);

} // namespace orvik::sim
