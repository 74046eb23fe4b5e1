#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for the HTTP client tests: each request is answered
// as the test's handler says, including answers that no well-behaved server gives (a body that
// stalls, one that never ends, a kept-alive connection closed right after its answer). With a
// TLS context it speaks https.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/runtime/IoRuntime.h"
#include "service/text/AsciiCase.h"

namespace orvik::test
{

// What the server saw of one request.
struct HttpExchange
{
    // 1 for the first connection accepted, and so on.
    std::size_t Connection = 0;
    std::string Target;
    std::vector<std::pair<std::string, std::string>> Fields;

    std::optional<std::string> Field(std::string_view name) const
    {
        for (const auto& [field, value] : Fields)
        {
            if (text::EqualsIgnoreAsciiCase(field, name))
                return value;
        }
        return std::nullopt;
    }
};

enum class ReplyKind
{
    // The whole answer; the connection stays open for the next request.
    Complete,
    // The whole answer, kept alive by its headers, and then the server closes the connection.
    CloseAfterReply,
    // The head and half of the body, then nothing until the client goes away.
    StallBody,
    // A chunked body that never ends, until the client goes away.
    EndlessBody,
};

struct ScriptedReply
{
    int Status = 200;
    std::string Reason = "OK";
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Body;
    ReplyKind Kind = ReplyKind::Complete;
    // Sent as the Content-Length in place of the body's own size: a server that overstates it.
    std::optional<std::uint64_t> AnnouncedLength;

    static ScriptedReply Ok(std::string body)
    {
        ScriptedReply reply;
        reply.Body = std::move(body);
        return reply;
    }

    static ScriptedReply Redirect(std::string location, int status = 302, std::string reason = "Found")
    {
        ScriptedReply reply;
        reply.Status = status;
        reply.Reason = std::move(reason);
        reply.Fields.emplace_back("Location", std::move(location));
        return reply;
    }
};

class LoopbackHttpServer
{
public:
    using Handler = std::function<ScriptedReply(const HttpExchange&)>;

    // On 127.0.0.1 and a port of the system's choice unless an endpoint is given.
    explicit LoopbackHttpServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                std::optional<boost::asio::ip::tcp::endpoint> at = std::nullopt)
        : state_(std::make_shared<State>()), acceptor_(runtime_.Context())
    {
        state_->handler = std::move(handler);
        namespace ip = boost::asio::ip;
        const ip::tcp::endpoint endpoint = at.value_or(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        tls_ = std::move(tls);
        boost::asio::co_spawn(runtime_.Context(), AcceptLoop(), boost::asio::detached);
        runtime_.Start();
    }

    ~LoopbackHttpServer()
    {
        runtime_.Stop();
        runtime_.Join();
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t Port() const { return port_; }

    std::string Url(std::string_view target) const
    {
        return std::string(tls_ ? "https" : "http") + "://" + acceptor_.local_endpoint().address().to_string() + ":" +
               std::to_string(port_) + std::string(target);
    }

    std::size_t Connections() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->acceptTimes.size();
    }

    std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->acceptTimes;
    }

    std::vector<HttpExchange> Exchanges() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->exchanges;
    }

    // Connections on which the server stopped sending (stalled or endless body) and that the
    // client has since closed.
    std::size_t AbandonedByClient() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->abandonedByClient;
    }

    std::size_t StalledNow() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->stalled;
    }

    std::size_t ClosedByServer() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->closedByServer;
    }

    // Waits until the condition holds; false when the deadline passed first.
    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::unique_lock lock(state_->mutex);
        for (;;)
        {
            const std::uint64_t seen = state_->version;
            lock.unlock();
            if (condition())
                return true;
            lock.lock();
            if (!state_->changed.wait_until(lock, end, [&] { return state_->version != seen; }))
            {
                lock.unlock();
                return condition();
            }
        }
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Handler handler;
        std::vector<std::chrono::steady_clock::time_point> acceptTimes;
        std::vector<HttpExchange> exchanges;
        std::size_t abandonedByClient = 0;
        std::size_t stalled = 0;
        std::size_t closedByServer = 0;
        std::uint64_t version = 0;

        template <class Change> void Update(Change change)
        {
            {
                std::lock_guard lock(mutex);
                change();
                ++version;
            }
            changed.notify_all();
        }
    };

    boost::asio::awaitable<void> AcceptLoop()
    {
        for (;;)
        {
            boost::system::error_code error;
            auto socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error)
                co_return;
            std::size_t number = 0;
            state_->Update([&] {
                state_->acceptTimes.push_back(std::chrono::steady_clock::now());
                number = state_->acceptTimes.size();
            });
            if (tls_)
                boost::asio::co_spawn(acceptor_.get_executor(), ServeTls(std::move(socket), number), boost::asio::detached);
            else
                boost::asio::co_spawn(acceptor_.get_executor(), Serve(state_, std::move(socket), number),
                                      boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket socket, std::size_t number)
    {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
        boost::system::error_code error;
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                        boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error)
            co_return;
        co_await Serve(state_, std::move(stream), number);
    }

    static std::string Head(const ScriptedReply& reply)
    {
        std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reply.Reason + "\r\n";
        for (const auto& [name, value] : reply.Fields)
            head += name + ": " + value + "\r\n";
        if (reply.Kind == ReplyKind::EndlessBody)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + std::to_string(reply.AnnouncedLength.value_or(reply.Body.size())) + "\r\n";
        head += "\r\n";
        return head;
    }

    template <class Stream>
    static boost::asio::awaitable<void> Serve(std::shared_ptr<State> state, Stream stream, std::size_t number)
    {
        namespace http = boost::beast::http;
        using boost::asio::redirect_error;
        using boost::asio::use_awaitable;
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        for (;;)
        {
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, redirect_error(use_awaitable, error));
            if (error)
                co_return;
            HttpExchange exchange;
            exchange.Connection = number;
            exchange.Target = std::string(request.target());
            for (const auto& field : request)
                exchange.Fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
            state->Update([&] { state->exchanges.push_back(exchange); });
            const ScriptedReply reply = state->handler(exchange);

            switch (reply.Kind)
            {
            case ReplyKind::Complete:
                co_await boost::asio::async_write(stream, boost::asio::buffer(Head(reply) + reply.Body),
                                                  redirect_error(use_awaitable, error));
                if (error)
                    co_return;
                break;
            case ReplyKind::CloseAfterReply:
            {
                co_await boost::asio::async_write(stream, boost::asio::buffer(Head(reply) + reply.Body),
                                                  redirect_error(use_awaitable, error));
                auto& socket = boost::beast::get_lowest_layer(stream);
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
                socket.close(error);
                state->Update([&] { ++state->closedByServer; });
                co_return;
            }
            case ReplyKind::StallBody:
            {
                co_await boost::asio::async_write(
                    stream, boost::asio::buffer(Head(reply) + reply.Body.substr(0, reply.Body.size() / 2)),
                    redirect_error(use_awaitable, error));
                state->Update([&] { ++state->stalled; });
                co_await WaitForClientToLeave(stream);
                state->Update([&] { ++state->abandonedByClient; });
                co_return;
            }
            case ReplyKind::EndlessBody:
            {
                co_await boost::asio::async_write(stream, boost::asio::buffer(Head(reply)),
                                                  redirect_error(use_awaitable, error));
                const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
                while (!error)
                {
                    co_await boost::asio::async_write(stream, boost::asio::buffer(chunk),
                                                      redirect_error(use_awaitable, error));
                }
                state->Update([&] { ++state->abandonedByClient; });
                co_return;
            }
            }
        }
    }

    template <class Stream> static boost::asio::awaitable<void> WaitForClientToLeave(Stream& stream)
    {
        char sink[512];
        boost::system::error_code error;
        while (!error)
        {
            co_await stream.async_read_some(boost::asio::buffer(sink),
                                            boost::asio::redirect_error(boost::asio::use_awaitable, error));
        }
    }

    std::shared_ptr<State> state_;
    runtime::IoRuntime runtime_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

} // namespace orvik::test
