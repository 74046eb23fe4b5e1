#include "io/iolib/AsciiCodec.h"

#include <cmath>
#include <cstdio>

#include "service/runtime/Errors.h"
#include "service/text/NumberText.h"

namespace orvik::io::ascii
{

namespace
{

std::string Hex2(std::int32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
    return text;
}

std::string_view ReplyText(std::optional<std::string_view> reply)
{
    return reply.value_or(std::string_view());
}

[[noreturn]] void TooShort(std::string_view reply)
{
    throw runtime::InvalidDataError("Invalid response, too short: " + std::string(reply));
}

bool IsUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string FormatAddress(std::int32_t address)
{
    return Hex2(address);
}

std::string ReadDigitalRequest(std::int32_t address)
{
    return "@" + Hex2(address);
}

std::string ReadLatchesRequest(std::int32_t address, bool high)
{
    return "$" + Hex2(address) + (high ? "L1" : "L0");
}

std::string ClearLatchesRequest(std::int32_t address)
{
    return "$" + Hex2(address) + "C";
}

std::string ReadConfigurationRequest(std::int32_t address)
{
    return "$" + Hex2(address) + "2";
}

std::string ReadAnalogMaskRequest(std::int32_t address)
{
    return "$" + Hex2(address) + "6";
}

std::string ReadAnalogOutputRequest(std::int32_t address, std::int32_t channel)
{
    return "$" + Hex2(address) + "6" + std::to_string(channel);
}

std::string ReadAnalogInputsRequest(std::int32_t address)
{
    return "#" + Hex2(address);
}

std::string SetDigitalOutputRequest(std::int32_t address, std::int32_t line, std::int32_t value)
{
    if (value != 0 && value != 1)
        throw runtime::ArgumentError("A digital output takes the value 0 or 1, not " + std::to_string(value) + ".");
    if (line < 0 || line > 15)
        throw runtime::ArgumentError("A digital output line of the ASCII protocol is from 0 to 15, not " +
                                     std::to_string(line) + ".");
    char valueText[8];
    std::snprintf(valueText, sizeof valueText, "%02d", value);
    return "#" + Hex2(address) + (line < 8 ? "A" : "B") + std::to_string(line % 8) + valueText;
}

std::string SetAnalogOutputRequest(std::int32_t address, std::int32_t channel, double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 1e15)
        throw runtime::ArgumentError("An analogue output value must be finite and below 1E+15 in magnitude.");
    const std::string valueText =
        (value != 0 && std::fabs(value) < 1e-4) ? text::FormatDoublePlain(value) : text::FormatDouble(value);
    return "#" + Hex2(address) + std::to_string(channel) + valueText;
}

bool CommandDoesNotHaveResponse(std::string_view command)
{
    if (command.find("#**") != std::string_view::npos)
        return true;
    if (command.find("~**") != std::string_view::npos)
        return true;
    for (std::size_t i = 0; i + 4 < command.size(); ++i)
    {
        if (command[i] == '$' && IsUpperHexDigit(command[i + 1]) && IsUpperHexDigit(command[i + 2]) &&
            command[i + 3] == 'R' && command[i + 4] == 'S')
            return true;
    }
    return false;
}

void ExpectFirstCharacter(std::optional<std::string_view> reply, char expected, std::string_view forCommand)
{
    const std::string_view text = ReplyText(reply);
    if (!text.empty() && text.front() == expected)
        return;
    std::string message = "Invalid response, expecting first character to be \"";
    message.push_back(expected);
    message += "\"";
    if (!forCommand.empty())
    {
        message += " for command ";
        message += forCommand;
    }
    message += ", actual: ";
    message += text;
    throw runtime::InvalidDataError(message);
}

std::int32_t DecodeDigitalStatus(std::optional<std::string_view> reply)
{
    ExpectFirstCharacter(reply, '>');
    return text::ParseHexInt32(reply->substr(1));
}

std::int32_t DecodeLatchWord(std::optional<std::string_view> reply)
{
    ExpectFirstCharacter(reply, '!');
    if (reply->size() < 5)
        TooShort(*reply);
    return text::ParseHexInt32(reply->substr(1, 4));
}

void ApplyConfiguration(std::optional<std::string_view> reply, Configuration& into)
{
    ExpectFirstCharacter(reply, '!');
    const std::string_view text = *reply;
    if (text.size() < 9)
        TooShort(text);
    const std::int32_t format = text::ParseHexInt32(text.substr(7, 2));
    into.Address = text::ParseHexInt32(text.substr(1, 2));
    into.TypeCode = std::string(text.substr(3, 2));
    const std::string_view baudCode = text.substr(5, 2);
    for (const auto& [rate, code] : BaudCodes)
    {
        if (code == baudCode)
        {
            into.BaudRate = rate;
            break;
        }
    }
    into.ChecksumEnabled = (format & 0x40) != 0;
    if (into.TypeCode == "40")
    {
        into.DigitalEdge = (format & 0x80) != 0 ? IOChangeTypes::RisingEdge : IOChangeTypes::FallingEdge;
        into.DigitalBit5 = (format & 0x20) != 0 ? 1 : 0;
        return;
    }
    if (into.TypeCode == "08" || into.TypeCode == "30" || into.TypeCode == "80")
    {
        into.DataFormat = static_cast<AnalogDataFormat>(format & 0x03);
        into.AnalogBit7 = (format & 0x80) != 0;
        into.AnalogBit5 = (format & 0x20) != 0;
        into.AnalogBits2To3 = into.TypeCode == "80" ? (format >> 2) & 0x03 : 0;
        return;
    }
    throw runtime::InvalidDataError("Device type " + into.TypeCode + " is unsupported");
}

namespace
{
[[noreturn]] void InvalidFormat(AnalogDataFormat format)
{
    throw runtime::InvalidDataError("Invalid data format " + records::ToText(format));
}

bool IsReadable(AnalogDataFormat format)
{
    return format == AnalogDataFormat::Engineering || format == AnalogDataFormat::FullScaleRange;
}
} // namespace

double DecodeAnalogOutputValue(std::string_view reply, AnalogDataFormat format)
{
    if (IsReadable(format))
        return text::ParseInvariantDouble(reply);
    if (format == AnalogDataFormat::Hexadecimal)
        return static_cast<double>(text::ParseHexInt32(reply));
    InvalidFormat(format);
}

std::int32_t ParseChannelMask(std::string_view mask)
{
    return text::ParseHexInt32(mask);
}

std::vector<double> DecodeAnalogInputValues(std::string_view values, std::string_view mask, std::int32_t count,
                                            AnalogDataFormat format)
{
    if (count < 0)
        throw runtime::ArgumentError("The number of analogue values cannot be negative.");
    const auto wanted = static_cast<std::size_t>(count);
    std::vector<double> result;
    result.reserve(wanted);
    if (IsReadable(format))
    {
        // Character k of the mask, rendered in base 2 with four digits per mask character and
        // reversed, is channel k's enable bit.
        const auto maskBits = static_cast<std::uint32_t>(ParseChannelMask(mask));
        const std::size_t bitCount = mask.size() * 4;
        if (bitCount < wanted)
            throw runtime::InvalidDataError("Invalid response, the channel mask " + std::string(mask) +
                                            " covers fewer than " + std::to_string(count) + " channels");
        // The readings: pieces that begin at every sign, empty pieces dropped.
        std::vector<std::string_view> readings;
        std::size_t start = 0;
        for (std::size_t i = 1; i <= values.size(); ++i)
        {
            if (i == values.size() || values[i] == '+' || values[i] == '-')
            {
                if (i > start)
                    readings.push_back(values.substr(start, i - start));
                start = i;
            }
        }
        if (readings.size() > wanted)
            throw runtime::InvalidDataError("Invalid response, more readings than " + std::to_string(count) +
                                            " channels: " + std::string(values));
        std::size_t next = 0;
        for (std::size_t k = 0; k < wanted; ++k)
        {
            const bool enabled = k < 32 && ((maskBits >> k) & 1u) != 0;
            if (!enabled)
            {
                result.push_back(std::nan(""));
                continue;
            }
            if (next >= readings.size())
                throw runtime::InvalidDataError("Invalid response, fewer readings than enabled channels: " +
                                                std::string(values));
            result.push_back(text::ParseInvariantDouble(readings[next++]));
        }
        return result;
    }
    if (format == AnalogDataFormat::Hexadecimal)
    {
        const std::size_t pieces = (values.size() + 3) / 4;
        if (pieces != wanted || values.size() % 4 != 0)
            throw runtime::InvalidDataError("Invalid response, expected " + std::to_string(count) +
                                            " values of four hexadecimal digits: " + std::string(values));
        for (std::size_t k = 0; k < wanted; ++k)
            result.push_back(static_cast<double>(text::ParseHexInt32(values.substr(4 * k, 4))));
        return result;
    }
    InvalidFormat(format);
}

void CheckDigitalOutputReply(std::optional<std::string_view> reply, std::string_view request)
{
    const std::string_view text = ReplyText(reply);
    if (text == "?")
        throw runtime::InvalidOperationError("INVALID command. The KR Device reported that the setOutputLine Command " +
                                             std::string(request) + " was INVALID");
    if (text == "!")
        throw runtime::InvalidOperationError("IGNORED command. The KR Device reported that the setOutputLine Command " +
                                             std::string(request) + " was IGNORED");
}

void CheckAnalogOutputReply(std::optional<std::string_view> reply, std::string_view request)
{
    if (ReplyText(reply) == "?")
        throw runtime::InvalidOperationError("INVALID command. The KR Device reported the setAnalogOutputLine Command " +
                                             std::string(request) + " was INVALID");
}

} // namespace orvik::io::ascii
