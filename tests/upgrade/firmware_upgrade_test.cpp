// The whole upgrade procedure against a simulated device on loopback that enters its bootloader
// on "upg.cgi?upg=1", takes the image over BOOTP and TFTP on high ports and comes back with the
// image's version: the reports in order, and the failures of each step.

#include "upgrade/FirmwareUpgradeService.h"

#include "UpgradeTestSupport.h"
#include "support/TestNames.h"

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using S = UpgradeStage;

class FirmwareUpgrade : public test::RuntimeTest
{
protected:
    FirmwareUpgrade()
    {
        loggers_.SetSink(log_);
        network_->Interfaces = std::vector{test::UpgradeInterface("eth-test", "127.0.0.1", "255.0.0.0")};
        imagePath_ = test::WriteFile(directory_, "kr131.bin", test::Kr131Image());
        device_.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
        behaviour_.BootpPort = static_cast<std::uint16_t>(ports_.Bootp);
        behaviour_.TftpPort = static_cast<std::uint16_t>(ports_.Tftp);
        behaviour_.ClientPort = static_cast<std::uint16_t>(ports_.Client);
        behaviour_.VersionAfterUpgrade = "8.18";
        record_ = test::DeviceRecord(device_);
    }

    FirmwareUpgradeService Service(UpgradeTimings timings)
    {
        device_.SetUpgradeBehaviour(behaviour_);
        return FirmwareUpgradeService(network_, std::make_shared<access::XmlEndpointClient>(network_, loggers_, 500ms),
                                      std::make_shared<access::CgiCommandClient>(network_, loggers_, 500ms), loggers_,
                                      std::move(timings), ports_);
    }

    // The upgrade's failure text, or none when it succeeded.
    template <class Error = runtime::OrvikError>
    std::optional<std::string> Upgrade(UpgradeTimings timings = test::FastTimings(), runtime::CancellationToken token = {})
    {
        FirmwareUpgradeService service = Service(std::move(timings));
        try
        {
            Run(service.UpgradeAsync(record_, imagePath_, sink_, token));
        }
        catch (const Error& error)
        {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    // No socket of this process holds the port: one bound without address reuse gets it.
    static bool PortFree(std::int32_t port)
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
        boost::system::error_code error;
        socket.bind({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, error);
        return !error;
    }

    void ExpectPortsFree() const
    {
        EXPECT_TRUE(PortFree(ports_.Bootp)) << "the BOOTP port is still bound";
        EXPECT_TRUE(PortFree(ports_.Tftp)) << "the TFTP port is still bound";
    }

    std::vector<std::string> MessagesFrom(std::string_view first) const
    {
        const auto messages = sink_.Messages();
        const auto start = std::find(messages.begin(), messages.end(), first);
        return std::vector<std::string>(start, messages.end());
    }

    sim::DeviceSimulator simulator_;
    sim::SimulatedDevice& device_ = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    sim::UpgradeBehaviour behaviour_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::shared_ptr<test::ScriptedNetworkProvider> network_ = std::make_shared<test::ScriptedNetworkProvider>();
    UpgradePorts ports_ = test::TestPorts();
    test::TempDir directory_;
    std::string imagePath_;
    std::shared_ptr<records::QuorvexDevice> record_;
    test::RecordingSink sink_;
};

TEST_F(FirmwareUpgrade, AFullUpgradeReportsEveryStepInOrderAndTheDeviceComesBackUpgraded)
{
    ASSERT_EQ(Upgrade(), std::nullopt);

    const std::string bootp = std::to_string(ports_.Bootp);
    const std::string tftp = std::to_string(ports_.Tftp);
    const std::string size = text::FormatWithThousands(static_cast<std::int64_t>(test::Kr131Image().size()));
    const std::vector<FirmwareUpgradeProgress> expected{
        {S::PreFlightCheck, 0, 0, 0, "Parsing firmware file..."},
        {S::PreFlightCheck, 0, 0, 0, "Firmware: KR-131 v8.18, " + size + " bytes, extended info present"},
        {S::PreFlightCheck, 0, 0, 0, "Firmware compatibility: OK"},
        {S::PreFlightCheck, 0, 0, 0, "Checking network environment..."},
        {S::PreFlightCheck, 0, 0, 0, "Pinging device at " + device_.AddressText() + "..."},
        {S::PreFlightCheck, 0, 0, 0, "Device is reachable."},
        {S::PreFlightCheck, 0, 0, 0, "Checking for active connections..."},
        {S::PreFlightCheck, 0, 0, 0, "Local IP: 127.0.0.1, Device MAC: " + *record_->MacAddress() + ", Subnet: 255.0.0.0"},
        {S::PreFlightCheck, 0, 0, 0, "Validation complete."},
        {S::PreFlightCheck, 0, 0, 0, "Binding BOOTP (port " + bootp + ") and TFTP (port " + tftp + ") sockets..."},
        {S::PreFlightCheck, 0, 0, 0, "Sockets bound. Running UDP connectivity test..."},
        {S::PreFlightCheck, 0, 0, 0, "UDP connectivity test passed \u2014 all paths confirmed."},
        {S::PreFlightCheck, 0, 0, 0, "Pre-flight checks passed."},
        {S::WaitingBootp, 0, 0, 0, "Sending upgrade command to device..."},
        {S::WaitingBootp, 0, 0, 0, "Upgrade command sent. Waiting for device to enter bootloader..."},
        {S::WaitingBootp, 0, 0, 0, "Waiting for device BOOTP request..."},
        {S::BootloaderUpgrade, 0, 2, 0, "Starting BootloaderUpgrade (1,000 bytes, 2 blocks)..."},
        {S::BootloaderUpgrade, 2, 2, 100, "BootloaderUpgrade: block 2/2"},
        {S::FirmwareAppUpgrade, 0, 20, 0, "Starting FirmwareAppUpgrade (10,000 bytes, 20 blocks)..."},
        {S::FirmwareAppUpgrade, 20, 20, 100, "FirmwareAppUpgrade: block 20/20"},
        {S::Rebooting, 0, 0, 90, "Firmware upload complete. Device is rebooting..."},
        {S::Rebooting, 0, 0, 95, "Waiting for device to reboot..."},
        {S::Complete, 0, 0, 100, "Firmware upgrade complete."},
    };
    EXPECT_EQ(sink_.Reports(), expected);

    const auto bootloader = device_.WaitForUpgradeEnd(10s);
    ASSERT_TRUE(bootloader) << "the simulated bootloader did not end";
    EXPECT_EQ(bootloader->Error, "");
    EXPECT_EQ(device_.Model().Setting("fwver"), "8.18");
    ExpectPortsFree();
}

TEST_F(FirmwareUpgrade, AnOfflineCommandWarnsAndTheTransferStartsAfterThePause)
{
    // The device takes the command; its answer never comes.
    device_.Faults().Set("/upg.cgi", sim::faults::NeverAnswer().Acting(true));
    UpgradeTimings timings = test::FastTimings();
    timings.CommandPause = 300ms;
    ASSERT_EQ(Upgrade(timings), std::nullopt);

    const auto messages = sink_.Messages();
    const auto times = sink_.Times();
    const auto warning = std::find(messages.begin(), messages.end(), "Warning: CGI command returned Offline, proceeding anyway");
    ASSERT_NE(warning, messages.end());
    ASSERT_LT(warning + 1, messages.end());
    EXPECT_EQ(*(warning + 1), "Waiting for device BOOTP request...");
    const auto at = static_cast<std::size_t>(warning - messages.begin());
    EXPECT_GE(times[at + 1] - times[at], timings.CommandPause);
    EXPECT_EQ(messages.back(), "Firmware upgrade complete.");
}

TEST_F(FirmwareUpgrade, ADeviceThatNeverComesBackReportsTheWaitAndFailsWithTheLongText)
{
    behaviour_.ComesBack = false;
    auto clock = std::make_shared<test::InstantClock>();
    UpgradeTimings timings = test::FastTimings();
    timings.RebootTimeout = 120s;
    timings.RebootPoll = 5s;
    timings.RebootReportInterval = 10s;
    timings.Clock = clock;
    const auto error = Upgrade<runtime::TimeoutError>(timings);

    ASSERT_TRUE(error) << "the upgrade succeeded";
    EXPECT_EQ(*error, "Device at " + device_.AddressText() + " did not respond on port " + std::to_string(device_.Port()) +
                          " within 120s after the firmware upload finished. The upload itself completed, but the device "
                          "may have failed to boot. If it now broadcasts BOOTP, the recovery banner will offer a retry.");
    std::vector<std::string> waits;
    for (int elapsed = 10; elapsed < 120; elapsed += 10)
        waits.push_back("Waiting for device to reboot... (" + std::to_string(elapsed) + "/120s)");
    std::vector<std::string> expected{"Waiting for device to reboot..."};
    expected.insert(expected.end(), waits.begin(), waits.end());
    EXPECT_EQ(MessagesFrom("Waiting for device to reboot..."), expected);
    for (const auto& report : sink_.Reports())
        EXPECT_NE(report.Stage, S::Failed);
    ExpectPortsFree();
}

TEST_F(FirmwareUpgrade, CancellingInTheRebootWaitEndsWithTheCancellationAndFreesThePorts)
{
    behaviour_.ComesBack = false;
    runtime::CancellationSource cancel;
    sink_.OnReport([&](const FirmwareUpgradeProgress& p)
                   {
                       if (p.StatusMessage == "Waiting for device to reboot...")
                           cancel.Cancel();
                   });
    EXPECT_TRUE(Upgrade<runtime::OperationCanceledError>(test::FastTimings(), cancel.Token()));
    EXPECT_EQ(sink_.Messages().back(), "Waiting for device to reboot...");
    ExpectPortsFree();
}

// ---- logging scopes -------------------------------------------------------------------------

enum class ScopePath
{
    Success,
    MissingImage,
    Unreachable,
    CancelInValidation,
    Refused,
    NeverBack,
    CancelInRebootWait,
};

enum class UpgradeOutcome
{
    Success,
    Failure,
    Cancellation,
};

struct ScopeCase
{
    std::string name;
    ScopePath path;
    UpgradeOutcome outcome;
    int scopes; // validation alone, or validation and then the upgrade proper
};

class FirmwareUpgradeScopes : public FirmwareUpgrade, public testing::WithParamInterface<ScopeCase>
{
};

TEST_P(FirmwareUpgradeScopes, OpenWithTheDeviceValuesAndAreClosedOnEveryPath)
{
    runtime::CancellationSource cancel;
    UpgradeTimings timings = test::FastTimings();
    auto cancelOn = [&](std::string message)
    {
        sink_.OnReport([&cancel, message](const FirmwareUpgradeProgress& p)
                       {
                           if (p.StatusMessage == message)
                               cancel.Cancel();
                       });
    };
    switch (GetParam().path)
    {
    case ScopePath::Success:
        break;
    case ScopePath::MissingImage:
        imagePath_ = (directory_.Path() / "absent.bin").string();
        break;
    case ScopePath::Unreachable:
        network_->PingAnswer = false;
        break;
    case ScopePath::CancelInValidation:
        device_.Faults().Set("/lineinfo.xml", sim::faults::NeverAnswer());
        cancelOn("Checking for active connections...");
        break;
    case ScopePath::Refused:
        device_.Faults().Set("/upg.cgi", sim::faults::Status(503).Acting(false));
        break;
    case ScopePath::NeverBack:
        behaviour_.ComesBack = false;
        timings.Clock = std::make_shared<test::InstantClock>();
        break;
    case ScopePath::CancelInRebootWait:
        behaviour_.ComesBack = false;
        cancelOn("Waiting for device to reboot...");
        break;
    }

    UpgradeOutcome outcome = UpgradeOutcome::Success;
    std::string failure;
    try
    {
        FirmwareUpgradeService service = Service(timings);
        Run(service.UpgradeAsync(record_, imagePath_, sink_, cancel.Token()));
    }
    catch (const runtime::TimeoutError& error)
    {
        outcome = UpgradeOutcome::Failure;
        failure = error.what();
    }
    catch (const runtime::OperationCanceledError&)
    {
        outcome = UpgradeOutcome::Cancellation;
    }
    catch (const std::exception& error)
    {
        outcome = UpgradeOutcome::Failure;
        failure = error.what();
    }
    EXPECT_EQ(outcome, GetParam().outcome) << failure;

    // Each scope is opened with the device's values and closed before the next opens.
    using Event = test::CapturingLogSink::ScopeEvent;
    const test::CapturingLogSink::ScopeValues values{{"DeviceMac", *record_->MacAddress()},
                                                     {"DeviceModel", *record_->ModelNumber()},
                                                     {"DeviceIp", device_.AddressText()}};
    const auto events = log_->Scopes();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * GetParam().scopes));
    const std::string category(logging::kUpgradeCategory);
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        const Event& event = events[i];
        EXPECT_EQ(event.Scope, static_cast<int>(i / 2) + 1) << "event " << i;
        EXPECT_EQ(event.Opened, i % 2 == 0) << "event " << i;
        EXPECT_EQ(event.Category, category) << "event " << i;
        EXPECT_EQ(event.Values, values) << "event " << i;
    }

    // The upgrade proper logs its start and its end inside its scope.
    if (GetParam().scopes == 2)
    {
        const auto entries = log_->Entries();
        auto indexOf = [&](std::string_view name)
        {
            const auto found = std::find_if(entries.begin(), entries.end(),
                                            [&](const logging::LogEntry& e) { return e.EventName == name; });
            return static_cast<std::size_t>(found - entries.begin());
        };
        const std::size_t start = indexOf("LogStartingUpgrade");
        ASSERT_LT(start, entries.size()) << "the upgrade's start was not logged";
        EXPECT_GE(start, events[2].EntriesBefore);
        EXPECT_LT(start, events[3].EntriesBefore);
        if (GetParam().outcome == UpgradeOutcome::Success)
        {
            EXPECT_LT(indexOf("LogUpgradeComplete"), events[3].EntriesBefore);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareUpgradeScopes,
    testing::Values(ScopeCase{"A full upgrade", ScopePath::Success, UpgradeOutcome::Success, 2},
                    ScopeCase{"A missing image", ScopePath::MissingImage, UpgradeOutcome::Failure, 1},
                    ScopeCase{"An unreachable device", ScopePath::Unreachable, UpgradeOutcome::Failure, 1},
                    ScopeCase{"A cancel in the connection check", ScopePath::CancelInValidation,
                              UpgradeOutcome::Cancellation, 1},
                    ScopeCase{"A refused upgrade command", ScopePath::Refused, UpgradeOutcome::Failure, 2},
                    ScopeCase{"A device that never comes back", ScopePath::NeverBack, UpgradeOutcome::Failure, 2},
                    ScopeCase{"A cancel in the reboot wait", ScopePath::CancelInRebootWait, UpgradeOutcome::Cancellation, 2}),
    test::NameMember());

// ---- refusals and binding failures ----------------------------------------------------------

struct RefusalCase
{
    std::string name;
    std::function<sim::Fault()> fault;
    std::string message;
};

class FirmwareUpgradeRefusals : public FirmwareUpgrade, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(FirmwareUpgradeRefusals, EndTheUpgradeWithTheDevicesTextAndFreeThePorts)
{
    device_.Faults().Set("/upg.cgi", GetParam().fault());
    const auto error = Upgrade<runtime::InvalidOperationError>();
    ASSERT_TRUE(error) << "the upgrade succeeded";
    EXPECT_EQ(*error, GetParam().message);
    EXPECT_EQ(sink_.Reports().back(), (FirmwareUpgradeProgress{S::Failed, 0, 0, 0, GetParam().message}));
    EXPECT_FALSE(device_.InUpgrade());
    ExpectPortsFree();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareUpgradeRefusals,
    testing::Values(RefusalCase{"A 503 with a message", [] { return sim::faults::DeviceError("Upgrade locked by admin").Acting(false); },
                                "Upgrade locked by admin"},
                    RefusalCase{"A 503 without a message", [] { return sim::faults::Status(503).Acting(false); },
                                "Device rejected upgrade command (HTTP 503)."}),
    test::NameMember());

TEST_F(FirmwareUpgrade, ARefusedBindFailsRightAfterTheBindingReportAndALaterPreFlightBinds)
{
    boost::asio::io_context io;
    auto holder = std::make_unique<boost::asio::ip::udp::socket>(io, boost::asio::ip::udp::v4());
    holder->bind({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(ports_.Bootp)});

    FirmwareUpgradeService service = Service(test::FastTimings());
    EXPECT_THROW(Run(service.PreFlightAsync(record_, imagePath_, sink_, {})), boost::system::system_error);
    EXPECT_EQ(sink_.Messages().back(), "Binding BOOTP (port " + std::to_string(ports_.Bootp) + ") and TFTP (port " +
                                           std::to_string(ports_.Tftp) + ") sockets...");
    EXPECT_TRUE(PortFree(ports_.Tftp));

    holder.reset();
    auto context = Run(service.PreFlightAsync(record_, imagePath_, sink_, {}));
    EXPECT_EQ(sink_.Messages().back(), "Pre-flight checks passed.");
    context->Dispose();
    context->Dispose();
    ExpectPortsFree();
}

TEST_F(FirmwareUpgrade, APreFlightWhileAnotherTransferHoldsThePortsFailsAtItsBindAndLeavesNothingBound)
{
    protocol::BootpServer other(network_, loggers_, ports_.Bootp, ports_.Tftp, ports_.Client);
    other.BindSockets(runtime_.Executor());

    FirmwareUpgradeService service = Service(test::FastTimings());
    try
    {
        (void)Run(service.PreFlightAsync(record_, imagePath_, sink_, {}));
        ADD_FAILURE() << "the pre-flight succeeded";
    }
    catch (const runtime::InvalidOperationError& error)
    {
        EXPECT_STREQ(error.what(), "Another firmware transfer is using the BOOTP and TFTP ports.");
    }
    EXPECT_TRUE(sink_.Messages().back().starts_with("Binding BOOTP (port "));
    other.Dispose();
    ExpectPortsFree();
}

// ---- the UDP outcome in the pre-flight ------------------------------------------------------

TEST_F(FirmwareUpgrade, APreFlightWithASilentTftpPathGivesExactlyOneWarning)
{
    behaviour_.SilentPorts = {ports_.Tftp};
    FirmwareUpgradeService service = Service(test::FastTimings());
    auto context = Run(service.PreFlightAsync(record_, imagePath_, sink_, {}));

    EXPECT_EQ(MessagesFrom("Sockets bound. Running UDP connectivity test..."),
              (std::vector<std::string>{"Sockets bound. Running UDP connectivity test...",
                                        "Warning: UDP test warning: TFTP unicast (\u219269) \u2014 no packets received. A "
                                        "firewall or network configuration may block the upgrade.",
                                        "Pre-flight checks passed."}));
    ASSERT_TRUE(context->UdpResult());
    EXPECT_TRUE(context->UdpResult()->EndpointSupported);
    EXPECT_FALSE(context->UdpResult()->AllPathsReceived());
    EXPECT_EQ(context->LocalIp().to_string(), "127.0.0.1");
    EXPECT_EQ(context->MacBytes(), FirmwareUpgradeService::ParseMacAddress(*record_->MacAddress()));
}

TEST_F(FirmwareUpgrade, APreFlightWithoutTheTestEndpointSaysSoAndKeepsTheUnsupportedOutcome)
{
    device_.Faults().Set("/upg.cgi", sim::faults::Status(404));
    FirmwareUpgradeService service = Service(test::FastTimings());
    auto context = Run(service.PreFlightAsync(record_, imagePath_, sink_, {}));

    EXPECT_EQ(MessagesFrom("Sockets bound. Running UDP connectivity test..."),
              (std::vector<std::string>{"Sockets bound. Running UDP connectivity test...",
                                        "UDP connectivity test not available on this firmware \u2014 skipped.",
                                        "Pre-flight checks passed."}));
    ASSERT_TRUE(context->UdpResult());
    EXPECT_FALSE(context->UdpResult()->EndpointSupported);
    EXPECT_EQ(context->UdpResult()->Paths.size(), 1u);
}

} // namespace
} // namespace orvik::upgrade
