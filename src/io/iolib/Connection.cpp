#include "io/iolib/Connection.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "io/iolib/QXStream.h"
#include "io/iolib/SerialConnection.h"
#include "io/iolib/TCPConnection.h"
#include "service/runtime/Awaitables.h"

namespace orvik::io
{

namespace asio = boost::asio;

namespace
{
constexpr std::string_view IsConnectedProperty = "IsConnected";
constexpr std::string_view IsAvailableProperty = "IsAvailable";
} // namespace

// ---- subscription ----------------------------------------------------------------------------

ConnectionStatusSubscription& ConnectionStatusSubscription::operator=(ConnectionStatusSubscription&& other) noexcept
{
    if (this != &other)
    {
        Unsubscribe();
        connection_ = std::move(other.connection_);
        subscription_ = std::move(other.subscription_);
    }
    return *this;
}

void ConnectionStatusSubscription::Unsubscribe() noexcept
{
    if (!subscription_.IsActive())
        return;
    if (auto connection = connection_.lock())
        connection->Unsubscribe(subscription_);
    else
        subscription_.Unsubscribe();
    connection_.reset();
}

// ---- connection ------------------------------------------------------------------------------

Connection::Connection(asio::any_io_executor executor, std::int32_t timeout)
    : executor_(std::move(executor)), timeout_(timeout)
{
}

Connection::~Connection()
{
    StopPollingForChanges();
}

std::shared_ptr<Connection> Connection::Create(const asio::any_io_executor& executor,
                                               std::optional<std::string> address, std::int32_t number,
                                               std::int32_t timeout)
{
    if (address)
    {
        boost::system::error_code error;
        const auto ip = asio::ip::make_address(*address, error);
        if (!error)
        {
            return std::make_shared<TCPConnection>(executor, ip.to_string(), number == 0 ? DefaultTcpPort : number,
                                                   timeout, DefaultConnectTimeout);
        }
    }
    return std::make_shared<SerialConnection>(executor, address.value_or(std::string()),
                                              number == 0 ? DefaultBaudRate : number, timeout);
}

bool Connection::LastKnownIsConnected() const
{
    std::lock_guard lock(isConnectedMutex_);
    return isConnected_;
}

bool Connection::LastKnownIsAvailable() const
{
    std::lock_guard lock(isAvailableMutex_);
    return isAvailable_;
}

bool Connection::IsPolling() const
{
    std::lock_guard lock(pollMutex_);
    return polling_;
}

void Connection::SetIsConnected(bool value, PendingStatus& pending)
{
    std::lock_guard lock(isConnectedMutex_);
    if (isConnected_ == value)
        return;
    isConnected_ = value;
    pending.Add(IsConnectedProperty, value);
}

void Connection::SetIsAvailable(bool value, PendingStatus& pending)
{
    std::lock_guard lock(isAvailableMutex_);
    if (isAvailable_ == value)
        return;
    isAvailable_ = value;
    pending.Add(IsAvailableProperty, value);
}

void Connection::Raise(const PendingStatus& pending)
{
    for (const auto& change : pending.changes_)
        statusChanged_.Raise(*this, change.Property, change.Value);
}

asio::awaitable<bool> Connection::IsConnectedAsync()
{
    const bool connected = co_await ComputeIsConnectedValueAsync();
    PendingStatus pending;
    SetIsConnected(connected, pending);
    Raise(pending);
    co_return connected;
}

asio::awaitable<void> Connection::NewValueIsConnectedAsync(PendingStatus& pending)
{
    const bool connected = co_await ComputeIsConnectedValueAsync();
    SetIsConnected(connected, pending);
}

asio::awaitable<void> Connection::ConnectAsync()
{
    PendingStatus pending;
    std::exception_ptr failure;
    {
        auto guard = co_await connectLock_.LockAsync();
        try
        {
            const bool connected = co_await ComputeIsConnectedValueAsync();
            SetIsConnected(connected, pending);
            if (!connected)
            {
                // A link that died is closed before a new one is opened, never left behind.
                if (HoldsLink())
                    co_await DisconnectCoreAsync();
                co_await ConnectCoreAsync();
                if (auto stream = Stream())
                    stream->Flush();
                SetIsConnected(true, pending);
            }
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    Raise(pending);
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> Connection::DisconnectLockedAsync(PendingStatus& pending)
{
    const bool connected = co_await ComputeIsConnectedValueAsync();
    SetIsConnected(connected, pending);
    // Whatever is held is released, a dead link too.
    if (connected || HoldsLink())
    {
        co_await DisconnectCoreAsync();
        SetIsConnected(false, pending);
    }
}

asio::awaitable<void> Connection::DisconnectAsync()
{
    PendingStatus pending;
    std::exception_ptr failure;
    {
        auto guard = co_await connectLock_.LockAsync();
        try
        {
            co_await DisconnectLockedAsync(pending);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    Raise(pending);
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> Connection::DisposeAsync()
{
    StopPollingForChanges();
    co_await DisconnectAsync();
}

// ---- status event and poll -------------------------------------------------------------------

ConnectionStatusSubscription Connection::SubscribeConnectionStatusChanged(ConnectionStatusChangedEventHandler handler)
{
    std::lock_guard lock(eventMutex_);
    auto subscription = statusChanged_.Subscribe(std::move(handler));
    if (++subscriberCount_ == 1)
        StartPollingForChanges();
    return ConnectionStatusSubscription(weak_from_this(), std::move(subscription));
}

void Connection::Unsubscribe(runtime::Subscription& subscription)
{
    std::lock_guard lock(eventMutex_);
    if (!subscription.IsActive())
        return;
    subscription.Unsubscribe();
    if (--subscriberCount_ == 0)
        StopPollingForChanges();
}

void Connection::StartPollingForChanges()
{
    std::lock_guard lock(pollMutex_);
    if (polling_ || subscriberCount_ == 0)
        return;
    polling_ = true;
    pollStop_.emplace();
    // The first tick runs at once.
    asio::co_spawn(executor_, PollLoopAsync(weak_from_this(), pollStop_->Token()), asio::detached);
}

void Connection::StopPollingForChanges()
{
    std::optional<runtime::CancellationSource> stop;
    {
        std::lock_guard lock(pollMutex_);
        polling_ = false;
        stop = std::exchange(pollStop_, std::nullopt);
    }
    // A tick under way finishes its probes and does not arm the next one.
    if (stop)
        stop->Cancel();
}

asio::awaitable<void> Connection::PollLoopAsync(std::weak_ptr<Connection> weak, runtime::CancellationToken stop)
{
    for (;;)
    {
        std::int32_t interval = 0;
        {
            auto self = weak.lock();
            if (!self || stop.IsCancellationRequested())
                co_return;
            try
            {
                co_await self->PollTickAsync();
            }
            catch (const std::exception&)
            {
                // The probes turn every failure of the link into a state; nothing else is expected.
            }
            interval = self->Timeout();
        }
        if (stop.IsCancellationRequested())
            co_return;
        try
        {
            co_await runtime::DelayAsync(std::chrono::milliseconds(interval < 0 ? 0 : interval), stop);
        }
        catch (const runtime::OperationCanceledError&)
        {
            co_return;
        }
    }
}

asio::awaitable<void> Connection::PollTickAsync()
{
    PendingStatus connectedChange;
    co_await NewValueIsConnectedAsync(connectedChange);
    Raise(connectedChange);
    if (LastKnownIsConnected())
        co_return;
    const bool available = co_await ComputeIsAvailableValueAsync();
    PendingStatus availableChange;
    SetIsAvailable(available, availableChange);
    Raise(availableChange);
}

} // namespace orvik::io
