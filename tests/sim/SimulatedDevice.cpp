#include "sim/SimulatedDevice.h"

#include <utility>

namespace orvik::sim
{

SimulatedDevice::SimulatedDevice(boost::asio::any_io_executor executor, DeviceState state,
                                 const boost::asio::ip::address_v4& address, std::vector<std::uint16_t> ports,
                                 std::shared_ptr<InFlightGauge> sharedGauge)
    : address_(address), ports_(std::move(ports)), model_(std::move(state)),
      gauge_(std::make_shared<InFlightGauge>())
{
    std::vector<std::shared_ptr<InFlightGauge>> gauges{gauge_};
    if (sharedGauge)
        gauges.push_back(std::move(sharedGauge));
    server_ = std::make_unique<HttpServer>(
        std::move(executor), [this](const HttpRequest& request) { return Answer(request); },
        std::move(gauges));
    if (ports_.empty())
        ports_.push_back(80);
    Start();
}

SimulatedDevice::~SimulatedDevice()
{
    server_->Stop();
}

std::string SimulatedDevice::Url(std::string_view pathAndQuery, std::optional<std::uint16_t> port) const
{
    return "http://" + AddressText() + ":" + std::to_string(port.value_or(Port())) +
           std::string(pathAndQuery);
}

void SimulatedDevice::Start()
{
    if (listening_)
        return;
    try
    {
        // Ports chosen by the system on the first start are kept, so a restarted device is
        // found where it was.
        for (auto& port : ports_)
            port = server_->Listen(address_, port);
    }
    catch (...)
    {
        server_->Stop();
        throw;
    }
    listening_ = true;
}

void SimulatedDevice::Stop()
{
    server_->Stop();
    listening_ = false;
}

void SimulatedDevice::CloseIdleConnections()
{
    server_->CloseIdleConnections();
}

void SimulatedDevice::SetIdleTimeout(std::optional<std::chrono::milliseconds> timeout)
{
    server_->SetIdleTimeout(timeout);
}

std::size_t SimulatedDevice::OpenConnections() const
{
    return server_->OpenConnections();
}

HttpReply SimulatedDevice::Answer(const HttpRequest& request)
{
    requests_.Add(request);
    const std::string_view target = request.Target;
    const auto fault = faults_.Take(target.substr(0, target.find('?')));
    const PageAnswer page = model_.Serve(request.Method, target, !fault || fault->ActOnRequest);

    HttpReply reply;
    reply.Status = page.Status;
    reply.Headers.emplace_back("Content-Type", page.ContentType);
    reply.Body = page.Body;
    if (fault)
        ApplyFault(*fault, reply);
    return reply;
}

} // namespace orvik::sim
