#include "service/websocket/WebSocketServer.h"

#include "service/websocket/WebSocketConnection.h"
#include "service/websocket/WebSocketRpcTransport.h"
#include "service/json/JsonForm.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <sys/resource.h>

namespace orvik::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using logging::LogEvent;
using logging::LogLevel;

namespace {

const LogEvent<std::string_view, std::size_t, std::size_t> LogBroadcast{
    LogLevel::Debug, "LogBroadcast", "[ws-broadcast] {Type} ({ClientCount} clients, {Size}B)"};
const LogEvent<std::string_view, std::size_t> LogClientConnected{
    LogLevel::Debug, "LogClientConnected", "[ws-server] Client connected: {ClientId} (total: {ClientCount})"};
const LogEvent<> LogRejectedAuth{LogLevel::Debug, "LogRejectedAuth",
                                 "[ws-server] Rejected connection: invalid auth token"};
const LogEvent<std::string_view> LogRejectedOrigin{LogLevel::Warning, "LogRejectedOrigin",
                                                   "[ws-server] Rejected connection: disallowed Origin '{Origin}'"};
const LogEvent<std::string_view> LogAcceptPaused{LogLevel::Warning, "LogAcceptPaused",
                                                 "[ws-server] Accepting paused: {Reason}"};

constexpr std::string_view ShutdownReason = "Server shutting down";

// While accepting is paused the loop looks again after these waits, doubling each time: soon after
// a short shortage, and at most once a second during a long one.
constexpr std::chrono::milliseconds FirstAcceptBackoff{50};
constexpr std::chrono::milliseconds MaxAcceptBackoff{1000};

constexpr auto Awaitable = asio::as_tuple(asio::use_awaitable);

// How many connections may be open at once: the descriptor limit in force now (it can change
// while the process runs) less what the rest of the service keeps for itself.
std::size_t ConnectionBudget(const WebSocketServerOptions& options)
{
    if (options.MaxConnections)
        return *options.MaxConnections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve =
        std::max(std::min(WebSocketServerOptions::MinDescriptorReserve, soft / 2), soft / 4);
    return soft - reserve;
}

// One episode of not accepting: logged once, waited out longer each time.
class AcceptPause
{
public:
    // False when the stop came during the wait.
    asio::awaitable<bool> WaitAsync(const logging::Logger& logger, std::string_view reason,
                                    const runtime::CancellationToken& stopping)
    {
        if (backoff_.count() == 0)
            LogAcceptPaused(logger, reason);
        backoff_ = std::clamp(backoff_ * 2, FirstAcceptBackoff, MaxAcceptBackoff);
        try
        {
            co_await runtime::DelayAsync(backoff_, stopping);
        }
        catch (const runtime::OperationCanceledError&)
        {
            co_return false;
        }
        co_return true;
    }

    void End() { backoff_ = std::chrono::milliseconds{0}; }

private:
    std::chrono::milliseconds backoff_{0};
};

bool IsOutOfResources(const error_code& error)
{
    if (error.category() != boost::system::system_category())
        return false;
    const int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// The "token" parameter of the request target's query: percent escapes decoded, "+" a blank, the
// first one counting. A "#" ends the query; what follows it is no query, whatever it holds.
std::optional<std::string> TokenFromTarget(std::string_view target)
{
    const auto url = boost::urls::parse_uri_reference(target);
    if (!url)
        return std::nullopt;
    const auto params = url->params();
    const auto found = params.find("token");
    if (found == params.end())
        return std::nullopt;
    const auto param = *found;
    return param.has_value ? std::string(param.value) : std::string();
}

// Takes as long for every wrong guess of a given length and reveals nothing but the expected
// token's length, so the token cannot be found a character at a time.
bool ConstantTimeEquals(std::string_view given, std::string_view expected)
{
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const char g = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(g ^ expected[i]);
    }
    return difference == 0;
}

// Completion of a set of per-client operations that run side by side.
struct FanOut
{
    explicit FanOut(std::size_t count) : remaining(count) {}

    void Done()
    {
        if (remaining.fetch_sub(1) == 1)
            finished.Set();
    }

    std::atomic<std::size_t> remaining;
    runtime::AsyncSignal finished;
};

// The coroutines of the client sessions still running; the stop waits until there are none, so
// nothing is left suspended behind it.
class SessionCount
{
public:
    void Enter()
    {
        const std::lock_guard lock(mutex_);
        ++count_;
    }

    void Leave()
    {
        std::shared_ptr<runtime::AsyncSignal> idle;
        {
            const std::lock_guard lock(mutex_);
            if (--count_ == 0)
                idle = std::move(idle_);
        }
        if (idle)
            idle->Set();
    }

    asio::awaitable<void> WaitIdleAsync()
    {
        std::shared_ptr<runtime::AsyncSignal> idle;
        {
            const std::lock_guard lock(mutex_);
            if (count_ == 0)
                co_return;
            if (!idle_)
                idle_ = std::make_shared<runtime::AsyncSignal>();
            idle = idle_;
        }
        co_await idle->WaitAsync();
    }

private:
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::shared_ptr<runtime::AsyncSignal> idle_;
};

} // namespace

struct WebSocketServer::Impl : std::enable_shared_from_this<WebSocketServer::Impl>
{
    Impl(asio::any_io_executor executor, std::optional<std::string> token, WebSocketServerOptions options)
        : executor(executor),
          authToken(std::move(token)),
          options(std::move(options)),
          acceptStrand(asio::make_strand(executor)),
          upgradeSlots(executor, std::max<std::size_t>(this->options.MaxPendingUpgrades, 1)),
          random(std::random_device{}())
    {
    }

    asio::any_io_executor executor;
    const std::optional<std::string> authToken;
    const WebSocketServerOptions options;
    asio::strand<asio::any_io_executor> acceptStrand;
    // One message per upgrade being read; the accept loop waits while it is full.
    asio::experimental::concurrent_channel<void(error_code)> upgradeSlots;
    runtime::CancellationSource stopSource;
    SessionCount sessions;

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<WebSocketConnection>> clients;
    std::set<std::shared_ptr<WebSocketConnection>> upgrading;
    std::shared_ptr<WebSocketRpcTransport> transport;
    logging::Logger logger;
    bool stopping = false;
    std::mt19937_64 random;

    std::optional<tcp::acceptor> acceptor;
    std::atomic<std::int32_t> port{0};
    // Accepted connections whose objects still exist: each holds a descriptor.
    std::shared_ptr<std::atomic<std::size_t>> openConnections = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<runtime::AsyncSignal> acceptEnded;

    // Frames the text once and queues it for every client but the RPC channel; the frame's
    // reports tell whoever waits when every copy has left.
    std::shared_ptr<OutboundFrame> HandToClients(std::string_view type, std::string_view text)
    {
        auto frame = std::make_shared<OutboundFrame>(text);
        std::size_t count = 0;
        {
            const std::lock_guard lock(mutex);
            for (const auto& [id, connection] : clients)
            {
                if (connection->IsRpcChannel)
                    continue;
                ++count;
                frame->AddRecipient();
                // A client that cannot take it any more is dropped by its own session.
                if (!connection->Send(frame))
                    frame->Report(false);
            }
        }
        LogBroadcast(GetLogger(), type, count, text.size());
        frame->Report(true); // our own hold: every recipient has been handed the frame
        return frame;
    }

    logging::Logger GetLogger() const
    {
        const std::lock_guard lock(mutex);
        return logger;
    }

    // A version-4 UUID as 32 lower-case hex digits.
    std::string NewClientId()
    {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        {
            const std::lock_guard lock(mutex);
            high = random();
            low = random();
        }
        high = (high & ~0xF000ull) | 0x4000ull;
        low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
        static constexpr char digits[] = "0123456789abcdef";
        std::string id(32, '0');
        for (int i = 0; i < 16; ++i)
        {
            id[15 - i] = digits[(high >> (4 * i)) & 0xF];
            id[31 - i] = digits[(low >> (4 * i)) & 0xF];
        }
        return id;
    }

    std::shared_ptr<WebSocketConnection> Remove(const std::string& id)
    {
        const std::lock_guard lock(mutex);
        const auto found = clients.find(id);
        if (found == clients.end())
            return nullptr;
        auto connection = std::move(found->second);
        clients.erase(found);
        return connection;
    }

    bool IsRegistered(const std::string& id) const
    {
        const std::lock_guard lock(mutex);
        return clients.contains(id);
    }

    // Runs one coroutine of a client's session; the stop waits for every one of them.
    void Spawn(const WebSocketConnection::Strand& strand, asio::awaitable<void> session,
               std::function<void()> onEnd = {})
    {
        sessions.Enter();
        auto ended = [self = shared_from_this(), onEnd = std::move(onEnd)](std::exception_ptr) {
            if (onEnd)
                onEnd();
            self->sessions.Leave();
        };
        asio::co_spawn(strand, std::move(session), std::move(ended));
    }

    // Two Origin headers are one too many: the first alone would decide for a request that the
    // second disowns. Repeated, they are named as HTTP folds repeated fields, joined by ", ".
    bool ValidateOrigin(const WebSocketConnection::Request& request) const
    {
        std::string origin;
        std::size_t count = 0;
        for (auto [field, end] = request.equal_range(http::field::origin); field != end; ++field)
        {
            if (count++ > 0)
                origin += ", ";
            origin.append(field->value().data(), field->value().size());
        }
        if (count == 0 || (count == 1 && (origin.empty() || IsAllowedOrigin(origin))))
            return true;
        LogRejectedOrigin(GetLogger(), origin);
        return false;
    }

    bool ValidateAuthToken(const WebSocketConnection::Request& request) const
    {
        if (!authToken)
            return true;
        const std::optional<std::string> given =
            TokenFromTarget(std::string_view(request.target().data(), request.target().size()));
        if (given && ConstantTimeEquals(*given, *authToken))
            return true;
        LogRejectedAuth(GetLogger());
        return false;
    }

    static asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<Impl> self)
    {
        const runtime::CancellationToken stopping = self->stopSource.Token();
        AcceptPause pause;
        for (;;)
        {
            // Our own clients never take the descriptors the rest of the service needs.
            const std::size_t budget = ConnectionBudget(self->options);
            if (self->openConnections->load() >= budget)
            {
                const std::string reason = "the limit of " + std::to_string(budget) + " open connections is reached";
                if (!co_await pause.WaitAsync(self->GetLogger(), reason, stopping))
                    co_return;
                continue;
            }
            // A slot for one more upgrade being read; waits while all of them are taken.
            const auto [slotError] = co_await self->upgradeSlots.async_send(error_code{}, Awaitable);
            if (slotError)
                co_return; // closed by the stop
            auto strand = asio::make_strand(self->executor);
            tcp::socket socket{asio::any_io_executor(strand)};
            error_code error = self->options.IoFault ? self->options.IoFault(WebSocketIoStep::Accept) : error_code{};
            if (!error)
                std::tie(error) = co_await self->acceptor->async_accept(socket, Awaitable);
            if (error)
            {
                self->upgradeSlots.try_receive([](error_code) {});
                if (error == asio::error::operation_aborted || !self->acceptor->is_open())
                    co_return;
                if (!IsOutOfResources(error))
                    continue; // e.g. the peer reset before we took it
                // Out of descriptors (or kernel memory) the listener stays readable and every
                // accept fails at once: without a pause the loop would spin until some are free.
                if (!co_await pause.WaitAsync(self->GetLogger(), error.message(), stopping))
                    co_return;
                continue;
            }
            pause.End();

            auto connection = std::make_shared<WebSocketConnection>(self->NewClientId(), strand, std::move(socket),
                                                                    self->options);
            connection->HoldLease(OpenConnectionLease(self->openConnections));
            {
                const std::lock_guard lock(self->mutex);
                if (self->stopping)
                {
                    connection->Dispose();
                    self->upgradeSlots.try_receive([](error_code) {});
                    continue;
                }
                self->upgrading.insert(connection);
            }
            auto onEnd = [self, connection] {
                {
                    const std::lock_guard lock(self->mutex);
                    self->upgrading.erase(connection);
                }
                self->upgradeSlots.try_receive([](error_code) {});
            };
            self->Spawn(strand, HandleIncomingRequest(self, connection), std::move(onEnd));
        }
    }

    // Counts the connection as open until it goes.
    static std::shared_ptr<void> OpenConnectionLease(const std::shared_ptr<std::atomic<std::size_t>>& count)
    {
        ++*count;
        return std::shared_ptr<void>(nullptr, [count](void*) { --*count; });
    }

    // Runs on the client's strand and ends after the handshake; the client's own loops run on.
    static asio::awaitable<void> HandleIncomingRequest(std::shared_ptr<Impl> self,
                                                       std::shared_ptr<WebSocketConnection> connection)
    {
        const std::optional<WebSocketConnection::Request> request = co_await connection->ReadUpgradeRequestAsync();
        if (!request)
            co_return;
        if (!websocket::is_upgrade(*request))
        {
            co_await connection->RefuseAsync(http::status::bad_request, request->version());
            co_return;
        }
        // The origin check goes first, so a request failing both is logged once, as an origin.
        if (!self->ValidateOrigin(*request) || !self->ValidateAuthToken(*request))
        {
            co_await connection->RefuseAsync(http::status::forbidden, request->version());
            co_return;
        }

        // The channel goes to the first client that passes the checks once the transport is set.
        // It is taken now, before the handshake's answer, so that a client that connects after
        // that answer can never overtake this one; a failed handshake gives it back.
        std::shared_ptr<WebSocketRpcTransport> transport;
        {
            const std::lock_guard lock(self->mutex);
            if (self->transport && self->transport->TryAttach(connection))
                transport = self->transport;
        }

        self->Spawn(connection->GetStrand(), connection->RunWriterAsync());
        if (!co_await connection->AcceptAsync(*request))
        {
            if (transport)
                transport->Detach(connection);
            co_return;
        }

        std::size_t count = 0;
        bool stopping = false;
        {
            const std::lock_guard lock(self->mutex);
            stopping = self->stopping;
            if (!stopping)
            {
                // Marked before the client is visible to broadcasts, so the RPC channel never
                // receives a pushed message.
                connection->IsRpcChannel = transport != nullptr;
                self->clients.emplace(connection->Id(), connection);
                count = self->clients.size();
            }
        }
        if (stopping)
        {
            // The stop came while the handshake was answered: this client, too, is told.
            co_await connection->CloseAsync(websocket::close_reason(websocket::close_code::normal, ShutdownReason));
            connection->Dispose();
            co_return;
        }
        LogClientConnected(self->GetLogger(), connection->Id(), count);

        if (transport)
            self->Spawn(connection->GetStrand(), RunRpcReceiveLoop(self, transport, connection));
        else
            self->Spawn(connection->GetStrand(), MonitorClientAsync(self, connection));
    }

    static asio::awaitable<void> RunRpcReceiveLoop(std::shared_ptr<Impl> self,
                                                   std::shared_ptr<WebSocketRpcTransport> transport,
                                                   std::shared_ptr<WebSocketConnection> connection)
    {
        co_await transport->ReadFromWebSocketAsync(connection);
        // The channel stays registered until the stop closes it; gone before that, it is
        // released now so that its writer ends too.
        if (self->IsRegistered(connection->Id()))
            connection->Dispose();
    }

    // A listening client: whatever it sends is read and dropped; the loop ends when it closes,
    // fails or is released.
    static asio::awaitable<void> MonitorClientAsync(std::shared_ptr<Impl> self,
                                                    std::shared_ptr<WebSocketConnection> connection)
    {
        std::array<char, 256> discard{};
        auto& stream = connection->GetStream();
        for (;;)
        {
            const auto [error, size] = co_await stream.async_read_some(asio::buffer(discard), Awaitable);
            if (error)
                break;
        }
        if (auto removed = self->Remove(connection->Id()))
            removed->Dispose();
    }

    static asio::awaitable<void> CloseClientGracefully(std::shared_ptr<WebSocketConnection> connection,
                                                       std::shared_ptr<FanOut> closed)
    {
        co_await connection->CloseAsync(websocket::close_reason(websocket::close_code::normal, ShutdownReason));
        connection->Dispose();
        closed->Done();
    }

    static asio::awaitable<void> CloseAcceptor(std::shared_ptr<Impl> self)
    {
        if (self->acceptor)
        {
            error_code ignored;
            self->acceptor->close(ignored);
        }
        co_return;
    }

    // No client is registered from here on; one whose upgrade is still running is released as
    // soon as it completes.
    std::vector<std::shared_ptr<WebSocketConnection>> TakeAll(std::vector<std::shared_ptr<WebSocketConnection>>& upgrades)
    {
        std::vector<std::shared_ptr<WebSocketConnection>> all;
        const std::lock_guard lock(mutex);
        stopping = true;
        for (auto& [id, connection] : clients)
            all.push_back(std::move(connection));
        clients.clear();
        upgrades.assign(upgrading.begin(), upgrading.end());
        return all;
    }

    void StopAccepting()
    {
        stopSource.Cancel();
        upgradeSlots.close();
    }
};

WebSocketServer::WebSocketServer(asio::any_io_executor executor, std::optional<std::string> authToken,
                                 WebSocketServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(authToken), std::move(options)))
{
}

WebSocketServer::~WebSocketServer()
{
    Dispose();
}

asio::awaitable<void> WebSocketServer::StartAsync(std::optional<std::int32_t> port)
{
    const std::int32_t requested = port.value_or(0);
    if (requested < 0 || requested > 65535)
        throw runtime::ArgumentError("The WebSocket port must be from 1 to 65535, not " + std::to_string(requested));
    Impl& impl = *impl_;
    tcp::acceptor acceptor(impl.acceptStrand);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(requested));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    impl.port = acceptor.local_endpoint().port();
    impl.acceptor.emplace(std::move(acceptor));

    auto ended = std::make_shared<runtime::AsyncSignal>();
    impl.acceptEnded = ended;
    auto onEnded = [ended](std::exception_ptr) { ended->Set(); };
    asio::co_spawn(impl.acceptStrand, Impl::AcceptLoopAsync(impl_), std::move(onEnded));
    co_return;
}

std::int32_t WebSocketServer::Port() const
{
    return impl_->port.load();
}

void WebSocketServer::SetRpcTransport(std::shared_ptr<WebSocketRpcTransport> transport)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->transport = std::move(transport);
}

void WebSocketServer::SetLogger(logging::Logger logger)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->logger = std::move(logger);
}

asio::awaitable<void> WebSocketServer::BroadcastAsync(StreamMessage message)
{
    // Serialized and framed once: every client gets the same bytes.
    const std::string text = json::ToJson(message, json::TandleJsonContext);
    const std::shared_ptr<OutboundFrame> frame = impl_->HandToClients(message.Type, text);
    co_await frame->WaitAsync();
}

void WebSocketServer::Post(std::string_view type, std::string messageText)
{
    impl_->HandToClients(type, messageText);
}

asio::awaitable<void> WebSocketServer::StopAsync()
{
    std::shared_ptr<Impl> impl = impl_;
    std::vector<std::shared_ptr<WebSocketConnection>> upgrades;
    std::vector<std::shared_ptr<WebSocketConnection>> clients = impl->TakeAll(upgrades);
    impl->StopAccepting();
    co_await asio::co_spawn(impl->acceptStrand, Impl::CloseAcceptor(impl), asio::use_awaitable);
    for (const auto& connection : upgrades)
        connection->DisposeUnlessAnswering();

    // Closed side by side under one bound: a client that never answers costs the bound once,
    // not once per client after it, and whoever has not finished by then is dropped.
    if (!clients.empty())
    {
        auto closed = std::make_shared<FanOut>(clients.size());
        for (const auto& connection : clients)
            impl->Spawn(connection->GetStrand(), Impl::CloseClientGracefully(connection, closed));
        try
        {
            co_await runtime::WithCancellationAsync(closed->finished.WaitAsync(), runtime::CancellationToken(),
                                                    impl->options.CloseTimeout);
        }
        catch (const runtime::TimeoutError&)
        {
        }
        for (const auto& connection : clients)
            connection->Dispose();
    }

    if (impl->acceptEnded)
        co_await impl->acceptEnded->WaitAsync();
    co_await impl->sessions.WaitIdleAsync();
}

void WebSocketServer::Dispose()
{
    std::shared_ptr<Impl> impl = impl_;
    std::vector<std::shared_ptr<WebSocketConnection>> upgrades;
    for (const auto& connection : impl->TakeAll(upgrades))
        connection->Dispose();
    for (const auto& connection : upgrades)
        connection->Dispose();
    impl->StopAccepting();
    auto closeAcceptor = [impl]
    {
        if (impl->acceptor)
        {
            error_code ignored;
            impl->acceptor->close(ignored);
        }
    };
    asio::dispatch(impl->acceptStrand, std::move(closeAcceptor));
}

bool WebSocketServer::IsAllowedOrigin(std::string_view origin)
{
    return origin == "null" || origin == "file://" || origin == "http://localhost:5173";
}

} // namespace orvik::service
