#pragma once

// A blocking WebSocket client for tests, on its own io_context so it never shares threads with
// the server under test. 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvik::test {

class WebSocketTestClient
{
public:
    // The HTTP status of the handshake: 101 when the server took the client.
    int Connect(std::uint16_t port, const std::string& target = "/",
                const std::optional<std::string>& origin = std::nullopt)
    {
        namespace http = boost::beast::http;
        namespace websocket = boost::beast::websocket;
        boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
        ws_.next_layer().open(endpoint.protocol());
        if (smallReceiveBuffer_)
            ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
        ws_.next_layer().connect(endpoint);
        if (origin)
        {
            auto decorate = [value = *origin](websocket::request_type& request)
            { request.set(http::field::origin, value); };
            ws_.set_option(websocket::stream_base::decorator(decorate));
        }
        websocket::response_type response;
        boost::system::error_code error;
        ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
        return static_cast<int>(response.result_int());
    }

    // Called for each ping, pong or close frame seen while reading.
    void OnControlFrame(std::function<void(boost::beast::websocket::frame_type)> callback)
    {
        ws_.control_callback([callback = std::move(callback)](boost::beast::websocket::frame_type kind,
                                                             boost::beast::string_view) { callback(kind); });
    }

    void SendText(const std::string& text)
    {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }

    void SendBinary(const std::string& bytes)
    {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }

    // One text message split over several frames.
    void SendTextInFrames(const std::string& text, std::size_t frameSize)
    {
        ws_.text(true);
        for (std::size_t offset = 0; offset < text.size(); offset += frameSize)
        {
            const std::size_t size = std::min(frameSize, text.size() - offset);
            ws_.write_some(offset + size == text.size(), boost::asio::buffer(text.data() + offset, size));
        }
    }

    // The next whole message, or none once the server closed (CloseCode/CloseReason then tell
    // what it sent) or the connection failed.
    std::optional<std::string> Read()
    {
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        ws_.read(buffer, error);
        if (error)
            return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }

    // Every whole message that arrives within the period; reading ends with it, and the client
    // is done with after that.
    std::vector<std::string> ReadFor(std::chrono::milliseconds period)
    {
        std::vector<std::string> messages;
        boost::beast::flat_buffer buffer;
        std::function<void()> readNext = [&]
        {
            auto onRead = [&](boost::system::error_code error, std::size_t)
            {
                if (error)
                    return;
                messages.push_back(boost::beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
                readNext();
            };
            ws_.async_read(buffer, onRead);
        };
        readNext();
        context_.run_for(period);
        boost::system::error_code ignored;
        ws_.next_layer().cancel(ignored);
        context_.restart();
        context_.run();
        return messages;
    }

    int CloseCode() const { return static_cast<int>(ws_.reason().code); }
    std::string CloseReason() const { return std::string(ws_.reason().reason.c_str()); }

    void Close()
    {
        boost::system::error_code ignored;
        ws_.close(boost::beast::websocket::close_code::normal, ignored);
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

    // A plain HTTP GET; gives the status.
    static int PlainGet(std::uint16_t port)
    {
        namespace http = boost::beast::http;
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        http::request<http::empty_body> request{http::verb::get, "/", 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return static_cast<int>(response.result_int());
    }

private:
    boost::asio::io_context context_;
    bool smallReceiveBuffer_ = false;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{context_};
};

} // namespace orvik::test
