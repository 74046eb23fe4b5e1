#include "upgrade/UdpPreFlightTest.h"

#include "access/comms/CgiCommandClient.h"
#include "access/network/UdpSockets.h"
#include "records/models/DeviceEnums.h"
#include "records/models/RecordText.h"
#include "service/runtime/Errors.h"

#include <algorithm>
#include <ostream>

#include <boost/asio/this_coro.hpp>

namespace orvik::upgrade {

namespace asio = boost::asio;
using asio::ip::address_v4;

namespace {

const logging::LogEvent<std::string> LogEndpointNotSupported{
    logging::LogLevel::Debug, 1307415501, "LogEndpointNotSupported",
    "UDP test endpoint not supported on {IP}, skipping remaining tests"};
const logging::LogEvent<std::string, std::string> LogCgiResult{logging::LogLevel::Debug, 773504535, "LogCgiResult",
                                                               "UDP test {Name}: CGI returned {Result}"};
const logging::LogEvent<std::string, std::int32_t, std::int32_t> LogPacketsReceived{
    logging::LogLevel::Debug, 1327232913, "LogPacketsReceived", "UDP test {Name}: received {Count}/{Expected} packets"};

char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool UdpPreFlightResult::AllPathsReceived() const noexcept
{
    return EndpointSupported &&
           std::all_of(Paths.begin(), Paths.end(), [](const UdpTestPathResult& path) { return path.PacketsReceived; });
}

std::string UdpTestPathResult::ToString() const
{
    return records::RecordText("UdpTestPathResult")
        .Add("Name", Name)
        .Add("Supported", Supported)
        .Add("PacketsReceived", PacketsReceived)
        .Add("PacketCount", PacketCount)
        .Finish();
}

std::string UdpPreFlightResult::ToString() const
{
    return records::RecordText("UdpPreFlightResult")
        .Add("Paths", Paths)
        .Add("EndpointSupported", EndpointSupported)
        .Add("AllPathsReceived", AllPathsReceived())
        .Finish();
}

std::string UdpPreFlightTest::TestPathParams::ToString() const
{
    return records::RecordText("TestPathParams")
        .Add("Name", Name)
        .Add("DeviceIp", DeviceIp.to_string())
        .Add("DevicePort", DevicePort)
        .Add("Broadcast", std::string_view(Broadcast ? "True" : "False"))
        .Add("SrcPort", SrcPort)
        .Add("DstPort", DstPort)
        .Add("Socket", std::string_view(Socket != nullptr ? "IUdpSocket" : ""))
        .Add("ExpectedMacLower", ExpectedMacLower)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const UdpTestPathResult& result) { return out << result.ToString(); }
std::ostream& operator<<(std::ostream& out, const UdpPreFlightResult& result) { return out << result.ToString(); }

UdpPreFlightTest::UdpPreFlightTest(std::shared_ptr<const access::CgiCommandClient> cgi, logging::Logger logger,
                                   UpgradeTimings timings, UpgradePorts ports)
    : cgi_(std::move(cgi)), logger_(std::move(logger)), timings_(std::move(timings)), ports_(ports)
{
}

asio::awaitable<UdpPreFlightResult> UdpPreFlightTest::RunAsync(address_v4 deviceIp, std::int32_t devicePort,
                                                               std::string deviceMac, access::IUdpSocket& bootpSocket,
                                                               access::IUdpSocket& tftpSocket,
                                                               runtime::CancellationToken token)
{
    std::transform(deviceMac.begin(), deviceMac.end(), deviceMac.begin(), LowerAscii);
    const auto path = [&](std::string_view name, bool broadcast, std::int32_t source, std::int32_t destination,
                          access::IUdpSocket& socket)
    {
        return TestPathParams{std::string(name), deviceIp, devicePort, broadcast, source, destination, &socket, deviceMac};
    };

    UdpPreFlightResult result;
    result.Paths.push_back(co_await TestPathAsync(path(BootpBroadcastPath, true, ports_.Client, ports_.Bootp, bootpSocket), token));
    if (!result.Paths.front().Supported)
    {
        LogEndpointNotSupported(logger_, deviceIp.to_string());
        co_return result;
    }
    result.Paths.push_back(co_await TestPathAsync(path(TftpUnicastPath, false, 0, ports_.Tftp, tftpSocket), token));
    result.Paths.push_back(co_await TestPathAsync(path(BootpUnicastPath, false, 0, ports_.Bootp, bootpSocket), token));
    result.EndpointSupported = true;
    co_return result;
}

asio::awaitable<UdpTestPathResult> UdpPreFlightTest::TestPathAsync(TestPathParams path, runtime::CancellationToken token)
{
    co_await DrainSocketAsync(*path.Socket, timings_.UdpDrain);
    const records::CgiReturnCode code = co_await cgi_->SendUdpTestAsync(path.DeviceIp, path.DevicePort, path.Broadcast,
                                                                        path.SrcPort, path.DstPort, token);
    if (code != records::CgiReturnCode::Success)
    {
        LogCgiResult(logger_, path.Name, std::string(records::ToName(code)));
        co_return UdpTestPathResult{path.Name, false, false, 0};
    }
    const std::int32_t count = co_await ListenForPacketsAsync(*path.Socket, path.ExpectedMacLower, token, timings_.UdpListen);
    LogPacketsReceived(logger_, path.Name, count, MaxPacketsPerPath);
    co_return UdpTestPathResult{path.Name, true, count > 0, count};
}

asio::awaitable<void> UdpPreFlightTest::DrainSocketAsync(access::IUdpSocket& socket, std::chrono::milliseconds length)
{
    // A deadline of its own: the drain is short and a cancelled upgrade stops at its next step.
    runtime::CancellationSource deadline;
    deadline.CancelAfter(co_await asio::this_coro::executor, length);
    while (!deadline.IsCancellationRequested())
    {
        try
        {
            (void)co_await socket.ReceiveFromAsync(deadline.Token());
        }
        catch (const runtime::OperationCanceledError&)
        {
            co_return;
        }
    }
}

bool UdpPreFlightTest::HoldsMacText(std::span<const std::uint8_t> datagram, std::string_view expectedMacLower)
{
    // Bytes above 0x7F become '?', lower-cased text for the search.
    std::string text;
    text.reserve(datagram.size());
    for (const std::uint8_t byte : datagram)
        text.push_back(byte > 0x7F ? '?' : LowerAscii(static_cast<char>(byte)));
    return text.find(expectedMacLower) != std::string::npos;
}

asio::awaitable<std::int32_t> UdpPreFlightTest::ListenForPacketsAsync(access::IUdpSocket& socket,
                                                                      std::string expectedMacLower,
                                                                      runtime::CancellationToken token,
                                                                      std::chrono::milliseconds window)
{
    std::transform(expectedMacLower.begin(), expectedMacLower.end(), expectedMacLower.begin(), LowerAscii);
    runtime::CancellationSource listening = runtime::CancellationSource::CreateLinked({token});
    listening.CancelAfter(co_await asio::this_coro::executor, window);
    std::int32_t count = 0;
    while (count < MaxPacketsPerPath && !listening.IsCancellationRequested())
    {
        try
        {
            const access::UdpReceiveResult received = co_await socket.ReceiveFromAsync(listening.Token());
            if (HoldsMacText(received.Datagram(), expectedMacLower))
                ++count;
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
    }
    co_return count;
}

} // namespace orvik::upgrade
