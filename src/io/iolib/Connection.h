// Links to a remote I/O module: open and close them, tell whether they are alive, and watch them
// in the background while anybody listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "service/runtime/AsyncMutex.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Event.h"

namespace orvik::io
{

class Connection;
class QXStream;

// (sender, property name, new value); the property name is "IsConnected" or "IsAvailable".
// Called on the thread that saw the change, with no lock of the connection held.
using ConnectionStatusChangedEventHandler =
    std::function<void(Connection& sender, std::string_view propertyName, bool value)>;

// One subscription to a connection's status event. The status poll runs while at least one is
// held; Unsubscribe (or destruction) ends it once.
class ConnectionStatusSubscription
{
public:
    ConnectionStatusSubscription() = default;
    ConnectionStatusSubscription(ConnectionStatusSubscription&&) noexcept = default;
    ConnectionStatusSubscription& operator=(ConnectionStatusSubscription&& other) noexcept;
    ConnectionStatusSubscription(const ConnectionStatusSubscription&) = delete;
    ConnectionStatusSubscription& operator=(const ConnectionStatusSubscription&) = delete;
    ~ConnectionStatusSubscription() { Unsubscribe(); }

    void Unsubscribe() noexcept;
    bool IsActive() const noexcept { return subscription_.IsActive(); }

private:
    friend class Connection;
    ConnectionStatusSubscription(std::weak_ptr<Connection> connection, runtime::Subscription subscription)
        : connection_(std::move(connection)), subscription_(std::move(subscription))
    {
    }

    std::weak_ptr<Connection> connection_;
    runtime::Subscription subscription_;
};

class IConnection
{
public:
    virtual ~IConnection() = default;

    // Probes the link each time it is asked.
    virtual boost::asio::awaitable<bool> IsConnectedAsync() = 0;
    [[nodiscard]] virtual ConnectionStatusSubscription
    SubscribeConnectionStatusChanged(ConnectionStatusChangedEventHandler handler) = 0;
    // The open stream; null while disconnected.
    virtual std::shared_ptr<QXStream> Stream() const = 0;
    virtual boost::asio::awaitable<void> ConnectAsync() = 0;
    virtual boost::asio::awaitable<void> DisconnectAsync() = 0;
    // Stops the status poll, then disconnects.
    virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// Owned through std::shared_ptr (the status poll holds a weak reference). All operations may be
// called from any thread. Connect and Disconnect are serialised; a probe waits for a protocol
// exchange in flight and an exchange for a probe.
class Connection : public IConnection, public std::enable_shared_from_this<Connection>
{
public:
    static constexpr std::int32_t DefaultTcpPort = 9500;
    static constexpr std::int32_t DefaultBaudRate = 115200;
    static constexpr std::int32_t DefaultConnectTimeout = 20000;

    // Stops the status poll; the concrete connection closes what it still holds.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A TCP connection when the address is an IPv4 or IPv6 address text (on `number`, 9500 for
    // 0, with a connect time-out of 20000 ms); otherwise a serial connection on the port of that
    // name (at `number` baud, 115200 for 0). Only 0 selects a default. Opens nothing.
    static std::shared_ptr<Connection> Create(const boost::asio::any_io_executor& executor,
                                              std::optional<std::string> address, std::int32_t number,
                                              std::int32_t timeout);

    boost::asio::awaitable<bool> IsConnectedAsync() override;
    ConnectionStatusSubscription SubscribeConnectionStatusChanged(ConnectionStatusChangedEventHandler handler) override;
    boost::asio::awaitable<void> ConnectAsync() override;
    boost::asio::awaitable<void> DisconnectAsync() override;
    boost::asio::awaitable<void> DisposeAsync() override;

    // Link time-out and status poll interval, in milliseconds.
    std::int32_t Timeout() const noexcept { return timeout_; }
    // The last known states, without probing.
    bool LastKnownIsConnected() const;
    bool LastKnownIsAvailable() const;
    // Whether the status poll is running.
    bool IsPolling() const;

    // "TCPConnection 192.168.0.20:9500", "SerialConnection COM3 @ 115200".
    virtual std::string ToString() const = 0;

protected:
    Connection(boost::asio::any_io_executor executor, std::int32_t timeout);

    // Status changes seen under a lock, raised once the locks are released.
    class PendingStatus
    {
    public:
        void Add(std::string_view property, bool value) { changes_.push_back({property, value}); }

    private:
        friend class Connection;
        struct Change
        {
            std::string_view Property;
            bool Value;
        };
        std::vector<Change> changes_;
    };

    void SetIsConnected(bool value, PendingStatus& pending);
    void SetIsAvailable(bool value, PendingStatus& pending);
    void Raise(const PendingStatus& pending);

    virtual boost::asio::awaitable<bool> ComputeIsConnectedValueAsync() = 0;
    // The status poll's view of the link: stores IsConnected from the probe by default.
    virtual boost::asio::awaitable<void> NewValueIsConnectedAsync(PendingStatus& pending);
    virtual boost::asio::awaitable<bool> ComputeIsAvailableValueAsync() = 0;
    // Open the link and its stream; on failure nothing is stored.
    virtual boost::asio::awaitable<void> ConnectCoreAsync() = 0;
    // Close the stream and the link, when there are any.
    virtual boost::asio::awaitable<void> DisconnectCoreAsync() = 0;
    // Whether a link (live or dead) is held that closing would release.
    virtual bool HoldsLink() const = 0;

    const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }

private:
    friend class ConnectionStatusSubscription;
    void Unsubscribe(runtime::Subscription& subscription);
    void StartPollingForChanges();
    void StopPollingForChanges();
    static boost::asio::awaitable<void> PollLoopAsync(std::weak_ptr<Connection> weak, runtime::CancellationToken stop);
    boost::asio::awaitable<void> PollTickAsync();
    boost::asio::awaitable<void> DisconnectLockedAsync(PendingStatus& pending);

    const boost::asio::any_io_executor executor_;
    const std::int32_t timeout_;

    mutable std::mutex isConnectedMutex_;
    bool isConnected_ = false;
    mutable std::mutex isAvailableMutex_;
    bool isAvailable_ = true;

    runtime::Event<Connection&, std::string_view, bool> statusChanged_;
    std::mutex eventMutex_;
    std::int32_t subscriberCount_ = 0;

    mutable std::mutex pollMutex_;
    bool polling_ = false;
    std::optional<runtime::CancellationSource> pollStop_;

    runtime::AsyncMutex connectLock_;
};

} // namespace orvik::io
