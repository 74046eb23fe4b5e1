#pragma once

#include "service/jsonrpc/IRpcTransport.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvik::test {

// Feeds one request line to the dispatcher and keeps the response line.
class ScriptedTransport final : public service::IRpcTransport
{
public:
    explicit ScriptedTransport(std::string line) { input_.push_back(std::move(line)); }

    boost::asio::awaitable<std::optional<std::string>> ReadLineAsync(runtime::CancellationToken token) override
    {
        token.ThrowIfCancellationRequested();
        if (input_.empty())
            co_return std::nullopt;
        std::string line = std::move(input_.front());
        input_.pop_front();
        co_return line;
    }

    boost::asio::awaitable<void> WriteLineAsync(std::string_view text) override
    {
        output_.emplace_back(text);
        co_return;
    }

    const std::vector<std::string>& Output() const { return output_; }

private:
    std::deque<std::string> input_;
    std::vector<std::string> output_;
};

} // namespace orvik::test
