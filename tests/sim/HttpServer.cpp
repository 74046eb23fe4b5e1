#include "sim/HttpServer.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <sstream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp> // operator<< of a message

namespace orvik::sim
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace
{

constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

// Device pages and CGI queries are small; anything far larger is not a request we simulate.
constexpr std::uint32_t MaxHeaderBytes = 16 * 1024;
constexpr std::uint64_t MaxBodyBytes = 1024 * 1024;

// Stop() waits this long for connections to end; they end as soon as their socket closes, so
// reaching it means a coroutine is stuck.
constexpr std::chrono::seconds StopBound{10};

std::atomic<std::uint64_t> NextConnectionId{1};

// Enters every gauge for as long as one request is being served.
class GaugeGuard
{
public:
    explicit GaugeGuard(const std::vector<std::shared_ptr<InFlightGauge>>& gauges) : gauges_(gauges)
    {
        for (const auto& gauge : gauges_)
            gauge->Enter();
    }
    ~GaugeGuard()
    {
        for (const auto& gauge : gauges_)
            gauge->Leave();
    }
    GaugeGuard(const GaugeGuard&) = delete;
    GaugeGuard& operator=(const GaugeGuard&) = delete;

private:
    const std::vector<std::shared_ptr<InFlightGauge>>& gauges_;
};

// Everything here is touched on the session's strand only.
struct Session
{
    Session(std::uint64_t id, std::uint16_t localPort, tcp::socket socket)
        : Id(id), LocalPort(localPort), Stream(std::move(socket)), Timer(Stream.get_executor())
    {
        boost::system::error_code error;
        const auto remote = Stream.socket().remote_endpoint(error);
        if (!error)
            RemoteAddress = remote.address();
    }

    void Close()
    {
        Closed = true;
        Timer.cancel();
        Stream.close();
    }

    const std::uint64_t Id;
    const std::uint16_t LocalPort;
    asio::ip::address RemoteAddress;
    beast::tcp_stream Stream;
    asio::steady_timer Timer;
    bool Closed = false;
    bool Idle = false;
};

struct Listener
{
    explicit Listener(asio::any_io_executor strand) : Acceptor(strand) {}
    tcp::acceptor Acceptor;
    std::uint16_t Port = 0;
};

// The reply as it goes on the wire, and how many of its bytes are the header.
struct WireReply
{
    std::string Bytes;
    std::size_t HeaderSize = 0;
};

WireReply Serialize(const HttpReply& reply, unsigned version, bool keepAlive)
{
    http::response<http::string_body> response;
    response.version(version);
    response.result(reply.Status);
    if (reply.Reason && !reply.Reason->empty())
        response.reason(*reply.Reason);
    else if (!reply.Reason && http::int_to_status(reply.Status) == http::status::unknown)
        response.reason("Unknown Status");
    for (const auto& [name, value] : reply.Headers)
        response.insert(name, value);
    // These statuses carry no body on the wire; Beast refuses to frame one.
    const bool bodiless = reply.Status / 100 == 1 || reply.Status == 204 || reply.Status == 304;
    if (!bodiless)
        response.body() = reply.Body;
    response.keep_alive(keepAlive);
    response.prepare_payload();

    std::ostringstream out;
    out << response;
    WireReply wire{out.str(), 0};
    wire.HeaderSize = wire.Bytes.size() - response.body().size();
    // Beast fills in the standard phrase for an empty one; a status line without a phrase has
    // to be written by hand.
    if (reply.Reason && reply.Reason->empty())
    {
        const auto lineEnd = wire.Bytes.find("\r\n");
        const std::string line = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
                                 " " + std::to_string(reply.Status) + " ";
        wire.HeaderSize += line.size() - lineEnd;
        wire.Bytes.replace(0, lineEnd, line);
    }
    return wire;
}

HttpRequest Record(const Session& session, std::uint32_t index,
                   const http::request<http::string_body>& request)
{
    HttpRequest record;
    record.ConnectionId = session.Id;
    record.IndexOnConnection = index;
    record.LocalPort = session.LocalPort;
    record.RemoteAddress = session.RemoteAddress;
    record.Method = std::string(request.method_string());
    record.Target = std::string(request.target());
    for (const auto& field : request)
        record.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.Body = request.body();
    record.ReceivedAt = std::chrono::steady_clock::now();
    return record;
}

// Reads and drops whatever the client still sends until the connection ends from either side.
asio::awaitable<void> HoldOpenAsync(Session& session)
{
    session.Stream.expires_never();
    std::array<char, 512> scratch;
    for (;;)
    {
        auto [error, size] = co_await session.Stream.async_read_some(asio::buffer(scratch), UseTuple);
        if (error)
            co_return;
    }
}

} // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const
{
    for (const auto& [field, value] : Headers)
    {
        if (beast::iequals(field, name))
            return value;
    }
    return std::nullopt;
}

void InFlightGauge::Enter()
{
    {
        const std::lock_guard lock(mutex_);
        ++current_;
        if (current_ > peak_)
            peak_ = current_;
    }
    changed_.notify_all();
}

void InFlightGauge::Leave()
{
    {
        const std::lock_guard lock(mutex_);
        --current_;
    }
    changed_.notify_all();
}

std::size_t InFlightGauge::Current() const
{
    const std::lock_guard lock(mutex_);
    return current_;
}

std::size_t InFlightGauge::Peak() const
{
    const std::lock_guard lock(mutex_);
    return peak_;
}

void InFlightGauge::ResetPeak()
{
    const std::lock_guard lock(mutex_);
    peak_ = current_;
}

bool InFlightGauge::WaitForAtLeast(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return current_ >= count; });
}

bool InFlightGauge::WaitForAtMost(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return current_ <= count; });
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State>
{
    State(asio::any_io_executor executor, Handler handler, std::vector<std::shared_ptr<InFlightGauge>> gauges)
        : Executor(std::move(executor)), Serve(std::move(handler)), Gauges(std::move(gauges))
    {
    }

    const asio::any_io_executor Executor;
    const Handler Serve;
    const std::vector<std::shared_ptr<InFlightGauge>> Gauges;
    // Milliseconds; negative for none.
    std::atomic<std::int64_t> IdleTimeoutMs{-1};

    mutable std::mutex Mutex;
    std::condition_variable Ended;
    std::vector<std::shared_ptr<Listener>> Listeners;
    std::map<std::uint64_t, std::shared_ptr<Session>> Sessions;
    std::size_t Running = 0; // accept loops and sessions whose coroutine has not ended
    bool Stopping = false;

    template <class Coroutine> void Spawn(const asio::any_io_executor& strand, Coroutine coroutine)
    {
        {
            const std::lock_guard lock(Mutex);
            ++Running;
        }
        asio::co_spawn(strand, std::move(coroutine),
                       [self = shared_from_this()](std::exception_ptr error)
                       {
                           if (error)
                           {
                               try
                               {
                                   std::rethrow_exception(error);
                               }
                               catch (const std::exception& e)
                               {
                                   std::fprintf(stderr, "[sim-http] coroutine failed: %s\n", e.what());
                               }
                           }
                           {
                               const std::lock_guard lock(self->Mutex);
                               --self->Running;
                           }
                           self->Ended.notify_all();
                       });
    }

    void StartSession(tcp::socket socket, std::uint16_t localPort)
    {
        auto session = std::make_shared<Session>(NextConnectionId.fetch_add(1), localPort, std::move(socket));
        {
            const std::lock_guard lock(Mutex);
            if (Stopping)
                return; // the socket closes with the session
            Sessions.emplace(session->Id, session);
        }
        Spawn(session->Stream.get_executor(), RunSessionAsync(shared_from_this(), session));
    }

    void EndSession(std::uint64_t id)
    {
        const std::lock_guard lock(Mutex);
        Sessions.erase(id);
    }

    HttpReply Answer(const HttpRequest& request) const
    {
        try
        {
            return Serve(request);
        }
        catch (const std::exception& e)
        {
            HttpReply reply;
            reply.Status = 500;
            reply.Headers.emplace_back("Content-Type", "text/plain");
            reply.Body = e.what();
            return reply;
        }
    }

    static asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<State> self,
                                                 std::shared_ptr<Listener> listener)
    {
        for (;;)
        {
            auto [error, socket] = co_await listener->Acceptor.async_accept(
                asio::any_io_executor(asio::make_strand(self->Executor)), UseTuple);
            if (error)
            {
                if (error == asio::error::operation_aborted || !listener->Acceptor.is_open())
                    co_return;
                continue;
            }
            self->StartSession(std::move(socket), listener->Port);
        }
    }

    static asio::awaitable<void> RunSessionAsync(std::shared_ptr<State> self,
                                                 std::shared_ptr<Session> session)
    {
        beast::flat_buffer buffer;
        // Ends only once the connection counts as idle again, so a test that has seen the gauge
        // drop can rely on CloseIdleConnections() finding it idle.
        std::optional<GaugeGuard> inFlight;
        for (std::uint32_t index = 0; !session->Closed; ++index)
        {
            http::request_parser<http::string_body> parser;
            parser.header_limit(MaxHeaderBytes);
            parser.body_limit(MaxBodyBytes);
            if (const auto idleMs = self->IdleTimeoutMs.load(); idleMs >= 0)
                session->Stream.expires_after(std::chrono::milliseconds(idleMs));
            else
                session->Stream.expires_never();
            session->Idle = buffer.size() == 0;
            inFlight.reset();
            auto [readError, readSize] = co_await http::async_read(session->Stream, buffer, parser, UseTuple);
            session->Idle = false;
            if (readError)
                break;
            session->Stream.expires_never();

            const auto& request = parser.get();
            inFlight.emplace(self->Gauges);
            const HttpReply reply = self->Answer(Record(*session, index, request));

            if (reply.DelayBeforeHeaders.count() > 0)
            {
                session->Timer.expires_after(reply.DelayBeforeHeaders);
                co_await session->Timer.async_wait(UseTuple);
                if (session->Closed)
                    break;
            }

            if (reply.Delivery == ReplyDelivery::NeverAnswer)
            {
                co_await HoldOpenAsync(*session);
                break;
            }
            if (reply.Delivery == ReplyDelivery::Reset)
            {
                boost::system::error_code ignored;
                session->Stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
                session->Close();
                break;
            }

            const bool keepAlive = request.keep_alive() && !reply.CloseConnection;
            const WireReply wire = Serialize(reply, request.version(), keepAlive);
            if (reply.Delivery == ReplyDelivery::StallBody)
            {
                const std::size_t halfBody = (wire.Bytes.size() - wire.HeaderSize) / 2;
                auto [error, size] = co_await asio::async_write(
                    session->Stream, asio::buffer(wire.Bytes.data(), wire.HeaderSize + halfBody), UseTuple);
                if (!error)
                    co_await HoldOpenAsync(*session);
                break;
            }

            auto [writeError, writeSize] =
                co_await asio::async_write(session->Stream, asio::buffer(wire.Bytes), UseTuple);
            if (writeError)
                break;
            if (!keepAlive)
            {
                boost::system::error_code ignored;
                session->Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
        }
        session->Close();
        self->EndSession(session->Id);
    }
};

HttpServer::HttpServer(asio::any_io_executor executor, Handler handler,
                       std::vector<std::shared_ptr<InFlightGauge>> gauges)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), std::move(gauges)))
{
}

HttpServer::~HttpServer()
{
    Stop();
}

std::uint16_t HttpServer::Listen(const asio::ip::address& address, std::uint16_t port)
{
    auto listener = std::make_shared<Listener>(asio::any_io_executor(asio::make_strand(state_->Executor)));
    const tcp::endpoint endpoint(address, port);
    // Not yet shared with any coroutine, so set up from this thread.
    listener->Acceptor.open(endpoint.protocol());
    listener->Acceptor.set_option(asio::socket_base::reuse_address(true));
    listener->Acceptor.bind(endpoint);
    listener->Acceptor.listen(asio::socket_base::max_listen_connections);
    listener->Port = listener->Acceptor.local_endpoint().port();
    {
        const std::lock_guard lock(state_->Mutex);
        state_->Listeners.push_back(listener);
    }
    state_->Spawn(listener->Acceptor.get_executor(), State::AcceptLoopAsync(state_, listener));
    return listener->Port;
}

void HttpServer::Stop()
{
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<Session>> sessions;
    {
        const std::lock_guard lock(state_->Mutex);
        state_->Stopping = true;
        listeners.swap(state_->Listeners);
        for (const auto& [id, session] : state_->Sessions)
            sessions.push_back(session);
    }
    for (const auto& listener : listeners)
    {
        asio::post(listener->Acceptor.get_executor(),
                   [listener]
                   {
                       boost::system::error_code ignored;
                       listener->Acceptor.close(ignored);
                   });
    }
    for (const auto& session : sessions)
        asio::post(session->Stream.get_executor(), [session] { session->Close(); });

    std::unique_lock lock(state_->Mutex);
    if (!state_->Ended.wait_for(lock, StopBound, [&] { return state_->Running == 0; }))
        std::fprintf(stderr, "[sim-http] %zu coroutines still running after stop\n", state_->Running);
    state_->Stopping = false;
}

void HttpServer::CloseIdleConnections()
{
    std::vector<std::shared_ptr<Session>> sessions;
    {
        const std::lock_guard lock(state_->Mutex);
        for (const auto& [id, session] : state_->Sessions)
            sessions.push_back(session);
    }
    for (const auto& session : sessions)
    {
        asio::post(session->Stream.get_executor(),
                   [session]
                   {
                       if (session->Idle)
                           session->Close();
                   });
    }
}

void HttpServer::SetIdleTimeout(std::optional<std::chrono::milliseconds> timeout)
{
    state_->IdleTimeoutMs.store(timeout ? timeout->count() : -1);
}

std::size_t HttpServer::OpenConnections() const
{
    const std::lock_guard lock(state_->Mutex);
    return state_->Sessions.size();
}

} // namespace orvik::sim
