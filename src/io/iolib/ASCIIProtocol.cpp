#include "io/iolib/ASCIIProtocol.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "io/iolib/ExchangeSupport.h"
#include "io/iolib/IoErrors.h"
#include "io/iolib/QXStream.h"
#include "service/runtime/Errors.h"
#include "service/text/Latin1.h"

namespace orvik::io
{

namespace asio = boost::asio;

namespace
{

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t TerminatorByte = 13;

// After a time-out: reads and drops what arrives until a terminated reply has gone by or the
// stream's ReadTimeout has passed.
asio::awaitable<void> LetLateReplyPassAsync(QXStream& stream)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(stream.ReadTimeout(), 0));
    std::array<std::uint8_t, ascii::ReplyBufferSize> scratch{};
    for (;;)
    {
        const ReadOutcome outcome = co_await stream.ReadSomeAsync(scratch, deadline);
        if (std::find(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(outcome.Bytes), TerminatorByte) !=
            scratch.begin() + static_cast<std::ptrdiff_t>(outcome.Bytes))
            co_return;
        if (outcome.DeadlinePassed)
            co_return;
    }
}

asio::awaitable<std::optional<std::string>> ExchangeAsync(std::shared_ptr<QXStream> stream, std::string request,
                                                          bool expectsReply)
{
    if (stream->ExpectingLateReply)
    {
        co_await LetLateReplyPassAsync(*stream);
        stream->ExpectingLateReply = false;
    }
    // A serial link discards both port buffers; on either link nothing that arrived unasked may be
    // taken for the reply to this request.
    stream->Flush();
    stream->DiscardPendingInput();
    co_await stream->WriteAllAsync(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!expectsReply)
        co_return std::nullopt;

    // The reply is awaited on the link's readiness, not by testing it in a loop; the time-out is
    // the same.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(std::max(stream->ReadTimeout(), 0));
    std::array<std::uint8_t, ascii::ReplyBufferSize> buffer{};
    std::size_t held = 0;
    // A reply longer than the buffer cannot be received; what follows is read only to see whether
    // its end went by.
    bool overlongGoneBy = false;
    for (;;)
    {
        if (overlongGoneBy)
        {
            asio::steady_timer rest(co_await asio::this_coro::executor, deadline);
            co_await rest.async_wait(asio::use_awaitable);
            break;
        }
        std::array<std::uint8_t, ascii::ReplyBufferSize> scratch{};
        const bool fits = held < buffer.size();
        const std::span<std::uint8_t> space = fits ? std::span<std::uint8_t>(buffer).subspan(held) : scratch;
        const ReadOutcome outcome = co_await stream->ReadSomeAsync(space, deadline);
        const auto received = space.first(outcome.Bytes);
        const auto end = std::find(received.begin(), received.end(), TerminatorByte);
        if (fits && end != received.end())
        {
            const std::size_t length = held + static_cast<std::size_t>(end - received.begin());
            // Whatever followed the carriage return answers nothing; it is discarded before the
            // next request.
            co_return text::DecodeLatin1(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
        }
        if (fits)
            held += outcome.Bytes;
        else
            overlongGoneBy = end != received.end();
        if (outcome.DeadlinePassed)
            break;
    }
    const long long elapsed = detail::ElapsedMilliseconds(start);
    if (!overlongGoneBy)
        stream->ExpectingLateReply = true;
    throw IoTimeoutError(NoResponseMessage(elapsed));
}

} // namespace

asio::awaitable<std::optional<std::string>> ASCIIProtocol::SendCommandAsync(std::string command)
{
    const auto stream = detail::RequireStream(Stream());
    const bool expectsReply = !ascii::CommandDoesNotHaveResponse(command);
    std::string request = text::EncodeLatin1(command);
    request.push_back(ascii::Terminator);
    auto locks = co_await detail::LockForExchangeAsync(*stream);
    co_return co_await detail::RunOnStrandAsync(*stream, ExchangeAsync(stream, std::move(request), expectsReply));
}

asio::awaitable<std::int32_t> ASCIIProtocol::GetAllDigitalLineStatesAsync()
{
    const auto reply = co_await SendCommandAsync(ascii::ReadDigitalRequest(Address));
    co_return ascii::DecodeDigitalStatus(reply);
}

asio::awaitable<std::int32_t> ASCIIProtocol::GetAllLatchedInputStatesAsync(bool high)
{
    const auto reply = co_await SendCommandAsync(ascii::ReadLatchesRequest(Address, high));
    co_return ascii::DecodeLatchWord(reply);
}

asio::awaitable<void> ASCIIProtocol::ClearAllLatchedDigitalInputsAsync()
{
    const auto reply = co_await SendCommandAsync(ascii::ClearLatchesRequest(Address));
    ascii::ExpectFirstCharacter(reply, '!');
}

asio::awaitable<void> ASCIIProtocol::GetDeviceConfigurationAsync()
{
    const auto reply = co_await SendCommandAsync(ascii::ReadConfigurationRequest(Address));
    ascii::Configuration configuration;
    configuration.Address = Address;
    configuration.TypeCode = TypeCode;
    configuration.BaudRate = BaudRate;
    configuration.ChecksumEnabled = ChecksumEnabled;
    configuration.DigitalEdge = DigitalEdge;
    configuration.DigitalBit5 = DigitalBit5;
    configuration.DataFormat = DataFormat;
    configuration.AnalogBit7 = AnalogBit7;
    configuration.AnalogBit5 = AnalogBit5;
    configuration.AnalogBits2To3 = AnalogBits2To3;
    std::exception_ptr failure;
    try
    {
        ascii::ApplyConfiguration(reply, configuration);
    }
    catch (const runtime::InvalidDataError&)
    {
        // An unsupported type still leaves what was read before it.
        failure = std::current_exception();
    }
    Address = configuration.Address;
    TypeCode = configuration.TypeCode;
    BaudRate = configuration.BaudRate;
    ChecksumEnabled = configuration.ChecksumEnabled;
    DigitalEdge = configuration.DigitalEdge;
    DigitalBit5 = configuration.DigitalBit5;
    DataFormat = configuration.DataFormat;
    AnalogBit7 = configuration.AnalogBit7;
    AnalogBit5 = configuration.AnalogBit5;
    AnalogBits2To3 = configuration.AnalogBits2To3;
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> ASCIIProtocol::EnsureConfigurationAsync()
{
    if (DataFormat == AnalogDataFormat::Undefined)
        co_await GetDeviceConfigurationAsync();
}

asio::awaitable<double> ASCIIProtocol::GetAnalogLineStateAsync(std::int32_t channel, std::int32_t count, bool isInput)
{
    if (isInput)
    {
        const auto values = co_await GetAllAnalogInputLineStatesAsync(count);
        if (channel < 0 || static_cast<std::size_t>(channel) >= values.size())
            throw runtime::ArgumentError("The analogue channel " + std::to_string(channel) +
                                         " is outside the values read.");
        co_return values[static_cast<std::size_t>(channel)];
    }
    const auto reply = co_await SendCommandAsync(ascii::ReadAnalogOutputRequest(Address, channel));
    ascii::ExpectFirstCharacter(reply, '!');
    if (reply->size() < 3)
        throw runtime::InvalidDataError("Invalid response, too short: " + *reply);
    const std::string value = reply->substr(3);
    co_await EnsureConfigurationAsync();
    co_return ascii::DecodeAnalogOutputValue(value, DataFormat);
}

asio::awaitable<std::vector<double>> ASCIIProtocol::GetAllAnalogInputLineStatesAsync(std::int32_t count)
{
    const auto valuesReply = co_await SendCommandAsync(ascii::ReadAnalogInputsRequest(Address));
    const auto maskReply = co_await SendCommandAsync(ascii::ReadAnalogMaskRequest(Address));
    ascii::ExpectFirstCharacter(valuesReply, '>', "#AA");
    ascii::ExpectFirstCharacter(maskReply, '!', "$AA6");
    const std::string values = valuesReply->substr(1);
    if (maskReply->size() < 3)
        throw runtime::InvalidDataError("Invalid response, too short: " + *maskReply);
    const std::string mask = maskReply->substr(3);
    ascii::ParseChannelMask(mask);
    co_await EnsureConfigurationAsync();
    co_return ascii::DecodeAnalogInputValues(values, mask, count, DataFormat);
}

asio::awaitable<std::vector<double>> ASCIIProtocol::GetAllAnalogOutputLineStatesAsync(std::int32_t count)
{
    std::vector<double> values;
    for (std::int32_t channel = 0; channel < count; ++channel)
        values.push_back(co_await GetAnalogLineStateAsync(channel, count, false));
    co_return values;
}

asio::awaitable<void> ASCIIProtocol::SetDigitalOutputLineStateAsync(std::int32_t line, std::int32_t value)
{
    const std::string request = ascii::SetDigitalOutputRequest(Address, line, value);
    const auto reply = co_await SendCommandAsync(request);
    ascii::CheckDigitalOutputReply(reply, request);
}

asio::awaitable<void> ASCIIProtocol::SetAnalogOutputLineStateAsync(std::int32_t channel, double value)
{
    const std::string request = ascii::SetAnalogOutputRequest(Address, channel, value);
    const auto reply = co_await SendCommandAsync(request);
    ascii::CheckAnalogOutputReply(reply, request);
}

} // namespace orvik::io
