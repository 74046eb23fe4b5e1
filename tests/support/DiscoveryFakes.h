#pragma once

// Stand-ins for the discovery tests: adapters that report on demand and keep a trace of what
// was done to them, and a network provider whose interface list the test sets.

#include "access/network/HttpResponse.h"
#include "access/network/INetworkProvider.h"
#include "discovery/IDiscoveryAdapter.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace orvik::test {

// What every fake adapter of one test did, in order: "start SSDP", "stop CIDR".
class AdapterTrace
{
public:
    void Add(std::string step)
    {
        const std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> Steps() const
    {
        const std::lock_guard lock(mutex_);
        return steps_;
    }
    void Clear()
    {
        const std::lock_guard lock(mutex_);
        steps_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

class FakeAdapter final : public discovery::IDiscoveryAdapter
{
public:
    FakeAdapter(std::string name, std::shared_ptr<AdapterTrace> trace) : name_(std::move(name)), trace_(std::move(trace))
    {
    }

    std::string_view ProtocolName() const override { return name_; }

    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken) override
    {
        trace_->Add("start " + name_);
        if (failStart_)
            throw runtime::OrvikError(name_ + " cannot start");
        co_return;
    }

    boost::asio::awaitable<void> StopAsync() override
    {
        trace_->Add("stop " + name_);
        if (failStop_)
            throw runtime::OrvikError(name_ + " cannot stop");
        co_return;
    }

    void FailStart(bool fail) { failStart_ = fail; }
    void FailStop(bool fail) { failStop_ = fail; }

    // Reports as a real adapter does: nothing is built when nobody listens.
    void Report(const std::shared_ptr<records::QuorvexDevice>& device,
                DateTimeOffset timestamp = DateTimeOffset::UtcNow())
    {
        if (DeviceDiscovered().HandlerCount() == 0)
            return;
        const discovery::DiscoveryEventArgs report{device, name_, timestamp};
        DeviceDiscovered().Raise(this, report);
    }

    void ReportRemoved(const std::shared_ptr<records::QuorvexDevice>& device)
    {
        const discovery::DiscoveryEventArgs report{device, name_, DateTimeOffset::UtcNow()};
        DeviceRemoved().Raise(this, report);
    }

    void ReportNeighbor(const std::shared_ptr<records::NeighborDevice>& neighbor,
                        DateTimeOffset timestamp = DateTimeOffset::UtcNow())
    {
        const discovery::GenericDiscoveryEventArgs report{neighbor, name_, timestamp};
        GenericDeviceDiscovered().Raise(this, report);
    }

private:
    std::string name_;
    std::shared_ptr<AdapterTrace> trace_;
    bool failStart_ = false;
    bool failStop_ = false;
};

// Only the interface list and the outbound address are answered; the rest is not for these tests.
class FakeNetworkProvider final : public access::INetworkProvider
{
public:
    void SetInterfaces(std::vector<access::NetworkInterfaceInfo> interfaces)
    {
        const std::lock_guard lock(mutex_);
        interfaces_ = std::move(interfaces);
    }
    void SetOutbound(std::optional<boost::asio::ip::address> address)
    {
        const std::lock_guard lock(mutex_);
        outbound_ = address;
    }
    void FailInterfaceList(bool fail)
    {
        const std::lock_guard lock(mutex_);
        failList_ = fail;
    }

    std::vector<access::NetworkInterfaceInfo> GetNetworkInterfaces() const override
    {
        const std::lock_guard lock(mutex_);
        if (failList_)
            throw runtime::OrvikError("The interface list is not available");
        return interfaces_;
    }

    std::optional<boost::asio::ip::address> GetOutboundAddress(const boost::asio::ip::address&) const override
    {
        const std::lock_guard lock(mutex_);
        return outbound_;
    }

    // The body a GET of the URL answers with status 200; any other URL is refused.
    void SetPage(std::string url, std::string body)
    {
        const std::lock_guard lock(mutex_);
        pages_[std::move(url)] = std::move(body);
    }

    boost::asio::awaitable<access::HttpResponse> GetAsync(std::string url, std::chrono::milliseconds,
                                                          runtime::CancellationToken token, std::size_t,
                                                          access::RedirectScope = access::RedirectScope::AnyHost) override
    {
        token.ThrowIfCancellationRequested();
        access::HttpResponse response;
        {
            const std::lock_guard lock(mutex_);
            const auto found = pages_.find(url);
            if (found == pages_.end())
                throw access::HttpRequestError("Connection refused: " + url);
            response.StatusCode = 200;
            response.Body = found->second;
        }
        co_return response;
    }
    boost::asio::awaitable<bool> PingAsync(boost::asio::ip::address, std::int32_t, runtime::CancellationToken) override
    {
        co_return false;
    }
    boost::asio::awaitable<bool> TryTcpConnectAsync(boost::asio::ip::address, std::int32_t, std::int32_t,
                                                    runtime::CancellationToken) override
    {
        co_return false;
    }
    std::vector<boost::asio::ip::address> GetLocalIPAddresses(const boost::asio::ip::address&,
                                                              const boost::asio::ip::address&) const override
    {
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::vector<access::NetworkInterfaceInfo> interfaces_;
    std::optional<boost::asio::ip::address> outbound_;
    bool failList_ = false;
    std::map<std::string, std::string> pages_;
};

inline access::NetworkInterfaceInfo Interface(std::string name, const std::string& address, const std::string& mask,
                                              access::NetworkInterfaceType type = access::NetworkInterfaceType::Ethernet)
{
    access::NetworkInterfaceInfo info;
    info.Name = std::move(name);
    info.IPv4Address = boost::asio::ip::make_address(address);
    info.SubnetMask = boost::asio::ip::make_address(mask);
    info.InterfaceIndex = 2;
    info.SupportsMulticast = true;
    info.IsOperational = true;
    info.InterfaceType = type;
    return info;
}

inline std::shared_ptr<records::QuorvexDevice> MakeDevice(std::optional<std::string> mac,
                                                          std::optional<std::string> ip = std::nullopt,
                                                          std::optional<std::string> model = std::nullopt)
{
    auto device = std::make_shared<records::QuorvexDevice>();
    device->Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            values.MacAddress = std::move(mac);
            if (ip)
                values.IPAddress = boost::asio::ip::make_address(*ip);
            values.ModelNumber = std::move(model);
        });
    return device;
}

inline std::shared_ptr<records::NeighborDevice> MakeNeighbor(const std::string& ip)
{
    auto neighbor = std::make_shared<records::NeighborDevice>("ip:" + ip);
    neighbor->SetIpAddress(ip);
    return neighbor;
}

} // namespace orvik::test
