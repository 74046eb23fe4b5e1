// Modbus TCP framing and the register contents of the modules, as pure functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::io::modbus
{

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t HeaderSize = 7;
inline constexpr std::size_t ReplyBufferSize = 256;
// The largest length a header may announce so that the whole reply fits the buffer.
inline constexpr std::size_t MaxAnnouncedLength = ReplyBufferSize - 6;

inline constexpr std::uint8_t ReadHoldingRegisters = 3;
inline constexpr std::uint8_t ReadInputRegisters = 4;
inline constexpr std::uint8_t WriteSingleCoil = 5;
inline constexpr std::uint8_t WriteSingleRegister = 6;
// Where the modules keep the input and output words (input register and holding register 0x20).
inline constexpr std::uint16_t StatusWordRegister = 0x0020;

// The request ADU: transaction id (low 16 bits), protocol id, length (PDU + 1), unit id, PDU.
Bytes BuildAdu(std::uint32_t transactionId, std::uint16_t protocolId, std::uint8_t unitId,
               std::span<const std::uint8_t> pdu);

struct Header
{
    std::uint16_t TransactionId = 0;
    std::uint16_t ProtocolId = 0;
    std::uint16_t Length = 0;
    std::uint8_t UnitId = 0;
};
// The header at the start of `bytes`; none when fewer than seven bytes are there.
std::optional<Header> ReadHeader(std::span<const std::uint8_t> bytes);

// Where a reply frame ends in `bytes` that start with its header.
enum class FrameState
{
    NeedMore,   // the header or the rest has not all arrived
    Complete,   // FrameLength() bytes make the frame
    Oversized,  // the header announces more than the buffer can hold
    Unframed,   // the header announces nothing (length 0): the frame can never complete
};
FrameState ExamineFrame(std::span<const std::uint8_t> bytes);
// Length + 6 of the header at the start of `bytes` (which must hold a header).
std::size_t FrameLength(std::span<const std::uint8_t> bytes);

Bytes ReadInputWordPdu();              // 04 00 20 00 01
Bytes ReadOutputWordPdu();             // 03 00 20 00 01
Bytes ReadAnalogInputsPdu();           // 03 00 00 00 08
Bytes ReadAnalogOutputsPdu();          // 03 00 00 00 04
// 05, coil address, FF 00 or 00 00. A value other than 0 or 1 and an address outside 0-65535
// are refused with runtime::ArgumentError.
Bytes WriteCoilPdu(std::int32_t line, std::int32_t value);
// 06, register address, value x 1000 truncated toward zero. An address outside 0-65535 and a
// scaled value outside 0-65535 (a 16-bit register) are refused with runtime::ArgumentError.
Bytes WriteRegisterPdu(std::int32_t channel, double value);

// The word of a reply to GetAllInputStates (function 4) or GetAllOutputStates (function 3).
std::uint16_t DecodeDigitalWord(std::span<const std::uint8_t> replyPdu, std::uint8_t expectedFunction);
// Each register after the function code and byte count, divided by 1000.
std::vector<double> DecodeAnalogValues(std::span<const std::uint8_t> replyPdu);

// Upper-case hexadecimal with a space after every fourth digit and after the fourteenth, so
// transaction, protocol, length, unit and function stand apart: 0001 0000 0006 FF 04 0020 0001.
std::string PrettyPrintModbusADU(std::span<const std::uint8_t> adu);
// The grouping step alone, on hexadecimal text.
std::string PrettyPrintModbusADU(std::string_view hex);

} // namespace orvik::io::modbus
