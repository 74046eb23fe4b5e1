#include "service/websocket/WebSocketServer.h"

#include "service/websocket/WebSocketConnection.h"
#include "service/websocket/WebSocketRpcTransport.h"
#include "service/json/JsonForm.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

#include <array>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace orvik::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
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

// An upgrade request is a few hundred bytes; anything far larger is not one of our clients.
constexpr std::uint32_t MaxRequestBytes = 16 * 1024;

constexpr std::string_view ShutdownReason = "Server shutting down";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Form decoding: '+' is a blank and %XX a byte; a malformed escape stays as written.
std::string DecodeQueryComponent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '+')
        {
            out.push_back(' ');
        }
        else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        }
        else
        {
            out.push_back(c);
        }
    }
    return out;
}

// The first parameter of that exact name in the request target's query, decoded.
std::optional<std::string> FindQueryParameter(std::string_view target, std::string_view name)
{
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (!query.empty())
    {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        if (DecodeQueryComponent(key) == name)
            return equals == std::string_view::npos ? std::string() : DecodeQueryComponent(pair.substr(equals + 1));
    }
    return std::nullopt;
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

    void Done(const std::string& id, bool ok)
    {
        if (!ok)
        {
            const std::lock_guard lock(mutex);
            failed.push_back(id);
        }
        if (remaining.fetch_sub(1) == 1)
            finished.Set();
    }

    std::atomic<std::size_t> remaining;
    runtime::AsyncSignal finished;
    std::mutex mutex;
    std::vector<std::string> failed;
};

asio::awaitable<void> RunRpcReceiveLoop(std::shared_ptr<WebSocketRpcTransport> transport,
                                        std::shared_ptr<WebSocketConnection> connection)
{
    co_await transport->ReadFromWebSocketAsync(std::move(connection));
}

asio::awaitable<void> RespondAndCloseAsync(beast::tcp_stream& stream, http::status status, unsigned version)
{
    http::response<http::empty_body> response{status, version};
    response.keep_alive(false);
    response.prepare_payload();
    boost::system::error_code error;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    stream.close();
}

} // namespace

struct WebSocketServer::Impl : std::enable_shared_from_this<WebSocketServer::Impl>
{
    Impl(asio::any_io_executor executor, std::optional<std::string> token, WebSocketServerOptions options)
        : executor(executor),
          authToken(std::move(token)),
          options(options),
          acceptStrand(asio::make_strand(executor)),
          random(std::random_device{}())
    {
    }

    asio::any_io_executor executor;
    const std::optional<std::string> authToken;
    const WebSocketServerOptions options;
    asio::strand<asio::any_io_executor> acceptStrand;

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<WebSocketConnection>> clients;
    std::shared_ptr<WebSocketRpcTransport> transport;
    logging::Logger logger;
    bool stopping = false;
    std::mt19937_64 random;

    // Connections whose writer Post has claimed, started together by one task.
    std::mutex writersMutex;
    std::vector<std::shared_ptr<WebSocketConnection>> writersToStart;
    bool starterPosted = false;

    void StartWriters()
    {
        std::vector<std::shared_ptr<WebSocketConnection>> starting;
        {
            const std::lock_guard lock(writersMutex);
            starting.swap(writersToStart);
            starterPosted = false;
        }
        for (const auto& connection : starting)
            connection->StartWriter();
    }

    std::optional<tcp::acceptor> acceptor;
    std::atomic<std::int32_t> port{0};
    std::shared_ptr<runtime::AsyncSignal> acceptEnded;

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

    bool ValidateOrigin(const http::request<http::string_body>& request) const
    {
        const auto found = request.find(http::field::origin);
        if (found == request.end())
            return true;
        const std::string_view origin(found->value().data(), found->value().size());
        if (origin.empty() || IsAllowedOrigin(origin))
            return true;
        LogRejectedOrigin(GetLogger(), origin);
        return false;
    }

    bool ValidateAuthToken(const http::request<http::string_body>& request) const
    {
        if (!authToken)
            return true;
        const std::string_view target(request.target().data(), request.target().size());
        const std::optional<std::string> given = FindQueryParameter(target, "token");
        if (given && ConstantTimeEquals(*given, *authToken))
            return true;
        LogRejectedAuth(GetLogger());
        return false;
    }

    static asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<Impl> self)
    {
        for (;;)
        {
            auto strand = asio::make_strand(self->executor);
            tcp::socket socket{asio::any_io_executor(strand)};
            boost::system::error_code error;
            co_await self->acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
            if (error)
            {
                if (error == asio::error::operation_aborted || !self->acceptor->is_open())
                    co_return;
                continue; // e.g. the peer reset before we took it, or out of descriptors
            }
            try
            {
                co_await asio::co_spawn(strand, HandleIncomingRequest(self, std::move(socket), strand),
                                        asio::use_awaitable);
            }
            catch (...)
            {
                // One client's failed handshake must not end the accepting.
            }
        }
    }

    // Runs on the client's strand and ends after the handshake; the client's own loop runs on.
    static asio::awaitable<void> HandleIncomingRequest(std::shared_ptr<Impl> self, tcp::socket socket,
                                                       asio::strand<asio::any_io_executor> strand)
    {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(MaxRequestBytes);
        parser.body_limit(MaxRequestBytes);
        // Requests are handled one at a time: a client that connects and stays silent must
        // not hold up everybody after it.
        asio::steady_timer deadline(strand, self->options.HandshakeTimeout);
        beast::tcp_stream* current = &stream;
        auto onDeadline = [&current](boost::system::error_code timerError)
        {
            if (!timerError)
                beast::get_lowest_layer(*current).socket().close(timerError);
        };
        deadline.async_wait(onDeadline);
        struct CancelDeadline
        {
            asio::steady_timer& timer;
            ~CancelDeadline() { timer.cancel(); }
        } cancelDeadline{deadline};
        boost::system::error_code error;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
        http::request<http::string_body> request = parser.release();

        if (!websocket::is_upgrade(request))
        {
            co_await RespondAndCloseAsync(stream, http::status::bad_request, request.version());
            co_return;
        }
        // The origin check goes first, so a request failing both is logged once, as an origin.
        if (!self->ValidateOrigin(request) || !self->ValidateAuthToken(request))
        {
            co_await RespondAndCloseAsync(stream, http::status::forbidden, request.version());
            co_return;
        }

        // The handshake answer still runs under the request's deadline; afterwards sends and
        // the close have bounds of their own.
        WebSocketConnection::Stream ws(std::move(stream));
        current = &beast::get_lowest_layer(ws);
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
        deadline.cancel();

        auto connection = std::make_shared<WebSocketConnection>(self->NewClientId(), strand, std::move(ws),
                                                                self->options.SendStallTimeout);
        std::shared_ptr<WebSocketRpcTransport> transport;
        std::size_t count = 0;
        {
            const std::lock_guard lock(self->mutex);
            if (self->stopping)
            {
                connection->Dispose();
                co_return;
            }
            // Routing is decided before the client is visible to broadcasts, so the RPC
            // channel never receives a pushed message.
            if (self->transport && self->transport->TryAttach(connection))
            {
                connection->IsRpcChannel = true;
                transport = self->transport;
            }
            self->clients.emplace(connection->Id(), connection);
            count = self->clients.size();
        }
        LogClientConnected(self->GetLogger(), connection->Id(), count);

        if (transport)
            asio::co_spawn(strand, RunRpcReceiveLoop(transport, connection), asio::detached);
        else
            asio::co_spawn(strand, MonitorClientAsync(self, connection), asio::detached);
        asio::co_spawn(strand, KeepAliveAsync(connection, self->options.KeepAliveInterval), asio::detached);
    }

    // A listening client: whatever it sends is read and dropped; the loop ends when it closes,
    // fails or is released.
    static asio::awaitable<void> MonitorClientAsync(std::shared_ptr<Impl> self,
                                                    std::shared_ptr<WebSocketConnection> connection)
    {
        std::array<char, 256> discard{};
        auto& stream = connection->GetStream();
        while (connection->IsOpen())
        {
            boost::system::error_code error;
            co_await stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
        }
        if (auto removed = self->Remove(connection->Id()))
            removed->Dispose();
    }

    static asio::awaitable<void> KeepAliveAsync(std::shared_ptr<WebSocketConnection> connection,
                                                std::chrono::milliseconds interval)
    {
        co_await connection->KeepAliveAsync(interval);
    }

    static asio::awaitable<bool> SendAsync(std::shared_ptr<WebSocketConnection> connection,
                                           std::shared_ptr<const std::string> bytes)
    {
        co_return co_await connection->SendTextAsync(std::move(bytes));
    }

    static asio::awaitable<void> CloseClientGracefully(std::shared_ptr<WebSocketConnection> connection,
                                                       std::chrono::milliseconds bound)
    {
        co_await connection->CloseAsync(websocket::close_reason(websocket::close_code::normal, ShutdownReason),
                                        bound);
        connection->Dispose();
    }

    static asio::awaitable<void> CloseAcceptor(std::shared_ptr<Impl> self)
    {
        if (self->acceptor)
        {
            boost::system::error_code ignored;
            self->acceptor->close(ignored);
        }
        co_return;
    }

    // The clients a broadcast goes to: every one but the RPC channel.
    std::vector<std::shared_ptr<WebSocketConnection>> Listeners(std::string_view type, std::size_t size) const
    {
        std::vector<std::shared_ptr<WebSocketConnection>> targets;
        logging::Logger log;
        {
            const std::lock_guard lock(mutex);
            targets.reserve(clients.size());
            for (const auto& [id, connection] : clients)
            {
                if (!connection->IsRpcChannel)
                    targets.push_back(connection);
            }
            log = logger;
        }
        LogBroadcast(log, type, targets.size(), size);
        return targets;
    }

    // Side by side, so a stalled client holds this broadcast for at most the stall bound and
    // never delays the other clients' copies.
    static asio::awaitable<void> SendToAllAsync(std::shared_ptr<Impl> self,
                                                std::vector<std::shared_ptr<WebSocketConnection>> targets,
                                                std::shared_ptr<const std::string> bytes)
    {
        auto fanOut = std::make_shared<FanOut>(targets.size());
        for (const auto& connection : targets)
        {
            auto onSent = [fanOut, id = connection->Id()](std::exception_ptr error, bool ok)
            { fanOut->Done(id, ok && !error); };
            asio::co_spawn(connection->GetStrand(), SendAsync(connection, bytes), std::move(onSent));
        }
        co_await fanOut->finished.WaitAsync();

        std::vector<std::string> failed;
        {
            const std::lock_guard lock(fanOut->mutex);
            failed.swap(fanOut->failed);
        }
        for (const std::string& id : failed)
        {
            if (auto removed = self->Remove(id))
                removed->Dispose();
        }
    }

    std::vector<std::shared_ptr<WebSocketConnection>> TakeAllClients()
    {
        std::vector<std::shared_ptr<WebSocketConnection>> all;
        const std::lock_guard lock(mutex);
        stopping = true;
        for (auto& [id, connection] : clients)
            all.push_back(std::move(connection));
        clients.clear();
        return all;
    }
};

WebSocketServer::WebSocketServer(asio::any_io_executor executor, std::optional<std::string> authToken,
                                 WebSocketServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(authToken), options))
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
    // Serialized once: every client gets the same bytes.
    auto bytes = std::make_shared<const std::string>(json::ToJson(message, json::TandleJsonContext));
    std::vector<std::shared_ptr<WebSocketConnection>> targets = impl_->Listeners(message.Type, bytes->size());
    if (!targets.empty())
        co_await Impl::SendToAllAsync(impl_, std::move(targets), std::move(bytes));
}

void WebSocketServer::Post(std::string_view type, std::string messageText)
{
    std::vector<std::shared_ptr<WebSocketConnection>> targets = impl_->Listeners(type, messageText.size());
    if (targets.empty())
        return;
    // Each client's queue keeps the order of the posts, and one writer per client sends them:
    // a burst of posts costs a queue entry per client, not a task per client and message. The
    // writers that must start are started by one task on the executor, and posts that come
    // while that task is still pending add to it, so a burst wakes a thread once.
    auto bytes = std::make_shared<const std::string>(std::move(messageText));
    bool postStarter = false;
    for (auto& connection : targets)
    {
        if (!connection->Enqueue(bytes))
            continue;
        const std::lock_guard lock(impl_->writersMutex);
        impl_->writersToStart.push_back(std::move(connection));
        postStarter = postStarter || !std::exchange(impl_->starterPosted, true);
    }
    if (postStarter)
        asio::post(impl_->executor, [impl = impl_] { impl->StartWriters(); });
}

asio::awaitable<void> WebSocketServer::StopAsync()
{
    std::shared_ptr<Impl> impl = impl_;
    // No new client is registered from here on; one whose handshake is still running is
    // released as soon as it completes.
    std::vector<std::shared_ptr<WebSocketConnection>> clients = impl->TakeAllClients();
    co_await asio::co_spawn(impl->acceptStrand, Impl::CloseAcceptor(impl), asio::use_awaitable);

    // Closed side by side: a client that never answers costs the close bound once, not once
    // per client after it.
    if (!clients.empty())
    {
        auto fanOut = std::make_shared<FanOut>(clients.size());
        for (const auto& connection : clients)
        {
            auto onClosed = [fanOut, id = connection->Id()](std::exception_ptr) { fanOut->Done(id, true); };
            asio::co_spawn(connection->GetStrand(), Impl::CloseClientGracefully(connection, impl->options.CloseTimeout),
                           std::move(onClosed));
        }
        co_await fanOut->finished.WaitAsync();
    }

    if (impl->acceptEnded)
        co_await impl->acceptEnded->WaitAsync();
}

void WebSocketServer::Dispose()
{
    std::shared_ptr<Impl> impl = impl_;
    for (const auto& connection : impl->TakeAllClients())
        connection->Dispose();
    auto closeAcceptor = [impl]
    {
        if (impl->acceptor)
        {
            boost::system::error_code ignored;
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
