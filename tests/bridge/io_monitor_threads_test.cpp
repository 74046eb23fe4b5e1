// Starts, stops, writes and pushes on twenty modules from several threads at once. Run under
// ThreadSanitizer in the thread-checking build, so its modules are small ASCII peers of its own
// (the simulated devices are not part of that build); here it must end in time, leave no entry
// and leave every module without a link.
#include "bridge/IoMonitorRegistry.h"
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/DeviceClasses.h"
#include "io/iolib/TCPConnection.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/IoRuntime.h"
#include "service/websocket/WebSocketServer.h"
#include "support/RuntimeTest.h"
#include "support/WebSocketTestClient.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace orvik::bridge
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A KR-726 at ASCII address 01 that answers the requests of a poll and of a write: its status
// word (eight inputs, four outputs), its latch words (none set) and write confirmations.
class TinyModule
{
public:
    TinyModule(asio::io_context& context, const asio::ip::address& address)
        : acceptor_(context, asio::ip::tcp::endpoint(address, 0))
    {
        asio::co_spawn(context, Accept(), asio::detached);
    }

    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    void FlipInput(int input) { word_.fetch_xor(1u << input); }
    int OpenLinks() const { return links_.load(); }
    void Close() { acceptor_.close(); }

private:
    asio::awaitable<void> Accept()
    {
        for (;;)
        {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            asio::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> Serve(asio::ip::tcp::socket socket)
    {
        ++links_;
        asio::streambuf buffer;
        for (;;)
        {
            auto [error, length] =
                co_await asio::async_read_until(socket, buffer, '\r', asio::as_tuple(asio::use_awaitable));
            if (error)
                break;
            std::string request(asio::buffers_begin(buffer.data()),
                                asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length) - 1);
            buffer.consume(length);
            std::string answer;
            if (request == "@01")
            {
                char text[8];
                std::snprintf(text, sizeof text, ">%04X", word_.load() & 0xFFFFu);
                answer = text;
            }
            else if (request.starts_with("$01L"))
                answer = "!0000";
            else if (request == "$01C")
                answer = "!01";
            else if (request.starts_with("#01"))
                answer = ">";
            else
                answer = "?01";
            answer.push_back('\r');
            auto [writeError, written] =
                co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (writeError)
                break;
        }
        --links_;
    }

    asio::ip::tcp::acceptor acceptor_;
    std::atomic<std::uint32_t> word_{0x0402};
    std::atomic<int> links_{0};
};

TEST(IoMonitorThreadsTest, StartsStopsWritesAndPushesOnTwentyModulesFromSeveralThreadsEndCleanly)
{
    runtime::IoRuntime runtime{4};
    runtime.Start();
    asio::io_context modulesContext;
    std::vector<std::unique_ptr<TinyModule>> modules;
    std::map<std::string, std::uint16_t> ports;
    std::vector<std::shared_ptr<records::QuorvexDevice>> records;
    for (int i = 0; i < 20; ++i)
    {
        const auto address = asio::ip::make_address("127.77.0." + std::to_string(i + 1));
        modules.push_back(std::make_unique<TinyModule>(modulesContext, address));
        ports[address.to_string()] = modules.back()->Port();
        records::QuorvexDeviceSnapshot values;
        values.IPAddress = address;
        values.MacAddress = "02:77:00:00:00:" + std::to_string(10 + i);
        records::IOCapability io;
        io.DigitalInputCount = 8;
        io.DigitalOutputCount = 4;
        values.Capabilities.IO = std::make_shared<const records::IOCapability>(io);
        records.push_back(std::make_shared<records::QuorvexDevice>(values));
    }
    std::thread modulesThread([&] {
        auto guard = asio::make_work_guard(modulesContext);
        modulesContext.run();
    });

    service::WebSocketServerOptions serverOptions;
    serverOptions.CloseTimeout = 200ms;
    service::WebSocketServer server(runtime.Executor(), std::nullopt, serverOptions);
    test::RunWithDeadline(runtime, server.StartAsync(std::nullopt));
    test::WebSocketTestClient client;
    ASSERT_EQ(client.Connect(static_cast<std::uint16_t>(server.Port())), 101);
    // Reads until the server closes at the end.
    std::atomic<int> pushes = 0;
    std::thread reader([&] {
        while (client.Read(120s))
            ++pushes;
    });

    IoMonitorServices services;
    const auto executor = runtime.Executor();
    services.CreateDevice = [executor, ports](const records::QuorvexDevice& record,
                                              runtime::CancellationToken) -> asio::awaitable<std::shared_ptr<io::KRDevice>> {
        const std::string ip = record.IPAddress()->to_string();
        auto connection = std::make_shared<io::TCPConnection>(
            executor, ip, ports.at(ip), 2000, 5000,
            [](asio::ip::address, std::chrono::milliseconds) -> asio::awaitable<bool> { co_return true; });
        co_await connection->ConnectAsync();
        io::KRDeviceOptions options;
        options.PollInterval = 5ms;
        co_return io::DeviceClassRegistry::Default().Find("KR726")->Build(
            executor, connection, std::make_shared<io::ASCIIProtocol>(1), options);
    };
    services.Executor = runtime.Executor();
    services.Analog.PassInterval = 20ms;
    IoMonitorRegistry registry(server, services);

    std::vector<std::future<void>> workers;
    for (int t = 0; t < 3; ++t)
    {
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 60; ++i)
            {
                const auto& record = records[static_cast<std::size_t>((i * 7 + t) % 20)];
                test::RunWithDeadline(runtime, registry.StartAsync(*record, {}));
            }
        }));
    }
    workers.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < 60; ++i)
        {
            registry.Stop("127.77.0." + std::to_string(i % 20 + 1));
            std::this_thread::sleep_for(2ms);
        }
    }));
    for (int t = 0; t < 2; ++t)
    {
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 80; ++i)
            {
                auto device = registry.Find("127.77.0." + std::to_string((i + t) % 20 + 1));
                if (!device)
                    continue;
                try
                {
                    test::RunWithDeadline(runtime, device->Outputs()[static_cast<std::size_t>(i % 4)].SetValueAsync(i % 2));
                }
                catch (const std::exception&)
                {
                    // Stopped meanwhile: its link is gone.
                }
            }
        }));
    }
    workers.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i)
        {
            modules[static_cast<std::size_t>(i % 20)]->FlipInput(i % 8);
            std::this_thread::sleep_for(1ms);
        }
    }));
    for (auto& worker : workers)
    {
        ASSERT_EQ(worker.wait_for(60s), std::future_status::ready) << "a worker did not end in time";
        worker.get();
    }

    test::RunWithDeadline(runtime, registry.DisposeAsync());
    EXPECT_EQ(registry.Count(), 0u);
    const auto until = std::chrono::steady_clock::now() + 20s;
    const auto openLinks = [&] {
        int open = 0;
        for (const auto& module : modules)
            open += module->OpenLinks();
        return open;
    };
    while (openLinks() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openLinks(), 0);

    test::RunWithDeadline(runtime, server.StopAsync());
    reader.join();
    EXPECT_GT(pushes.load(), 0);
    asio::post(modulesContext, [&] {
        for (auto& module : modules)
            module->Close();
        modulesContext.stop();
    });
    modulesThread.join();
    runtime.Stop();
    runtime.Join();
}

} // namespace
} // namespace orvik::bridge
