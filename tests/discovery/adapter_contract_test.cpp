// The adapter contract's edge cases as one table: how the three events of an adapter behave
// with no, one, two and failing subscribers, and the manual adapter's start and stop.
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "service/logging/Logger.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

struct ContractCase
{
    std::string name;
    std::function<void(runtime::IoRuntime&)> check;
};

std::shared_ptr<records::QuorvexDevice> Device()
{
    return test::MakeDevice("00:11:22:33:44:55", "10.0.0.5");
}

class AdapterContract : public testing::TestWithParam<ContractCase>
{
};

TEST_P(AdapterContract, Holds)
{
    runtime::IoRuntime runtime{2};
    runtime.Start();
    GetParam().check(runtime);
    runtime.Stop();
    runtime.Join();
}

const ContractCase ContractCases[] = {
    {"an event without subscribers does nothing",
     [](runtime::IoRuntime&)
     {
         test::FakeAdapter adapter("SSDP", std::make_shared<test::AdapterTrace>());
         EXPECT_NO_THROW(adapter.Report(Device()));
         EXPECT_NO_THROW(adapter.ReportRemoved(Device()));
         EXPECT_NO_THROW(adapter.ReportNeighbor(test::MakeNeighbor("10.0.0.9")));
     }},
    {"a handler subscribed twice runs twice and once after one unsubscribe",
     [](runtime::IoRuntime&)
     {
         test::FakeAdapter adapter("SSDP", std::make_shared<test::AdapterTrace>());
         int calls = 0;
         const auto handler = [&calls](EventSender, const DiscoveryEventArgs&) { ++calls; };
         auto first = adapter.DeviceDiscovered().Subscribe(handler);
         auto second = adapter.DeviceDiscovered().Subscribe(handler);
         adapter.Report(Device());
         EXPECT_EQ(calls, 2);
         second.Unsubscribe();
         adapter.Report(Device());
         EXPECT_EQ(calls, 3);
     }},
    {"unsubscribing what was never subscribed leaves the handlers as they were",
     [](runtime::IoRuntime&)
     {
         test::FakeAdapter adapter("SSDP", std::make_shared<test::AdapterTrace>());
         int calls = 0;
         auto subscribed = adapter.DeviceRemoved().Subscribe([&calls](EventSender, const DiscoveryEventArgs&)
                                                             { ++calls; });
         runtime::Subscription never;
         never.Unsubscribe();
         EXPECT_EQ(adapter.DeviceRemoved().HandlerCount(), 1u);
         adapter.ReportRemoved(Device());
         EXPECT_EQ(calls, 1);
     }},
    {"the manual adapter starts and stops at once and changes nothing",
     [](runtime::IoRuntime& runtime)
     {
         ManualEntryAdapter adapter(nullptr, logging::LoggerFactory::Null());
         EXPECT_EQ(adapter.ProtocolName(), "Manual");
         test::RunWithDeadline(runtime, adapter.StartAsync({}));
         test::RunWithDeadline(runtime, adapter.StopAsync());
         EXPECT_EQ(adapter.DeviceDiscovered().HandlerCount(), 0u);
     }},
    {"a failing handler ends the raise and the adapter sees the failure",
     [](runtime::IoRuntime& runtime)
     {
         auto adapter = std::make_shared<test::FakeAdapter>("SSDP", std::make_shared<test::AdapterTrace>());
         auto discovery = std::make_shared<DiscoveryService>(std::vector<std::shared_ptr<IDiscoveryAdapter>>{adapter},
                                                             logging::LoggerFactory::Null(),
                                                             std::make_shared<test::FakeNetworkProvider>());
         DeviceManager manager(discovery, logging::LoggerFactory::Null());
         bool laterCalled = false;
         auto failing = manager.DeviceDiscovered().Subscribe(
             [](EventSender, const DiscoveryEventArgs&) { throw std::runtime_error("handler failed"); });
         auto later = manager.DeviceDiscovered().Subscribe([&laterCalled](EventSender, const DiscoveryEventArgs&)
                                                           { laterCalled = true; });
         test::RunWithDeadline(runtime, manager.StartDiscoveryAsync({}));
         EXPECT_THROW(adapter->Report(Device()), std::runtime_error);
         EXPECT_FALSE(laterCalled);
         EXPECT_EQ(discovery->Devices().Count(), 1u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterContract, testing::ValuesIn(ContractCases), test::NameMember{});

} // namespace
} // namespace orvik::discovery
