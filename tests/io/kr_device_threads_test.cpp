// Many threads at once on ten simulated modules: writes, device and per-line subscriptions,
// ticks and disposal. Run under ThreadSanitizer in the thread-checking build; here it must end
// in time and leave every module without a link.
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/DeviceClasses.h"
#include "io/iolib/KRDevice.h"
#include "io/IoTestSupport.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

TEST(KRDeviceThreadsTest, WritesSubscriptionsTicksAndDisposeFromSeveralThreadsOnTenModulesEndInTime)
{
    runtime::IoRuntime runtime{4};
    runtime.Start();
    sim::DeviceSimulator simulator;
    std::vector<sim::SimulatedDevice*> modules;
    std::vector<std::shared_ptr<KRDevice>> devices;
    KRDeviceOptions options;
    options.PollInterval = 5ms;
    for (int i = 0; i < 10; ++i)
    {
        sim::DeviceOptions moduleOptions("kr-726", {0});
        moduleOptions.ServeIo = true;
        moduleOptions.AsciiPort = 0;
        moduleOptions.ModbusPort = 0;
        auto& module = simulator.Add(moduleOptions);
        modules.push_back(&module);
        auto connection = std::make_shared<TCPConnection>(runtime.Executor(), module.AddressText(), module.AsciiPort(),
                                                          2000, 5000, FixedPinger(std::make_shared<bool>(true)));
        RunOn(runtime, connection->ConnectAsync());
        devices.push_back(DeviceClassRegistry::Default().Find("KR726")->Build(
            runtime.Executor(), connection, std::make_shared<ASCIIProtocol>(1), options));
    }

    std::atomic<int> events{0};
    const auto count = [&events](IOLine& line, KRDevice&, IOChangeTypes) {
        // Handlers read the cache only.
        if (line.CachedValue() >= -1)
            events.fetch_add(1, std::memory_order_relaxed);
    };
    std::vector<std::future<void>> workers;
    for (std::size_t d = 0; d < devices.size(); ++d)
    {
        auto device = devices[d];
        auto* module = modules[d];
        workers.push_back(std::async(std::launch::async, [&runtime, device] {
            for (int i = 0; i < 20; ++i)
                RunOn(runtime, device->Outputs()[static_cast<std::size_t>(i % 4)].SetValueAsync(i % 2));
        }));
        workers.push_back(std::async(std::launch::async, [device, count] {
            for (int i = 0; i < 50; ++i)
            {
                auto a = device->SubscribeIOLineChanged(count);
                auto b = device->Inputs()[static_cast<std::size_t>(i % 8)].Subscribe(LineEvent::RisingEdge, count);
                std::this_thread::sleep_for(1ms);
            }
        }));
        workers.push_back(std::async(std::launch::async, [module] {
            for (int i = 0; i < 50; ++i)
            {
                module->Io().SetInput(static_cast<std::size_t>(i % 8), i % 3 == 0);
                std::this_thread::sleep_for(1ms);
            }
        }));
    }
    auto longLived = devices[0]->SubscribeIOLineChanged(count);
    for (auto& worker : workers)
    {
        ASSERT_EQ(worker.wait_for(60s), std::future_status::ready) << "a worker did not end in time";
        worker.get();
    }
    std::vector<std::future<void>> disposals;
    for (auto& device : devices)
        disposals.push_back(std::async(std::launch::async, [&runtime, device] { RunOn(runtime, device->DisposeAsync()); }));
    for (auto& disposal : disposals)
    {
        ASSERT_EQ(disposal.wait_for(20s), std::future_status::ready) << "a disposal did not end in time";
        disposal.get();
    }
    longLived.Unsubscribe();
    for (auto& device : devices)
    {
        EXPECT_FALSE(device->IsPolling());
        EXPECT_EQ(device->SubscriberCount(), 0);
    }
    devices.clear();
    runtime.Stop();
    runtime.Join();
}

} // namespace
} // namespace orvik::io::test
