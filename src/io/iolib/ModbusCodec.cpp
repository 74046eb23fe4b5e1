#include "io/iolib/ModbusCodec.h"

#include <cmath>
#include <limits>

#include "service/runtime/Errors.h"

namespace orvik::io::modbus
{

namespace
{
void PutWord(Bytes& bytes, std::uint16_t word)
{
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

Bytes Pdu(std::uint8_t function, std::uint16_t first, std::uint16_t second)
{
    Bytes pdu{function};
    PutWord(pdu, first);
    PutWord(pdu, second);
    return pdu;
}

std::uint16_t Address16(std::int32_t address, const char* what)
{
    if (address < 0 || address > 0xFFFF)
        throw runtime::ArgumentError(std::string("A Modbus ") + what + " address is from 0 to 65535, not " +
                                     std::to_string(address) + ".");
    return static_cast<std::uint16_t>(address);
}
} // namespace

Bytes BuildAdu(std::uint32_t transactionId, std::uint16_t protocolId, std::uint8_t unitId,
               std::span<const std::uint8_t> pdu)
{
    Bytes adu;
    adu.reserve(HeaderSize + pdu.size());
    PutWord(adu, static_cast<std::uint16_t>(transactionId & 0xFFFF));
    PutWord(adu, protocolId);
    PutWord(adu, static_cast<std::uint16_t>(pdu.size() + 1));
    adu.push_back(unitId);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

std::optional<Header> ReadHeader(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < HeaderSize)
        return std::nullopt;
    return Header{Word(bytes, 0), Word(bytes, 2), Word(bytes, 4), bytes[6]};
}

FrameState ExamineFrame(std::span<const std::uint8_t> bytes)
{
    // Six bytes already tell the length.
    if (bytes.size() < 6)
        return FrameState::NeedMore;
    const std::size_t length = Word(bytes, 4);
    if (length == 0)
        return FrameState::Unframed;
    if (length > MaxAnnouncedLength)
        return FrameState::Oversized;
    return bytes.size() >= length + 6 ? FrameState::Complete : FrameState::NeedMore;
}

std::size_t FrameLength(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::size_t>(Word(bytes, 4)) + 6;
}

Bytes ReadInputWordPdu()
{
    return Pdu(ReadInputRegisters, StatusWordRegister, 1);
}

Bytes ReadOutputWordPdu()
{
    return Pdu(ReadHoldingRegisters, StatusWordRegister, 1);
}

Bytes ReadAnalogInputsPdu()
{
    return Pdu(ReadHoldingRegisters, 0, 8);
}

Bytes ReadAnalogOutputsPdu()
{
    return Pdu(ReadHoldingRegisters, 0, 4);
}

Bytes WriteCoilPdu(std::int32_t line, std::int32_t value)
{
    if (value != 0 && value != 1)
        throw runtime::ArgumentError("A digital output takes the value 0 or 1, not " + std::to_string(value) + ".");
    return Pdu(WriteSingleCoil, Address16(line, "coil"), value != 0 ? 0xFF00 : 0x0000);
}

Bytes WriteRegisterPdu(std::int32_t channel, double value)
{
    const std::uint16_t address = Address16(channel, "register");
    const double scaled = value * 1000.0;
    // Truncated toward zero; NaN is 0.
    const double truncated = std::isnan(scaled) ? 0.0 : std::trunc(scaled);
    if (truncated < 0.0 || truncated > 65535.0)
        throw runtime::ArgumentError("An analogue output register holds 0 to 65535 (the value x 1000), not " +
                                     std::string(std::isinf(truncated) ? (truncated < 0 ? "-Infinity" : "Infinity")
                                                                       : std::to_string(static_cast<long long>(truncated))) +
                                     ".");
    return Pdu(WriteSingleRegister, address, static_cast<std::uint16_t>(truncated));
}

std::uint16_t DecodeDigitalWord(std::span<const std::uint8_t> replyPdu, std::uint8_t expectedFunction)
{
    if (replyPdu.size() < 2)
        throw runtime::InvalidDataError("Invalid response, expected at least 2 bytes but got " +
                                        std::to_string(replyPdu.size()));
    if (replyPdu[0] != expectedFunction)
        throw runtime::InvalidDataError(std::string("Invalid response, expecting first character of ADU to be 0x0") +
                                        static_cast<char>('0' + expectedFunction) +
                                        ", actual: " + std::to_string(replyPdu[0]));
    if (replyPdu[1] != 2)
        throw runtime::InvalidDataError("Invalid response, expecting byte count to be 2 and instead: " +
                                        std::to_string(replyPdu[1]));
    if (replyPdu.size() == 2)
        return 0;
    if (replyPdu.size() < 4)
        throw runtime::InvalidDataError("Invalid response, expected 4 bytes but got " + std::to_string(replyPdu.size()));
    return Word(replyPdu, 2);
}

std::vector<double> DecodeAnalogValues(std::span<const std::uint8_t> replyPdu)
{
    if (replyPdu.size() < 2)
        throw runtime::InvalidDataError("Invalid response, expected at least 2 bytes but got " +
                                        std::to_string(replyPdu.size()));
    const std::size_t count = replyPdu.size() / 2 - 1;
    std::vector<double> values;
    values.reserve(count);
    for (std::size_t k = 0; k < count; ++k)
        values.push_back(static_cast<double>(Word(replyPdu, 2 + 2 * k)) / 1000.0);
    return values;
}

std::string PrettyPrintModbusADU(std::span<const std::uint8_t> adu)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(adu.size() * 2);
    for (const std::uint8_t byte : adu)
    {
        hex.push_back(Digits[byte >> 4]);
        hex.push_back(Digits[byte & 0x0F]);
    }
    return PrettyPrintModbusADU(std::string_view(hex));
}

std::string PrettyPrintModbusADU(std::string_view hex)
{
    std::string text;
    text.reserve(hex.size() + hex.size() / 4 + 1);
    for (std::size_t i = 0; i < hex.size(); ++i)
    {
        text.push_back(hex[i]);
        const std::size_t done = i + 1;
        if (done < hex.size() && (done % 4 == 0 || done == 14))
            text.push_back(' ');
    }
    return text;
}

} // namespace orvik::io::modbus
