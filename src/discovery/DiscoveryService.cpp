#include "discovery/DiscoveryService.h"

#include "access/network/INetworkProvider.h"
#include "access/network/IPAddressUtilities.h"
#include "discovery/NeighborEnrichmentState.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace orvik::discovery
{

using logging::LogEvent;
using logging::LogLevel;

namespace
{

constexpr std::string_view UnknownText = "unknown";

} // namespace

const LogEvent<std::string_view> DiscoveryService::LogAdapterStarting{LogLevel::Information, "LogAdapterStarting",
                                                                       "Starting discovery adapter: {AdapterName}"};
const LogEvent<std::string_view> DiscoveryService::LogAdapterStopping{LogLevel::Information, "LogAdapterStopping",
                                                                       "Stopping discovery adapter: {AdapterName}"};
const LogEvent<std::string_view> DiscoveryService::LogIgnoringNoMac{
    LogLevel::Debug, "LogIgnoringNoMac", "Ignoring discovered device with no MAC address from {Adapter}"};
const LogEvent<std::string, std::optional<boost::asio::ip::address>, std::string_view, std::string, std::string>
    DiscoveryService::LogDeviceDiscovered{
        LogLevel::Information, "LogDeviceDiscovered",
        "Device discovered: {Mac} at {IP} via {Adapter} on {Interface} ({InterfaceType})"};
const LogEvent<std::string, std::string_view> DiscoveryService::LogDuplicateDevice{
    LogLevel::Debug, "LogDuplicateDevice", "Duplicate device {Mac} from {Adapter} \u2014 deduplicated"};
const LogEvent<std::string, std::string, std::string_view> DiscoveryService::LogGenericDeviceDiscovered{
    LogLevel::Debug, "LogGenericDeviceDiscovered", "Generic device discovered: {Id} ({Manufacturer}) via {Adapter}"};
const LogEvent<std::string, std::string> DiscoveryService::LogRekeyed{LogLevel::Debug, "LogRekeyed",
                                                                      "Re-keyed {OldId} \u2192 {Mac} via ARP"};
const LogEvent<std::string, std::string_view> DiscoveryService::LogAutoPromoted{
    LogLevel::Information, "LogAutoPromoted", "Auto-promoted Quorvex device {Ip} to dashboard via {Adapter}"};
const LogEvent<std::string, std::string_view> DiscoveryService::LogDeviceRemoved{
    LogLevel::Information, "LogDeviceRemoved", "Device removed: {Mac} via {Adapter}"};

// The three handlers given to one adapter, dropped in this order.
struct DiscoveryService::AdapterSubscriptions
{
    runtime::Subscription deviceDiscovered;
    runtime::Subscription deviceRemoved;
    runtime::Subscription genericDeviceDiscovered;

    bool IsActive() const
    {
        return deviceDiscovered.IsActive() || deviceRemoved.IsActive() || genericDeviceDiscovered.IsActive();
    }

    void Unsubscribe()
    {
        deviceDiscovered.Unsubscribe();
        deviceRemoved.Unsubscribe();
        genericDeviceDiscovered.Unsubscribe();
    }
};

DiscoveryService::DiscoveryService(std::vector<std::shared_ptr<IDiscoveryAdapter>> adapters,
                                   const logging::LoggerFactory& loggers,
                                   std::shared_ptr<access::INetworkProvider> network, std::size_t neighborCapacity,
                                   std::optional<NeighborEnrichmentSettings> enrichment)
    : adapters_(std::move(adapters)),
      logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory))),
      network_(std::move(network)),
      neighbors_(neighborCapacity)
{
    if (enrichment)
        enrichment_ = std::make_unique<Enrichment>(std::move(*enrichment));
    subscriptions_.reserve(adapters_.size());
    for (std::size_t i = 0; i < adapters_.size(); ++i)
        subscriptions_.push_back(std::make_unique<AdapterSubscriptions>());
}

DiscoveryService::~DiscoveryService()
{
    for (const auto& subscriptions : subscriptions_)
        subscriptions->Unsubscribe();
    if (enrichment_)
    {
        const std::lock_guard lock(enrichment_->Mutex);
        if (enrichment_->Run)
            enrichment_->Run->Stop.Cancel();
    }
}

boost::asio::awaitable<void> DiscoveryService::DisposeAsync()
{
    for (const auto& subscriptions : subscriptions_)
        subscriptions->Unsubscribe();
    co_await EndEnrichmentRunAsync();
}

boost::asio::awaitable<void> DiscoveryService::StartAsync(runtime::CancellationToken token)
{
    // A second start would otherwise subscribe every adapter twice and leave a loop of the
    // first start running with nobody to stop it.
    bool anySubscribed = false;
    for (const auto& subscriptions : subscriptions_)
        anySubscribed = anySubscribed || subscriptions->IsActive();
    if (anySubscribed)
        co_await StopAsync();

    for (std::size_t i = 0; i < adapters_.size(); ++i)
    {
        IDiscoveryAdapter& adapter = *adapters_[i];
        AdapterSubscriptions& subscriptions = *subscriptions_[i];
        subscriptions.deviceDiscovered = adapter.DeviceDiscovered().Subscribe(
            [this](EventSender, const DiscoveryEventArgs& report) { OnAdapterDeviceDiscovered(report); });
        subscriptions.deviceRemoved = adapter.DeviceRemoved().Subscribe(
            [this](EventSender, const DiscoveryEventArgs& report) { OnAdapterDeviceRemoved(report); });
        subscriptions.genericDeviceDiscovered = adapter.GenericDeviceDiscovered().Subscribe(
            [this](EventSender, const GenericDiscoveryEventArgs& report) { OnAdapterGenericDeviceDiscovered(report); });
    }
    co_await EndEnrichmentRunAsync();
    BeginEnrichmentRun(co_await boost::asio::this_coro::executor, token);
    for (const auto& adapter : adapters_)
    {
        LogAdapterStarting(logger_, adapter->ProtocolName());
        co_await adapter->StartAsync(token);
    }
}

boost::asio::awaitable<void> DiscoveryService::StopAsync()
{
    for (std::size_t i = 0; i < adapters_.size(); ++i)
    {
        LogAdapterStopping(logger_, adapters_[i]->ProtocolName());
        co_await adapters_[i]->StopAsync();
        subscriptions_[i]->Unsubscribe();
    }
    co_await EndEnrichmentRunAsync();
}

boost::asio::awaitable<void> DiscoveryService::RestartAsync(runtime::CancellationToken token)
{
    co_await StopAsync();
    devices_.Clear();
    neighbors_.Clear();
    co_await StartAsync(std::move(token));
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
DiscoveryService::AddDeviceManuallyAsync(boost::asio::ip::address address, runtime::CancellationToken token)
{
    ManualEntryAdapter* manual = FindManualAdapter();
    if (manual == nullptr)
    {
        logger_.Log(LogLevel::Warning, "No ManualEntryAdapter registered; cannot add device manually");
        co_return nullptr;
    }

    std::shared_ptr<records::QuorvexDevice> device = co_await manual->AddDeviceAsync(address, std::move(token));
    if (device == nullptr)
        co_return nullptr;

    // While discovery runs the adapter's own report has registered a new device already, so
    // this insert finds it; while discovery is stopped nobody heard that report, and the device
    // is registered and announced here.
    const std::optional<std::string> mac = device->MacAddress();
    if (mac && !mac->empty() && devices_.TryAdd(*mac, device) == RegistryInsert::Added)
    {
        ResolveNetworkInterface(*device);
        if (deviceDiscovered_.HandlerCount() != 0)
        {
            const DiscoveryEventArgs report{device, std::string(ManualAdapterName), DateTimeOffset::UtcNow()};
            deviceDiscovered_.Raise(this, report);
        }
    }
    co_return device;
}

bool DiscoveryService::AddPromotedDevice(const std::shared_ptr<records::QuorvexDevice>& device,
                                         std::string_view sourceTag)
{
    if (device == nullptr)
        throw runtime::ArgumentError("Value cannot be null. (Parameter 'device')");
    if (sourceTag.empty())
        throw runtime::ArgumentError("The value cannot be an empty string. (Parameter 'sourceTag')");

    const std::optional<std::string> mac = device->MacAddress();
    if (!mac || mac->empty())
    {
        LogIgnoringNoMac(logger_, sourceTag);
        return false;
    }
    if (devices_.TryAdd(*mac, device) != RegistryInsert::Added)
    {
        if (const auto registered = devices_.Find(*mac))
            registered->SetLastSeen(DateTimeOffset::UtcNow());
        return false;
    }
    const DiscoveryEventArgs report{device, std::string(sourceTag), DateTimeOffset::UtcNow()};
    Announce(device, *mac, sourceTag, &report);
    return true;
}

void DiscoveryService::OnAdapterDeviceDiscovered(const DiscoveryEventArgs& report)
{
    const std::optional<std::string> mac = report.Device ? report.Device->MacAddress() : std::nullopt;
    if (!mac || mac->empty())
    {
        LogIgnoringNoMac(logger_, report.AdapterName);
        return;
    }
    if (devices_.TryAdd(*mac, report.Device) == RegistryInsert::Added)
    {
        Announce(report.Device, *mac, report.AdapterName, &report);
        return;
    }
    // Adapters report a device every cycle: a known one only shows it is still there, and the
    // registered object keeps everything else it has.
    if (const auto registered = devices_.Find(*mac))
        registered->SetLastSeen(report.Timestamp);
    LogDuplicateDevice(logger_, *mac, report.AdapterName);
}

void DiscoveryService::Announce(const std::shared_ptr<records::QuorvexDevice>& device, const std::string& mac,
                                std::string_view adapterName, const DiscoveryEventArgs* report)
{
    ResolveNetworkInterface(*device);
    if (logger_.IsEnabled(LogDeviceDiscovered.Level()))
    {
        const records::QuorvexDeviceSnapshot values = device->Snapshot();
        LogDeviceDiscovered(logger_, mac, values.IPAddress, adapterName,
                            values.NetworkInterfaceName.value_or(std::string(UnknownText)),
                            values.NetworkInterfaceType.value_or(std::string(UnknownText)));
    }
    deviceDiscovered_.Raise(this, *report);
}

void DiscoveryService::OnAdapterDeviceRemoved(const DiscoveryEventArgs& report)
{
    const std::optional<std::string> mac = report.Device ? report.Device->MacAddress() : std::nullopt;
    if (!mac || mac->empty())
        return;
    // A leaving notice names its device only by the MAC in its USN, which any host can send; only
    // the device's own address may take it off the registry.
    const std::optional<boost::asio::ip::address> sender = report.Device->IPAddress();
    bool otherSender = false;
    const auto removed = devices_.RemoveIf(*mac,
                                           [&](const records::QuorvexDevice& registered)
                                           {
                                               if (!sender || registered.IPAddress() == sender)
                                                   return true;
                                               otherSender = true;
                                               return false;
                                           });
    if (otherSender)
    {
        logger_.Log(LogLevel::Debug, "Ignoring removal of {Mac} announced by {IP}, which is not its address", *mac,
                    sender->to_string());
        return;
    }
    if (removed == nullptr)
        return;
    LogDeviceRemoved(logger_, *mac, report.AdapterName);
    deviceRemoved_.Raise(this, report);
}

void DiscoveryService::TrackOrMergeNeighborDevice(const GenericDiscoveryEventArgs& report)
{
    if (report.Device == nullptr)
        return;
    const std::string id = report.Device->DeviceId();
    if (id.empty())
        return;

    switch (neighbors_.TryAdd(id, report.Device))
    {
    case RegistryInsert::Added:
        if (logger_.IsEnabled(LogGenericDeviceDiscovered.Level()))
        {
            LogGenericDeviceDiscovered(logger_, id, report.Device->Manufacturer().value_or(std::string(UnknownText)),
                                       report.AdapterName);
        }
        genericDeviceDiscovered_.Raise(this, report);
        break;
    case RegistryInsert::Present:
        // A re-key may have taken the entry away since the insert failed; the report then goes.
        if (const auto registered = neighbors_.Find(id))
            MergeNeighborMetadata(*registered, report);
        break;
    case RegistryInsert::RefusedFirst:
        logger_.Log(LogLevel::Warning,
                    "Neighbour registry is full ({Capacity} devices); newly seen neighbours are dropped until "
                    "entries leave",
                    neighbors_.Capacity());
        break;
    case RegistryInsert::Refused:
        break;
    }
}

void DiscoveryService::MergeNeighborMetadata(records::NeighborDevice& registered,
                                             const GenericDiscoveryEventArgs& report) const
{
    const records::NeighborDeviceSnapshot seen = report.Device->Snapshot();
    registered.SetLastSeen(report.Timestamp);
    for (const records::DiscoverySource& source : seen.DiscoverySourcesList)
        registered.MergeSource(source);
    // Any host can send a new service name with every report; a neighbour keeps a bounded list.
    if (AddServicesBounded(registered, seen.ServicesList))
        logger_.Log(LogLevel::Debug, "Neighbour {Id} lists {Count} services already; further ones are dropped",
                    registered.DeviceId(), static_cast<std::int32_t>(MaxNeighborServices));
    registered.Update(
        [&seen](records::NeighborDeviceSnapshot& values)
        {
            // A name the neighbour already has is never replaced by a later report's.
            const auto fill = [](std::optional<std::string>& target, const std::optional<std::string>& offered)
            {
                if (!target && offered)
                    target = offered;
            };
            fill(values.FriendlyName, seen.FriendlyName);
            fill(values.Manufacturer, seen.Manufacturer);
            fill(values.Model, seen.Model);
            fill(values.WebUrl, seen.WebUrl);
        });
}

void DiscoveryService::ResolveNetworkInterface(records::QuorvexDevice& device) const
{
    const std::optional<boost::asio::ip::address> address = device.IPAddress();
    if (!address || network_ == nullptr)
        return;
    try
    {
        const std::vector<access::NetworkInterfaceInfo> interfaces = network_->GetNetworkInterfaces();
        std::optional<access::NetworkInterfaceInfo> chosen =
            access::IPAddressUtilities::FindMatchingInterface(interfaces, *address);
        if (!chosen)
        {
            if (const auto local = network_->GetOutboundAddress(*address))
            {
                for (const access::NetworkInterfaceInfo& entry : interfaces)
                {
                    if (entry.IPv4Address == *local)
                    {
                        chosen = entry;
                        break;
                    }
                }
            }
        }
        if (!chosen)
            return;
        const std::string_view kind = access::IPAddressUtilities::ClassifyInterface(*chosen);
        device.Update(
            [&](records::QuorvexDeviceSnapshot& values)
            {
                values.NetworkInterfaceName = chosen->Name;
                values.NetworkInterfaceType = std::string(kind);
            });
    }
    catch (const std::exception& error)
    {
        // Which interface reaches a device is a detail for the application; the device itself
        // is registered, so it must still be announced.
        logger_.Log(LogLevel::Debug, logging::LogException(error),
                    "Could not resolve the network interface of {Mac} at {IP}",
                    device.MacAddress().value_or(std::string(UnknownText)), *address);
    }
}

ManualEntryAdapter* DiscoveryService::FindManualAdapter() const
{
    for (const auto& adapter : adapters_)
    {
        if (text::EqualsIgnoreAsciiCase(adapter->ProtocolName(), ManualAdapterName))
            return dynamic_cast<ManualEntryAdapter*>(adapter.get());
    }
    return nullptr;
}

} // namespace orvik::discovery
