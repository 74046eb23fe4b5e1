#include "io/rpc/IoHandler.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "bridge/StreamingBridge.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "service/json/IpAddressJson.h"
#include "service/runtime/Errors.h"

namespace orvik::io
{

namespace
{

constexpr std::string_view DigitalInputType = "digitalInput";
constexpr std::string_view DigitalOutputType = "digitalOutput";
constexpr std::string_view AnalogInputType = "analogInput";
constexpr std::string_view AnalogOutputType = "analogOutput";

// The metadata entries of one line type, in page order.
std::vector<const records::IOLineMetadata*> EntriesOfType(const records::IOLineList* metadata, std::string_view type)
{
    std::vector<const records::IOLineMetadata*> entries;
    if (metadata == nullptr)
        return entries;
    for (const auto& entry : *metadata)
    {
        if (entry.LineType == type)
            entries.push_back(&entry);
    }
    return entries;
}

const records::IOLineList* MetadataOf(const records::QuorvexDeviceSnapshot& record)
{
    if (!record.LineInfo || !record.LineInfo->Lines || record.LineInfo->Lines->empty())
        return nullptr;
    return record.LineInfo->Lines.get();
}

boost::json::object LineEntry(std::int64_t index, boost::json::value value, std::string_view type, std::string name,
                              const std::optional<std::string>& unit)
{
    boost::json::object entry;
    entry.emplace("index", index);
    entry.emplace("value", std::move(value));
    entry.emplace("type", type);
    entry.emplace("name", std::move(name));
    entry.emplace("unit", unit ? boost::json::value(*unit) : boost::json::value(nullptr));
    return entry;
}

boost::asio::awaitable<void> AppendAnalogLines(boost::json::array& lines, const IOList& list,
                                               const records::IOLineList* metadata, std::string_view type,
                                               std::string_view defaultPrefix)
{
    const auto entries = EntriesOfType(metadata, type);
    for (std::size_t i = 0; i < list.Count(); ++i)
    {
        double value = 0;
        try
        {
            value = co_await list[i].AValueAsync();
        }
        catch (const std::exception&)
        {
            value = 0;
        }
        if (!std::isfinite(value))
            value = 0;
        const records::IOLineMetadata* entry = i < entries.size() ? entries[i] : nullptr;
        std::string name = entry && !entry->Name.empty() ? entry->Name : std::string(defaultPrefix) + std::to_string(i);
        lines.push_back(LineEntry(static_cast<std::int64_t>(i), boost::json::value(value), type, std::move(name),
                                  entry ? entry->Unit : std::nullopt));
    }
}

// A position in a line list; negative positions fail like those past the end.
IOLine& LineAt(const IOList& list, std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= list.Count())
        throw std::out_of_range("Index was out of range. Must be non-negative and less than the size of the collection. (Parameter 'index')");
    return list[static_cast<std::size_t>(index)];
}

} // namespace

IoHandler::IoHandler(discovery::DeviceManager& devices, bridge::StreamingBridge& bridge)
    : devices_(devices), bridge_(bridge)
{
}

void IoHandler::Register(service::RpcBinder& binder)
{
    binder.Method("io.monitor.start", this, &IoHandler::HandleMonitorStart);
    binder.Method("io.monitor.stop", this, &IoHandler::HandleMonitorStop);
    binder.Method("io.write", this, &IoHandler::HandleWrite);
    binder.Method("io.analog.write", this, &IoHandler::HandleAnalogWrite);
}

std::string IoHandler::RegistryKey(const std::string& ip)
{
    try
    {
        return json::IpAddressText(json::ParseIpAddress(ip));
    }
    catch (const std::exception&)
    {
        return ip;
    }
}

std::shared_ptr<KRDevice> IoHandler::ActiveDevice(const std::string& ip) const
{
    auto device = bridge_.GetActiveIODevice(RegistryKey(ip));
    if (!device)
        throw runtime::InvalidOperationError("No active IO monitor for " + ip + ". Start monitoring first.");
    return device;
}

boost::asio::awaitable<boost::json::value> IoHandler::HandleMonitorStart(const IoAddressParams& params,
                                                                         runtime::CancellationToken token)
{
    const boost::asio::ip::address address = json::ParseIpAddress(params.Ip);

    std::shared_ptr<records::QuorvexDevice> record;
    for (const auto& candidate : devices_.Discovery().Devices().Values())
    {
        const auto candidateAddress = candidate->IPAddress();
        if (candidateAddress && *candidateAddress == address)
        {
            record = candidate;
            break;
        }
    }
    if (!record)
        record = co_await devices_.GetDeviceInfoAsync(address, token);
    if (!record)
        throw runtime::InvalidOperationError("Device not found at " + json::IpAddressText(address));

    const std::shared_ptr<KRDevice> device = co_await bridge_.StartIOMonitorAsync(*record, token);

    boost::json::object result;
    result.emplace("ok", true);
    result.emplace("ip", params.Ip);
    const auto mac = record->MacAddress();
    result.emplace("mac", mac ? boost::json::value(*mac) : boost::json::value(nullptr));
    // A failure from here on leaves the monitor running.
    result.emplace("lines", co_await BuildInitialLineState(*device, *record));
    co_return boost::json::value(std::move(result));
}

service::OkResult IoHandler::HandleMonitorStop(const IoAddressParams& params)
{
    bridge_.StopIOMonitor(RegistryKey(params.Ip));
    return service::OkResult{};
}

boost::asio::awaitable<service::OkResult> IoHandler::HandleWrite(const IoWriteParams& params)
{
    const std::shared_ptr<KRDevice> device = ActiveDevice(params.Ip);
    IOLine& line = LineAt(device->IOLines(), params.LineIndex);
    co_await line.SetValueAsync(params.Value);
    co_return service::OkResult{};
}

boost::asio::awaitable<service::OkResult> IoHandler::HandleAnalogWrite(const IoAnalogWriteParams& params)
{
    const std::shared_ptr<KRDevice> device = ActiveDevice(params.Ip);
    IOLine& line = LineAt(device->AOutputs(), params.LineIndex);
    co_await line.SetAValueAsync(params.Value);
    co_return service::OkResult{};
}

std::optional<std::string> IoHandler::ResolveDigitalLineName(const records::IOLineList* metadata, bool isInput,
                                                             std::int32_t inputsSeen, std::int32_t outputsSeen)
{
    if (metadata == nullptr)
        return std::nullopt;
    const auto entries = EntriesOfType(metadata, isInput ? DigitalInputType : DigitalOutputType);
    const std::int32_t n = isInput ? inputsSeen : outputsSeen;
    if (n < 0 || static_cast<std::size_t>(n) >= entries.size())
        return std::nullopt;
    return entries[static_cast<std::size_t>(n)]->Name;
}

boost::asio::awaitable<boost::json::array> IoHandler::BuildInitialLineState(KRDevice& device,
                                                                            const records::QuorvexDevice& record)
{
    const records::QuorvexDeviceSnapshot values = record.Snapshot();
    const records::IOLineList* metadata = MetadataOf(values);
    boost::json::array lines;

    const auto& io = values.Capabilities.IO;
    if (io && (io->DigitalInputCount > 0 || io->DigitalOutputCount > 0))
    {
        std::int32_t inputsSeen = 0;
        std::int32_t outputsSeen = 0;
        for (const auto& line : device.IOLines())
        {
            const bool isInput = device.Inputs().Contains(*line);
            if (!isInput && !device.Outputs().Contains(*line))
                continue;
            const std::int32_t n = isInput ? inputsSeen : outputsSeen;
            std::optional<std::string> name = ResolveDigitalLineName(metadata, isInput, inputsSeen, outputsSeen);
            if (!name)
                name = std::string(isInput ? "DI " : "DO ") + std::to_string(n);
            const std::int32_t value = co_await line->ValueAsync();
            lines.push_back(LineEntry(line->IONumber, boost::json::value(value),
                                      isInput ? DigitalInputType : DigitalOutputType, std::move(*name), std::nullopt));
            (isInput ? inputsSeen : outputsSeen) += 1;
        }
    }
    co_await AppendAnalogLines(lines, device.AInputs(), metadata, AnalogInputType, "AIn ");
    co_await AppendAnalogLines(lines, device.AOutputs(), metadata, AnalogOutputType, "AOut ");
    co_return lines;
}

} // namespace orvik::io
