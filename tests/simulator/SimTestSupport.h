// Clients for checking the simulated devices from outside: the curl and xmllint command lines,
// and a raw TCP connection for what curl cannot show (resets, idle closes).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sim/ChildProcess.h"
#include "sim/HttpServer.h"

namespace orvik::sim::test
{

using namespace std::chrono_literals;

// The service's own User-Agent, so recorded requests look like the service's.
inline constexpr std::string_view UserAgent = "QuorvexOrvik/1.0";

// curl's exit codes that the fault tests expect.
inline constexpr int CurlCouldNotConnect = 7;
inline constexpr int CurlTimedOut = 28;
inline constexpr int CurlRecvError = 56;

struct CurlResult
{
    ProcessOutput Process;
    unsigned Status = 0;
    HeaderList Headers;
    std::string Body;

    int ExitCode() const { return Process.ExitCode; }
    std::optional<std::string> Header(std::string_view name) const
    {
        for (const auto& [field, value] : Headers)
        {
            if (boost::beast::iequals(field, name))
                return value;
        }
        return std::nullopt;
    }
};

// curl with the arguments given, output exactly as curl prints it.
inline ProcessOutput RunCurl(std::vector<std::string> args, std::chrono::milliseconds timeout = 15s)
{
    std::vector<std::string> argv{"curl", "-sS", "-A", std::string(UserAgent)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, timeout);
}

// One GET with the response headers (-i) split from the body; `maxTime` bounds curl itself.
inline CurlResult Curl(const std::string& url, std::vector<std::string> extra = {},
                       std::chrono::milliseconds maxTime = 5s)
{
    std::vector<std::string> args{"-i", "--max-time", std::to_string(maxTime.count() / 1000.0), url};
    args.insert(args.end(), extra.begin(), extra.end());
    CurlResult result;
    result.Process = RunCurl(args, maxTime + 10s);
    const std::string& out = result.Process.Stdout;
    const auto headerEnd = out.find("\r\n\r\n");
    const std::string head = out.substr(0, headerEnd);
    result.Body = headerEnd == std::string::npos ? std::string() : out.substr(headerEnd + 4);
    std::size_t lineStart = 0;
    for (bool first = true; lineStart < head.size(); first = false)
    {
        auto lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = head.size();
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first)
        {
            // "HTTP/1.1 418 I'm a teapot"
            const auto space = line.find(' ');
            if (space != std::string::npos)
                result.Status = static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
            continue;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            result.Headers.emplace_back(line.substr(0, colon),
                                        line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    return result;
}

// Whether xmllint reads the text as a well-formed XML document.
inline bool IsWellFormedXml(std::string_view text)
{
    return RunProcess({"xmllint", "--noout", "-"}, 10s, text).ExitCode == 0;
}

// The string value of an XPath 1.0 expression over the document, as xmllint gives it.
inline std::string XPath(std::string_view document, const std::string& expression)
{
    auto out = RunProcess({"xmllint", "--xpath", "string(" + expression + ")", "-"}, 10s, document).Stdout;
    // xmllint ends what it prints with a line feed of its own.
    if (out.ends_with('\n'))
        out.pop_back();
    return out;
}

// The text of the first element of that local name; namespaces do not matter.
inline std::string ElementText(std::string_view document, const std::string& name)
{
    return XPath(document, "(//*[local-name()='" + name + "'])[1]");
}

// A blocking TCP connection whose every wait has a deadline.
class RawConnection
{
public:
    enum class End
    {
        Closed,  // the peer closed the connection in order
        Reset,   // the peer reset it
        Timeout, // neither within the deadline
    };

    RawConnection(const boost::asio::ip::address_v4& address, std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(address.to_uint());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
        {
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "connect");
        }
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void Send(std::string_view bytes)
    {
        while (!bytes.empty())
        {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0)
                throw std::system_error(errno, std::generic_category(), "send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void SendGet(std::string_view target)
    {
        Send("GET " + std::string(target) +
             " HTTP/1.1\r\nHost: device\r\nUser-Agent: " + std::string(UserAgent) + "\r\n\r\n");
    }

    // One whole response, parsed by Beast; none when the connection ends first or the deadline
    // passes.
    std::optional<boost::beast::http::response<boost::beast::http::string_body>>
    ReadResponse(std::chrono::milliseconds timeout = 5s)
    {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!parser.is_done())
        {
            boost::beast::error_code error;
            const auto used = pending_.empty() ? 0 : parser.put(boost::asio::buffer(pending_), error);
            pending_.erase(0, used);
            if (error && error != http::error::need_more)
                return std::nullopt;
            if (parser.is_done())
                break;
            if (!Receive(deadline))
                return std::nullopt;
        }
        return parser.release();
    }

    // Waits until the peer ends the connection, keeping whatever arrives before.
    End WaitForEnd(std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Receive(deadline))
        {
            received_ += pending_;
            pending_.clear();
        }
        return end_;
    }

    // Bytes that arrived and were not part of a parsed response.
    const std::string& Received() const { return received_; }

private:
    // Appends to pending_; false at the end of the connection (end_ says how) or the deadline.
    bool Receive(std::chrono::steady_clock::time_point deadline)
    {
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd readable{fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, left < 0 ? 0 : static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
            {
                end_ = End::Timeout;
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
            {
                pending_.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            end_ = n == 0 ? End::Closed : errno == ECONNRESET ? End::Reset : End::Closed;
            return false;
        }
    }

    int fd_ = -1;
    std::string pending_;
    std::string received_;
    End end_ = End::Timeout;
};

} // namespace orvik::sim::test
