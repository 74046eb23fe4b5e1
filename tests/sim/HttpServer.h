// A small HTTP/1.1 server for simulated peers: keep-alive, one coroutine per connection, and
// replies that can misbehave on purpose (late, stalled, never sent, reset).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::sim
{

// Header fields in the order they stand, names spelt as sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it arrived.
struct HttpRequest
{
    // Unique across every server of the process, so tests can tell connections apart.
    std::uint64_t ConnectionId = 0;
    // 0 for the first request on its connection, 1 for the next one kept alive, and so on.
    std::uint32_t IndexOnConnection = 0;
    std::uint16_t LocalPort = 0;
    // The client's address, where a device sends what a request asks it to send.
    boost::asio::ip::address RemoteAddress;
    std::string Method;
    // The request target as sent: path and query, nothing decoded.
    std::string Target;
    HeaderList Headers;
    std::string Body;
    std::chrono::steady_clock::time_point ReceivedAt;

    // The first field of that name, compared ignoring case.
    std::optional<std::string> Header(std::string_view name) const;
};

enum class ReplyDelivery
{
    Complete,    // the whole reply
    StallBody,   // the headers and half of the body, then nothing until the connection ends
    NeverAnswer, // nothing at all, the connection held open
    Reset,       // the connection is reset (RST) instead of answered
};

struct HttpReply
{
    unsigned Status = 200;
    // None: the standard phrase of the status ("Unknown Status" for codes without one); empty: a
    // status line without a phrase.
    std::optional<std::string> Reason;
    // Sent in this order, before the Content-Length and Connection fields.
    HeaderList Headers;
    std::string Body;
    std::chrono::milliseconds DelayBeforeHeaders{0};
    ReplyDelivery Delivery = ReplyDelivery::Complete;
    // "Connection: close" and the connection closed after the reply.
    bool CloseConnection = false;
};

// How many requests are being served at once: counted from the moment a request has been read
// until its connection waits for the next one or has ended. Thread-safe.
class InFlightGauge
{
public:
    void Enter();
    void Leave();

    std::size_t Current() const;
    // The highest Current() since construction or the last ResetPeak().
    std::size_t Peak() const;
    void ResetPeak();

    // Block until Current() is at least / at most `count`; false when the time-out passes first.
    bool WaitForAtLeast(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForAtMost(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t current_ = 0;
    std::size_t peak_ = 0;
};

// Serves every request through one handler. Listen() may be called for several addresses and
// ports; Stop() ends them all. The handler is called from the server's threads, several calls
// at a time, and must be thread-safe.
class HttpServer
{
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpServer(boost::asio::any_io_executor executor, Handler handler,
               std::vector<std::shared_ptr<InFlightGauge>> gauges = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (with address reuse) and starts accepting; returns the bound port, which is the
    // system's choice for port 0. Throws boost::system::system_error when the address cannot be bound.
    std::uint16_t Listen(const boost::asio::ip::address& address, std::uint16_t port);

    // Closes every listener and connection and waits until their coroutines have ended. Listen()
    // works again afterwards. Must not be called from one of the executor's threads.
    void Stop();

    // Closes the connections that are waiting for their next request; busy ones are left alone.
    void CloseIdleConnections();
    // Keep-alive connections that stay idle this long are closed; none keeps them open.
    void SetIdleTimeout(std::optional<std::chrono::milliseconds> timeout);

    std::size_t OpenConnections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace orvik::sim
