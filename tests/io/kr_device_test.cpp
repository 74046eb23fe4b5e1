// The remote I/O device against the simulated module over real loopback sockets: the start of
// polling, ticks and their events, latched pulses, the Modbus bit layout, writes and stops.
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/DeviceClasses.h"
#include "io/iolib/KRDevice.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/IoTestSupport.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

using ::testing::ElementsAre;

// Events as "Changed DIn03 (line 03) RisingEdge", in the order they were raised.
class EventLog
{
public:
    IOLineChangedEventHandler Recorder(std::string event)
    {
        return [this, event](IOLine& line, KRDevice&, IOChangeTypes change) {
            std::lock_guard lock(mutex_);
            entries_.push_back(event + " " + line.ToString() + " " + std::string(records::ToName(change)));
            added_.notify_all();
        };
    }

    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    // The entries once there are at least `count`; a test failure when the deadline passes first.
    std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds deadline = 10s)
    {
        std::unique_lock lock(mutex_);
        if (!added_.wait_for(lock, deadline, [&] { return entries_.size() >= count; }))
            ADD_FAILURE() << "only " << entries_.size() << " of " << count << " events came within "
                          << deadline.count() << " ms";
        return entries_;
    }

    void Clear()
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> entries_;
};

// Waits for the condition, polling it; a test failure with the message when the deadline passes.
template <class F> void WaitUntil(F condition, const std::string& what, std::chrono::milliseconds deadline = 10s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            ADD_FAILURE() << "timed out waiting for " << what;
            return;
        }
        std::this_thread::sleep_for(2ms);
    }
}

class KRDeviceTest : public SimulatedModuleTest
{
protected:
    KRDeviceTest() : SimulatedModuleTest("kr-726") {}

    ~KRDeviceTest() override
    {
        if (device_)
            Run(device_->DisposeAsync());
    }

    // A KR-726 (8 inputs, 4 outputs) on a fresh, open link.
    std::shared_ptr<KRDevice> Open(bool modbus, KRDeviceOptions options = {}, std::int32_t timeout = 2000)
    {
        auto connection = Tcp(modbus ? module_->ModbusPort() : module_->AsciiPort(), timeout);
        Run(connection->ConnectAsync());
        std::shared_ptr<IIOProtocol> protocol;
        if (modbus)
            protocol = std::make_shared<ModbusTCPProtocol>();
        else
            protocol = std::make_shared<ASCIIProtocol>(1);
        const auto* model = DeviceClassRegistry::Default().Find("KR726");
        device_ = model->Build(runtime_.Executor(), connection, protocol, options);
        return device_;
    }

    std::vector<std::string> Requests() const { return module_->IoRequests().AsciiTexts(); }

    static KRDeviceOptions Fast(std::chrono::milliseconds interval = 20ms)
    {
        KRDeviceOptions options;
        options.PollInterval = interval;
        return options;
    }

    std::shared_ptr<KRDevice> device_;
};

TEST_F(KRDeviceTest, ADisposedDeviceHasNoLinkAndSaysSo)
{
    auto device = Open(false);
    EXPECT_TRUE(Run(device->IsConnectedAsync()));
    Run(device->DisposeAsync());
    EXPECT_FALSE(Run(device->IsConnectedAsync()));
}

TEST_F(KRDeviceTest, TheFirstSubscriptionReadsEverythingClearsTheLatchesAndTheFirstTickFollowsAtOnce)
{
    auto device = Open(false, Fast(60s));
    ASSERT_TRUE(Requests().empty());
    EventLog events;
    auto subscription = device->SubscribeIOLineChanged(events.Recorder("Changed"));
    ASSERT_TRUE(module_->IoRequests().WaitForCount(5, 10s)) << "the start and the first tick were not seen";
    // A long interval: nothing follows the first tick.
    EXPECT_THAT(Requests(), ElementsAre("@01", "$01C", "@01", "$01L1", "$01L0"));
    EXPECT_EQ(device->Inputs()[1].CachedValue(), 1);
    EXPECT_EQ(device->Outputs()[2].CachedValue(), 1);
    EXPECT_TRUE(events.Entries().empty());
}

TEST_F(KRDeviceTest, AfterTheLastUnsubscriptionTheModuleSeesNoRequestAndANewSubscriptionStartsAfresh)
{
    auto device = Open(false, Fast());
    auto changed = device->SubscribeIOLineChanged([](IOLine&, KRDevice&, IOChangeTypes) {});
    auto rising = device->SubscribeIOLineRisingEdge([](IOLine&, KRDevice&, IOChangeTypes) {});
    WaitUntil([&] { return device->TickCount() >= 3; }, "three ticks");
    changed.Unsubscribe();
    EXPECT_TRUE(device->IsPolling());
    rising.Unsubscribe();
    EXPECT_FALSE(device->IsPolling());
    EXPECT_EQ(device->SubscriberCount(), 0);
    // Unsubscribing again changes nothing.
    rising.Unsubscribe();
    EXPECT_EQ(device->SubscriberCount(), 0);
    // A tick cancelled in flight may have sent its request just before the stop.
    std::this_thread::sleep_for(50ms);
    const std::size_t before = module_->IoRequests().Count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(module_->IoRequests().Count(), before);

    module_->IoRequests().Clear();
    auto again = device->SubscribeIOLineChanged([](IOLine&, KRDevice&, IOChangeTypes) {});
    ASSERT_TRUE(module_->IoRequests().WaitForCount(2, 10s));
    const auto restart = Requests();
    EXPECT_THAT(std::vector<std::string>(restart.begin(), restart.begin() + 2), ElementsAre("@01", "$01C"));
}

TEST_F(KRDeviceTest, AnInputFlipRaisesChangedThenRisingEdgeWithinOneTick)
{
    auto device = Open(false, Fast());
    EventLog events;
    auto changed = device->SubscribeIOLineChanged(events.Recorder("Changed"));
    auto rising = device->SubscribeIOLineRisingEdge(events.Recorder("Rising"));
    auto falling = device->SubscribeIOLineFallingEdge(events.Recorder("Falling"));
    WaitUntil([&] { return device->TickCount() >= 1; }, "the first tick");
    module_->Io().SetInput(3, true);
    EXPECT_THAT(events.WaitFor(2), ElementsAre("Changed DIn03 (line 03) RisingEdge", "Rising DIn03 (line 03) RisingEdge"));
    events.Clear();
    module_->Io().SetInput(3, false);
    EXPECT_THAT(events.WaitFor(2),
                ElementsAre("Changed DIn03 (line 03) FallingEdge", "Falling DIn03 (line 03) FallingEdge"));
}

TEST_F(KRDeviceTest, APulseBetweenTicksIsReportedLatchedInOrderAndOnlyThenAreTheLatchesCleared)
{
    auto device = Open(false, Fast(100ms));
    EventLog events;
    auto changed = device->SubscribeIOLineChanged(events.Recorder("Changed"));
    auto rising = device->SubscribeIOLineRisingEdge(events.Recorder("Rising"));
    auto falling = device->SubscribeIOLineFallingEdge(events.Recorder("Falling"));
    // A rising edge sets one latch only: no clearing for it.
    WaitUntil([&] { return device->TickCount() >= 1; }, "the first tick");
    module_->Io().SetInput(2, true);
    events.WaitFor(2);
    WaitUntil([&] { return device->TickCount() >= 4; }, "more ticks");
    auto texts = Requests();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "$01C"), 1) << "cleared without a pulse";
    events.Clear();

    module_->Io().PulseInput(5);
    EXPECT_THAT(events.WaitFor(3), ElementsAre("Changed DIn05 (line 05) Latched", "Rising DIn05 (line 05) Latched",
                                               "Falling DIn05 (line 05) Latched"));
    WaitUntil([&] {
        const auto now = Requests();
        return std::count(now.begin(), now.end(), "$01C") == 2;
    }, "the clearing after the pulse");
    EXPECT_EQ(module_->Io().HighLatches() & module_->Io().LowLatches(), 0u);
}

TEST_F(KRDeviceTest, OverModbusInputThreeIsBitThreeAndOutputThreeIsBitNineteen)
{
    auto device = Open(true, Fast(60s));
    module_->Io().SetInput(3, true);
    module_->Io().SetOutput(3, true);
    module_->Io().SetInput(1, false);
    module_->Io().SetOutput(2, false);
    EXPECT_EQ(Run(device->Inputs()[3].ValueAsync()), 1);
    std::vector<std::int32_t> values;
    for (const auto& line : device->IOLines())
        values.push_back(line->CachedValue());
    EXPECT_THAT(values, ElementsAre(0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1));
    // One full read: the output word, then the input word.
    EXPECT_EQ(module_->IoRequests().Count(), 2u);
}

TEST_F(KRDeviceTest, AWriteRaisesItsEventsBeforeItReturnsAndTheSameWriteWithinTheIntervalSendsNothing)
{
    const auto fixed = std::chrono::system_clock::now();
    KRDeviceOptions options = Fast(60s);
    options.Clock = [fixed] { return fixed; };
    auto device = Open(false, options);
    EventLog events;
    auto changed = device->SubscribeIOLineChanged(events.Recorder("Changed"));
    auto rising = device->SubscribeIOLineRisingEdge(events.Recorder("Rising"));
    WaitUntil([&] { return device->TickCount() >= 1; }, "the first tick");
    const std::size_t before = module_->IoRequests().Count();

    Run(device->Outputs()[0].SetValueAsync(1));
    EXPECT_THAT(events.Entries(),
                ElementsAre("Changed DOut00 (line 08) RisingEdge", "Rising DOut00 (line 08) RisingEdge"));
    EXPECT_TRUE(module_->Io().Output(0));
    EXPECT_EQ(module_->IoRequests().Count(), before + 1);
    EXPECT_EQ(Requests().back(), "#01A001");

    Run(device->Outputs()[0].SetValueAsync(1));
    EXPECT_EQ(module_->IoRequests().Count(), before + 1);
    EXPECT_EQ(events.Entries().size(), 2u);
}

TEST_F(KRDeviceTest, ATickThatTimesOutRaisesNothingAndTheNextStartsOneIntervalAfterItEnded)
{
    auto device = Open(false, Fast(300ms), 200);
    EventLog events;
    auto changed = device->SubscribeIOLineChanged(events.Recorder("Changed"));
    WaitUntil([&] { return device->TickCount() >= 1; }, "the first tick");
    module_->IoRequests().Clear();
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Silence().For("@").Times(1));
    module_->Io().SetInput(4, true);
    const auto ticks = device->TickCount();
    WaitUntil([&] { return device->TickCount() >= ticks + 3; }, "three more ticks");
    const auto requests = module_->IoRequests().All();
    std::vector<std::chrono::steady_clock::time_point> statusReads;
    for (const auto& request : requests)
        if (request.Bytes == "@01\r")
            statusReads.push_back(request.ReceivedAt);
    ASSERT_GE(statusReads.size(), 2u);
    // The silent status read, then the next tick's: at least the time-out (200 ms) and the
    // interval (300 ms) apart.
    EXPECT_GE(statusReads[1] - statusReads[0], 500ms);
    // The silent tick raised nothing; the flip is reported by the next one.
    EXPECT_THAT(events.WaitFor(1), ElementsAre("Changed DIn04 (line 04) RisingEdge"));
}

TEST_F(KRDeviceTest, DisposeStopsPollingDisconnectsAndLetsGoOfTheLinkAndProtocol)
{
    auto device = Open(false, Fast());
    auto changed = device->SubscribeIOLineChanged([](IOLine&, KRDevice&, IOChangeTypes) {});
    WaitUntil([&] { return device->TickCount() >= 2; }, "two ticks");
    auto connection = device->Connection();
    Run(device->DisposeAsync());
    EXPECT_FALSE(device->IsPolling());
    EXPECT_EQ(device->Connection(), nullptr);
    EXPECT_EQ(device->Protocol(), nullptr);
    EXPECT_EQ(connection->Stream(), nullptr);
    WaitUntil([&] { return module_->OpenIoConnections() == 0; }, "the module to see the link closed");
    device_.reset();
}

TEST_F(KRDeviceTest, TextFormNamesTheClassAndTheDigitalLists)
{
    auto device = Open(false);
    EXPECT_EQ(device->ToString(), "Quorvex.IO.KR726 8 Inputs 4 Outputs");
}

} // namespace
} // namespace orvik::io::test
