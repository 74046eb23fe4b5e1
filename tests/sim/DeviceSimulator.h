// Many simulated devices at once, on threads of their own, so a stalled client under test
// never starves them.
//
//   sim::DeviceSimulator simulator;
//   auto& device = simulator.Add(sim::DeviceOptions("tl-226", {80, 5001}));
//   device.Faults().Set("/devinfo.xml", sim::faults::DelayHeaders(3s));
//   ... the code under test talks to device.Url("/devinfo.xml") ...
//   EXPECT_EQ(device.Requests().Targets(), (std::vector<std::string>{"/devinfo.xml"}));
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "sim/DeviceProfile.h"
#include "sim/SimulatedDevice.h"

namespace orvik::runtime
{
class IoRuntime;
}

namespace orvik::sim
{

class DeviceSimulator
{
public:
    explicit DeviceSimulator(std::size_t threadCount = 2,
                             std::filesystem::path profileDirectory = DefaultProfileDirectory());
    // Stops every device, then the threads.
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    // Loads the profile, gives the device its identity and starts it. Throws when the profile
    // cannot be read or an address cannot be bound. Thread-safe; the device lives as long as
    // the simulator.
    SimulatedDevice& Add(const DeviceOptions& options = DeviceOptions());
    std::vector<SimulatedDevice*> Devices() const;

    // Requests being served right now by all devices together.
    InFlightGauge& InFlight() { return *gauge_; }

    // The simulator's executor, for further simulated peers to run on.
    boost::asio::any_io_executor Executor() const;

private:
    const std::filesystem::path profileDirectory_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::shared_ptr<InFlightGauge> gauge_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;
};

} // namespace orvik::sim
