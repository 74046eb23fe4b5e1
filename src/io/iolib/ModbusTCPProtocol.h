// Modbus TCP towards the modules: MBAP framing, the status words at register 0x20 and the
// analogue values (x 1000) in holding registers 0-7.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "io/iolib/ModbusCodec.h"
#include "io/iolib/Protocol.h"

namespace orvik::io
{

// One exchange at a time per stream. A reply is read to the length its header announces, at most
// the 256-byte buffer; a reply under another transaction id is read whole and dropped and the
// wait goes on, so a late reply never answers a later request. After a broken frame the next
// exchange first lets a late reply go by (or waits one more ReadTimeout). No exchange is retried.
class ModbusTCPProtocol final : public Protocol, public IIOProtocol
{
public:
    static constexpr std::size_t HistorySize = 64;

    // Incremented before each request, failed ones too, wrapping at 32 bits; its low 16 bits go
    // on the wire.
    std::int32_t TransactionIdentifier = 0;
    std::int32_t ProtocolIdentifier = 0;
    std::int32_t UnitIdentifier = 255;
    // MBAP length of the last request, and bytes of the last complete reply.
    std::int32_t MessageLength = 0;
    std::int32_t LastReplyLength = 0;

    // The request and reply ADUs by transaction id modulo 64, for diagnostics.
    const std::array<modbus::Bytes, HistorySize>& SentHistory() const noexcept { return sentHistory_; }
    const std::array<modbus::Bytes, HistorySize>& ReceivedHistory() const noexcept { return receivedHistory_; }

    // One exchange: the reply PDU. An exception reply fails with runtime::InvalidOperationError
    // "SENT: <request> RECEIVED INVALID RESPONSE: <reply>".
    boost::asio::awaitable<modbus::Bytes> SendCommandAsync(modbus::Bytes pdu);

    boost::asio::awaitable<std::uint16_t> GetAllInputStatesAsync();
    boost::asio::awaitable<std::uint16_t> GetAllOutputStatesAsync();
    // Outputs (read first) in bits 16-31, inputs in bits 0-15.
    boost::asio::awaitable<std::int32_t> GetAllDigitalLineStatesAsync();
    // The modules keep no latches over Modbus: runtime::NotImplementedError, nothing sent.
    boost::asio::awaitable<std::int32_t> GetAllLatchedInputStatesAsync(bool high);
    boost::asio::awaitable<void> ClearAllLatchedDigitalInputsAsync();

    // The count is not used: the module answers with its registers.
    boost::asio::awaitable<std::vector<double>> GetAllAnalogInputLineStatesAsync(std::int32_t count) override;
    boost::asio::awaitable<std::vector<double>> GetAllAnalogOutputLineStatesAsync(std::int32_t count) override;
    boost::asio::awaitable<void> SetDigitalOutputLineStateAsync(std::int32_t line, std::int32_t value) override;
    boost::asio::awaitable<void> SetAnalogOutputLineStateAsync(std::int32_t channel, double value) override;

private:
    std::array<modbus::Bytes, HistorySize> sentHistory_;
    std::array<modbus::Bytes, HistorySize> receivedHistory_;
};

} // namespace orvik::io
