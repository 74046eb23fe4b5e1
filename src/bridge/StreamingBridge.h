#pragma once

#include "discovery/DiscoveryEvents.h"
#include "service/logging/Logger.h"
#include "service/runtime/Event.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace orvik::discovery
{
class DeviceManager;
}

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

// Turns the core services' events into messages pushed to every WebSocket client: a maker
// device discovered, removed or changed, a neighbour discovered. Each handler runs on the
// thread that raised its event, writes the payload once, straight into the message text, and
// hands the text to the push server without waiting for the sends, so a slow client never holds
// up discovery.
//
// Construct once the push server runs; Dispose (also by the destructor) before the server and
// DeviceManager go.
class StreamingBridge
{
public:
    using OptionalText = std::optional<std::string>;
    using OptionalAddress = std::optional<boost::asio::ip::address>;

    static const logging::LogEvent<OptionalText, OptionalAddress, std::string> LogDeviceDiscovered;
    static const logging::LogEvent<OptionalText, OptionalAddress, std::string> LogDeviceStateChanged;
    static const logging::LogEvent<std::string, std::optional<std::string>> LogGenericDeviceDiscovered;

    // Subscribes to the four events of the device manager. Both must outlive the bridge.
    StreamingBridge(discovery::DeviceManager& devices, service::WebSocketServer& server,
                    const logging::LoggerFactory& loggers);
    ~StreamingBridge();
    StreamingBridge(const StreamingBridge&) = delete;
    StreamingBridge& operator=(const StreamingBridge&) = delete;

    // The push server, for the handler groups that push messages of their own.
    service::WebSocketServer& Server() const noexcept { return server_; }

    // Drops the subscriptions and returns once no handler of the bridge runs any more; a raise
    // already under way when it was called pushes nothing from then on. Idempotent. Must not be
    // called from inside one of the bridge's handlers.
    void Dispose();

private:
    // Lets a handler run only while the bridge is open, and lets Dispose wait for the ones
    // running: an event raise reads its handler list once, so a handler may still be called
    // after its subscription was dropped.
    class HandlerGate
    {
    public:
        bool Enter();
        void Leave();
        void CloseAndWait();

    private:
        std::mutex mutex_;
        std::condition_variable idle_;
        std::size_t running_ = 0;
        bool closed_ = false;
    };

    void OnDeviceDiscovered(const discovery::DiscoveryEventArgs& report);
    void OnDeviceRemoved(const discovery::DiscoveryEventArgs& report);
    void OnDeviceStateChanged(const discovery::DiscoveryEventArgs& report);
    void OnGenericDeviceDiscovered(const discovery::GenericDiscoveryEventArgs& report);

    template <class Handler> void Guarded(Handler&& handler);

    void PushDevice(std::string_view type, const records::QuorvexDevice& device);

    discovery::DeviceManager& devices_;
    service::WebSocketServer& server_;
    logging::Logger logger_;
    HandlerGate gate_;
    runtime::Subscription discovered_;
    runtime::Subscription removed_;
    runtime::Subscription stateChanged_;
    runtime::Subscription genericDiscovered_;
};

} // namespace orvik::bridge
