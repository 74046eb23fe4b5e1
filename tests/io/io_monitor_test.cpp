// The digital and analogue monitors against the simulated module over loopback: the records they
// yield, which changes give none, writes from another thread, and how each stream ends.
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/DeviceClasses.h"
#include "io/iolib/KRDevice.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/monitor/IOMonitor.h"
#include "io/IoTestSupport.h"
#include "service/runtime/Errors.h"
#include "support/TestNames.h"

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

// "3 0>1 RisingEdge input": a digital change as the tests compare it.
std::string Describe(const DigitalLineChange& item)
{
    return std::to_string(item.Change.LineIndex) + " " + std::to_string(item.Change.OldValue) + ">" +
           std::to_string(item.Change.NewValue) + " " + item.Change.ChangeType.value_or("-") +
           (item.IsInput ? " input" : " output");
}

std::string Describe(const AnalogIOLineChangedEventArgs& change)
{
    return std::to_string(change.LineIndex) + " " + change.LineType.value_or("-") + " " +
           std::to_string(change.OldValue) + ">" + std::to_string(change.NewValue) + (change.Unit ? " unit" : "");
}

class MonitorTest : public SimulatedModuleTest, public ::testing::WithParamInterface<bool>
{
protected:
    explicit MonitorTest(const std::string& profile = "kr-726") : SimulatedModuleTest(profile) {}

    ~MonitorTest() override
    {
        cancellation_.Cancel();
        for (auto& device : devices_)
            Run(device->DisposeAsync());
    }

    std::shared_ptr<KRDevice> Open(const std::string& token, bool modbus, std::chrono::milliseconds poll = 20ms)
    {
        auto connection = Tcp(modbus ? module_->ModbusPort() : module_->AsciiPort());
        Run(connection->ConnectAsync());
        std::shared_ptr<IIOProtocol> protocol;
        if (modbus)
            protocol = std::make_shared<ModbusTCPProtocol>();
        else
            protocol = std::make_shared<ASCIIProtocol>(module_->Io().Address());
        KRDeviceOptions options;
        options.PollInterval = poll;
        devices_.push_back(DeviceClassRegistry::Default().Find(token)->Build(runtime_.Executor(), connection,
                                                                             protocol, options));
        return devices_.back();
    }

    // The next `count` digital records, each within the deadline.
    std::vector<std::string> Take(IOMonitorStream& stream, std::size_t count)
    {
        std::vector<std::string> taken;
        for (std::size_t i = 0; i < count; ++i)
            taken.push_back(Describe(Run(stream.Next())));
        return taken;
    }

    // Asks the stream for its next record and returns once the device has polled twice since, so
    // a change made now is seen by a tick that the stream listens to.
    std::future<DigitalLineChange> Ask(IOMonitorStream& stream, const KRDevice& device)
    {
        const std::uint64_t ticks = device.TickCount();
        auto next = asio::co_spawn(runtime_.Executor(), stream.Next(), asio::use_future);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (device.TickCount() < ticks + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        EXPECT_GE(device.TickCount(), ticks + 2) << "the device did not poll";
        return next;
    }

    static std::string Answer(std::future<DigitalLineChange>& next)
    {
        if (next.wait_for(Deadline) != std::future_status::ready)
        {
            ADD_FAILURE() << "no record came";
            throw std::runtime_error("no record came");
        }
        return Describe(next.get());
    }

    // True when no record comes within the window (a quiet period is what is being tested).
    bool NothingWithin(IOMonitorStream& stream, std::chrono::milliseconds window)
    {
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (stream.Pending() > 0)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return stream.Pending() == 0;
    }

    runtime::CancellationSource cancellation_;
    std::vector<std::shared_ptr<KRDevice>> devices_;
};

TEST_P(MonitorTest, EachFlipGivesOneRecordAndTheFirstReportOfALineHasOldValueZero)
{
    auto device = Open("KR726", GetParam());
    auto stream = IOMonitor::MonitorAsync(device, cancellation_.Token());
    // The poll's first read sets every line's value: no change, no record.
    auto next = Ask(*stream, *device);
    module_->Io().SetInput(3, true);
    EXPECT_EQ(Answer(next), "3 0>1 RisingEdge input");
    module_->Io().SetInput(3, false);
    EXPECT_THAT(Take(*stream, 1), testing::ElementsAre("3 1>0 FallingEdge input"));
    // Input 1 is on from the start: its first report carries 0 as its old value.
    module_->Io().SetInput(1, false);
    EXPECT_THAT(Take(*stream, 1), testing::ElementsAre("1 0>0 FallingEdge input"));
    EXPECT_TRUE(NothingWithin(*stream, 200ms));
}

TEST_P(MonitorTest, APulseOnAReportedLineGivesNothingAndOnALineNeverReportedOneLatchedRecord)
{
    auto device = Open("KR726", GetParam());
    auto stream = IOMonitor::MonitorAsync(device, cancellation_.Token());
    auto next = Ask(*stream, *device);
    // Reports input 6 once, so its pulse afterwards finds it reported.
    module_->Io().SetInput(6, true);
    EXPECT_EQ(Answer(next), "6 0>1 RisingEdge input");
    module_->Io().PulseInput(6);
    if (!GetParam())
    {
        // The ASCII side reads latches: the pulse on input 5, never reported, is a record.
        module_->Io().PulseInput(5);
        EXPECT_THAT(Take(*stream, 1), testing::ElementsAre("5 0>0 Latched input"));
    }
    EXPECT_TRUE(NothingWithin(*stream, 200ms));
}

TEST_P(MonitorTest, AWriteFromAnotherThreadIsReportedForTheOutputByItsPositionInAllDeviceLines)
{
    auto device = Open("KR726", GetParam());
    auto stream = IOMonitor::MonitorAsync(device, cancellation_.Token());
    auto next = Ask(*stream, *device);
    std::thread writer([&] { Run(device->Outputs()[0].SetValueAsync(1)); });
    writer.join();
    EXPECT_EQ(Answer(next), "8 0>1 RisingEdge output");
    EXPECT_TRUE(module_->Io().Output(0));
    EXPECT_TRUE(NothingWithin(*stream, 200ms));
}

TEST_P(MonitorTest, CancellationEndsTheStreamWithACancellationAndRemovesItsHandler)
{
    auto device = Open("KR726", GetParam());
    auto stream = IOMonitor::MonitorAsync(device, cancellation_.Token());
    auto next = Ask(*stream, *device);
    EXPECT_EQ(device->SubscriberCount(), 1);
    cancellation_.Cancel();
    ASSERT_EQ(next.wait_for(Deadline), std::future_status::ready);
    EXPECT_THROW(next.get(), runtime::OperationCanceledError);
    EXPECT_EQ(device->SubscriberCount(), 0);
    EXPECT_FALSE(device->IsPolling());
}

INSTANTIATE_TEST_SUITE_P(Protocols, MonitorTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Modbus" : "Ascii"; });

TEST(MonitorArguments, AMissingDeviceFailsAtOnceNamingTheParameter)
{
    EXPECT_THROW(IOMonitor::MonitorAsync(nullptr, {}), runtime::ArgumentError);
    EXPECT_THROW(AnalogIOMonitor::MonitorAsync(nullptr, {}), runtime::ArgumentError);
}

class AnalogMonitorTest : public MonitorTest
{
protected:
    AnalogMonitorTest() : MonitorTest("kr-741") {}

    std::unique_ptr<AnalogIOMonitorStream> Stream(const std::shared_ptr<KRDevice>& device)
    {
        AnalogMonitorOptions options;
        options.PassInterval = 30ms;
        return AnalogIOMonitor::MonitorAsync(device, cancellation_.Token(), options);
    }

    std::string Next(AnalogIOMonitorStream& stream)
    {
        const auto change = Run(stream.Next());
        return change ? Describe(*change) : "end";
    }
};

TEST_F(AnalogMonitorTest, TheFirstPassReportsEveryLineFromZeroAndOnlyMovesBeyondTheDeadBandFollow)
{
    auto device = Open("KR741", false);
    auto stream = Stream(device);
    std::vector<std::string> first;
    for (int i = 0; i < 8; ++i)
        first.push_back(Next(*stream));
    // Disabled channels read 0 and are reported all the same; no record carries a unit.
    EXPECT_THAT(first, testing::ElementsAre("0 analogInput 0.000000>12.500000", "1 analogInput 0.000000>4.000000",
                                            "2 analogInput 0.000000>6.250000", "3 analogInput 0.000000>0.000000",
                                            "4 analogInput 0.000000>0.000000", "5 analogInput 0.000000>0.000000",
                                            "6 analogInput 0.000000>0.000000", "7 analogInput 0.000000>0.000000"));
    // Moves of at most 0.001 from the last reported value are not reported; 0.002 in all is.
    module_->Io().SetAnalogInput(1, 4.001);
    module_->Io().SetAnalogInput(2, 6.251);
    std::this_thread::sleep_for(150ms);
    module_->Io().SetAnalogInput(1, 4.002);
    EXPECT_EQ(Next(*stream), "1 analogInput 4.000000>4.002000");
}

TEST_F(AnalogMonitorTest, CancellationDuringThePauseEndsTheStreamAtOnceAndWithoutAFailure)
{
    auto device = Open("KR741", false);
    AnalogMonitorOptions options;
    options.PassInterval = 60s;
    auto stream = AnalogIOMonitor::MonitorAsync(device, cancellation_.Token(), options);
    for (int i = 0; i < 8; ++i)
        Next(*stream);
    std::thread cancel([&] {
        std::this_thread::sleep_for(50ms);
        cancellation_.Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Next(*stream), "end");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    cancel.join();
    EXPECT_EQ(Next(*stream), "end");
}

TEST_F(AnalogMonitorTest, ADeviceWithoutAnalogueLinesYieldsNothingUntilCancelled)
{
    // The module's link is used only for the digital lines of a KR-726 class object.
    auto device = Open("KR726", false);
    auto stream = Stream(device);
    std::thread cancel([&] {
        std::this_thread::sleep_for(200ms);
        cancellation_.Cancel();
    });
    EXPECT_EQ(Next(*stream), "end");
    cancel.join();
}

} // namespace
} // namespace orvik::io::test
