#include "bridge/IoMonitorRegistry.h"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "io/monitor/LineChangeRecordsJson.h"
#include "records/models/QuorvexDevice.h"
#include "service/json/IpAddressJson.h"
#include "service/runtime/Errors.h"
#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketServer.h"

namespace orvik::bridge
{

namespace asio = boost::asio;

struct IoMonitorRegistry::Entry
{
    std::shared_ptr<io::KRDevice> Device;
    runtime::CancellationSource Cancellation;
    // As it was when the monitor started; empty when the device had none.
    std::string Mac;
    // A task ended by a failure other than the cancellation.
    std::atomic<bool> Failed = false;
    // Set when the task has ended; none for a task not started.
    std::shared_ptr<runtime::AsyncSignal> DigitalEnded;
    std::shared_ptr<runtime::AsyncSignal> AnalogEnded;
};

namespace
{

asio::awaitable<void> PushDigitalChangesAsync(std::shared_ptr<IoMonitorRegistry::Entry> entry,
                                              service::WebSocketServer& server)
{
    const runtime::CancellationToken token = entry->Cancellation.Token();
    if (token.IsCancellationRequested())
        co_return;
    auto stream = io::IOMonitor::MonitorAsync(entry->Device, token);
    try
    {
        for (;;)
        {
            const io::DigitalLineChange item = co_await stream->Next();
            boost::json::value payload = json::ToValue(item.Change);
            auto& members = payload.as_object();
            members.emplace("mac", entry->Mac);
            members.emplace("lineType", item.IsInput ? "digitalInput" : "digitalOutput");
            // The next change is taken only once every client has this one.
            co_await server.BroadcastAsync(
                service::StreamMessage::Now(std::string(IoMonitorRegistry::ChangedType), std::move(payload)));
        }
    }
    catch (const runtime::OperationCanceledError&)
    {
    }
    catch (const boost::system::system_error& error)
    {
        if (error.code() != asio::error::operation_aborted)
            entry->Failed = true;
    }
    catch (const std::exception&)
    {
        entry->Failed = true;
    }
    stream->Close();
}

asio::awaitable<void> PushAnalogChangesAsync(std::shared_ptr<IoMonitorRegistry::Entry> entry,
                                             service::WebSocketServer& server, io::AnalogMonitorOptions options)
{
    const runtime::CancellationToken token = entry->Cancellation.Token();
    if (token.IsCancellationRequested())
        co_return;
    auto stream = io::AnalogIOMonitor::MonitorAsync(entry->Device, token, options);
    try
    {
        for (;;)
        {
            std::optional<io::AnalogIOLineChangedEventArgs> change = co_await stream->Next();
            if (!change)
                break;
            boost::json::value payload = json::ToValue(*change);
            payload.as_object().emplace("mac", entry->Mac);
            co_await server.BroadcastAsync(
                service::StreamMessage::Now(std::string(IoMonitorRegistry::AnalogChangedType), std::move(payload)));
        }
    }
    catch (const runtime::OperationCanceledError&)
    {
    }
    catch (const boost::system::system_error& error)
    {
        if (error.code() != asio::error::operation_aborted)
            entry->Failed = true;
    }
    catch (const std::exception&)
    {
        entry->Failed = true;
    }
}

bool Needs(const std::shared_ptr<const records::IOCapability>& io, bool digital)
{
    if (!io)
        return false;
    return digital ? (io->DigitalInputCount > 0 || io->DigitalOutputCount > 0)
                   : (io->AnalogInputCount > 0 || io->AnalogOutputCount > 0);
}

std::shared_ptr<runtime::AsyncSignal> Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task)
{
    auto ended = std::make_shared<runtime::AsyncSignal>();
    asio::co_spawn(executor, std::move(task), [ended](std::exception_ptr) { ended->Set(); });
    return ended;
}

asio::awaitable<void> ReleaseAsync(std::shared_ptr<IoMonitorRegistry::Entry> entry)
{
    try
    {
        co_await entry->Device->DisposeAsync();
    }
    catch (const std::exception&)
    {
        // The link may be gone already; the object goes all the same.
    }
    if (entry->DigitalEnded)
        co_await entry->DigitalEnded->WaitAsync();
    if (entry->AnalogEnded)
        co_await entry->AnalogEnded->WaitAsync();
}

asio::awaitable<void> WaitAllAsync(std::vector<std::shared_ptr<runtime::AsyncSignal>> signals)
{
    for (const auto& signal : signals)
        co_await signal->WaitAsync();
}

} // namespace

IoMonitorRegistry::IoMonitorRegistry(service::WebSocketServer& server, IoMonitorServices services)
    : server_(server), services_(std::move(services))
{
}

IoMonitorRegistry::~IoMonitorRegistry()
{
    std::lock_guard lock(mutex_);
    for (auto& [ip, entry] : entries_)
        entry->Cancellation.Cancel();
}

asio::awaitable<std::shared_ptr<io::KRDevice>> IoMonitorRegistry::StartAsync(const records::QuorvexDevice& device,
                                                                            runtime::CancellationToken token)
{
    const records::QuorvexDeviceSnapshot values = device.Snapshot();
    if (!values.IPAddress)
        throw runtime::InvalidOperationError("Device has no IP address");
    const std::string ip = json::IpAddressText(*values.IPAddress);

    if (std::shared_ptr<Entry> existing = [&] {
            std::lock_guard lock(mutex_);
            const auto found = entries_.find(ip);
            return found == entries_.end() ? nullptr : found->second;
        }())
    {
        // A monitor whose link has gone or whose task has failed would stay silent for good:
        // nothing reconnects it. It makes way for a new one.
        bool live = !existing->Failed;
        if (live)
            live = co_await existing->Device->IsConnectedAsync();
        if (live)
            co_return existing->Device;
        Stop(ip);
    }

    if (std::lock_guard lock(mutex_); disposed_)
        throw runtime::ObjectDisposedError("StreamingBridge");
    if (!services_.CreateDevice)
        throw runtime::InvalidOperationError("Device does not support IO monitoring");
    std::shared_ptr<io::KRDevice> created = co_await services_.CreateDevice(device, token);
    if (!created)
        throw runtime::InvalidOperationError("Device does not support IO monitoring");

    auto entry = std::make_shared<Entry>();
    entry->Device = created;
    entry->Mac = values.MacAddress.value_or("");
    {
        std::unique_lock lock(mutex_);
        const auto found = entries_.find(ip);
        if (disposed_ || found != entries_.end())
        {
            // Disposed meanwhile, or another start for the address won the race: ours goes.
            std::shared_ptr<io::KRDevice> winner = disposed_ ? nullptr : found->second->Device;
            lock.unlock();
            Retire(entry);
            if (!winner)
                throw runtime::ObjectDisposedError("StreamingBridge");
            co_return winner;
        }
        entries_.emplace(ip, entry);
    }
    StartTasks(entry, Needs(values.Capabilities.IO, true), Needs(values.Capabilities.IO, false));
    co_return created;
}

void IoMonitorRegistry::StartTasks(const std::shared_ptr<Entry>& entry, bool digital, bool analog)
{
    // The signals are set before the tasks start, so a stop that follows at once sees them.
    if (digital)
        entry->DigitalEnded = std::make_shared<runtime::AsyncSignal>();
    if (analog)
        entry->AnalogEnded = std::make_shared<runtime::AsyncSignal>();
    if (digital)
        asio::co_spawn(services_.Executor, PushDigitalChangesAsync(entry, server_),
                       [ended = entry->DigitalEnded](std::exception_ptr) { ended->Set(); });
    if (analog)
        asio::co_spawn(services_.Executor, PushAnalogChangesAsync(entry, server_, services_.Analog),
                       [ended = entry->AnalogEnded](std::exception_ptr) { ended->Set(); });
}

void IoMonitorRegistry::Stop(std::string_view ipText)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(ipText);
        if (found == entries_.end())
            return;
        entry = std::move(found->second);
        entries_.erase(found);
    }
    Retire(std::move(entry));
}

void IoMonitorRegistry::Retire(std::shared_ptr<Entry> entry)
{
    entry->Cancellation.Cancel();
    auto released = Spawn(services_.Executor, ReleaseAsync(std::move(entry)));
    std::lock_guard lock(mutex_);
    std::erase_if(retiring_, [](const auto& signal) { return signal->IsSet(); });
    retiring_.push_back(std::move(released));
}

std::shared_ptr<io::KRDevice> IoMonitorRegistry::Find(std::string_view ipText) const
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(ipText);
    return found == entries_.end() ? nullptr : found->second->Device;
}

std::size_t IoMonitorRegistry::Count() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

asio::awaitable<void> IoMonitorRegistry::DisposeAsync()
{
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
    {
        std::lock_guard lock(mutex_);
        disposed_ = true;
        entries.swap(entries_);
    }
    for (auto& [ip, entry] : entries)
        Retire(std::move(entry));
    std::vector<std::shared_ptr<runtime::AsyncSignal>> waits;
    {
        std::lock_guard lock(mutex_);
        waits = retiring_;
    }
    try
    {
        co_await runtime::WithCancellationAsync(WaitAllAsync(std::move(waits)), runtime::CancellationToken(),
                                                services_.DisposeBound);
    }
    catch (const runtime::TimeoutError&)
    {
        // A task still inside a broadcast to a stalled client; it ends with that send.
    }
}

} // namespace orvik::bridge
