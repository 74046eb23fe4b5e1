// The service's WebSocket server alone in a process of its own, for websocket_process_bench: the
// same runtime and server the service runs, driven over standard input like the bench's Node.js
// yardstick (websocket_broadcast_node.js):
//   "ping"            one short message to every client
//   "broadcast N W"   N messages, at most W broadcasts in flight at once (W = 1, the default, is
//                     how the service itself broadcasts: each message after the last one has left)
// It prints "port P" once it listens on 127.0.0.1, and stops in order at the end of its input.
#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketServer.h"
#include "service/runtime/IoRuntime.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

namespace {

using namespace orvik;
namespace asio = boost::asio;
using boost::system::error_code;

using Slots = asio::experimental::concurrent_channel<void(error_code)>;

asio::awaitable<void> BroadcastAll(service::WebSocketServer& server, asio::any_io_executor executor, long count,
                                   long window)
{
    const boost::json::value payload =
        boost::json::object{{"ip", "192.168.1.20"}, {"online", true}, {"name", "bench-device"}};
    if (window <= 1)
    {
        for (long i = 0; i < count; ++i)
            co_await server.BroadcastAsync(service::StreamMessage::Now("device.updated", payload));
        co_return;
    }
    // A slot per broadcast in flight; taking every slot at the end waits for the last ones.
    auto slots = std::make_shared<Slots>(executor, static_cast<std::size_t>(window));
    constexpr auto Awaitable = asio::as_tuple(asio::use_awaitable);
    for (long i = 0; i < count; ++i)
    {
        co_await slots->async_send(error_code{}, Awaitable);
        asio::co_spawn(executor, server.BroadcastAsync(service::StreamMessage::Now("device.updated", payload)),
                       [slots](std::exception_ptr) { slots->try_receive([](error_code) {}); });
    }
    for (long i = 0; i < window; ++i)
        co_await slots->async_send(error_code{}, Awaitable);
}

} // namespace

int main()
{
    runtime::IoRuntime io;
    io.Start();
    service::WebSocketServer server(io.Executor(), std::nullopt);
    runtime::RunSync(io, server.StartAsync(std::nullopt));
    std::cout << "port " << server.Port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream words(line);
        std::string command;
        long count = 0;
        long window = 1;
        words >> command >> count >> window;
        if (command == "ping")
            runtime::RunSync(io, server.BroadcastAsync(service::StreamMessage::Now("bench.ping", nullptr)));
        else if (command == "broadcast")
            runtime::RunSync(io, BroadcastAll(server, io.Executor(), count, std::max(window, 1L)));
    }
    runtime::RunSync(io, server.StopAsync());
    server.Dispose();
    io.Stop();
    io.Join();
    return 0;
}
