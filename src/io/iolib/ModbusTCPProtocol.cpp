#include "io/iolib/ModbusTCPProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "io/iolib/ExchangeSupport.h"
#include "io/iolib/IoErrors.h"
#include "io/iolib/QXStream.h"
#include "service/runtime/Errors.h"

namespace orvik::io
{

namespace asio = boost::asio;

namespace
{

using ModbusClock = std::chrono::steady_clock;

// After a broken frame: reads and drops what arrives until one well-formed frame has gone by or
// the stream's ReadTimeout has passed.
asio::awaitable<void> LetLateModbusReplyPassAsync(QXStream& stream)
{
    const auto deadline = ModbusClock::now() + std::chrono::milliseconds(std::max(stream.ReadTimeout(), 0));
    std::array<std::uint8_t, modbus::ReplyBufferSize> buffer{};
    std::size_t held = 0;
    bool framed = true;
    for (;;)
    {
        if (held == buffer.size())
            held = 0;
        const ReadOutcome outcome = co_await stream.ReadSomeAsync(std::span(buffer).subspan(held), deadline);
        held += outcome.Bytes;
        if (framed)
        {
            const auto state = modbus::ExamineFrame(std::span(buffer.data(), held));
            if (state == modbus::FrameState::Complete)
                co_return;
            // Nothing in this stream can be trusted to frame the next reply: wait the time out.
            framed = state == modbus::FrameState::NeedMore;
        }
        if (outcome.DeadlinePassed)
            co_return;
    }
}

asio::awaitable<modbus::Bytes> ModbusExchangeAsync(std::shared_ptr<QXStream> stream, modbus::Bytes request)
{
    if (stream->ExpectingLateReply)
    {
        co_await LetLateModbusReplyPassAsync(*stream);
        stream->ExpectingLateReply = false;
    }
    // A serial link discards both port buffers; on either link nothing that arrived unasked may be
    // taken for the reply to this request.
    stream->Flush();
    stream->DiscardPendingInput();
    co_await stream->WriteAllAsync(request);

    const std::uint16_t transactionId = static_cast<std::uint16_t>((request[0] << 8) | request[1]);
    // The reply is awaited on the socket's readiness, not by testing it in a loop; the time-out is
    // the same.
    const auto start = ModbusClock::now();
    const auto deadline = start + std::chrono::milliseconds(std::max(stream->ReadTimeout(), 0));
    std::array<std::uint8_t, modbus::ReplyBufferSize> buffer{};
    std::size_t held = 0;
    bool unframed = false;
    for (;;)
    {
        if (unframed && held == buffer.size())
            held = 0;
        const ReadOutcome outcome = co_await stream->ReadSomeAsync(std::span(buffer).subspan(held), deadline);
        held += outcome.Bytes;
        while (!unframed)
        {
            const auto frame = std::span<const std::uint8_t>(buffer.data(), held);
            const auto state = modbus::ExamineFrame(frame);
            if (state == modbus::FrameState::NeedMore)
                break;
            if (state == modbus::FrameState::Unframed)
            {
                // A header that announces nothing never completes; the wait runs to its time-out.
                unframed = true;
                break;
            }
            if (state == modbus::FrameState::Oversized)
            {
                stream->ExpectingLateReply = true;
                throw runtime::InvalidDataError(
                    "Invalid response, the header announces " + std::to_string(modbus::FrameLength(frame) - 6) +
                    " bytes, more than the " + std::to_string(modbus::ReplyBufferSize) +
                    "-byte reply buffer holds: " + modbus::PrettyPrintModbusADU(frame.first(modbus::HeaderSize - 1)));
            }
            const std::size_t length = modbus::FrameLength(frame);
            if (modbus::ReadHeader(frame)->TransactionId == transactionId)
            {
                // Whatever came after the frame answers nothing; it is discarded before the next
                // request.
                co_return modbus::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
            }
            // A reply to an earlier request, late: dropped whole.
            std::memmove(buffer.data(), buffer.data() + length, held - length);
            held -= length;
        }
        if (outcome.DeadlinePassed)
            break;
    }
    const long long elapsed = detail::ElapsedMilliseconds(start);
    // Part of a frame read: its rest may still come and must not start the next reply.
    if (held > 0)
        stream->ExpectingLateReply = true;
    throw IoTimeoutError(NoResponseMessage(elapsed));
}

} // namespace

asio::awaitable<modbus::Bytes> ModbusTCPProtocol::SendCommandAsync(modbus::Bytes pdu)
{
    const auto stream = detail::RequireStream(Stream());
    auto locks = co_await detail::LockForExchangeAsync(*stream);

    MessageLength = static_cast<std::int32_t>(pdu.size() + 1);
    // Unsigned, so that the counter wraps instead of overflowing.
    const auto transaction = static_cast<std::uint32_t>(TransactionIdentifier) + 1u;
    TransactionIdentifier = static_cast<std::int32_t>(transaction);
    modbus::Bytes request = modbus::BuildAdu(transaction, static_cast<std::uint16_t>(ProtocolIdentifier),
                                             static_cast<std::uint8_t>(UnitIdentifier), pdu);
    const std::size_t slot = transaction % HistorySize;
    receivedHistory_[slot].clear();
    sentHistory_[slot] = request;

    const modbus::Bytes reply = co_await detail::RunOnStrandAsync(*stream, ModbusExchangeAsync(stream, request));
    receivedHistory_[slot] = reply;
    LastReplyLength = static_cast<std::int32_t>(reply.size());
    modbus::Bytes replyPdu(reply.begin() + modbus::HeaderSize, reply.end());
    if (replyPdu.empty())
        throw runtime::InvalidDataError("Invalid response, the reply carries no function code: " +
                                        modbus::PrettyPrintModbusADU(reply));
    if ((replyPdu[0] & 0x80) != 0)
        throw runtime::InvalidOperationError("SENT: " + modbus::PrettyPrintModbusADU(request) +
                                             " RECEIVED INVALID RESPONSE: " + modbus::PrettyPrintModbusADU(reply));
    co_return replyPdu;
}

asio::awaitable<std::uint16_t> ModbusTCPProtocol::GetAllInputStatesAsync()
{
    const auto reply = co_await SendCommandAsync(modbus::ReadInputWordPdu());
    co_return modbus::DecodeDigitalWord(reply, modbus::ReadInputRegisters);
}

asio::awaitable<std::uint16_t> ModbusTCPProtocol::GetAllOutputStatesAsync()
{
    const auto reply = co_await SendCommandAsync(modbus::ReadOutputWordPdu());
    co_return modbus::DecodeDigitalWord(reply, modbus::ReadHoldingRegisters);
}

asio::awaitable<std::int32_t> ModbusTCPProtocol::GetAllDigitalLineStatesAsync()
{
    const std::uint32_t outputs = co_await GetAllOutputStatesAsync();
    const std::uint32_t inputs = co_await GetAllInputStatesAsync();
    co_return static_cast<std::int32_t>((outputs << 16) | inputs);
}

asio::awaitable<std::int32_t> ModbusTCPProtocol::GetAllLatchedInputStatesAsync(bool)
{
    throw runtime::NotImplementedError();
    co_return 0;
}

asio::awaitable<void> ModbusTCPProtocol::ClearAllLatchedDigitalInputsAsync()
{
    throw runtime::NotImplementedError();
    co_return;
}

asio::awaitable<std::vector<double>> ModbusTCPProtocol::GetAllAnalogInputLineStatesAsync(std::int32_t)
{
    const auto reply = co_await SendCommandAsync(modbus::ReadAnalogInputsPdu());
    co_return modbus::DecodeAnalogValues(reply);
}

asio::awaitable<std::vector<double>> ModbusTCPProtocol::GetAllAnalogOutputLineStatesAsync(std::int32_t)
{
    const auto reply = co_await SendCommandAsync(modbus::ReadAnalogOutputsPdu());
    co_return modbus::DecodeAnalogValues(reply);
}

asio::awaitable<void> ModbusTCPProtocol::SetDigitalOutputLineStateAsync(std::int32_t line, std::int32_t value)
{
    co_await SendCommandAsync(modbus::WriteCoilPdu(line, value));
}

asio::awaitable<void> ModbusTCPProtocol::SetAnalogOutputLineStateAsync(std::int32_t channel, double value)
{
    co_await SendCommandAsync(modbus::WriteRegisterPdu(channel, value));
}

} // namespace orvik::io
