// The health schedule of DeviceManager against simulated devices on 127.x addresses, with
// periods of tens of milliseconds: the state table, when passes run, stops and restarts, the
// bound on checks in flight, and a failing state-change handler. The ghost schedule's timing
// with a real promoter over an empty or broken template cache.
#include "discovery/DeviceManager.h"

#include "access/cache/TemplateRepository.h"
#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "discovery/DiscoveryService.h"
#include "discovery/GhostPromoter.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using records::DeviceState;
using Texts = std::vector<std::string>;

// Polls until the condition holds; false when the time-out passes first.
template <class Condition> bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition())
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What DeviceStateChanged delivered.
struct StateEvent
{
    EventSender Sender;
    std::shared_ptr<records::QuorvexDevice> Device;
    std::string AdapterName;
    DeviceState State;
};

class HealthCheckTest : public test::RuntimeTest
{
protected:
    HealthCheckTest() { loggers_.SetSink(sink_); }

    ~HealthCheckTest() override
    {
        if (manager_)
        {
            EXPECT_TRUE(Run(manager_->StopSchedulesAsync(5s))) << "the loops end within the bound";
        }
    }

    void MakeManager(DeviceSchedules schedules, std::shared_ptr<GhostPromoter> ghosts = nullptr)
    {
        manager_ = std::make_unique<DeviceManager>(discovery_, DeviceAccess{xml_, cgi_, detector_}, loggers_,
                                                   std::move(ghosts), std::move(schedules));
        subscription_ = manager_->DeviceStateChanged().Subscribe(
            [this](EventSender sender, const DiscoveryEventArgs& report)
            {
                const std::lock_guard lock(eventsMutex_);
                events_.push_back(StateEvent{sender, report.Device, report.AdapterName, report.Device->DeviceState()});
            });
    }

    static DeviceSchedules Periods(Clock::duration health, Clock::duration ghost = 1h)
    {
        DeviceSchedules schedules;
        schedules.HealthPeriod = health;
        schedules.GhostInterval = ghost;
        return schedules;
    }

    // A registered device at the simulated device's address and first port.
    std::shared_ptr<records::QuorvexDevice> Register(sim::SimulatedDevice& simulated, DeviceState state)
    {
        auto device = test::MakeDevice(sim::MacForAddress(simulated.Address()), simulated.AddressText());
        device->SetConfigPort(simulated.Port());
        device->SetDeviceState(state);
        EXPECT_TRUE(discovery_->AddPromotedDevice(device, "SSDP"));
        return device;
    }

    std::vector<StateEvent> Events() const
    {
        const std::lock_guard lock(eventsMutex_);
        return events_;
    }

    Texts Messages(logging::LogLevel level) const { return test::MessagesAt(sink_->Entries(), level); }

    std::size_t CountMessage(std::string_view text) const
    {
        std::size_t count = 0;
        for (const auto& entry : sink_->Entries())
            count += entry.Message == text ? 1 : 0;
        return count;
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<access::INetworkProvider> network_ = std::make_shared<access::DefaultNetworkProvider>();
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 400ms);
    std::shared_ptr<access::CgiCommandClient> cgi_ = std::make_shared<access::CgiCommandClient>(network_, loggers_);
    std::shared_ptr<access::ConfigPortDetector> detector_ = std::make_shared<access::ConfigPortDetector>(xml_, loggers_);
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
    std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>(
        std::vector<std::shared_ptr<IDiscoveryAdapter>>{ssdp_}, loggers_, std::make_shared<test::FakeNetworkProvider>());
    std::unique_ptr<DeviceManager> manager_;
    runtime::Subscription subscription_;
    mutable std::mutex eventsMutex_;
    std::vector<StateEvent> events_;
};

// ---- the state table ---------------------------------------------------------------------------

struct TransitionCase
{
    std::string name;
    DeviceState before;
    bool answers;
    DeviceState after;
    // "online", "offline" or "" for no log line and no event.
    std::string announced;
};

void PrintTo(const TransitionCase& c, std::ostream* out)
{
    *out << c.name;
}

class HealthTransitions : public HealthCheckTest, public testing::WithParamInterface<TransitionCase>
{
};

TEST_P(HealthTransitions, AfterPassesTheDeviceHasItsStateAndWasAnnouncedAtMostOnce)
{
    const TransitionCase& c = GetParam();
    sim::SimulatedDevice& checked = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    // Answers at every pass; its second request means the first pass is over.
    sim::SimulatedDevice& sentinel = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    const auto device = Register(checked, c.before);
    Register(sentinel, DeviceState::Online);
    const auto withoutAddress = test::MakeDevice("00:11:22:33:44:55");
    withoutAddress->SetDeviceState(DeviceState::Online);
    ASSERT_TRUE(discovery_->AddPromotedDevice(withoutAddress, "SSDP"));
    if (!c.answers)
        checked.Stop();
    const DateTimeOffset registeredAt = device->LastSeen();

    MakeManager(Periods(60ms));
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(sentinel.Requests().WaitForCount(3, 10000ms)) << "three passes ran";

    EXPECT_EQ(device->DeviceState(), c.after);
    EXPECT_EQ(device->LastSeen() != registeredAt, c.answers) << "LastSeen advances at every answer only";
    EXPECT_EQ(withoutAddress->DeviceState(), DeviceState::Online) << "a device without an address is skipped";
    const std::string expectedLine = "Device " + *device->MacAddress() + " at " + checked.AddressText() +
                                     (c.announced == "online" ? " is back online" : " went offline");
    const std::vector<StateEvent> events = Events();
    if (c.announced.empty())
    {
        EXPECT_TRUE(events.empty());
        for (const auto& entry : sink_->Entries())
            EXPECT_FALSE(entry.EventName.starts_with("LogDeviceO")) << entry.Message;
        return;
    }
    ASSERT_EQ(events.size(), 1u) << "announced once, later passes change nothing";
    EXPECT_EQ(events[0].Sender, manager_.get());
    EXPECT_EQ(events[0].Device, device) << "the registry's own object";
    EXPECT_EQ(events[0].AdapterName, "HealthCheck");
    EXPECT_EQ(events[0].State, c.after) << "the device is updated before the event";
    EXPECT_EQ(CountMessage(expectedLine), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    StateTable, HealthTransitions,
    testing::Values(
        TransitionCase{"Online device that answers stays online silently", DeviceState::Online, true,
                       DeviceState::Online, ""},
        TransitionCase{"Online device that is silent goes offline once", DeviceState::Online, false,
                       DeviceState::Offline, "offline"},
        TransitionCase{"Offline device that answers comes back", DeviceState::Offline, true, DeviceState::Online,
                       "online"},
        TransitionCase{"Offline device that is silent stays offline silently", DeviceState::Offline, false,
                       DeviceState::Offline, ""},
        TransitionCase{"Device stuck in upgrade that answers comes online", DeviceState::StuckInUpgrade, true,
                       DeviceState::Online, "online"},
        TransitionCase{"Device stuck in upgrade that is silent keeps its state", DeviceState::StuckInUpgrade, false,
                       DeviceState::StuckInUpgrade, ""},
        TransitionCase{"Device in assert that answers comes online", DeviceState::Assert, true, DeviceState::Online,
                       "online"},
        TransitionCase{"Device in assert that is silent keeps its state", DeviceState::Assert, false,
                       DeviceState::Assert, ""}),
    test::NameMember());

// ---- when passes run -------------------------------------------------------------------------------

TEST_F(HealthCheckTest, TheFirstPassComesOnePeriodAfterTheStartAndTheNextOneAPeriodLater)
{
    sim::SimulatedDevice& simulated = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    Register(simulated, DeviceState::Online);
    MakeManager(Periods(300ms));
    const auto started = Clock::now();
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(simulated.Requests().WaitForCount(2, 10000ms));
    const auto requests = simulated.Requests().All();
    EXPECT_GE(requests[0].ReceivedAt - started, 300ms) << "no pass at the start";
    EXPECT_GE(requests[1].ReceivedAt - started, 600ms);
    EXPECT_LT(requests[1].ReceivedAt - requests[0].ReceivedAt, 450ms) << "short passes keep the period";
}

TEST_F(HealthCheckTest, APassLongerThanThePeriodIsFollowedAtOnceAndPassesNeverOverlap)
{
    sim::SimulatedDevice& simulated = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    simulated.Faults().Set("/description.xml", sim::faults::DelayHeaders(250ms));
    Register(simulated, DeviceState::Online);
    MakeManager(Periods(100ms));
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(simulated.Requests().WaitForCount(3, 10000ms));
    const auto requests = simulated.Requests().All();
    for (std::size_t i = 1; i < 3; ++i)
    {
        const auto gap = requests[i].ReceivedAt - requests[i - 1].ReceivedAt;
        EXPECT_GE(gap, 250ms) << "pass " << i << " began before the previous one ended";
        EXPECT_LT(gap, 250ms + 90ms) << "pass " << i << " waited for a tick instead of following at once";
    }
    EXPECT_EQ(simulator_.InFlight().Peak(), 1u);
}

TEST_F(HealthCheckTest, AStopDuringAPassEndsItBeforeTheNextCheckAndChangesNothing)
{
    std::vector<std::shared_ptr<records::QuorvexDevice>> devices;
    std::vector<sim::SimulatedDevice*> simulated;
    for (int i = 0; i < 3; ++i)
    {
        simulated.push_back(&simulator_.Add(sim::DeviceOptions("kr-726", {0})));
        // Would go offline when its request ends by the client's time-out.
        simulated.back()->Faults().Set("/description.xml", sim::faults::NeverAnswer());
        devices.push_back(Register(*simulated.back(), DeviceState::Online));
    }
    DeviceSchedules schedules = Periods(50ms);
    schedules.MaxChecksInFlight = 1;
    MakeManager(std::move(schedules));
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(simulated[0]->Requests().WaitForCount(1, 10000ms));

    const auto stopping = Clock::now();
    Run(manager_->StopDiscoveryAsync());
    EXPECT_TRUE(Run(manager_->StopSchedulesAsync(5s)));
    EXPECT_LT(Clock::now() - stopping, 300ms) << "the check in progress ends by cancellation, not by its time-out";
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i]->DeviceState(), DeviceState::Online) << "device " << i;
    EXPECT_EQ(simulated[1]->Requests().Count() + simulated[2]->Requests().Count(), 0u) << "no check starts after a stop";
    EXPECT_EQ(simulated[0]->Requests().Count(), 1u) << "no further pass runs";
    EXPECT_TRUE(Events().empty());
}

TEST_F(HealthCheckTest, CancellingTheServiceTokenEndsTheLoopsToo)
{
    sim::SimulatedDevice& simulated = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    Register(simulated, DeviceState::Online);
    MakeManager(Periods(50ms));
    runtime::CancellationSource service;
    Run(manager_->StartDiscoveryAsync(service.Token()));
    ASSERT_TRUE(simulated.Requests().WaitForCount(1, 10000ms));
    service.Cancel();
    EXPECT_TRUE(Run(manager_->StopSchedulesAsync(2s)));
    const std::size_t seen = simulated.Requests().Count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(simulated.Requests().Count(), seen);
}

TEST_F(HealthCheckTest, ChecksOfOnePassRunSideBySideUpToTheBound)
{
    DeviceSchedules schedules = Periods(100ms);
    schedules.MaxChecksInFlight = 4;
    std::vector<sim::SimulatedDevice*> simulated;
    for (int i = 0; i < 10; ++i)
    {
        simulated.push_back(&simulator_.Add(sim::DeviceOptions("kr-726", {0})));
        simulated.back()->Faults().Set("/description.xml", sim::faults::DelayHeaders(150ms));
        Register(*simulated.back(), DeviceState::Online);
    }
    MakeManager(std::move(schedules));
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(simulated.begin(), simulated.end(), [](auto* d) { return d->Requests().Count() >= 2; });
    })) << "every device is checked at every pass";
    EXPECT_EQ(simulator_.InFlight().Peak(), 4u) << "at most the bound at once, and that many";
    for (auto* device : simulated)
        EXPECT_LE(device->Requests().All()[1].ReceivedAt - device->Requests().All()[0].ReceivedAt, 1000ms);
}

TEST_F(HealthCheckTest, AHandlerFailingTwiceLogsAWarningAndTheChecksGoOn)
{
    sim::SimulatedDevice& simulated = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    const auto device = Register(simulated, DeviceState::Offline);
    MakeManager(Periods(60ms));
    std::atomic<int> calls{0};
    auto failing = manager_->DeviceStateChanged().Subscribe(
        [&](EventSender, const DiscoveryEventArgs&)
        {
            ++calls;
            throw runtime::OrvikError("handler broke");
        });
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(WaitUntil([&] { return CountMessage("Health check pass failed") >= 2; }))
        << "the loop went on after the first failure";
    EXPECT_GE(calls.load(), 4) << "online then offline again at each pass";
    for (const auto& entry : sink_->Entries())
    {
        if (entry.Message != "Health check pass failed")
            continue;
        EXPECT_EQ(entry.Level, logging::LogLevel::Warning);
        EXPECT_EQ(entry.EventId, 0);
        EXPECT_THAT(entry.Exception.value_or(""), testing::HasSubstr("handler broke"));
    }
    // The failure of the online announcement took the device offline again, with the failure.
    bool offlineWithFailure = false;
    for (const auto& entry : sink_->Entries())
        offlineWithFailure |= entry.EventName == "LogDeviceOfflineWithException" && entry.Exception;
    EXPECT_TRUE(offlineWithFailure);
    EXPECT_EQ(device->DeviceState(), DeviceState::Offline);
}

// ---- the ghost schedule ------------------------------------------------------------------------------

class GhostScheduleTest : public HealthCheckTest
{
protected:
    std::shared_ptr<GhostPromoter> MakePromoter()
    {
        GhostPromoterTimings timings;
        timings.InitialDelay = 0ms;
        timings.Spacing = 1ms;
        return std::make_shared<GhostPromoter>(
            std::make_shared<access::TemplateRepository>(loggers_, cache_.Path().string()), discovery_, xml_,
            loggers_, std::move(timings));
    }

    test::TempDir cache_;
};

constexpr std::string_view NoCandidates = "GhostPromoter: no cached candidates eligible for HTTP promotion";

TEST_F(GhostScheduleTest, SweepsAtOnceAndThenAtWholeIntervalsAfterTheStart)
{
    MakeManager(Periods(1h, 200ms), MakePromoter());
    const auto started = Clock::now();
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(WaitUntil([&] { return CountMessage(NoCandidates) >= 1; }));
    EXPECT_LT(Clock::now() - started, 150ms) << "the first sweep runs at once";
    ASSERT_TRUE(WaitUntil([&] { return CountMessage(NoCandidates) >= 3; }));
    EXPECT_GE(Clock::now() - started, 400ms);
}

TEST_F(GhostScheduleTest, StartingTwiceGivesOneLoopOfEachAndASecondImmediateSweep)
{
    sim::SimulatedDevice& simulated = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    Register(simulated, DeviceState::Online);
    MakeManager(Periods(150ms, 300ms), MakePromoter());
    Run(manager_->StartDiscoveryAsync({}));
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(WaitUntil([&] { return CountMessage(NoCandidates) >= 2; })) << "each start sweeps at once";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(CountMessage(NoCandidates), 2u) << "no third sweep before the interval";
    // One loop checks once per 150 ms period: five checks span four periods (600 ms); two loops
    // would bring them in pairs, within about 300 ms. The first check is left out: the schedule
    // runs at whole periods from the start, so a late first check would shorten the span.
    ASSERT_TRUE(simulated.Requests().WaitForCount(6, 10000ms));
    const auto requests = simulated.Requests().All();
    EXPECT_GE(requests[5].ReceivedAt - requests[1].ReceivedAt, 450ms) << "one health loop: one check per period";
}

TEST_F(GhostScheduleTest, AFailingSweepIsLoggedAtDebugAndTheNextStillRuns)
{
    auto promoter = MakePromoter();
    // The cache directory becomes a plain file: listing it fails at every sweep.
    std::filesystem::remove_all(cache_.Path());
    std::ofstream(cache_.Path()) << "not a directory";
    MakeManager(Periods(1h, 100ms), promoter);
    Run(manager_->StartDiscoveryAsync({}));
    ASSERT_TRUE(WaitUntil([&] { return CountMessage("Periodic ghost-promotion sweep failed") >= 2; }));
    EXPECT_EQ(CountMessage("Initial ghost-promotion sweep failed"), 1u);
    for (const auto& entry : sink_->Entries())
    {
        if (entry.Message.ends_with("ghost-promotion sweep failed"))
        {
            EXPECT_EQ(entry.Level, logging::LogLevel::Debug);
            EXPECT_EQ(entry.EventId, 0);
            EXPECT_TRUE(entry.Exception.has_value());
        }
    }
    std::filesystem::remove(cache_.Path());
    std::filesystem::create_directory(cache_.Path());
}

TEST_F(GhostScheduleTest, WithoutAPromoterNoSweepRunsAndStopStopsOnlyTheHealthChecks)
{
    MakeManager(Periods(1h, 50ms));
    Run(manager_->StartDiscoveryAsync({}));
    std::this_thread::sleep_for(200ms);
    Run(manager_->StopDiscoveryAsync());
    EXPECT_EQ(CountMessage(NoCandidates), 0u);
    EXPECT_EQ(manager_->Ghosts(), nullptr);
}

} // namespace
} // namespace orvik::discovery
