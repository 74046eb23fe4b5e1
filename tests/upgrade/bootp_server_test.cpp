// The transfer over real sockets, each test in a network namespace of its own (the server binds
// the real BOOTP and TFTP ports there): the simulated bootloader and Debian's TFTP clients as the
// device.

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/UdpSockets.h"
#include "netbed/NetBed.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "sim/ChildProcess.h"
#include "sim/SimBootloader.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "upgrade/protocol/BootpServer.h"

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade::protocol {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using logging::LogLevel;
using Bytes = std::vector<std::uint8_t>;

const MacBytes DeviceMac{0x5C, 0x0A, 0x5E, 0x12, 0x34, 0x56};

class RecordingSink : public IProgressSink
{
public:
    void Report(const FirmwareUpgradeProgress& progress) override
    {
        const std::lock_guard lock(mutex_);
        reports_.push_back(progress);
    }
    std::vector<FirmwareUpgradeProgress> Reports() const
    {
        const std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<FirmwareUpgradeProgress> reports_;
};

std::shared_ptr<const FirmwareBytes> Pattern(std::size_t size, unsigned seed = 1)
{
    auto bytes = std::make_shared<FirmwareBytes>(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i)
    {
        x = x * 1664525u + 1013904223u;
        (*bytes)[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

FirmwareFile Image(std::string family, std::uint32_t flash, std::uint32_t bootloader, std::uint32_t application)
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
    image.RawData = Pattern(at + application);
    return image;
}

FirmwareFile Plain(std::size_t size)
{
    FirmwareFile image;
    image.RawData = Pattern(size, 7);
    return image;
}

Bytes SegmentBytes(const FirmwareFile& image, const std::optional<FirmwareSegment>& segment)
{
    const auto span = image.Bytes(*segment);
    return Bytes(span.begin(), span.end());
}

// Shrunk durations: a 200 ms first back-off stands for 500 ms (wide enough for a loaded machine);
// the silence bound stays above the longest back-off, as 120 s does above 8 s.
TransferTimings FastTimings()
{
    TransferTimings timings;
    timings.BootpWindow = 20ms;
    timings.RrqWindow = 20ms;
    timings.AckWindow = 5ms;
    timings.RetryBackoff = {200ms, 400ms, 800ms, 1600ms, 3200ms};
    timings.InactivityTimeout = 4000ms;
    return timings;
}

class TransferServer : public testing::Test
{
protected:
    void SetUp() override
    {
        privateNetwork_ = test::NetBed::EnterPrivateNetworkScoped();
        runtime_ = std::make_unique<runtime::IoRuntime>(2);
        runtime_->Start();
        loggers_.SetSink(log_);
        network_ = std::make_shared<access::DefaultNetworkProvider>();
    }

    void TearDown() override
    {
        server_.reset();
        runtime_->Stop();
        runtime_->Join();
    }

    BootpServer& MakeServer(TransferTimings timings = {})
    {
        server_ = std::make_unique<BootpServer>(network_, loggers_, 67, 69, 68, timings);
        return *server_;
    }

    // Starts the run of the server made last.
    std::future<void> StartRun(const FirmwareFile& image, address_v4 device, runtime::CancellationToken token = {})
    {
        return boost::asio::co_spawn(runtime_->Executor(),
                                     server_->RunUpgradeAsync(DeviceMac, make_address_v4("127.0.0.1"), device, std::nullopt,
                                                              image, sink_, token),
                                     boost::asio::use_future);
    }

    static void Await(std::future<void>& run)
    {
        ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run did not end in time";
        run.get();
    }

    std::vector<std::string> Messages(LogLevel level) const { return test::MessagesAt(log_->Entries(), level); }

    // Declared first: the test goes back to the namespace it came from after everything else.
    std::unique_ptr<test::NetBed::Entered> privateNetwork_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::shared_ptr<access::INetworkProvider> network_;
    std::unique_ptr<BootpServer> server_;
    RecordingSink sink_;
};

TEST_F(TransferServer, AKrBootloaderGetsItsReplyAndBothStagesByteExact)
{
    const FirmwareFile image = Image("KR", 0, 3000, 20 * 512);
    MakeServer();
    auto device = std::async(std::launch::async, [] { return sim::RunBootloader(sim::BootloaderOptions{}); });
    auto run = StartRun(image, make_address_v4("127.0.0.2"));
    Await(run);
    const sim::BootloaderResult result = device.get();
    ASSERT_EQ(result.Error, "");
    ASSERT_TRUE(result.Reply);
    const BootpPacket& reply = *result.Reply;
    EXPECT_EQ(result.ReplyFromPort, 67);
    EXPECT_EQ(reply.Op, 2);
    EXPECT_EQ(reply.Xid, 0x1A2B3C4Du);
    EXPECT_EQ(reply.Secs, 3);
    EXPECT_EQ(reply.Flags, 0x8000);
    EXPECT_EQ(reply.Yiaddr, make_address_v4("127.0.0.2").to_uint());
    EXPECT_EQ(reply.Siaddr, make_address_v4("127.0.0.1").to_uint());
    EXPECT_EQ(reply.GetServerNameString(), "quorvex_kr");
    EXPECT_EQ(reply.GetBootFileString(), "firmware.bin");
    EXPECT_EQ(reply.GetVendorString(), "F2V8.18KR131");
    ASSERT_EQ(result.Stages.size(), 2u);
    EXPECT_EQ(result.Stages[0], SegmentBytes(image, image.BootloaderSegment));
    EXPECT_EQ(result.Stages[1], SegmentBytes(image, image.FwAppSegment));

    using S = UpgradeStage;
    const std::vector<FirmwareUpgradeProgress> expected{
        {S::WaitingBootp, 0, 0, 0, "Waiting for device BOOTP request..."},
        {S::BootloaderUpgrade, 0, 6, 0, "Starting BootloaderUpgrade (3,000 bytes, 6 blocks)..."},
        {S::BootloaderUpgrade, 6, 6, 100, "BootloaderUpgrade: block 6/6"},
        {S::FirmwareAppUpgrade, 0, 20, 0, "Starting FirmwareAppUpgrade (10,240 bytes, 20 blocks)..."},
        {S::FirmwareAppUpgrade, 20, 20, 100, "FirmwareAppUpgrade: block 20/20"},
        {S::Rebooting, 0, 0, 90, "Firmware upload complete. Device is rebooting..."},
    };
    EXPECT_EQ(sink_.Reports(), expected);
    EXPECT_EQ(log_->Entries().front().Message, "Sockets bound: BOOTP=67, TFTP=69, TFTPData=" + std::to_string(server_->DataPort()));
}

struct ImageCase
{
    std::string name;
    FirmwareFile image;
    std::vector<std::string> files;
    std::vector<std::optional<FirmwareSegment>> stages;
};

class TransferServerImages : public TransferServer, public testing::WithParamInterface<ImageCase>
{
};

TEST_P(TransferServerImages, ArriveByteExactInTheFamilysOrder)
{
    const ImageCase& param = GetParam();
    MakeServer();
    sim::BootloaderOptions options;
    options.ServerName = "stellaris";
    options.Files = param.files;
    options.DataTimeout = 20s;
    auto device = std::async(std::launch::async, [&] { return sim::RunBootloader(options); });
    auto run = StartRun(param.image, make_address_v4("127.0.0.2"));
    Await(run);
    const sim::BootloaderResult result = device.get();
    ASSERT_EQ(result.Error, "");
    EXPECT_EQ(result.Reply->GetServerNameString(), "quorvex");
    ASSERT_EQ(result.Stages.size(), param.stages.size());
    for (std::size_t i = 0; i < param.stages.size(); ++i)
    {
        const FirmwareSegment segment = param.stages[i].value_or(FirmwareSegment{0, static_cast<std::uint32_t>(param.image.Size())});
        EXPECT_TRUE(result.Stages[i] == SegmentBytes(param.image, segment)) << "stage " << i;
    }
}

ImageCase TlCase()
{
    FirmwareFile image = Image("TL", 1500, 2048, 5000);
    return {"TL_flash_bootloader_application", image, sim::BootloaderFiles("TL"),
            {image.FlashSegment, image.BootloaderSegment, image.FwAppSegment}};
}

ImageCase WholeCase()
{
    return {"whole_file_without_a_plan", Plain(7777), {"firmware.bin"}, {std::nullopt}};
}

INSTANTIATE_TEST_SUITE_P(Images, TransferServerImages, testing::Values(TlCase(), WholeCase()),
                         [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

TEST_F(TransferServer, RepeatedAcknowledgementsCauseNoResendAndAWithheldOneIsResentOnce)
{
    const FirmwareFile image = Plain(30 * 512 + 10);
    MakeServer();
    sim::BootloaderOptions options;
    options.Files = {"firmware.bin"};
    options.RepeatAck = {3, 4, 5};
    options.WithholdAckOnce = {10};
    auto device = std::async(std::launch::async, [&] { return sim::RunBootloader(options); });
    auto run = StartRun(image, make_address_v4("127.0.0.2"));
    Await(run);
    const sim::BootloaderResult result = device.get();
    ASSERT_EQ(result.Error, "");
    ASSERT_EQ(result.Arrivals.size(), 1u);
    std::map<std::uint16_t, int> sends;
    for (const sim::DataArrival& arrival : result.Arrivals[0])
        ++sends[arrival.WireBlock];
    for (const auto& [block, count] : sends)
        EXPECT_EQ(count, block == 10 ? 2 : 1) << "block " << block;
    EXPECT_EQ(Messages(LogLevel::Warning), std::vector<std::string>{"TFTP block 10 not acknowledged after 500ms, retransmitting (attempt 1/5)"});
}

// Every acknowledgement lands about when its one-millisecond window closes: one whose receive
// completes just as the window ends must still count, in that window or the next, or the block
// is resent and a lost last acknowledgement (a device sends it once) fails the whole transfer.
TEST_F(TransferServer, AnAcknowledgementArrivingAsItsWindowClosesIsNeverLost)
{
    constexpr std::int64_t blocks = 300;
    const FirmwareFile image = Plain((blocks - 1) * 512 + 100);
    TransferTimings timings = FastTimings();
    timings.AckWindow = 1ms;
    MakeServer(timings);
    sim::BootloaderOptions options;
    options.Files = {"firmware.bin"};
    for (std::int64_t block = 1; block <= blocks; ++block)
        options.DelayAck[block] = 1ms;
    auto device = std::async(std::launch::async, [&] { return sim::RunBootloader(options); });
    auto run = StartRun(image, make_address_v4("127.0.0.2"));
    Await(run);
    const sim::BootloaderResult result = device.get();
    ASSERT_EQ(result.Error, "");
    ASSERT_EQ(result.Arrivals.size(), 1u);
    EXPECT_EQ(result.Arrivals[0].size(), static_cast<std::size_t>(blocks)) << "blocks were resent";
    EXPECT_EQ(Messages(LogLevel::Warning), std::vector<std::string>{});
}

// A resend is noticed at the end of the acknowledgement window in which it falls due; the run
// wakes only then, skipping the window ends before it.
struct BackOffCase
{
    std::string name;
    std::chrono::milliseconds ackWindow;
};

class TransferServerBackOff : public TransferServer, public testing::WithParamInterface<BackOffCase>
{
};

TEST_P(TransferServerBackOff, AcknowledgementsThatNeverComeGiveFiveResendsOnTheBackOffTableThenTheFailure)
{
    const FirmwareFile image = Plain(5000);
    TransferTimings timings = FastTimings();
    timings.AckWindow = GetParam().ackWindow;
    MakeServer(timings);
    sim::BootloaderOptions options;
    options.Files = {"firmware.bin"};
    options.StopAtBlock = 2;
    options.SilentFor = 9s;
    auto device = std::async(std::launch::async, [&] { return sim::RunBootloader(options); });
    auto run = StartRun(image, make_address_v4("127.0.0.2"));
    ASSERT_EQ(run.wait_for(40s), std::future_status::ready);
    try
    {
        run.get();
        ADD_FAILURE() << "the run succeeded";
    }
    catch (const runtime::TimeoutError& error)
    {
        EXPECT_EQ(std::string(error.what()), "TFTP block 2 was not acknowledged after 5 retransmission attempts.");
    }
    const sim::BootloaderResult result = device.get();
    ASSERT_EQ(result.Arrivals.size(), 1u) << result.Error;
    std::vector<std::chrono::steady_clock::time_point> block2;
    for (const sim::DataArrival& arrival : result.Arrivals[0])
    {
        if (arrival.WireBlock == 2)
            block2.push_back(arrival.At);
    }
    ASSERT_EQ(block2.size(), 6u) << "the first send and five resends";
    const std::int64_t table[] = {200, 400, 800, 1600, 3200};
    const std::int64_t window = GetParam().ackWindow.count();
    for (std::size_t i = 1; i < block2.size(); ++i)
    {
        // The first window end at or past the back-off (the windows open just after the send).
        const std::int64_t expected = (table[i - 1] + window - 1) / window * window;
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(block2[i] - block2[i - 1]).count();
        EXPECT_GE(gap, expected - 10) << "resend " << i;
        EXPECT_LT(gap, expected + 100) << "resend " << i;
    }
    const auto warnings = Messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings.front(), "TFTP block 2 not acknowledged after 200ms, retransmitting (attempt 1/5)");
    EXPECT_EQ(warnings.back(), "TFTP block 2 not acknowledged after 3200ms, retransmitting (attempt 5/5)");
    EXPECT_EQ(sink_.Reports().back(), (FirmwareUpgradeProgress{UpgradeStage::Failed, 2, 10, 20, "TFTP block 2 not acknowledged after 5 retries."}));
}

INSTANTIATE_TEST_SUITE_P(
    AckWindows, TransferServerBackOff,
    testing::Values(BackOffCase{"in_windows_of_5_ms", 5ms},
                    BackOffCase{"in_windows_of_150_ms_each_resend_at_the_end_of_the_window_it_falls_due_in", 150ms}),
    [](const testing::TestParamInfo<BackOffCase>& info) { return info.param.name; });

TEST_F(TransferServer, SilenceEndsTheRunWithATimeOut)
{
    const FirmwareFile image = Plain(5000);
    MakeServer(FastTimings());
    auto run = StartRun(image, make_address_v4("127.0.0.2"));
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_THROW(
        try { run.get(); } catch (const runtime::TimeoutError& error) {
            EXPECT_EQ(std::string(error.what()), "Firmware upgrade timed out after no device activity.");
            throw;
        },
        runtime::TimeoutError);
    EXPECT_EQ(sink_.Reports().back(), (FirmwareUpgradeProgress{UpgradeStage::Failed, 0, 0, 0, "Upgrade timed out waiting for device response."}));
}

TEST_F(TransferServer, AStrangersRequestIsNotServedAndACancelledRunReportsNoFailure)
{
    const FirmwareFile image = Plain(5000);
    MakeServer();
    sim::BootloaderOptions options;
    options.Files = {"firmware.bin"};
    options.RequestSource = "127.0.0.9";
    options.DataTimeout = 1500ms;
    runtime::CancellationSource cancel;
    auto run = StartRun(image, make_address_v4("127.0.0.2"), cancel.Token());
    const sim::BootloaderResult result = sim::RunBootloader(options);
    EXPECT_EQ(result.Error, "no DATA for block 1 of firmware.bin");
    ASSERT_EQ(result.Arrivals.size(), 1u);
    EXPECT_TRUE(result.Arrivals[0].empty());
    cancel.Cancel();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(run.get(), runtime::OperationCanceledError);
    for (const auto& report : sink_.Reports())
        EXPECT_NE(report.Stage, UpgradeStage::Failed);
    EXPECT_EQ(Messages(LogLevel::Debug).back().rfind("Ignored TFTP RRQ from 127.0.0.9:", 0), 0u);
}

// A cancel ends the wait the run is in, not the window: here every window is far longer than the
// run may take to end.
TEST_F(TransferServer, ACancelEndsTheRunAtOnceWhetherItWaitsForTheDeviceOrForAnAcknowledgement)
{
    for (const bool serving : {false, true})
    {
        SCOPED_TRACE(serving ? "waiting for an acknowledgement" : "waiting for the device's BOOTP request");
        const FirmwareFile image = Plain(5000);
        TransferTimings timings;
        timings.BootpWindow = 30s;
        timings.RrqWindow = 30s;
        timings.AckWindow = 30s;
        timings.RetryBackoff = {60s, 60s, 60s, 60s, 60s};
        timings.InactivityTimeout = 600s;
        if (serving)
        {
            // The device's requests are heard at once; then only the acknowledgement window is long.
            timings.BootpWindow = 20ms;
            timings.RrqWindow = 20ms;
        }
        MakeServer(timings);
        runtime::CancellationSource cancel;
        auto run = StartRun(image, make_address_v4("127.0.0.2"), cancel.Token());
        if (serving)
        {
            sim::BootloaderOptions options;
            options.Files = {"firmware.bin"};
            options.StopAtBlock = 2;
            options.SilentFor = 100ms;
            const sim::BootloaderResult result = sim::RunBootloader(options);
            ASSERT_EQ(result.Arrivals.size(), 1u) << result.Error;
            ASSERT_EQ(result.Arrivals[0].size(), 2u) << "the server did not wait for the second acknowledgement";
        }
        else
        {
            std::this_thread::sleep_for(100ms); // into the BOOTP window
        }
        const auto cancelled = std::chrono::steady_clock::now();
        cancel.Cancel();
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the run did not end after the cancel";
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
        EXPECT_THROW(run.get(), runtime::OperationCanceledError);
        for (const auto& report : sink_.Reports())
            EXPECT_NE(report.Stage, UpgradeStage::Failed);
        server_.reset();
    }
}

TEST_F(TransferServer, SocketsAreBoundOnceAndByOneServerAtATime)
{
    BootpServer& server = MakeServer();
    EXPECT_THROW(
        try { server.BootpSocket(); } catch (const runtime::InvalidOperationError& error) {
            EXPECT_EQ(std::string(error.what()), "Sockets not bound yet.");
            throw;
        },
        runtime::InvalidOperationError);
    server.BindSockets(runtime_->Executor());
    EXPECT_EQ(server.TftpSocket().Socket().local_endpoint().port(), 69);
    EXPECT_THROW(
        try { server.BindSockets(runtime_->Executor()); } catch (const runtime::InvalidOperationError& error) {
            EXPECT_EQ(std::string(error.what()), "Sockets are already bound.");
            throw;
        },
        runtime::InvalidOperationError);

    BootpServer second(network_, loggers_, 67, 69, 68);
    EXPECT_THROW(
        try { second.BindSockets(runtime_->Executor()); } catch (const runtime::InvalidOperationError& error) {
            EXPECT_EQ(std::string(error.what()), "Another firmware transfer is using the BOOTP and TFTP ports.");
            throw;
        },
        runtime::InvalidOperationError);
    server.Dispose();
    server.Dispose();
    EXPECT_THROW(server.BindSockets(runtime_->Executor()), runtime::ObjectDisposedError);
    const FirmwareFile image = Plain(10);
    auto run = StartRun(image, make_address_v4("127.0.0.2"));
    EXPECT_THROW(Await(run), runtime::ObjectDisposedError);
    EXPECT_NO_THROW(second.BindSockets(runtime_->Executor()));
    EXPECT_GE(second.DataPort(), 32768);
    EXPECT_LE(second.DataPort(), 40959);
}

TEST_F(TransferServer, ABindFailureNamesThePortAndLeavesNothingBound)
{
    // A socket without address reuse holds the TFTP port.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(69);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    BootpServer& server = MakeServer();
    try
    {
        server.BindSockets(runtime_->Executor());
        ADD_FAILURE() << "bound";
    }
    catch (const boost::system::system_error& error)
    {
        EXPECT_NE(std::string(error.what()).find("UDP port 69"), std::string::npos) << error.what();
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
    }
    ::close(holder);
    EXPECT_THROW(server.BootpSocket(), runtime::InvalidOperationError);
    // Nothing stayed bound: the ports are free for the next attempt.
    EXPECT_NO_THROW(server.BindSockets(runtime_->Executor()));
}

struct ClientCase
{
    std::string name;
    std::vector<std::string> argv; // {PORT}, {NAME}, {OUT} are filled in
};

class DebianTftpClients : public TransferServer, public testing::WithParamInterface<ClientCase>
{
};

TEST_P(DebianTftpClients, FetchEveryStageByteExact)
{
    const FirmwareFile image = Image("TL", 1500, 2048, 70000);
    test::TempDir dir;
    MakeServer();
    auto run = StartRun(image, make_address_v4("127.0.0.1"));
    const std::pair<std::string, std::optional<FirmwareSegment>> stages[] = {
        {"firmware.bin|F", image.FlashSegment}, {"firmware.bin|D", image.FwAppSegment}, {"firmware.bin", image.BootloaderSegment}};
    for (const auto& [name, segment] : stages)
    {
        const std::string out = (dir.Path() / test::CaseName(name)).string();
        std::vector<std::string> argv = GetParam().argv;
        for (std::string& argument : argv)
        {
            if (argument == "{PORT}")
                argument = "69";
            else if (argument == "{NAME}")
                argument = name;
            else if (argument == "{OUT}")
                argument = out;
        }
        const sim::ProcessOutput output = sim::RunProcess(argv, 20s);
        ASSERT_TRUE(output.Finished) << name << " did not end";
        EXPECT_EQ(output.ExitCode, 0) << name << ": " << output.Stdout << output.Stderr;
        std::ifstream file(out, std::ios::binary);
        const Bytes fetched((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(fetched == SegmentBytes(image, segment)) << name << ": " << fetched.size() << " bytes";
    }
    Await(run);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, DebianTftpClients,
    testing::Values(ClientCase{"tftp_hpa", {"tftp", "-m", "octet", "127.0.0.1", "{PORT}", "-c", "get", "{NAME}", "{OUT}"}},
                    ClientCase{"atftp", {"atftp", "-g", "-r", "{NAME}", "-l", "{OUT}", "127.0.0.1", "{PORT}"}},
                    ClientCase{"busybox", {"busybox", "tftp", "-g", "-r", "{NAME}", "-l", "{OUT}", "127.0.0.1", "{PORT}"}}),
    [](const testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

} // namespace
} // namespace orvik::upgrade::protocol
