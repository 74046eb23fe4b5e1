#include "sim/SimulatedDevice.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvik::sim
{

SimulatedDevice::SimulatedDevice(boost::asio::any_io_executor executor, DeviceState state,
                                 const boost::asio::ip::address_v4& address, std::vector<std::uint16_t> ports,
                                 std::shared_ptr<InFlightGauge> sharedGauge, bool serveIo,
                                 std::optional<std::uint16_t> asciiPort, std::optional<std::uint16_t> modbusPort)
    : address_(address), ports_(std::move(ports)), model_(std::move(state)),
      gauge_(std::make_shared<InFlightGauge>())
{
    const DeviceState snapshot = model_.Snapshot();
    if (serveIo && snapshot.Family == "KR")
    {
        const auto settingPort = [&](std::string_view name, std::uint16_t fallback)
        {
            const auto text = snapshot.Settings.Get(name);
            return text && !text->empty() ? static_cast<std::uint16_t>(std::stoi(*text)) : fallback;
        };
        asciiPort_ = asciiPort.value_or(settingPort("dtcpport", 9500));
        modbusPort_ = modbusPort.value_or(settingPort("mtcpport", 502));
        io_ = std::make_unique<IoModule>(snapshot);
        ioServer_ = std::make_unique<IoServer>(executor, *io_, ioFaults_, ioRequests_,
                                               [this](const std::vector<std::string>& clients)
                                               { model_.Update([&](DeviceState& s) { s.SetConnections(clients); }); });
    }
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
    if (ioServer_)
        ioServer_->Stop();
}

IoModule& SimulatedDevice::Io()
{
    if (!io_)
        throw std::logic_error("this simulated device has no I/O module");
    return *io_;
}

std::string SimulatedDevice::OpenAsciiTerminal()
{
    Io();
    return ioServer_->OpenPseudoTerminal();
}

void SimulatedDevice::ServeAsciiOnTerminal(const std::string& path)
{
    Io();
    ioServer_->ServeTerminal(path);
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
        if (ioServer_)
        {
            asciiPort_ = ioServer_->Listen(IoProtocolKind::Ascii, address_, asciiPort_);
            modbusPort_ = ioServer_->Listen(IoProtocolKind::Modbus, address_, modbusPort_);
            model_.Update(
                [&](DeviceState& state)
                {
                    state.Settings.Set("dtcpport", std::to_string(asciiPort_));
                    state.Settings.Set("mtcpport", std::to_string(modbusPort_));
                });
        }
    }
    catch (...)
    {
        server_->Stop();
        if (ioServer_)
            ioServer_->Stop();
        throw;
    }
    listening_ = true;
}

void SimulatedDevice::Stop()
{
    server_->Stop();
    if (ioServer_)
        ioServer_->Stop();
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
