// Lines and line lists on their own: change types, the analogue checks, sealed lists, text forms,
// and the cache rules of the getters and setters against a delegate that counts its calls.
#include "io/iolib/IOLine.h"
#include "io/iolib/KRDevice.h"
#include "io/IoTestSupport.h"
#include "service/runtime/Errors.h"
#include "support/TestNames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

using Clock = std::chrono::system_clock;

// Counts what the lines ask for and answers from memory; time is whatever the test says.
class CountingDelegate : public IIOLineDelegate
{
public:
    int DigitalReads = 0;
    int AnalogReads = 0;
    int DigitalWrites = 0;
    int AnalogWrites = 0;
    Clock::time_point Time = Clock::time_point(std::chrono::hours(1000));

    boost::asio::awaitable<void> GetAllDigitalLineStatesAsync() override
    {
        ++DigitalReads;
        co_return;
    }
    boost::asio::awaitable<void> GetAllAnalogLineStatesAsync() override
    {
        ++AnalogReads;
        co_return;
    }
    boost::asio::awaitable<void> SetDigitalOutputLineStateAsync(IOLine& line, std::int32_t value) override
    {
        ++DigitalWrites;
        line.StoreDigital(value, Time);
        co_return;
    }
    boost::asio::awaitable<void> SetAnalogLineStateAsync(IOLine& line, double value) override
    {
        ++AnalogWrites;
        line.StoreAnalog(value, Time);
        co_return;
    }
    std::chrono::milliseconds PollInterval() const override { return std::chrono::milliseconds(250); }
    Clock::time_point Now() const override { return Time; }
    DeviceSubscription Subscribe(LineEvent, IOLineChangedEventHandler) override { return {}; }
};

class IoLineTest : public ::testing::Test
{
protected:
    IoLineTest() { runtime_.Start(); }
    ~IoLineTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }
    template <class T> T Run(boost::asio::awaitable<T> operation) { return RunOn(runtime_, std::move(operation)); }

    runtime::IoRuntime runtime_{1};
    CountingDelegate device_;
};

// ---- change types ------------------------------------------------------------------------------

struct ChangeCase
{
    std::string Name;
    std::uint32_t Kind;
    std::vector<std::int32_t> Values;
    bool LatchedHigh;
    bool LatchedLow;
    IOChangeTypes Expected;
};

class ChangeTypeTest : public IoLineTest, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(ChangeTypeTest, ChangeTypeFollowsTheLastTwoValuesAndTheLatches)
{
    const auto& c = GetParam();
    IOLine line(0, 0, c.Kind, 0, device_);
    for (const auto value : c.Values)
        line.StoreDigital(value, device_.Time);
    line.StoreLatches(c.LatchedHigh, c.LatchedLow, device_.Time);
    EXPECT_EQ(line.MostRecentChangeType(), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChangeTypeTest,
    ::testing::Values(ChangeCase{"never_read_is_undefined", LineKind::DigitalInput, {}, false, false,
                                 IOChangeTypes::Undefined},
                      ChangeCase{"one_read_is_undefined", LineKind::DigitalInput, {1}, false, false,
                                 IOChangeTypes::Undefined},
                      ChangeCase{"zero_then_one_is_rising", LineKind::DigitalInput, {0, 1}, false, false,
                                 IOChangeTypes::RisingEdge},
                      ChangeCase{"one_then_zero_is_falling", LineKind::DigitalOutput, {1, 0}, false, false,
                                 IOChangeTypes::FallingEdge},
                      ChangeCase{"input_one_one_with_both_latches_is_latched", LineKind::DigitalInput, {1, 1}, true,
                                 true, IOChangeTypes::Latched},
                      ChangeCase{"output_one_one_with_both_latches_is_no_change", LineKind::DigitalOutput, {1, 1},
                                 true, true, IOChangeTypes::NoChange},
                      ChangeCase{"input_with_one_latch_is_no_change", LineKind::DigitalInput, {0, 0}, true, false,
                                 IOChangeTypes::NoChange}),
    [](const auto& info) { return info.param.Name; });

// ---- analogue checks -----------------------------------------------------------------------------

struct AnalogCase
{
    std::string Name;
    AnalogSubscriptionKind Kind;
    double Level;
    double Span;
    double Previous;
    double Current;
    std::vector<AIOChangeTypes> Expected;
};

class AnalogCheckTest : public ::testing::TestWithParam<AnalogCase>
{
};

TEST_P(AnalogCheckTest, AnalogueSubscriptionsReportTheirChanges)
{
    const auto& c = GetParam();
    EXPECT_EQ(AnalogChanges(c.Kind, c.Previous, c.Current, c.Level, c.Span), c.Expected);
}

using A = AIOChangeTypes;
using K = AnalogSubscriptionKind;
INSTANTIATE_TEST_SUITE_P(
    Lines, AnalogCheckTest,
    ::testing::Values(AnalogCase{"delta_below_span_is_nothing", K::Delta, 0, 0.5, 1.0, 1.4, {}},
                      AnalogCase{"delta_past_span_is_delta", K::Delta, 0, 0.5, 1.0, 1.6, {A::Delta}},
                      AnalogCase{"delta_span_taken_by_absolute_value", K::Delta, 0, -0.5, 1.6, 1.0, {A::Delta}},
                      AnalogCase{"threshold_crossed_upwards_is_above", K::Threshold, 5, 0, 4, 6, {A::Above}},
                      AnalogCase{"threshold_crossed_downwards_is_below", K::Threshold, 5, 0, 6, 4, {A::Below}},
                      AnalogCase{"threshold_from_the_level_is_nothing", K::Threshold, 5, 0, 5, 6, {}},
                      AnalogCase{"band_crossed_in_one_step_is_enter_then_exit", K::Band, 5, -1, 2, 8,
                                 {A::Enter, A::Exit}},
                      AnalogCase{"band_entered_is_enter", K::Band, 5, -1, 2, 5.5, {A::Enter}},
                      AnalogCase{"band_left_is_exit", K::Band, 5, -1, 5.5, 7, {A::Exit}},
                      AnalogCase{"band_from_its_edge_is_nothing", K::Band, 5, -1, 4, 5.5, {}}),
    [](const auto& info) { return info.param.Name; });

TEST_F(IoLineTest, AnalogueChecksRunDeltaThenThresholdThenBandSubscriptionsOnALine)
{
    IOLine line(0, 0, LineKind::AnalogInput, 1, device_);
    auto owner = KRDevice::Make(runtime_.Executor(), nullptr, nullptr, "Quorvex.IO.KRDevice");
    std::vector<std::string> calls;
    const auto record = [&calls](std::string name) {
        return [&calls, name](IOLine&, KRDevice&, double value, AIOChangeTypes change) {
            calls.push_back(name + ":" + std::string(records::ToName(change)) + "@" + std::to_string(value));
        };
    };
    auto band = line.SubscribeAnalog(K::Band, 5, 1, record("band"));
    auto threshold = line.SubscribeAnalog(K::Threshold, 5, 0, record("threshold"));
    auto delta = line.SubscribeAnalog(K::Delta, 0, 0.5, record("delta"));
    line.RunAnalogChecks(*owner, 2.0, 8.0);
    EXPECT_THAT(calls, ::testing::ElementsAre("delta:Delta@8.000000", "threshold:Above@8.000000",
                                              "band:Enter@8.000000", "band:Exit@8.000000"));
    calls.clear();
    delta.Unsubscribe();
    threshold.Unsubscribe();
    band.Unsubscribe();
    line.RunAnalogChecks(*owner, 2.0, 8.0);
    EXPECT_TRUE(calls.empty());
}

// ---- cache rules ---------------------------------------------------------------------------------

TEST_F(IoLineTest, ReadingTwiceWithinTheIntervalReadsOnceAndAStaleCacheReadsAgain)
{
    IOLine line(0, 0, LineKind::DigitalInput, 0, device_);
    line.StoreDigital(1, device_.Time);
    EXPECT_EQ(Run(line.ValueAsync()), 1);
    EXPECT_EQ(Run(line.ValueAsync()), 1);
    EXPECT_EQ(device_.DigitalReads, 0);
    device_.Time += std::chrono::milliseconds(300);
    EXPECT_EQ(Run(line.ValueAsync()), 1);
    EXPECT_EQ(device_.DigitalReads, 1);
}

TEST_F(IoLineTest, AnAnalogueReadRightAfterADigitalReadUsesTheSharedReadTimeAndGivesTheCachedValue)
{
    IOLine line(8, 0, LineKind::AnalogInput, 1, device_);
    line.StoreDigital(0, device_.Time);
    EXPECT_EQ(Run(line.AValueAsync()), -1.0);
    EXPECT_EQ(device_.AnalogReads, 0);
}

TEST_F(IoLineTest, WritingAnEqualFreshValueSendsNothingAndAStaleOneIsSent)
{
    IOLine line(8, 0, LineKind::DigitalOutput, 0, device_);
    line.StoreDigital(1, device_.Time);
    device_.Time += std::chrono::milliseconds(100);
    Run(line.SetValueAsync(1));
    EXPECT_EQ(device_.DigitalWrites, 0);
    device_.Time += std::chrono::milliseconds(200);
    Run(line.SetValueAsync(1));
    EXPECT_EQ(device_.DigitalWrites, 1);
}

struct RefusedWrite
{
    std::string Name;
    std::uint32_t Kind;
    bool Analog;
    std::string Message;
};

class RefusedWriteTest : public IoLineTest, public ::testing::WithParamInterface<RefusedWrite>
{
};

TEST_P(RefusedWriteTest, WritesToLinesThatTakeNoSuchValueAreRefusedAndTheCacheStays)
{
    const auto& c = GetParam();
    IOLine line(0, 0, c.Kind, c.Analog ? 1 : 0, device_);
    line.StoreDigital(0, device_.Time - std::chrono::hours(1));
    const std::string text =
        c.Analog ? FailureText<runtime::InvalidOperationError>(runtime_, line.SetAValueAsync(3.0))
                 : FailureText<runtime::InvalidOperationError>(runtime_, line.SetValueAsync(1));
    EXPECT_EQ(text, c.Message);
    EXPECT_EQ(line.CachedValue(), 0);
    EXPECT_EQ(line.CachedAValue(), -1.0);
    EXPECT_EQ(device_.DigitalWrites + device_.AnalogWrites, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedWriteTest,
    ::testing::Values(
        RefusedWrite{"digital_value_on_a_digital_input", LineKind::DigitalInput, false, "Cannot set the value of an Input"},
        RefusedWrite{"analogue_value_on_an_analogue_input", LineKind::AnalogInput, true, "Cannot set the value of an Input"},
        RefusedWrite{"digital_value_on_an_analogue_input", LineKind::AnalogInput, false, "Cannot set the value of an Input"},
        RefusedWrite{"digital_value_on_an_analogue_output", LineKind::AnalogOutput, false,
                     "Cannot set the digital value of an analogue line"}),
    [](const auto& info) { return info.param.Name; });

// ---- lists and text forms ------------------------------------------------------------------------

TEST_F(IoLineTest, ASealedListRefusesEveryMembershipChangeAndKeepsItsLinesButAllowsReplacing)
{
    auto a = std::make_shared<IOLine>(0, 0, LineKind::DigitalInput, 0, device_);
    auto b = std::make_shared<IOLine>(1, 1, LineKind::DigitalInput, 0, device_);
    IOList list({a});
    list.Name = "Inputs";
    list.ReadOnly = true;
    const std::vector<std::function<void()>> changes{
        [&] { list.Add(b); }, [&] { list.Insert(0, b); }, [&] { list.RemoveAt(0); }, [&] { list.Clear(); }};
    for (const auto& change : changes)
    {
        try
        {
            change();
            ADD_FAILURE() << "a sealed list changed";
        }
        catch (const runtime::NotSupportedError& refused)
        {
            EXPECT_STREQ(refused.what(), "This IOList is read-only");
        }
    }
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(&list[0], a.get());
    list.Replace(0, b);
    EXPECT_EQ(&list[0], b.get());
    EXPECT_THROW(list[1], std::out_of_range);
}

TEST_F(IoLineTest, TextFormsOfLinesAndLists)
{
    IOLine pump(8, 0, LineKind::DigitalOutput, 0, device_);
    pump.Name = "Pump";
    EXPECT_EQ(pump.ToString(), "Pump DOut00 (line 08)");
    EXPECT_EQ(IOLine(3, 3, LineKind::DigitalInput, 0, device_).ToString(), "DIn03 (line 03)");
    EXPECT_EQ(IOLine(130, 123, LineKind::AnalogInput, 1, device_).ToString(), "AIn123 (line 130)");

    IOList empty;
    empty.Name = "AInputs";
    EXPECT_EQ(empty.ToString(), "0 AInputs");
    EXPECT_EQ(empty.Describe(), "0 AInputs");

    IOList two({std::make_shared<IOLine>(0, 0, LineKind::DigitalInput, 0, device_),
                std::make_shared<IOLine>(1, 0, LineKind::DigitalOutput, 0, device_)});
    two.Name = "All Device Lines";
    EXPECT_EQ(two.Describe(), "2 All Device Lines\r\n\t- DIn00 (line 00)\r\n\t- DOut00 (line 01)");
}

} // namespace
} // namespace orvik::io::test
