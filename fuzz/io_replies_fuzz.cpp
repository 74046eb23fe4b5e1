// Module replies through the I/O library's decoders and Modbus framing. The first byte picks the
// decoder, the second is a channel count, the rest is the reply (for the analogue inputs: the
// values text, a line feed, the mask text). A decoder may refuse a reply only with one of the
// service's failures; whatever it accepts must agree with an independent reading of the bytes.
#include "io/iolib/AsciiCodec.h"
#include "io/iolib/ModbusCodec.h"
#include "service/runtime/Errors.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace
{

using namespace orvik::io;

[[noreturn]] void Fail(const char* what, std::string_view reply)
{
    std::fprintf(stderr, "io_replies_fuzz: %s\n  reply: %.*s\n", what, static_cast<int>(reply.size()), reply.data());
    std::abort();
}

void Ascii(std::uint8_t which, std::int32_t count, std::string_view reply)
{
    switch (which % 6)
    {
    case 0:
        ascii::DecodeDigitalStatus(reply);
        if (reply.empty() || reply.front() != '>')
            Fail("a status reply without '>' was accepted", reply);
        break;
    case 1:
        ascii::DecodeLatchWord(reply);
        if (reply.size() < 5 || reply.front() != '!')
            Fail("a short or unmarked latch reply was accepted", reply);
        break;
    case 2:
    {
        ascii::Configuration configuration;
        ascii::ApplyConfiguration(reply, configuration);
        if (reply.size() < 9 || configuration.TypeCode != reply.substr(3, 2))
            Fail("a configuration was read from the wrong characters", reply);
        break;
    }
    case 3:
    {
        const auto split = reply.find('\n');
        const std::string_view values = reply.substr(0, split);
        const std::string_view mask = split == std::string_view::npos ? std::string_view() : reply.substr(split + 1);
        const auto format = static_cast<AnalogDataFormat>(static_cast<int>(which / 6 % 4) - 1);
        const auto decoded = ascii::DecodeAnalogInputValues(values, mask, count, format);
        if (decoded.size() != static_cast<std::size_t>(count))
            Fail("not one value per channel", reply);
        break;
    }
    case 4:
        ascii::CheckDigitalOutputReply(reply, "#01A301");
        if (reply == "?" || reply == "!")
            Fail("a refused output write passed", reply);
        break;
    default:
        ascii::DecodeAnalogOutputValue(reply, static_cast<AnalogDataFormat>(static_cast<int>(which / 6 % 4) - 1));
        break;
    }
}

void Modbus(std::uint8_t which, std::span<const std::uint8_t> bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A complete frame's PDU is decoded; anything else is taken for a PDU as it stands.
    std::span<const std::uint8_t> pdu = bytes;
    if (modbus::ExamineFrame(bytes) == modbus::FrameState::Complete)
    {
        const std::size_t length = modbus::FrameLength(bytes);
        if (length > bytes.size() || length > modbus::ReplyBufferSize || length < 7)
            Fail("a complete frame reaches beyond its bytes or the buffer", text);
        pdu = bytes.subspan(modbus::HeaderSize, length - modbus::HeaderSize);
    }
    const std::string printed = modbus::PrettyPrintModbusADU(bytes);
    std::string digits;
    for (const char c : printed)
    {
        if (c != ' ')
            digits.push_back(c);
    }
    if (digits.size() != 2 * bytes.size() || (!printed.empty() && printed.back() == ' '))
        Fail("the printed form lost digits or ends in a space", text);
    if (which % 2 == 0)
    {
        const auto word = modbus::DecodeDigitalWord(pdu, static_cast<std::uint8_t>(4 - which / 2 % 2));
        if (pdu.size() >= 4 && word != ((pdu[2] << 8) | pdu[3]))
            Fail("the digital word is not bytes 2 and 3", text);
    }
    else
    {
        const auto values = modbus::DecodeAnalogValues(pdu);
        if (values.size() != pdu.size() / 2 - 1)
            Fail("not one value per register", text);
        for (const double value : values)
        {
            if (!(value >= 0.0 && value <= 65.535))
                Fail("a register value outside 0 to 65.535", text);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t which = data[0];
    const std::int32_t count = data[1] % 40;
    const auto rest = std::span(data + 2, size - 2);
    try
    {
        if (which < 128)
            Ascii(which, count, std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
        else
            Modbus(which, rest);
    }
    catch (const orvik::runtime::OrvikError&)
    {
        // Refusing a reply is the decoders' right; crashing or throwing anything else is not.
    }
    return 0;
}
