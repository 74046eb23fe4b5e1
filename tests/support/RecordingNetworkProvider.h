#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/INetworkProvider.h"

namespace orvik::test {

// The real network provider, noting the URL of every GET made through it, in order: what a
// client asked for, as text, before the HTTP library takes it apart.
class RecordingNetworkProvider final : public access::INetworkProvider
{
public:
    boost::asio::awaitable<access::HttpResponse> GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                          runtime::CancellationToken token,
                                                          std::size_t maxBodyBytes,
                                                          access::RedirectScope redirects =
                                                              access::RedirectScope::AnyHost) override
    {
        {
            const std::lock_guard lock(mutex_);
            urls_.push_back(url);
        }
        co_return co_await inner_.GetAsync(std::move(url), timeout, std::move(token), maxBodyBytes, redirects);
    }

    boost::asio::awaitable<bool> PingAsync(boost::asio::ip::address address, std::int32_t timeoutMs,
                                           runtime::CancellationToken token) override
    {
        co_return co_await inner_.PingAsync(address, timeoutMs, std::move(token));
    }

    std::vector<access::NetworkInterfaceInfo> GetNetworkInterfaces() const override
    {
        return inner_.GetNetworkInterfaces();
    }

    std::optional<boost::asio::ip::address> GetOutboundAddress(const boost::asio::ip::address& remote) const override
    {
        return inner_.GetOutboundAddress(remote);
    }

    boost::asio::awaitable<bool> TryTcpConnectAsync(boost::asio::ip::address address, std::int32_t port,
                                                    std::int32_t timeoutMs, runtime::CancellationToken token) override
    {
        co_return co_await inner_.TryTcpConnectAsync(address, port, timeoutMs, std::move(token));
    }

    std::vector<boost::asio::ip::address> GetLocalIPAddresses(const boost::asio::ip::address& target,
                                                              const boost::asio::ip::address& mask) const override
    {
        return inner_.GetLocalIPAddresses(target, mask);
    }

    std::vector<std::string> Urls() const
    {
        const std::lock_guard lock(mutex_);
        return urls_;
    }

    void Clear()
    {
        const std::lock_guard lock(mutex_);
        urls_.clear();
    }

private:
    access::DefaultNetworkProvider inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

} // namespace orvik::test
