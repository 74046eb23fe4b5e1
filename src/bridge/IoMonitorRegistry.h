// The bridge's registry of active I/O monitors: per monitored module its device object, one
// cancellation source, and the tasks that push its line changes as "io.changed" and
// "io.analog.changed".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "io/iolib/KRDevice.h"
#include "io/monitor/IOMonitor.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Cancellation.h"

namespace orvik::records
{
class QuorvexDevice;
}

namespace orvik::service
{
class WebSocketServer;
}

namespace orvik::bridge
{

struct IoMonitorServices
{
    // The device object of a record: a KR device, or none for a device that cannot be monitored.
    // The token is the caller's (a connect may take long).
    std::function<boost::asio::awaitable<std::shared_ptr<io::KRDevice>>(const records::QuorvexDevice& device,
                                                                         runtime::CancellationToken token)>
        CreateDevice;
    // Where the monitor tasks run.
    boost::asio::any_io_executor Executor;
    io::AnalogMonitorOptions Analog;
    // How long the disposal waits for the tasks and the devices' release.
    std::chrono::milliseconds DisposeBound{5000};
};

// Keyed by the standard text of the device's address. The entries are shared: each task holds
// its entry, and so the device, until it has ended, so stopping can let go of the entry at once.
// All operations are thread-safe.
class IoMonitorRegistry
{
public:
    static constexpr std::string_view ChangedType = "io.changed";
    static constexpr std::string_view AnalogChangedType = "io.analog.changed";

    IoMonitorRegistry(service::WebSocketServer& server, IoMonitorServices services);
    // Cancels whatever still runs, without waiting.
    ~IoMonitorRegistry();
    IoMonitorRegistry(const IoMonitorRegistry&) = delete;
    IoMonitorRegistry& operator=(const IoMonitorRegistry&) = delete;

    // The device object of the address's monitor; a new monitor when there is none, or when the
    // one there has lost its link or has a task that ended by an error (that one is stopped
    // first). "Device has no IP address"; "Device does not support IO monitoring"; a failure of
    // the creation as it is. Nothing is stored on failure.
    boost::asio::awaitable<std::shared_ptr<io::KRDevice>> StartAsync(const records::QuorvexDevice& device,
                                                                     runtime::CancellationToken token);
    // Removes the entry, cancels its tasks and releases its device without waiting; nothing when
    // there is none.
    void Stop(std::string_view ipText);
    std::shared_ptr<io::KRDevice> Find(std::string_view ipText) const;
    std::size_t Count() const;

    // Stops every entry and waits, at most DisposeBound, for every task and every release
    // (earlier stops' included) to end. Starting afterwards is refused.
    boost::asio::awaitable<void> DisposeAsync();

    struct Entry;

private:
    void Retire(std::shared_ptr<Entry> entry);
    void StartTasks(const std::shared_ptr<Entry>& entry, bool digital, bool analog);

    service::WebSocketServer& server_;
    IoMonitorServices services_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
    // Set once each stopped entry's tasks and release have ended.
    std::vector<std::shared_ptr<runtime::AsyncSignal>> retiring_;
    bool disposed_ = false;
};

} // namespace orvik::bridge
