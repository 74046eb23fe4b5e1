#pragma once

#include <memory>

#include "access/network/INetworkProvider.h"

namespace orvik::access
{

class HttpClient;

// The one implementation of INetworkProvider. Holds no state of its own: HTTP goes through the
// process-wide HttpClient::Shared(), and every ping, probe and query uses objects of its own.
class DefaultNetworkProvider final : public INetworkProvider
{
public:
    DefaultNetworkProvider();
    // Uses the given client instead of the shared one (tests shorten its connection lifetime).
    explicit DefaultNetworkProvider(std::shared_ptr<HttpClient> client);

    boost::asio::awaitable<HttpResponse> GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                  runtime::CancellationToken token, std::size_t maxBodyBytes,
                                                  RedirectScope redirects = RedirectScope::AnyHost) override;
    boost::asio::awaitable<bool> PingAsync(boost::asio::ip::address address, std::int32_t timeoutMs,
                                           runtime::CancellationToken token) override;
    std::vector<NetworkInterfaceInfo> GetNetworkInterfaces() const override;
    std::optional<boost::asio::ip::address> GetOutboundAddress(const boost::asio::ip::address& remote) const override;
    boost::asio::awaitable<bool> TryTcpConnectAsync(boost::asio::ip::address address, std::int32_t port,
                                                    std::int32_t timeoutMs, runtime::CancellationToken token) override;
    std::vector<boost::asio::ip::address> GetLocalIPAddresses(const boost::asio::ip::address& target,
                                                              const boost::asio::ip::address& mask) const override;

private:
    // Null until the first request when the shared client is used, so that constructing the
    // provider starts nothing.
    std::shared_ptr<HttpClient> client_;
};

} // namespace orvik::access
