#include "sim/DeviceSimulator.h"

#include <utility>

#include "service/runtime/IoRuntime.h"
#include "sim/LoopbackAddress.h"

namespace orvik::sim
{

DeviceSimulator::DeviceSimulator(std::size_t threadCount, std::filesystem::path profileDirectory)
    : profileDirectory_(std::move(profileDirectory)),
      runtime_(std::make_unique<runtime::IoRuntime>(threadCount)), gauge_(std::make_shared<InFlightGauge>())
{
    runtime_->Start();
}

DeviceSimulator::~DeviceSimulator()
{
    {
        const std::lock_guard lock(mutex_);
        devices_.clear();
    }
    runtime_->Stop();
    runtime_->Join();
}

SimulatedDevice& DeviceSimulator::Add(const DeviceOptions& options)
{
    DeviceState state = LoadProfile(options.Profile, profileDirectory_);
    const auto address = options.Address.value_or(NextLoopbackAddress());
    AssignIdentity(state, address, options.MacAddress.value_or(MacForAddress(address)), options.DeviceName);
    auto device = std::make_unique<SimulatedDevice>(runtime_->Executor(), std::move(state), address,
                                                    options.Ports, gauge_, options.ServeIo,
                                                    options.AsciiPort, options.ModbusPort);
    const std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
    return *devices_.back();
}

std::vector<SimulatedDevice*> DeviceSimulator::Devices() const
{
    const std::lock_guard lock(mutex_);
    std::vector<SimulatedDevice*> devices;
    for (const auto& device : devices_)
        devices.push_back(device.get());
    return devices;
}

boost::asio::any_io_executor DeviceSimulator::Executor() const
{
    return runtime_->Executor();
}

} // namespace orvik::sim
