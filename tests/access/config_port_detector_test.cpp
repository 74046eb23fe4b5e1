// Configuration-port detection against simulated devices on 127.x addresses, ports 80 and 5001:
// which ports are probed, in which order, and what is found.
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/Url.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/CapturingLogSink.h"
#include "support/RecordingNetworkProvider.h"
#include "support/TestNames.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ports = std::vector<std::int32_t>;

constexpr auto DetectorDeadline = 30s;

// The port of each description page requested, in order.
Ports ProbedPorts(const test::RecordingNetworkProvider& network)
{
    Ports ports;
    for (const std::string& text : network.Urls())
    {
        const auto url = url::TryParseHttpUrl(text);
        EXPECT_TRUE(url && url->path() == "/description.xml") << text;
        if (url)
            ports.push_back(url->has_port() ? url->port_number() : 80);
    }
    return ports;
}

// What one port of the address does with the description request.
enum class PortAnswer
{
    Nothing,     // no server: the connection is refused
    Description, // a device page
    Status404,
    HtmlPage,
};

struct DetectionCase
{
    std::string name;
    PortAnswer at80;
    PortAnswer at5001;
    std::optional<std::int32_t> hint;
    PortAnswer atHint; // only for a hint that is neither 80 nor 5001
    std::optional<std::int32_t> expected;
    Ports probes;
};

void PrintTo(const DetectionCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConfigPortDetectorTest : public testing::Test
{
protected:
    ConfigPortDetectorTest()
    {
        loggers_.SetSink(sink_);
        runtime_.Start();
    }

    ~ConfigPortDetectorTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    // One simulated device per port that answers, all at the one address.
    void Serve(std::int32_t port, PortAnswer answer)
    {
        if (answer == PortAnswer::Nothing)
            return;
        sim::DeviceOptions options("kr-726", {static_cast<std::uint16_t>(port)});
        options.Address = address_;
        auto& device = simulator_.Add(options);
        if (answer == PortAnswer::Status404)
            device.Faults().Set("/description.xml", sim::faults::Status(404));
        else if (answer == PortAnswer::HtmlPage)
            device.Faults().Set("/description.xml", sim::faults::Html());
    }

    template <class T> T Run(asio::awaitable<T> operation)
    {
        auto future = asio::co_spawn(runtime_.Executor(), std::move(operation), asio::use_future);
        if (future.wait_for(DetectorDeadline) != std::future_status::ready)
            throw std::runtime_error("the detection did not end within the test's deadline");
        return future.get();
    }

    const asio::ip::address_v4 address_ = sim::NextLoopbackAddress();
    sim::DeviceSimulator simulator_;
    runtime::IoRuntime runtime_{2};
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::RecordingNetworkProvider> network_ = std::make_shared<test::RecordingNetworkProvider>();
    ConfigPortDetector detector_{std::make_shared<XmlEndpointClient>(network_, loggers_), loggers_};
};

class ConfigPortDetection : public ConfigPortDetectorTest, public testing::WithParamInterface<DetectionCase>
{
};

TEST_P(ConfigPortDetection, ProbesInItsOrderAndTakesTheFirstPortThatServesTheDescription)
{
    const DetectionCase& c = GetParam();
    Serve(80, c.at80);
    Serve(5001, c.at5001);
    if (c.hint && *c.hint != 80 && *c.hint != 5001)
        Serve(*c.hint, c.atHint);

    EXPECT_EQ(Run(detector_.DetectConfigPortAsync(address_, c.hint, {})), c.expected);
    EXPECT_EQ(ProbedPorts(*network_), c.probes);

    // One line per failed probe from the XML client, and the detector's own when none answered.
    std::vector<std::string> noPortLines;
    std::size_t failedProbes = 0;
    for (const auto& entry : sink_->Entries())
    {
        if (entry.Category == "Quorvex.Orvik.Comms")
            noPortLines.push_back(entry.Message);
        else
            ++failedProbes;
    }
    EXPECT_EQ(failedProbes, c.probes.size() - (c.expected ? 1 : 0));
    if (c.expected)
        EXPECT_THAT(noPortLines, testing::IsEmpty());
    else
        EXPECT_EQ(noPortLines, std::vector<std::string>{"No config port detected for " + address_.to_string()});
}

using A = PortAnswer;

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigPortDetection,
    testing::Values(
        DetectionCase{"Port_80_serves_and_5001_is_never_tried", A::Description, A::Description, std::nullopt,
                      A::Nothing, 80, {80}},
        DetectionCase{"Only_5001_serves_after_80_was_tried", A::Nothing, A::Description, std::nullopt, A::Nothing,
                      5001, {80, 5001}},
        DetectionCase{"Hint_80_is_probed_once_then_5001", A::Nothing, A::Description, 80, A::Nothing, 5001,
                      {80, 5001}},
        DetectionCase{"Hint_5001_first_then_80", A::Description, A::Nothing, 5001, A::Nothing, 80, {5001, 80}},
        DetectionCase{"Hint_5001_that_serves", A::Description, A::Description, 5001, A::Nothing, 5001, {5001}},
        DetectionCase{"Hint_8080_that_serves", A::Description, A::Description, 8080, A::Description, 8080, {8080}},
        DetectionCase{"Hint_8080_then_80_then_5001", A::Nothing, A::Description, 8080, A::Nothing, 5001,
                      {8080, 80, 5001}},
        DetectionCase{"Error_status_on_80_passes_to_5001", A::Status404, A::Description, std::nullopt, A::Nothing,
                      5001, {80, 5001}},
        DetectionCase{"Html_page_on_80_passes_to_5001", A::HtmlPage, A::Description, std::nullopt, A::Nothing, 5001,
                      {80, 5001}},
        DetectionCase{"No_device_at_the_address", A::Nothing, A::Nothing, std::nullopt, A::Nothing, std::nullopt,
                      {80, 5001}},
        DetectionCase{"Nothing_on_the_hint_either", A::Status404, A::HtmlPage, 8080, A::Nothing, std::nullopt,
                      {8080, 80, 5001}}),
    test::NameMember());

TEST_F(ConfigPortDetectorTest, ACancelDuringTheFirstProbeEndsTheDetectionWithoutTheLogLine)
{
    sim::DeviceOptions options("kr-726", {80, 5001});
    options.Address = address_;
    auto& device = simulator_.Add(options);
    device.Faults().Set("/description.xml", sim::faults::NeverAnswer());
    runtime::CancellationSource caller;

    auto pending = asio::co_spawn(runtime_.Executor(), detector_.DetectConfigPortAsync(address_, std::nullopt,
                                                                                       caller.Token()),
                                  asio::use_future);
    ASSERT_TRUE(device.Requests().WaitForCount(1, DetectorDeadline)) << "the first probe never reached the device";
    caller.Cancel();

    ASSERT_EQ(pending.wait_for(DetectorDeadline), std::future_status::ready) << "the detection ignored the cancellation";
    EXPECT_THROW(pending.get(), runtime::OperationCanceledError);
    EXPECT_EQ(ProbedPorts(*network_), Ports{80});
    EXPECT_THAT(sink_->Entries(), testing::IsEmpty());
}

TEST_F(ConfigPortDetectorTest, NothingIsLoggedWhenDebugIsOff)
{
    sink_->SetMinimumLevel(logging::LogLevel::Information);
    EXPECT_EQ(Run(detector_.DetectConfigPortAsync(address_, std::nullopt, {})), std::nullopt);
    EXPECT_THAT(sink_->Entries(), testing::IsEmpty());
}

} // namespace
} // namespace orvik::access
