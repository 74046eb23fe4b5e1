#pragma once

// The firmware transfer to one device, without I/O: datagrams and the time go in, datagrams to
// send, progress reports and log lines come out. The Asio loop of BootpServer only feeds it and
// sends what it answers, so every schedule (windows, back-off, silence) runs on an injected clock
// in tests and the whole exchange can be fuzzed.
//
// Not thread-safe: one run drives one core from one flow.

#include "service/logging/Logger.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/UpgradeStage.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace orvik::upgrade::protocol {

class BootpPacket;

using MacBytes = std::array<std::uint8_t, 6>;

// The durations of a transfer; tests shrink them so that minutes pass in milliseconds.
struct TransferTimings
{
    std::chrono::milliseconds BootpWindow{500};
    std::chrono::milliseconds RrqWindow{500};
    std::chrono::milliseconds AckWindow{50};
    // Entry 0 is the acknowledgement time-out of every freshly sent block, entry n that after
    // the n-th resend; the table's length is the number of resends a block is allowed.
    std::array<std::chrono::milliseconds, 5> RetryBackoff{std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                          std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
                                                          std::chrono::milliseconds(8000)};
    std::chrono::milliseconds InactivityTimeout{120000};
};

// One stage of the plan: the byte range served and the stage it is reported as.
struct StagePair
{
    FirmwareSegment Segment;
    UpgradeStage Stage = UpgradeStage::FirmwareAppUpgrade;
    friend bool operator==(const StagePair&, const StagePair&) = default;
};

struct StageContext
{
    std::vector<StagePair> Stages;
    // Read-request suffix ("|F", "|D", "") to pair; exact keys.
    std::map<std::string, StagePair> StageMap;
    friend bool operator==(const StageContext&, const StageContext&) = default;
};

struct TransferState
{
    using TimePoint = std::chrono::steady_clock::time_point;

    UpgradeStage Stage = UpgradeStage::WaitingBootp;
    std::optional<FirmwareSegment> Segment;
    std::optional<boost::asio::ip::udp::endpoint> ClientEndPoint;
    std::vector<std::uint8_t> LastPacket; // empty: none
    std::set<UpgradeStage> CompletedStages;
    // The full counter; the wire carries its low 16 bits, so a stage may hold any number of
    // blocks (see BootpTransfer::ProcessAck).
    std::int64_t CurrentBlock = 0;
    std::int64_t TotalBlocks = 0;
    std::int32_t RetryCount = 0;
    std::chrono::milliseconds CurrentTimeout{500};
    TimePoint LastActivity{};
    TimePoint LastSendTime{};
};

enum class UpgradeLoopAction
{
    Continue = 0,
    Break = 1,
};

enum class TransferSocketKind
{
    Bootp,
    Data,
};

// A datagram the loop must send. Bytes stay valid until the core's next call.
struct OutgoingDatagram
{
    TransferSocketKind From = TransferSocketKind::Data;
    boost::asio::ip::udp::endpoint To;
    std::span<const std::uint8_t> Bytes;
};

struct TransferStep
{
    std::optional<OutgoingDatagram> Send;
    UpgradeLoopAction Action = UpgradeLoopAction::Continue;
    // The datagram was passed over: the read-request window goes on receiving.
    bool Skipped = false;
};

class BootpTransfer
{
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr std::array<std::string_view, 2> AcceptedServerNamePrefixes{"velmonet_kr", "stellaris"};

    // Builds the plan (the whole image as one application stage when the image has none), the
    // suffix map and the reply destination; logs and reports the wait for the BOOTP request.
    BootpTransfer(const FirmwareFile& image, const MacBytes& deviceMac, boost::asio::ip::address_v4 localAddress,
                  boost::asio::ip::address_v4 deviceAddress, std::optional<boost::asio::ip::address_v4> subnetMask,
                  IProgressSink& progress, logging::Logger logger, TransferTimings timings, TimePoint now);

    BootpTransfer(const BootpTransfer&) = delete;
    BootpTransfer& operator=(const BootpTransfer&) = delete;

    // True while a stage is being served: the loop then runs ACK windows on the data socket;
    // otherwise a BOOTP window, then a read-request window.
    bool Serving() const noexcept { return state_.ClientEndPoint.has_value() && state_.Segment.has_value(); }

    // Throws TimeoutError (after a Failed report) when the device has been silent too long.
    void CheckInactivity(TimePoint now);

    // A datagram on the BOOTP socket: the reply to send when it is the device's request; none
    // when the datagram is to be skipped and the window goes on.
    std::optional<OutgoingDatagram> OnBootpDatagram(std::span<const std::uint8_t> datagram, TimePoint now);

    // A datagram on the TFTP socket: it ends the read-request window unless it was passed over
    // (another sender than the device, or a repeat of a request that already started a stage).
    TransferStep OnTftpDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& sender,
                                TimePoint now);

    // A datagram on the data socket, or an ACK window that closed without one. Throws
    // TimeoutError (after a Failed report) when a block stays unacknowledged after every resend.
    TransferStep OnDataDatagram(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& sender,
                                TimePoint now);
    TransferStep OnAckWindowElapsed(TimePoint now);

    // The first instant at which the transfer has something to do although no datagram came: the
    // resend (or failure) of the block being served, or the silence time-out. Before it,
    // OnAckWindowElapsed and CheckInactivity do nothing, so a loop may sleep until then.
    TimePoint NextDeadline() const noexcept;

    const TransferState& State() const noexcept { return state_; }
    const StageContext& Context() const noexcept { return context_; }
    const TransferTimings& Timings() const noexcept { return timings_; }
    // Where BOOTP replies go: the subnet broadcast (255.255.255.255 without a mask), or the device
    // itself when its address is a loopback address; always on the client port given.
    boost::asio::ip::address_v4 ReplyAddress() const noexcept { return replyAddress_; }
    boost::asio::ip::address_v4 LocalAddress() const noexcept { return localAddress_; }
    void SetClientPort(std::uint16_t port) noexcept { clientPort_ = port; }

    // The stage plan and its bookkeeping.
    static std::vector<StagePair> BuildStageList(const FirmwareFile& image);
    static std::map<std::string, StagePair> BuildStageMap(const std::vector<StagePair>& stages);
    static std::optional<StagePair> ResolveRequestedStage(const std::string& suffix, const StageContext& context,
                                                          const std::set<UpgradeStage>& completed,
                                                          const logging::Logger& logger);
    static void BeginStage(TransferState& state, const StagePair& pair, const boost::asio::ip::udp::endpoint& sender);
    // The bytes of block n (from 1) of the segment: their count (0 to 512) and image offset.
    static std::uint32_t GetBlockData(const FirmwareSegment& segment, std::int64_t block, std::uint32_t& offset);
    static bool CompleteStage(const std::vector<StagePair>& stages, TransferState& state, IProgressSink& progress,
                              const logging::Logger& logger);
    static bool IsMatchingBootpRequest(const BootpPacket& request, std::span<const std::uint8_t> expectedMac);
    static void ReportProgress(IProgressSink& progress, UpgradeStage stage, std::int64_t currentBlock,
                               std::int64_t totalBlocks, std::string message);
    static BootpPacket BuildBootpReply(const BootpPacket& request, boost::asio::ip::address_v4 localAddress,
                                       boost::asio::ip::address_v4 deviceAddress);

private:
    TransferStep SendCurrentBlock(TimePoint now);
    TransferStep ProcessAck(std::uint16_t block, TimePoint now);
    TransferStep RetransmitIfDue(TimePoint now);

    const FirmwareFile& image_;
    MacBytes mac_;
    boost::asio::ip::address_v4 localAddress_;
    boost::asio::ip::address_v4 deviceAddress_;
    boost::asio::ip::address_v4 replyAddress_;
    std::uint16_t clientPort_ = 68;
    IProgressSink& progress_;
    logging::Logger logger_;
    TransferTimings timings_;
    StageContext context_;
    TransferState state_;
    std::vector<std::uint8_t> reply_;
    // The name of the stage being served, made once per stage for its per-block log lines.
    std::string stageName_;
    // The read requests (sender and file name) that have started a stage: a client that resends
    // its request while it waits leaves copies behind that would otherwise each take a stage.
    std::set<std::pair<boost::asio::ip::udp::endpoint, std::string>> startedRequests_;
};

std::string_view StageName(UpgradeStage stage) noexcept;

} // namespace orvik::upgrade::protocol
