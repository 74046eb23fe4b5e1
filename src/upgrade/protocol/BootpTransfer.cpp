#include "upgrade/protocol/BootpTransfer.h"

#include "access/network/IPAddressUtilities.h"
#include "service/runtime/Errors.h"
#include "service/text/NumberText.h"
#include "upgrade/protocol/BootpLog.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/TftpPacket.h"
#include "service/text/AsciiCase.h"

#include <algorithm>

namespace orvik::upgrade::protocol {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;
using logging::LogLevel;

namespace {

constexpr std::string_view RebootingMessage = "Firmware upload complete. Device is rebooting...";

std::string EndpointText(const udp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::int32_t Clamp32(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

} // namespace

std::string_view StageName(UpgradeStage stage) noexcept
{
    for (const auto& entry : json::EnumNames<UpgradeStage>::entries)
    {
        if (entry.value == stage)
            return entry.name;
    }
    return "Unknown";
}

BootpTransfer::BootpTransfer(const FirmwareFile& image, const MacBytes& deviceMac, address_v4 localAddress,
                             address_v4 deviceAddress, std::optional<address_v4> subnetMask, IProgressSink& progress,
                             logging::Logger logger, TransferTimings timings, TimePoint now)
    : image_(image), mac_(deviceMac), localAddress_(localAddress), deviceAddress_(deviceAddress), progress_(progress),
      logger_(std::move(logger)), timings_(timings)
{
    context_.Stages = BuildStageList(image);
    if (context_.Stages.empty())
        context_.Stages.push_back({FirmwareSegment{0, static_cast<std::uint32_t>(image.Size())}, UpgradeStage::FirmwareAppUpgrade});
    context_.StageMap = BuildStageMap(context_.Stages);

    if (deviceAddress.is_loopback())
        replyAddress_ = deviceAddress;
    else if (subnetMask)
        replyAddress_ = access::IPAddressUtilities::GetSubnetBroadcast(localAddress, *subnetMask).to_v4();
    else
        replyAddress_ = address_v4::broadcast();

    state_.CurrentTimeout = timings_.RetryBackoff[0];
    state_.LastActivity = now;
    logger_.Log(LogLevel::Information, "Waiting for device BOOTP request");
    ReportProgress(progress_, UpgradeStage::WaitingBootp, 0, 0, "Waiting for device BOOTP request...");
}

void BootpTransfer::CheckInactivity(TimePoint now)
{
    if (now - state_.LastActivity <= timings_.InactivityTimeout)
        return;
    const double seconds = std::chrono::duration<double>(timings_.InactivityTimeout).count();
    logger_.Log(LogLevel::Warning, "Upgrade timed out after {Seconds}s of inactivity", seconds);
    ReportProgress(progress_, UpgradeStage::Failed, 0, 0, "Upgrade timed out waiting for device response.");
    throw runtime::TimeoutError("Firmware upgrade timed out after no device activity.");
}

std::optional<OutgoingDatagram> BootpTransfer::OnBootpDatagram(std::span<const std::uint8_t> datagram, TimePoint now)
{
    if (datagram.size() < BootpPacket::Size)
        return std::nullopt;
    const BootpPacket request = BootpPacket::Deserialize(datagram);
    if (!IsMatchingBootpRequest(request, mac_))
        return std::nullopt;
    state_.LastActivity = now;
    LogBootpRequestReceived(logger_, request.Xid);
    reply_ = BuildBootpReply(request, localAddress_, deviceAddress_).Serialize();
    LogBootpReplySent(logger_, deviceAddress_.to_string(), localAddress_.to_string());
    return OutgoingDatagram{TransferSocketKind::Bootp, udp::endpoint(replyAddress_, clientPort_), reply_};
}

TransferStep BootpTransfer::OnTftpDatagram(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
                                           TimePoint now)
{
    if (datagram.size() < TftpPacket::HeaderSize || TftpPacket::ParseHeader(datagram).Opcode != TftpPacket::OpcodeReadRequest)
        return {};
    // Only the device this run addresses may take a stage: another host's or bootloader's
    // request would otherwise be served the image while the run reports success for the device.
    if (!sender.address().is_v4() || sender.address().to_v4() != deviceAddress_)
    {
        logger_.Log(LogLevel::Debug, "Ignored TFTP RRQ from {Endpoint}: the device is {DeviceIp}", EndpointText(sender),
                    deviceAddress_.to_string());
        return TransferStep{std::nullopt, UpgradeLoopAction::Continue, true};
    }
    const std::optional<std::string> filename = TftpPacket::ParseRrqFilename(datagram);
    if (startedRequests_.contains({sender, filename.value_or(std::string())}))
    {
        logger_.Log(LogLevel::Debug, "Ignored repeated TFTP RRQ from {Endpoint}: filename={Filename}", EndpointText(sender),
                    filename.value_or(std::string()));
        return TransferStep{std::nullopt, UpgradeLoopAction::Continue, true};
    }
    state_.LastActivity = now;
    const std::string suffix = filename ? TftpPacket::GetStageSuffix(*filename) : std::string();
    LogTftpRrqReceived(logger_, EndpointText(sender), filename.value_or(std::string()), suffix);

    const std::optional<StagePair> pair = ResolveRequestedStage(suffix, context_, state_.CompletedStages, logger_);
    if (!pair)
    {
        logger_.Log(LogLevel::Information, "All firmware stages complete, device rebooting");
        progress_.Report(FirmwareUpgradeProgress{UpgradeStage::Rebooting, 0, 0, 90, std::string(RebootingMessage)});
        return TransferStep{std::nullopt, UpgradeLoopAction::Break};
    }
    BeginStage(state_, *pair, sender);
    startedRequests_.insert({sender, filename.value_or(std::string())});
    stageName_ = StageName(state_.Stage);
    const std::string& stage = stageName_;
    LogStageStarting(logger_, stage, state_.TotalBlocks, static_cast<std::int64_t>(pair->Segment.Length));
    ReportProgress(progress_, state_.Stage, 0, state_.TotalBlocks,
                   "Starting " + stage + " (" + text::FormatWithThousands(pair->Segment.Length) + " bytes, " +
                       std::to_string(state_.TotalBlocks) + " blocks)...");
    TransferStep step = SendCurrentBlock(now);
    LogTftpBlockSent(logger_, state_.CurrentBlock, state_.TotalBlocks, stage);
    return step;
}

TransferStep BootpTransfer::OnDataDatagram(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
                                           TimePoint now)
{
    if (Serving() && sender == *state_.ClientEndPoint && datagram.size() >= TftpPacket::HeaderSize)
    {
        const TftpPacket::Header header = TftpPacket::ParseHeader(datagram);
        if (header.Opcode == TftpPacket::OpcodeAck)
            return ProcessAck(header.Block, now);
    }
    return RetransmitIfDue(now);
}

TransferStep BootpTransfer::OnAckWindowElapsed(TimePoint now) { return RetransmitIfDue(now); }

BootpTransfer::TimePoint BootpTransfer::NextDeadline() const noexcept
{
    // Both checks act once strictly more than their duration has passed: one clock tick after.
    constexpr Clock::duration tick{1};
    TimePoint next = state_.LastActivity + timings_.InactivityTimeout + tick;
    if (!state_.LastPacket.empty() && state_.ClientEndPoint)
        next = std::min(next, state_.LastSendTime + state_.CurrentTimeout + tick);
    return next;
}

TransferStep BootpTransfer::SendCurrentBlock(TimePoint now)
{
    std::uint32_t offset = 0;
    const std::uint32_t count = GetBlockData(*state_.Segment, state_.CurrentBlock, offset);
    // Built in place: the previous block is no longer needed once this one goes out.
    state_.LastPacket.resize(TftpPacket::HeaderSize + count);
    const auto wire = static_cast<std::uint16_t>(state_.CurrentBlock);
    state_.LastPacket[0] = 0;
    state_.LastPacket[1] = static_cast<std::uint8_t>(TftpPacket::OpcodeData);
    state_.LastPacket[2] = static_cast<std::uint8_t>(wire >> 8);
    state_.LastPacket[3] = static_cast<std::uint8_t>(wire);
    if (count > 0)
        std::copy_n(image_.RawData->begin() + offset, count, state_.LastPacket.begin() + TftpPacket::HeaderSize);
    state_.LastSendTime = now;
    return TransferStep{OutgoingDatagram{TransferSocketKind::Data, *state_.ClientEndPoint, state_.LastPacket},
                        UpgradeLoopAction::Continue};
}

TransferStep BootpTransfer::ProcessAck(std::uint16_t block, TimePoint now)
{
    state_.LastActivity = now;
    // The wire carries the counter's low 16 bits: block 65,536 travels as 0, as the common TFTP
    // servers and clients count, so stages above 32 MiB still arrive.
    if (block != static_cast<std::uint16_t>(state_.CurrentBlock))
        return {};
    const std::string& stage = stageName_;
    LogTftpAck(logger_, state_.CurrentBlock, state_.TotalBlocks, stage);
    std::uint32_t offset = 0;
    const std::uint32_t count = GetBlockData(*state_.Segment, state_.CurrentBlock, offset);

    if (count == TftpPacket::BlockSize)
    {
        if (state_.CurrentBlock % 20 == 0)
        {
            ReportProgress(progress_, state_.Stage, state_.CurrentBlock, state_.TotalBlocks,
                           stage + ": block " + std::to_string(state_.CurrentBlock) + "/" +
                               std::to_string(state_.TotalBlocks));
        }
        ++state_.CurrentBlock;
        state_.RetryCount = 0;
        state_.CurrentTimeout = timings_.RetryBackoff[0];
        TransferStep step = SendCurrentBlock(now);
        LogTftpBlockSent(logger_, state_.CurrentBlock, state_.TotalBlocks, stage);
        return step;
    }

    // The empty block that closes a stage of whole blocks is reported as the stage's last block,
    // at 100 % and not above, and only when that block was not reported already.
    const std::int64_t shown = std::min(state_.CurrentBlock, state_.TotalBlocks);
    const bool alreadyShown = state_.CurrentBlock > state_.TotalBlocks && state_.TotalBlocks > 0 && state_.TotalBlocks % 20 == 0;
    if (!alreadyShown)
    {
        ReportProgress(progress_, state_.Stage, shown, state_.TotalBlocks,
                       stage + ": block " + std::to_string(shown) + "/" + std::to_string(state_.TotalBlocks));
    }
    const bool done = CompleteStage(context_.Stages, state_, progress_, logger_);
    return TransferStep{std::nullopt, done ? UpgradeLoopAction::Break : UpgradeLoopAction::Continue};
}

TransferStep BootpTransfer::RetransmitIfDue(TimePoint now)
{
    if (state_.LastPacket.empty() || !state_.ClientEndPoint || now - state_.LastSendTime <= state_.CurrentTimeout)
        return {};
    const auto maxRetries = static_cast<std::int32_t>(timings_.RetryBackoff.size());
    ++state_.RetryCount;
    const std::string& stage = stageName_;
    if (state_.RetryCount > maxRetries)
    {
        logger_.Log(LogLevel::Error, "TFTP block {Block} not acknowledged after {MaxRetries} retries for {Stage}",
                    state_.CurrentBlock, maxRetries, stage);
        ReportProgress(progress_, UpgradeStage::Failed, state_.CurrentBlock, state_.TotalBlocks,
                       "TFTP block " + std::to_string(state_.CurrentBlock) + " not acknowledged after " +
                           std::to_string(maxRetries) + " retries.");
        throw runtime::TimeoutError("TFTP block " + std::to_string(state_.CurrentBlock) + " was not acknowledged after " +
                                    std::to_string(maxRetries) + " retransmission attempts.");
    }
    const std::chrono::milliseconds expired = state_.CurrentTimeout;
    state_.CurrentTimeout = timings_.RetryBackoff[static_cast<std::size_t>(std::min(state_.RetryCount, maxRetries - 1))];
    logger_.Log(LogLevel::Warning,
                "TFTP block {Block} not acknowledged after {Backoff}ms, retransmitting (attempt {Retry}/{Max})",
                state_.CurrentBlock, static_cast<std::int64_t>(expired.count()), state_.RetryCount, maxRetries);
    state_.LastSendTime = now;
    state_.LastActivity = now;
    return TransferStep{OutgoingDatagram{TransferSocketKind::Data, *state_.ClientEndPoint, state_.LastPacket},
                        UpgradeLoopAction::Continue};
}

std::vector<StagePair> BootpTransfer::BuildStageList(const FirmwareFile& image)
{
    std::vector<StagePair> stages;
    if (!image.HasExtendedInfo || !image.FwAppSegment)
        return stages;
    const bool tl = image.Family && image.Family->size() == 2 && text::StartsWithIgnoreAsciiCase(*image.Family, "TL");
    if (tl && image.FlashSegment && image.FlashSegment->Length != 0)
        stages.push_back({*image.FlashSegment, UpgradeStage::FlashUpgrade});
    if (image.BootloaderSegment && image.BootloaderSegment->Length != 0)
        stages.push_back({*image.BootloaderSegment, UpgradeStage::BootloaderUpgrade});
    stages.push_back({*image.FwAppSegment, UpgradeStage::FirmwareAppUpgrade});
    return stages;
}

std::map<std::string, StagePair> BootpTransfer::BuildStageMap(const std::vector<StagePair>& stages)
{
    std::map<std::string, StagePair> map;
    for (const StagePair& pair : stages)
    {
        const std::string key = pair.Stage == UpgradeStage::FlashUpgrade         ? "|F"
                                : pair.Stage == UpgradeStage::FirmwareAppUpgrade ? "|D"
                                                                                 : "";
        map[key] = pair;
    }
    return map;
}

std::optional<StagePair> BootpTransfer::ResolveRequestedStage(const std::string& suffix, const StageContext& context,
                                                              const std::set<UpgradeStage>& completed,
                                                              const logging::Logger& logger)
{
    const auto found = context.StageMap.find(suffix);
    if (found != context.StageMap.end() && !completed.contains(found->second.Stage))
        return found->second;
    for (const StagePair& pair : context.Stages)
    {
        if (!completed.contains(pair.Stage))
        {
            LogRrqSuffixFallback(logger, suffix, std::string(StageName(pair.Stage)));
            return pair;
        }
    }
    return std::nullopt;
}

void BootpTransfer::BeginStage(TransferState& state, const StagePair& pair, const udp::endpoint& sender)
{
    state.Stage = pair.Stage;
    state.Segment = pair.Segment;
    state.TotalBlocks = (static_cast<std::int64_t>(pair.Segment.Length) + 511) / 512;
    state.CurrentBlock = 1;
    state.ClientEndPoint = udp::endpoint(sender.address(), sender.port());
    state.RetryCount = 0;
}

std::uint32_t BootpTransfer::GetBlockData(const FirmwareSegment& segment, std::int64_t block, std::uint32_t& offset)
{
    const std::int64_t start = static_cast<std::int64_t>(segment.Offset) + (block - 1) * 512;
    const std::int64_t end = static_cast<std::int64_t>(segment.Offset) + segment.Length;
    offset = static_cast<std::uint32_t>(std::clamp<std::int64_t>(start, 0, UINT32_MAX));
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(end - start, 0, 512));
}

bool BootpTransfer::CompleteStage(const std::vector<StagePair>& stages, TransferState& state, IProgressSink& progress,
                                  const logging::Logger& logger)
{
    LogStageComplete(logger, std::string(StageName(state.Stage)), state.CurrentBlock);
    state.CompletedStages.insert(state.Stage);
    state.CurrentBlock = 0;
    state.Segment.reset();
    state.ClientEndPoint.reset();
    state.LastPacket.clear();
    if (state.CompletedStages.size() < stages.size())
        return false;
    logger.Log(LogLevel::Information, "Firmware upload complete, device rebooting");
    progress.Report(FirmwareUpgradeProgress{UpgradeStage::Rebooting, 0, 0, 90, std::string(RebootingMessage)});
    return true;
}

bool BootpTransfer::IsMatchingBootpRequest(const BootpPacket& request, std::span<const std::uint8_t> expectedMac)
{
    if (expectedMac.size() < 6)
        throw runtime::ArgumentError("The expected MAC must have 6 bytes. (Parameter 'expectedMac')");
    if (request.Op != 1 || request.Htype != 1 || request.Hlen != 6)
        return false;
    if (!std::equal(expectedMac.begin(), expectedMac.begin() + 6, request.Chaddr.begin()))
        return false;
    const std::string name = request.GetServerNameString();
    return std::any_of(AcceptedServerNamePrefixes.begin(), AcceptedServerNamePrefixes.end(),
                       [&](std::string_view prefix) { return text::StartsWithIgnoreAsciiCase(name, prefix); });
}

void BootpTransfer::ReportProgress(IProgressSink& progress, UpgradeStage stage, std::int64_t currentBlock,
                                   std::int64_t totalBlocks, std::string message)
{
    // Capped: the empty block that closes a stage of whole blocks is numbered one past the total.
    const std::int64_t percent = totalBlocks > 0 ? std::min<std::int64_t>(currentBlock * 100 / totalBlocks, 100)
                                                 : (stage == UpgradeStage::Complete ? 100 : 0);
    progress.Report(FirmwareUpgradeProgress{stage, Clamp32(currentBlock), Clamp32(totalBlocks), Clamp32(percent),
                                            std::move(message)});
}

BootpPacket BootpTransfer::BuildBootpReply(const BootpPacket& request, address_v4 localAddress, address_v4 deviceAddress)
{
    BootpPacket reply;
    reply.Op = 2;
    reply.Htype = 1;
    reply.Hlen = 6;
    reply.Hops = 0;
    reply.Xid = request.Xid;
    reply.Secs = request.Secs;
    reply.Flags = request.Flags;
    reply.Yiaddr = deviceAddress.to_uint();
    reply.Siaddr = localAddress.to_uint();
    std::copy_n(request.Chaddr.begin(), 6, reply.Chaddr.begin());
    reply.SetServerName(text::StartsWithIgnoreAsciiCase(request.GetServerNameString(), "velmonet_kr") ? "quorvex_kr" : "quorvex");
    reply.SetBootFile("firmware.bin");
    const std::string vendor = request.GetVendorString();
    if (!vendor.empty())
        reply.SetVendor(vendor);
    return reply;
}

} // namespace orvik::upgrade::protocol
