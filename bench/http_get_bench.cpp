// 1,000 sequential GETs of a device-like page from a loopback server: the service's HTTP client
// (one coroutine awaiting each GET in turn, as a device client does) next to the curl command
// line fetching the same 1,000 URLs in one process, measured in the same run. Reports both
// times and ours_to_curl, the ratio of our time to curl's (below 1 is faster than curl).

#include "access/network/HttpClient.h"
#include "service/runtime/IoRuntime.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <benchmark/benchmark.h>

#include "CurlAnchor.h"

extern char** environ;

namespace
{

using namespace orvik;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr int RequestCount = 1000;
constexpr std::size_t PageLimit = 1024 * 1024;

// About the size and shape of a device's information page.
std::string DevicePage()
{
    std::string page = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<devinfo>\n";
    for (int i = 0; i < 80; ++i)
        page += "  <item" + std::to_string(i) + ">value " + std::to_string(i * 37) + "</item" + std::to_string(i) + ">\n";
    return page + "</devinfo>\n";
}

// Keeps every connection alive and answers every request with the page.
class PageServer
{
public:
    PageServer() : acceptor_(runtime_.Context(), {asio::ip::make_address_v4("127.0.0.1"), 0}), page_(DevicePage())
    {
        asio::co_spawn(runtime_.Context(), Accept(), asio::detached);
        runtime_.Start();
    }

    std::string Url(int n) const
    {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devinfo.xml?n=" +
               std::to_string(n);
    }

private:
    asio::awaitable<void> Accept()
    {
        for (;;)
        {
            boost::system::error_code error;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return;
            asio::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> Serve(asio::ip::tcp::socket socket)
    {
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        for (;;)
        {
            http::request<http::empty_body> request;
            co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return;
            http::response<http::string_body> response(http::status::ok, 11);
            response.set(http::field::content_type, "text/xml");
            response.body() = page_;
            response.keep_alive(true);
            response.prepare_payload();
            co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return;
        }
    }

    runtime::IoRuntime runtime_{2};
    asio::ip::tcp::acceptor acceptor_;
    std::string page_;
};

asio::awaitable<std::size_t> FetchAll(access::HttpClient& client, std::vector<std::string> urls)
{
    std::size_t bytes = 0;
    for (auto& url : urls)
    {
        const auto response = co_await client.GetAsync(std::move(url), std::chrono::seconds(5), {}, PageLimit);
        if (response.StatusCode != 200)
            throw std::runtime_error("status " + std::to_string(response.StatusCode));
        bytes += response.Body.size();
    }
    co_return bytes;
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_ThousandGets(benchmark::State& state)
{
    PageServer server;
    std::vector<std::string> urls;
    const auto config = std::filesystem::temp_directory_path() / ("orvik-http-bench-" + std::to_string(::getpid()));
    {
        std::ofstream file(config);
        for (int i = 0; i < RequestCount; ++i)
        {
            urls.push_back(server.Url(i));
            file << "url = \"" << urls.back() << "\"\noutput = \"/dev/null\"\n";
        }
    }
    runtime::IoRuntime io;
    io.Start();
    access::HttpClient client;
    for (auto _ : state)
    {
        try
        {
            const auto ourStart = std::chrono::steady_clock::now();
            runtime::RunSync(io, FetchAll(client, urls));
            const double ours = Milliseconds(std::chrono::steady_clock::now() - ourStart);

            const auto curlStart = std::chrono::steady_clock::now();
            bench::RunCurl(config);
            const double curl = Milliseconds(std::chrono::steady_clock::now() - curlStart);

            state.counters["ours_ms"] += ours;
            state.counters["curl_ms"] += curl;
            state.counters["ours_to_curl"] += ours / curl;
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
            break;
        }
    }
    std::filesystem::remove(config);
    for (const char* name : {"ours_ms", "curl_ms", "ours_to_curl"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ThousandGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
