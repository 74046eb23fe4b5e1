#include "access/network/DefaultNetworkProvider.h"

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/network/HostInterfaces.h"
#include "access/network/HttpClient.h"
#include "access/network/IPAddressUtilities.h"
#include "access/network/IcmpEcho.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

namespace orvik::access
{

namespace asio = boost::asio;

DefaultNetworkProvider::DefaultNetworkProvider() = default;

DefaultNetworkProvider::DefaultNetworkProvider(std::shared_ptr<HttpClient> client) : client_(std::move(client))
{
}

asio::awaitable<HttpResponse> DefaultNetworkProvider::GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                               runtime::CancellationToken token,
                                                               std::size_t maxBodyBytes, RedirectScope redirects)
{
    const auto& client = client_ ? client_ : HttpClient::Shared();
    co_return co_await client->GetAsync(std::move(url), timeout, std::move(token), maxBodyBytes, redirects);
}

asio::awaitable<bool> DefaultNetworkProvider::PingAsync(asio::ip::address address, std::int32_t timeoutMs,
                                                        runtime::CancellationToken)
{
    if (timeoutMs < 0)
        throw runtime::ArgumentError("The ping time-out must not be negative.");
    co_return co_await SendIcmpEchoAsync(address, std::chrono::milliseconds(timeoutMs));
}

std::vector<NetworkInterfaceInfo> DefaultNetworkProvider::GetNetworkInterfaces() const
{
    return ReadHostInterfaces();
}

std::optional<asio::ip::address> DefaultNetworkProvider::GetOutboundAddress(const asio::ip::address& remote) const
{
    if (!remote.is_v4())
        return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // Connecting a UDP socket sends nothing; it only makes the system pick a route and a source.
    const asio::ip::udp::endpoint destination(remote, 1);
    std::optional<asio::ip::address> local;
    sockaddr_in bound{};
    socklen_t boundSize = sizeof bound;
    if (::connect(fd, destination.data(), static_cast<socklen_t>(destination.size())) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0 && bound.sin_family == AF_INET)
    {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &bound.sin_addr, 4);
        local = asio::ip::address_v4(bytes);
    }
    ::close(fd);
    return local;
}

asio::awaitable<bool> DefaultNetworkProvider::TryTcpConnectAsync(asio::ip::address address, std::int32_t port,
                                                                 std::int32_t timeoutMs,
                                                                 runtime::CancellationToken token)
{
    if (timeoutMs < -1)
        throw runtime::ArgumentError("The connect time-out must be -1 ms (none) or zero or more.");
    if (!address.is_v4() || port < 0 || port > 65535)
        co_return false;
    std::optional<std::chrono::steady_clock::duration> timeout;
    if (timeoutMs != -1)
        timeout = std::chrono::milliseconds(timeoutMs);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    bool connected = false;
    try
    {
        co_await runtime::WithCancellationAsync(
            socket.async_connect(asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port)),
                                 asio::use_awaitable),
            std::move(token), timeout);
        connected = true;
    }
    catch (const std::exception&)
    {
        // Refused, unreachable, timed out or cancelled: all mean "not open".
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return connected;
}

std::vector<asio::ip::address> DefaultNetworkProvider::GetLocalIPAddresses(const asio::ip::address& target,
                                                                           const asio::ip::address& mask) const
{
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : GetNetworkInterfaces())
    {
        if (IPAddressUtilities::IsSameSubnet(entry.IPv4Address, target, mask))
            addresses.push_back(entry.IPv4Address);
    }
    return addresses;
}

} // namespace orvik::access
