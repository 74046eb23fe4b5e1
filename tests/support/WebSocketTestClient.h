#pragma once

// A blocking WebSocket client for tests, on its own io_context so it never shares threads with
// the server under test. 127.0.0.1 only. Every step has a deadline: a step that does not finish
// in time fails the test with a message naming it (and gives the step's "nothing" value) instead
// of hanging until the ctest time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

namespace orvik::test {

class WebSocketTestClient
{
public:
    static constexpr std::chrono::milliseconds DefaultTimeout{10000};

    // The HTTP status of the handshake: 101 when the server took the client; 0 when the
    // connection failed or the deadline passed.
    int Connect(std::uint16_t port, const std::string& target = "/",
                const std::optional<std::string>& origin = std::nullopt,
                std::chrono::milliseconds timeout = DefaultTimeout)
    {
        namespace http = boost::beast::http;
        namespace websocket = boost::beast::websocket;
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
        ws_.next_layer().open(endpoint.protocol());
        if (smallReceiveBuffer_)
            ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
        boost::system::error_code error;
        if (!Step("connect", timeout, [&](auto done) {
                ws_.next_layer().async_connect(endpoint, [&, done](boost::system::error_code e) {
                    error = e;
                    done();
                });
            }) ||
            error)
            return 0;
        if (origin)
        {
            auto decorate = [value = *origin](websocket::request_type& request) {
                request.set(http::field::origin, value);
            };
            ws_.set_option(websocket::stream_base::decorator(decorate));
        }
        websocket::response_type response;
        Step("WebSocket handshake", timeout, [&](auto done) {
            ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                                [done](boost::system::error_code) { done(); });
        });
        return static_cast<int>(response.result_int());
    }

    // Before Connect, without an origin there: changes the upgrade request as the test likes.
    void DecorateRequest(std::function<void(boost::beast::websocket::request_type&)> decorate)
    {
        ws_.set_option(boost::beast::websocket::stream_base::decorator(std::move(decorate)));
    }

    // Called for each ping, pong or close frame seen while reading.
    void OnControlFrame(std::function<void(boost::beast::websocket::frame_type)> callback)
    {
        ws_.control_callback([callback = std::move(callback)](boost::beast::websocket::frame_type kind,
                                                             boost::beast::string_view) { callback(kind); });
    }

    void SendText(const std::string& text, std::chrono::milliseconds timeout = DefaultTimeout)
    {
        ws_.text(true);
        Write("send a text message", boost::asio::buffer(text), timeout);
    }

    void SendBinary(const std::string& bytes, std::chrono::milliseconds timeout = DefaultTimeout)
    {
        ws_.binary(true);
        Write("send a binary message", boost::asio::buffer(bytes), timeout);
    }

    // One text message split over several frames.
    void SendTextInFrames(const std::string& text, std::size_t frameSize,
                          std::chrono::milliseconds timeout = DefaultTimeout)
    {
        ws_.text(true);
        for (std::size_t offset = 0; offset < text.size(); offset += frameSize)
        {
            const std::size_t size = std::min(frameSize, text.size() - offset);
            const bool last = offset + size == text.size();
            Step("send a frame", timeout, [&](auto done) {
                ws_.async_write_some(last, boost::asio::buffer(text.data() + offset, size),
                                     [done](boost::system::error_code, std::size_t) { done(); });
            });
        }
    }

    // The next whole message, or none once the server closed (CloseCode/CloseReason then tell
    // what it sent) or the connection failed. A read that outlasts the time-out fails the test.
    std::optional<std::string> Read(std::chrono::milliseconds timeout = DefaultTimeout)
    {
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        const bool finished = Step("read a message", timeout, [&](auto done) {
            ws_.async_read(buffer, [&, done](boost::system::error_code e, std::size_t) {
                error = e;
                done();
            });
        });
        if (!finished || error)
            return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }

    // Every whole message that arrives within the period; reading ends with it, and the client
    // is done with after that.
    std::vector<std::string> ReadFor(std::chrono::milliseconds period)
    {
        std::vector<std::string> messages;
        boost::beast::flat_buffer buffer;
        std::function<void()> readNext = [&] {
            auto onRead = [&](boost::system::error_code error, std::size_t) {
                if (error)
                    return;
                messages.push_back(boost::beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
                readNext();
            };
            ws_.async_read(buffer, onRead);
        };
        readNext();
        context_.restart();
        context_.run_for(period);
        boost::system::error_code ignored;
        ws_.next_layer().cancel(ignored);
        context_.restart();
        context_.run();
        return messages;
    }

    // One frame as it crossed the wire.
    struct RawFrame
    {
        bool fin = false;
        int opcode = 0;
        bool masked = false;
        std::string payload;
    };

    // Reads the next frame straight off the socket, below Beast, to see how a message was framed.
    // Only after Connect and instead of Read: whatever Beast may have buffered is not seen here.
    std::optional<RawFrame> ReadRawFrame(std::chrono::milliseconds timeout = DefaultTimeout)
    {
        auto& socket = ws_.next_layer();
        unsigned char head[2] = {};
        if (!ReadExactly(socket, head, sizeof head, timeout))
            return std::nullopt;
        RawFrame frame;
        frame.fin = (head[0] & 0x80) != 0;
        frame.opcode = head[0] & 0x0F;
        frame.masked = (head[1] & 0x80) != 0;
        std::uint64_t length = head[1] & 0x7F;
        if (length >= 126)
        {
            unsigned char extended[8] = {};
            const std::size_t size = length == 126 ? 2 : 8;
            if (!ReadExactly(socket, extended, size, timeout))
                return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < size; ++i)
                length = (length << 8) | extended[i];
        }
        unsigned char mask[4] = {};
        if (frame.masked && !ReadExactly(socket, mask, sizeof mask, timeout))
            return std::nullopt;
        frame.payload.resize(static_cast<std::size_t>(length));
        if (length > 0 && !ReadExactly(socket, frame.payload.data(), frame.payload.size(), timeout))
            return std::nullopt;
        for (std::size_t i = 0; frame.masked && i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
        return frame;
    }

    // Writes bytes straight to the socket, below Beast: a frame made by hand, which a client must
    // mask (a mask of zeros leaves the payload as it is).
    void WriteRaw(const std::string& bytes, std::chrono::milliseconds timeout = DefaultTimeout)
    {
        Step("write raw bytes", timeout, [&](auto done) {
            boost::asio::async_write(ws_.next_layer(), boost::asio::buffer(bytes),
                                     [done](boost::system::error_code, std::size_t) { done(); });
        });
    }

    // A masked client frame with the final bit set.
    static std::string MaskedFrame(int opcode, const std::string& payload)
    {
        std::string frame;
        frame.push_back(static_cast<char>(0x80 | opcode));
        frame.push_back(static_cast<char>(0x80 | payload.size())); // control-frame sizes only
        frame.append(4, '\0');
        return frame + payload;
    }

    int CloseCode() const { return static_cast<int>(ws_.reason().code); }
    std::string CloseReason() const { return std::string(ws_.reason().reason.c_str()); }

    // The closing handshake, waiting for the server's close frame.
    void Close(std::chrono::milliseconds timeout = DefaultTimeout)
    {
        Step("close", timeout, [&](auto done) {
            ws_.async_close(boost::beast::websocket::close_code::normal,
                            [done](boost::system::error_code) { done(); });
        });
    }

    // Drops the TCP connection without a closing handshake.
    void Abort()
    {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    }

    // Before Connect: keeps the receive window small, so a client that stops reading stalls
    // the server soon.
    void ShrinkReceiveBuffer() { smallReceiveBuffer_ = true; }

    // A plain HTTP GET; gives the status, or 0 when no response came in time.
    static int PlainGet(std::uint16_t port, std::chrono::milliseconds timeout = DefaultTimeout)
    {
        namespace http = boost::beast::http;
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        http::request<http::empty_body> request{http::verb::get, "/", 11};
        request.set(http::field::host, "127.0.0.1");
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        bool finished = false;
        socket.async_connect({boost::asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code error) {
            if (error)
            {
                finished = true;
                return;
            }
            http::async_write(socket, request, [&](boost::system::error_code error, std::size_t) {
                if (error)
                {
                    finished = true;
                    return;
                }
                http::async_read(socket, buffer, response,
                                 [&](boost::system::error_code, std::size_t) { finished = true; });
            });
        });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished && context.run_one_until(deadline) > 0)
        {
        }
        if (!finished)
        {
            ADD_FAILURE() << "plain HTTP GET to port " << port << " got no response within " << timeout.count()
                          << " ms";
            boost::system::error_code ignored;
            socket.close(ignored);
            context.run();
            return 0;
        }
        return static_cast<int>(response.result_int());
    }

private:
    // Runs one asynchronous step on the client's context until it calls `done` or the deadline
    // passes; then the connection is closed, the step's handler runs with its error, and the
    // test fails with the step's name. Gives whether the step finished in time.
    template<class Start>
    bool Step(const char* what, std::chrono::milliseconds timeout, Start start)
    {
        bool finished = false;
        start([&finished] { finished = true; });
        context_.restart();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished && context_.run_one_until(deadline) > 0)
        {
        }
        if (finished)
            return true;
        ADD_FAILURE() << "WebSocket test client: " << what << " did not finish within " << timeout.count() << " ms";
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
        context_.restart();
        context_.run();
        return false;
    }

    bool ReadExactly(boost::asio::ip::tcp::socket& socket, void* data, std::size_t size,
                     std::chrono::milliseconds timeout)
    {
        boost::system::error_code error;
        const bool finished = Step("read raw bytes", timeout, [&](auto done) {
            boost::asio::async_read(socket, boost::asio::buffer(data, size),
                                    [&, done](boost::system::error_code e, std::size_t) {
                                        error = e;
                                        done();
                                    });
        });
        return finished && !error;
    }

    void Write(const char* what, boost::asio::const_buffer bytes, std::chrono::milliseconds timeout)
    {
        Step(what, timeout, [&](auto done) {
            ws_.async_write(bytes, [done](boost::system::error_code, std::size_t) { done(); });
        });
    }

    boost::asio::io_context context_;
    bool smallReceiveBuffer_ = false;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{context_};
};

} // namespace orvik::test
