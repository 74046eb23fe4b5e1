// The transfer core on an injected clock: stage plan, reports, back-off and silence schedules,
// exactly as the device would see them, without sockets.

#include "service/logging/Logger.h"
#include "service/runtime/Errors.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/BootpTransfer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::upgrade::protocol {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using logging::LogLevel;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = BootpTransfer::TimePoint;

const MacBytes TransferMac{0x5C, 0x0A, 0x5E, 0x01, 0x02, 0x03};
const address_v4 LocalIp = make_address_v4("192.168.1.10");
const address_v4 DeviceIp = make_address_v4("192.168.1.50");
const udp::endpoint DeviceTftp(DeviceIp, 2001);

class TransferSink : public IProgressSink
{
public:
    void Report(const FirmwareUpgradeProgress& progress) override { reports.push_back(progress); }
    std::vector<FirmwareUpgradeProgress> reports;
};

std::shared_ptr<const FirmwareBytes> TransferPattern(std::size_t size)
{
    auto bytes = std::make_shared<FirmwareBytes>(size);
    for (std::size_t i = 0; i < size; ++i)
        (*bytes)[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// An image with extended information: the segments given, laid out from offset 64.
FirmwareFile TransferImage(std::string family, std::uint32_t flash, std::uint32_t bootloader, std::uint32_t application)
{
    FirmwareFile image;
    image.Family = std::move(family);
    image.HasExtendedInfo = true;
    std::uint32_t at = 64;
    if (flash > 0)
        image.FlashSegment = FirmwareSegment{at, flash}, at += flash;
    if (bootloader > 0)
        image.BootloaderSegment = FirmwareSegment{at, bootloader}, at += bootloader;
    image.FwAppSegment = FirmwareSegment{at, application};
    image.RawData = TransferPattern(at + application);
    return image;
}

FirmwareFile PlainImage(std::size_t size)
{
    FirmwareFile image;
    image.RawData = TransferPattern(size);
    return image;
}

Bytes Rrq(std::string_view name)
{
    Bytes bytes{0, 1};
    bytes.insert(bytes.end(), name.begin(), name.end());
    for (const char c : std::string_view("\0octet\0", 7))
        bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

Bytes Ack(std::uint16_t block) { return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)}; }

BootpPacket Request(std::string_view serverName = "velmonet_kr_boot", const MacBytes& mac = TransferMac)
{
    BootpPacket request;
    request.Op = 1, request.Htype = 1, request.Hlen = 6;
    request.Xid = 0xCAFE0042, request.Secs = 7, request.Flags = 0x8000;
    std::copy(mac.begin(), mac.end(), request.Chaddr.begin());
    request.SetServerName(serverName);
    request.SetVendor("F2V8.18KR131");
    return request;
}

class TransferCore : public testing::Test
{
protected:
    TransferCore() { loggers_.SetSink(log_); }

    void Begin(const FirmwareFile& image, std::optional<address_v4> mask = std::nullopt, address_v4 device = DeviceIp,
               TransferTimings timings = {})
    {
        image_ = image;
        transfer_ = std::make_unique<BootpTransfer>(image_, TransferMac, LocalIp, device, mask, sink_,
                                                    loggers_.CreateLogger("Quorvex.Orvik.Upgrade"), timings, now_);
    }

    // The device's side of one stage: a read request, then every DATA acknowledged at once.
    // Gives the stage's bytes; stops after `stopAfter` blocks when given.
    Bytes Fetch(std::string_view name, const udp::endpoint& from = DeviceTftp)
    {
        TransferStep step = transfer_->OnTftpDatagram(Rrq(name), from, now_);
        Bytes received;
        while (step.Send)
        {
            const Bytes data(step.Send->Bytes.begin(), step.Send->Bytes.end());
            EXPECT_EQ(step.Send->To, from);
            received.insert(received.end(), data.begin() + 4, data.end());
            now_ += 1ms;
            step = transfer_->OnDataDatagram(Ack(static_cast<std::uint16_t>((data[2] << 8) | data[3])), from, now_);
            if (data.size() < 516)
                break;
        }
        last_ = step;
        return received;
    }

    std::vector<std::string> Messages(LogLevel level) const { return test::MessagesAt(log_->Entries(), level); }

    Bytes SegmentBytes(const FirmwareSegment& segment) const
    {
        const auto span = image_.Bytes(segment);
        return Bytes(span.begin(), span.end());
    }

    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    TransferSink sink_;
    FirmwareFile image_;
    TimePoint now_ = TimePoint{} + 1000h;
    std::unique_ptr<BootpTransfer> transfer_;
    TransferStep last_;
};

struct PlanCase
{
    std::string name;
    FirmwareFile image;
    std::vector<UpgradeStage> expected;
};

class StagePlan : public testing::TestWithParam<PlanCase>
{
};

TEST_P(StagePlan, FollowsTheFamilyAndTheSegmentsPresent)
{
    std::vector<UpgradeStage> stages;
    for (const StagePair& pair : BootpTransfer::BuildStageList(GetParam().image))
        stages.push_back(pair.Stage);
    EXPECT_EQ(stages, GetParam().expected);
}

FirmwareFile WithoutExtendedInfo()
{
    FirmwareFile image = TransferImage("KR", 0, 1000, 2000);
    image.HasExtendedInfo = false;
    return image;
}

FirmwareFile WithoutApplication()
{
    FirmwareFile image = TransferImage("KR", 0, 1000, 2000);
    image.FwAppSegment.reset();
    return image;
}

FirmwareFile WithEmptyFlash()
{
    FirmwareFile image = TransferImage("TL", 0, 1000, 2000);
    image.FlashSegment = FirmwareSegment{64, 0};
    return image;
}

using S = UpgradeStage;
INSTANTIATE_TEST_SUITE_P(
    Images, StagePlan,
    testing::Values(PlanCase{"KR_bootloader_and_application", TransferImage("KR", 0, 1000, 2000), {S::BootloaderUpgrade, S::FirmwareAppUpgrade}},
                    PlanCase{"TL_with_all_three", TransferImage("TL", 500, 1000, 2000), {S::FlashUpgrade, S::BootloaderUpgrade, S::FirmwareAppUpgrade}},
                    PlanCase{"TL_with_an_empty_flash_segment", WithEmptyFlash(), {S::BootloaderUpgrade, S::FirmwareAppUpgrade}},
                    PlanCase{"family_in_lower_case_counts_as_TL", TransferImage("tl", 500, 1000, 2000), {S::FlashUpgrade, S::BootloaderUpgrade, S::FirmwareAppUpgrade}},
                    PlanCase{"KR_with_a_flash_segment_skips_it", TransferImage("KR", 500, 1000, 2000), {S::BootloaderUpgrade, S::FirmwareAppUpgrade}},
                    PlanCase{"without_extended_information_none", WithoutExtendedInfo(), {}},
                    PlanCase{"without_an_application_segment_none", WithoutApplication(), {}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST_F(TransferCore, ResolvesSuffixesWithFallbackToTheNextPendingStage)
{
    const FirmwareFile image = TransferImage("KR", 0, 1000, 2000);
    StageContext context;
    context.Stages = BootpTransfer::BuildStageList(image);
    context.StageMap = BootpTransfer::BuildStageMap(context.Stages);
    const logging::Logger logger = loggers_.CreateLogger("Quorvex.Orvik.Upgrade");
    std::set<UpgradeStage> done;

    EXPECT_EQ(BootpTransfer::ResolveRequestedStage("", context, done, logger)->Stage, S::BootloaderUpgrade);
    EXPECT_EQ(BootpTransfer::ResolveRequestedStage("|D", context, done, logger)->Stage, S::FirmwareAppUpgrade);
    EXPECT_TRUE(Messages(LogLevel::Debug).empty());
    EXPECT_EQ(BootpTransfer::ResolveRequestedStage("|F", context, done, logger)->Stage, S::BootloaderUpgrade);
    EXPECT_EQ(Messages(LogLevel::Debug),
              std::vector<std::string>{"RRQ suffix '|F' mapped to completed/unknown stage, serving next pending: BootloaderUpgrade"});
    done.insert(S::BootloaderUpgrade);
    EXPECT_EQ(BootpTransfer::ResolveRequestedStage("", context, done, logger)->Stage, S::FirmwareAppUpgrade);
    done.insert(S::FirmwareAppUpgrade);
    EXPECT_EQ(BootpTransfer::ResolveRequestedStage("", context, done, logger), std::nullopt);
}

TEST_F(TransferCore, CountsBlocksOfASegment)
{
    std::uint32_t offset = 0;
    const FirmwareSegment segment{100, 1000};
    EXPECT_EQ(BootpTransfer::GetBlockData(segment, 1, offset), 512u);
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(BootpTransfer::GetBlockData(segment, 2, offset), 488u);
    EXPECT_EQ(offset, 612u);
    EXPECT_EQ(BootpTransfer::GetBlockData(segment, 3, offset), 0u);
    TransferState state;
    BootpTransfer::BeginStage(state, {FirmwareSegment{0, 1024}, S::BootloaderUpgrade}, DeviceTftp);
    EXPECT_EQ(state.TotalBlocks, 2);
    EXPECT_EQ(state.CurrentBlock, 1);
    EXPECT_EQ(state.ClientEndPoint, DeviceTftp);
    EXPECT_EQ(BootpTransfer::GetBlockData(FirmwareSegment{0, 1024}, 3, offset), 0u);
}

TEST_F(TransferCore, ReportsPercentOfTheCurrentStage)
{
    BootpTransfer::ReportProgress(sink_, S::FirmwareAppUpgrade, 20, 300, "a");
    BootpTransfer::ReportProgress(sink_, S::WaitingBootp, 0, 0, "b");
    BootpTransfer::ReportProgress(sink_, S::Complete, 0, 0, "c");
    ASSERT_EQ(sink_.reports.size(), 3u);
    EXPECT_EQ(sink_.reports[0], (FirmwareUpgradeProgress{S::FirmwareAppUpgrade, 20, 300, 6, "a"}));
    EXPECT_EQ(sink_.reports[1].PercentComplete, 0);
    EXPECT_EQ(sink_.reports[2].PercentComplete, 100);
}

TEST_F(TransferCore, CompletingTheLastStageReportsRebootingAt90Percent)
{
    const FirmwareFile image = TransferImage("KR", 0, 1000, 2000);
    const auto stages = BootpTransfer::BuildStageList(image);
    const logging::Logger logger = loggers_.CreateLogger("Quorvex.Orvik.Upgrade");
    TransferState state;
    BootpTransfer::BeginStage(state, stages[0], DeviceTftp);
    EXPECT_FALSE(BootpTransfer::CompleteStage(stages, state, sink_, logger));
    EXPECT_EQ(state.ClientEndPoint, std::nullopt);
    EXPECT_EQ(state.CurrentBlock, 0);
    EXPECT_TRUE(sink_.reports.empty());
    BootpTransfer::BeginStage(state, stages[1], DeviceTftp);
    EXPECT_TRUE(BootpTransfer::CompleteStage(stages, state, sink_, logger));
    EXPECT_EQ(sink_.reports, (std::vector<FirmwareUpgradeProgress>{
                                 {S::Rebooting, 0, 0, 90, "Firmware upload complete. Device is rebooting..."}}));
}

TEST_F(TransferCore, MatchesOnlyTheDevicesBootloaderRequests)
{
    BootpPacket notEthernet = Request();
    notEthernet.Htype = 6;
    const MacBytes other{0x5C, 0x0A, 0x5E, 0x01, 0x02, 0x04};
    EXPECT_FALSE(BootpTransfer::IsMatchingBootpRequest(notEthernet, TransferMac));
    EXPECT_FALSE(BootpTransfer::IsMatchingBootpRequest(Request("velmonet_kr", other), TransferMac));
    EXPECT_FALSE(BootpTransfer::IsMatchingBootpRequest(Request("velmo"), TransferMac));
    EXPECT_FALSE(BootpTransfer::IsMatchingBootpRequest(Request(""), TransferMac));
    EXPECT_TRUE(BootpTransfer::IsMatchingBootpRequest(Request("STELLARIS-boot"), TransferMac));
    EXPECT_TRUE(BootpTransfer::IsMatchingBootpRequest(Request("VelMoNet_KR131"), TransferMac));
}

TEST_F(TransferCore, AnswersTheRequestFieldByFieldToTheSubnetBroadcast)
{
    Begin(TransferImage("KR", 0, 1000, 2000), make_address_v4("255.255.255.0"));
    transfer_->SetClientPort(6800);
    BootpPacket stranger = Request("velmonet_kr", MacBytes{0x5C, 0x0A, 0x5E, 9, 9, 9});
    EXPECT_EQ(transfer_->OnBootpDatagram(stranger.Serialize(), now_), std::nullopt);
    EXPECT_EQ(transfer_->OnBootpDatagram(Bytes(299, 0), now_), std::nullopt);

    const BootpPacket request = Request("VELMONET_KR_boot");
    Bytes bytes = request.Serialize();
    bytes.resize(548, 0xAA);
    const auto reply = transfer_->OnBootpDatagram(bytes, now_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->From, TransferSocketKind::Bootp);
    EXPECT_EQ(reply->To, udp::endpoint(make_address_v4("192.168.1.255"), 6800));
    const BootpPacket answer = BootpPacket::Deserialize(reply->Bytes);
    EXPECT_EQ(reply->Bytes.size(), 300u);
    EXPECT_EQ(answer.Op, 2);
    EXPECT_EQ(answer.Htype, 1);
    EXPECT_EQ(answer.Hlen, 6);
    EXPECT_EQ(answer.Hops, 0);
    EXPECT_EQ(answer.Xid, request.Xid);
    EXPECT_EQ(answer.Secs, request.Secs);
    EXPECT_EQ(answer.Flags, request.Flags);
    EXPECT_EQ(answer.Ciaddr, 0u);
    EXPECT_EQ(answer.Yiaddr, DeviceIp.to_uint());
    EXPECT_EQ(answer.Siaddr, LocalIp.to_uint());
    EXPECT_EQ(answer.Giaddr, 0u);
    EXPECT_TRUE(std::equal(TransferMac.begin(), TransferMac.end(), answer.Chaddr.begin()));
    EXPECT_TRUE(std::all_of(answer.Chaddr.begin() + 6, answer.Chaddr.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(answer.GetServerNameString(), "quorvex_kr");
    EXPECT_EQ(answer.GetBootFileString(), "firmware.bin");
    EXPECT_EQ(answer.GetVendorString(), "F2V8.18KR131");
    EXPECT_EQ(test::MessagesAt(log_->Entries(), LogLevel::Debug),
              (std::vector<std::string>{"Received valid BOOTP request from device (xid=0xCAFE0042)",
                                        "Sent BOOTP reply: device=192.168.1.50, server=192.168.1.10"}));
}

TEST_F(TransferCore, RepliesGoToTheLimitedBroadcastWithoutAMaskAndToALoopbackDeviceItself)
{
    Begin(TransferImage("KR", 0, 1000, 2000));
    EXPECT_EQ(transfer_->ReplyAddress(), address_v4::broadcast());
    Begin(TransferImage("KR", 0, 1000, 2000), make_address_v4("255.255.255.0"), make_address_v4("127.0.0.1"));
    EXPECT_EQ(transfer_->ReplyAddress(), make_address_v4("127.0.0.1"));
    BootpPacket request = Request("stellaris");
    request.SetVendor("");
    const auto reply = transfer_->OnBootpDatagram(request.Serialize(), now_);
    ASSERT_TRUE(reply);
    const BootpPacket answer = BootpPacket::Deserialize(reply->Bytes);
    EXPECT_EQ(answer.GetServerNameString(), "quorvex");
    EXPECT_TRUE(std::all_of(answer.Vend.begin(), answer.Vend.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(TransferCore, ServesAKrImageStageByStageWithTheExactReports)
{
    // 21 whole blocks of bootloader: its closing empty block is reported as 21 of 21.
    Begin(TransferImage("KR", 0, 21 * 512, 1000));
    const Bytes bootloader = Fetch("firmware.bin");
    EXPECT_EQ(last_.Action, UpgradeLoopAction::Continue);
    EXPECT_FALSE(transfer_->Serving());
    const Bytes application = Fetch("firmware.bin|D");
    EXPECT_EQ(last_.Action, UpgradeLoopAction::Break);
    EXPECT_EQ(bootloader, SegmentBytes(*image_.BootloaderSegment));
    EXPECT_EQ(application, SegmentBytes(*image_.FwAppSegment));

    const std::vector<FirmwareUpgradeProgress> expected{
        {S::WaitingBootp, 0, 0, 0, "Waiting for device BOOTP request..."},
        {S::BootloaderUpgrade, 0, 21, 0, "Starting BootloaderUpgrade (10,752 bytes, 21 blocks)..."},
        {S::BootloaderUpgrade, 20, 21, 95, "BootloaderUpgrade: block 20/21"},
        {S::BootloaderUpgrade, 21, 21, 100, "BootloaderUpgrade: block 21/21"},
        {S::FirmwareAppUpgrade, 0, 2, 0, "Starting FirmwareAppUpgrade (1,000 bytes, 2 blocks)..."},
        {S::FirmwareAppUpgrade, 2, 2, 100, "FirmwareAppUpgrade: block 2/2"},
        {S::Rebooting, 0, 0, 90, "Firmware upload complete. Device is rebooting..."},
    };
    EXPECT_EQ(sink_.reports, expected);
    EXPECT_EQ(Messages(LogLevel::Information),
              (std::vector<std::string>{"Waiting for device BOOTP request", "Starting BootloaderUpgrade (21 blocks, 10752 bytes)",
                                        "BootloaderUpgrade complete (22 blocks)",
                                        "Starting FirmwareAppUpgrade (2 blocks, 1000 bytes)",
                                        "FirmwareAppUpgrade complete (2 blocks)", "Firmware upload complete, device rebooting"}));
}

TEST_F(TransferCore, AStageOfWholeBlocksEndsAt100PercentOnceWhenItsLastBlockWasReported)
{
    Begin(PlainImage(40 * 512));
    EXPECT_EQ(Fetch("firmware.bin").size(), 40u * 512);
    std::vector<std::string> messages;
    for (const auto& report : sink_.reports)
        messages.push_back(*report.StatusMessage + " " + std::to_string(report.PercentComplete));
    EXPECT_EQ(messages, (std::vector<std::string>{"Waiting for device BOOTP request... 0",
                                                  "Starting FirmwareAppUpgrade (20,480 bytes, 40 blocks)... 0",
                                                  "FirmwareAppUpgrade: block 20/40 50", "FirmwareAppUpgrade: block 40/40 100",
                                                  "Firmware upload complete. Device is rebooting... 90"}));
    // The suffixless request of an image without a plan reaches its one stage through the fallback.
    EXPECT_EQ(Messages(LogLevel::Debug)[1],
              "RRQ suffix '' mapped to completed/unknown stage, serving next pending: FirmwareAppUpgrade");
}

TEST_F(TransferCore, BlockNumbersWrapAfter65535AndTheStageArrivesWhole)
{
    const std::size_t size = 65537u * 512 + 100;
    Begin(PlainImage(size));
    const Bytes received = Fetch("firmware.bin");
    EXPECT_EQ(last_.Action, UpgradeLoopAction::Break);
    ASSERT_EQ(received.size(), size);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), image_.RawData->begin()));
    const auto& progress = sink_.reports;
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[progress.size() - 2], (FirmwareUpgradeProgress{S::FirmwareAppUpgrade, 65538, 65538, 100,
                                                                      "FirmwareAppUpgrade: block 65538/65538"}));
}

TEST_F(TransferCore, UnacknowledgedBlocksAreResentOnTheBackOffTableThenFail)
{
    Begin(PlainImage(5000));
    const TimePoint start = now_;
    ASSERT_TRUE(transfer_->OnTftpDatagram(Rrq("firmware.bin"), DeviceTftp, now_).Send);
    std::vector<std::int64_t> resendsMs;
    std::string failure;
    try
    {
        for (int tick = 0; tick < 30000; ++tick)
        {
            now_ += 1ms;
            if (transfer_->OnAckWindowElapsed(now_).Send)
                resendsMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start).count());
        }
    }
    catch (const runtime::TimeoutError& error)
    {
        failure = error.what();
    }
    EXPECT_EQ(resendsMs, (std::vector<std::int64_t>{501, 1502, 3503, 7504, 15505}));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start).count(), 23506);
    EXPECT_EQ(failure, "TFTP block 1 was not acknowledged after 5 retransmission attempts.");
    EXPECT_EQ(sink_.reports.back(), (FirmwareUpgradeProgress{S::Failed, 1, 10, 10, "TFTP block 1 not acknowledged after 5 retries."}));
    const auto warnings = Messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings.front(), "TFTP block 1 not acknowledged after 500ms, retransmitting (attempt 1/5)");
    EXPECT_EQ(warnings.back(), "TFTP block 1 not acknowledged after 8000ms, retransmitting (attempt 5/5)");
    EXPECT_EQ(Messages(LogLevel::Error), std::vector<std::string>{"TFTP block 1 not acknowledged after 5 retries for FirmwareAppUpgrade"});
}

// A loop that sleeps until the core's next deadline, and is called at no other time, sees the
// schedule of one that ticks every millisecond, to the clock tick.
TEST_F(TransferCore, WokenOnlyAtItsDeadlinesTheCoreResendsOnTheBackOffTableThenFails)
{
    constexpr BootpTransfer::Clock::duration tick{1};
    Begin(PlainImage(5000));
    const TimePoint start = now_;
    ASSERT_TRUE(transfer_->OnTftpDatagram(Rrq("firmware.bin"), DeviceTftp, now_).Send);
    std::vector<BootpTransfer::Clock::duration> resends;
    std::string failure;
    try
    {
        for (int wake = 0; wake < 10; ++wake)
        {
            now_ = transfer_->NextDeadline();
            transfer_->CheckInactivity(now_);
            if (transfer_->OnAckWindowElapsed(now_).Send)
                resends.push_back(now_ - start);
        }
    }
    catch (const runtime::TimeoutError& error)
    {
        failure = error.what();
    }
    const std::vector<BootpTransfer::Clock::duration> expected{500ms + tick, 1500ms + 2 * tick, 3500ms + 3 * tick,
                                                               7500ms + 4 * tick, 15500ms + 5 * tick};
    EXPECT_EQ(resends, expected);
    EXPECT_EQ(now_ - start, 23500ms + 6 * tick);
    EXPECT_EQ(failure, "TFTP block 1 was not acknowledged after 5 retransmission attempts.");
    EXPECT_EQ(Messages(LogLevel::Warning).size(), 5u);
}

// Whatever the transfer waits for, nothing is due one clock tick before its next deadline and
// something is at it: a resend, or the silence time-out.
struct DeadlineCase
{
    std::string name;
    TransferTimings timings;
    // Brings the transfer into the state; gives the deadline expected, from the test's clock.
    std::function<TimePoint(BootpTransfer&, TimePoint&)> arrange;
    bool resend; // else the silence time-out
};

class NextDeadline : public TransferCore, public testing::WithParamInterface<DeadlineCase>
{
};

TEST_P(NextDeadline, NothingIsDueATickBeforeItAndTheResendOrTheTimeOutIsDueAtIt)
{
    constexpr BootpTransfer::Clock::duration tick{1};
    Begin(TransferImage("KR", 0, 700, 800), std::nullopt, DeviceIp, GetParam().timings);
    const TimePoint expected = GetParam().arrange(*transfer_, now_);
    const TimePoint due = transfer_->NextDeadline();
    EXPECT_EQ(due, expected);
    EXPECT_FALSE(transfer_->OnAckWindowElapsed(due - tick).Send);
    EXPECT_NO_THROW(transfer_->CheckInactivity(due - tick));
    if (GetParam().resend)
    {
        EXPECT_TRUE(transfer_->OnAckWindowElapsed(due).Send);
        EXPECT_GT(transfer_->NextDeadline(), due);
    }
    else
    {
        EXPECT_THROW(transfer_->CheckInactivity(due), runtime::TimeoutError);
    }
}

TransferTimings ShortSilence()
{
    TransferTimings timings;
    timings.InactivityTimeout = 300ms;
    return timings;
}

TimePoint StartStage(BootpTransfer& transfer, TimePoint& now)
{
    now += 2s;
    EXPECT_TRUE(transfer.OnTftpDatagram(Rrq("firmware.bin"), DeviceTftp, now).Send);
    return now;
}

INSTANTIATE_TEST_SUITE_P(
    States, NextDeadline,
    testing::Values(
        DeadlineCase{"waiting_for_the_device_it_is_the_silence_time_out", {},
                     [](BootpTransfer&, TimePoint& now) { return now + 120s + BootpTransfer::Clock::duration(1); }, false},
        DeadlineCase{"serving_a_fresh_block_it_is_its_first_resend", {},
                     [](BootpTransfer& transfer, TimePoint& now) { return StartStage(transfer, now) + 500ms + BootpTransfer::Clock::duration(1); },
                     true},
        DeadlineCase{"after_an_acknowledgement_it_is_the_next_blocks_first_resend", {},
                     [](BootpTransfer& transfer, TimePoint& now)
                     {
                         StartStage(transfer, now);
                         now += 300ms;
                         EXPECT_TRUE(transfer.OnDataDatagram(Ack(1), DeviceTftp, now).Send);
                         return now + 500ms + BootpTransfer::Clock::duration(1);
                     },
                     true},
        DeadlineCase{"after_two_resends_it_is_the_third_on_the_back_off_table", {},
                     [](BootpTransfer& transfer, TimePoint& now)
                     {
                         StartStage(transfer, now);
                         for (const auto wait : {600ms, 1200ms})
                         {
                             now += wait;
                             EXPECT_TRUE(transfer.OnAckWindowElapsed(now).Send);
                         }
                         return now + 2000ms + BootpTransfer::Clock::duration(1);
                     },
                     true},
        DeadlineCase{"a_repeated_acknowledgement_keeps_the_device_alive_but_moves_no_resend", ShortSilence(),
                     [](BootpTransfer& transfer, TimePoint& now)
                     {
                         StartStage(transfer, now);
                         now += 100ms;
                         EXPECT_TRUE(transfer.OnDataDatagram(Ack(1), DeviceTftp, now).Send);
                         now += 100ms;
                         EXPECT_FALSE(transfer.OnDataDatagram(Ack(1), DeviceTftp, now).Send);
                         // Block 2's resend falls 500 ms after it went out; the silence bound,
                         // counted from the repeat, 100 ms earlier.
                         return now + 300ms + BootpTransfer::Clock::duration(1);
                     },
                     false},
        DeadlineCase{"with_a_silence_bound_below_the_back_off_it_is_the_silence_time_out", ShortSilence(),
                     [](BootpTransfer& transfer, TimePoint& now) { return StartStage(transfer, now) + 300ms + BootpTransfer::Clock::duration(1); },
                     false},
        DeadlineCase{"between_two_stages_it_is_the_silence_time_out", {},
                     [](BootpTransfer& transfer, TimePoint& now)
                     {
                         StartStage(transfer, now);
                         now += 10ms;
                         EXPECT_TRUE(transfer.OnDataDatagram(Ack(1), DeviceTftp, now).Send);
                         now += 10ms;
                         EXPECT_FALSE(transfer.OnDataDatagram(Ack(2), DeviceTftp, now).Send);
                         EXPECT_FALSE(transfer.Serving());
                         return now + 120s + BootpTransfer::Clock::duration(1);
                     },
                     false}),
    [](const testing::TestParamInfo<DeadlineCase>& info) { return info.param.name; });

TEST_F(TransferCore, DuplicateAndForeignAcknowledgementsChangeNothingButADuplicateKeepsTheDeviceAlive)
{
    Begin(PlainImage(5000));
    ASSERT_TRUE(transfer_->OnTftpDatagram(Rrq("firmware.bin"), DeviceTftp, now_).Send);
    now_ += 1ms;
    ASSERT_TRUE(transfer_->OnDataDatagram(Ack(1), DeviceTftp, now_).Send);
    // The same ACK again and an ACK of block 2 from another port: neither advances nor resends.
    now_ += 100s;
    EXPECT_FALSE(transfer_->OnDataDatagram(Ack(1), DeviceTftp, now_).Send);
    EXPECT_FALSE(transfer_->OnDataDatagram(Ack(2), udp::endpoint(DeviceIp, 2002), now_ - 100s + 2ms).Send);
    EXPECT_EQ(transfer_->State().CurrentBlock, 2);
    EXPECT_EQ(transfer_->State().LastActivity, now_);
    EXPECT_NO_THROW(transfer_->CheckInactivity(now_ + 120s));
}

TEST_F(TransferCore, AStrangersReadRequestGetsNothing)
{
    Begin(PlainImage(5000));
    const TimePoint began = now_;
    now_ += 10s;
    const TransferStep step = transfer_->OnTftpDatagram(Rrq("firmware.bin"), udp::endpoint(make_address_v4("192.168.1.77"), 2001), now_);
    EXPECT_FALSE(step.Send);
    EXPECT_FALSE(transfer_->Serving());
    EXPECT_EQ(transfer_->State().LastActivity, began);
    EXPECT_EQ(Messages(LogLevel::Debug),
              std::vector<std::string>{"Ignored TFTP RRQ from 192.168.1.77:2001: the device is 192.168.1.50"});
}

TEST_F(TransferCore, ARepeatOfARequestThatStartedAStageIsPassedOver)
{
    // A client that resent its request while the server was busy leaves copies behind.
    Begin(TransferImage("TL", 600, 700, 800));
    EXPECT_EQ(Fetch("firmware.bin|F").size(), 600u);
    const TimePoint before = now_;
    now_ += 1s;
    const TransferStep repeat = transfer_->OnTftpDatagram(Rrq("firmware.bin|F"), DeviceTftp, now_);
    EXPECT_TRUE(repeat.Skipped);
    EXPECT_FALSE(repeat.Send);
    EXPECT_FALSE(transfer_->Serving());
    EXPECT_EQ(transfer_->State().LastActivity, before);
    EXPECT_EQ(Messages(LogLevel::Debug).back(), "Ignored repeated TFTP RRQ from 192.168.1.50:2001: filename=firmware.bin|F");
    // The same name from a new port is a new request.
    EXPECT_EQ(Fetch("firmware.bin|F", udp::endpoint(DeviceIp, 2002)).size(), 700u);
}

TEST_F(TransferCore, SilenceEndsTheRunAfter120Seconds)
{
    Begin(PlainImage(5000));
    EXPECT_NO_THROW(transfer_->CheckInactivity(now_ + 120s));
    try
    {
        transfer_->CheckInactivity(now_ + 120s + 1ms);
        ADD_FAILURE() << "no time-out";
    }
    catch (const runtime::TimeoutError& error)
    {
        EXPECT_EQ(std::string(error.what()), "Firmware upgrade timed out after no device activity.");
    }
    EXPECT_EQ(sink_.reports.back(), (FirmwareUpgradeProgress{S::Failed, 0, 0, 0, "Upgrade timed out waiting for device response."}));
    EXPECT_EQ(Messages(LogLevel::Warning), std::vector<std::string>{"Upgrade timed out after 120s of inactivity"});
}

TEST_F(TransferCore, ARequestAfterEveryStageEndsTheRunAndAnUnknownSuffixTakesTheNextStage)
{
    Begin(TransferImage("TL", 600, 700, 800));
    EXPECT_EQ(Fetch("firmware.bin|f").size(), 600u); // lower-case: not a key, the next pending stage
    EXPECT_EQ(Fetch("firmware.bin|F").size(), 700u); // flash done: the next pending stage
    EXPECT_EQ(Fetch("firmware.bin|D").size(), 800u);
    EXPECT_EQ(last_.Action, UpgradeLoopAction::Break);
    Begin(TransferImage("KR", 0, 700, 800));
    Fetch("firmware.bin");
    Fetch("firmware.bin|D");
    EXPECT_EQ(last_.Action, UpgradeLoopAction::Break);
    sink_.reports.clear();
    const TransferStep after = transfer_->OnTftpDatagram(Rrq("firmware.bin"), udp::endpoint(DeviceIp, 2003), now_);
    EXPECT_EQ(after.Action, UpgradeLoopAction::Break);
    EXPECT_EQ(sink_.reports, (std::vector<FirmwareUpgradeProgress>{
                                 {S::Rebooting, 0, 0, 90, "Firmware upload complete. Device is rebooting..."}}));
}

} // namespace
} // namespace orvik::upgrade::protocol
