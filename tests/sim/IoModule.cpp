#include "sim/IoModule.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvik::sim
{

namespace
{

std::string Hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::optional<std::int32_t> ParseHex(std::string_view text)
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

double ParseNumber(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return 0.0;
    return std::strtod(text->c_str(), nullptr);
}

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void PutWord(std::vector<std::uint8_t>& bytes, std::uint16_t word)
{
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

std::uint16_t Register(double value)
{
    const double scaled = std::round(value * 1000.0);
    if (!(scaled > 0))
        return 0;
    return scaled > 65535 ? 65535 : static_cast<std::uint16_t>(scaled);
}

} // namespace

IoModule::IoModule(const DeviceState& state)
{
    for (const auto& line : state.Lines)
    {
        const bool high = line.Value && ParseNumber(line.Value) != 0.0;
        if (line.Group == "digitalinputs")
            inputs_.push_back(high);
        else if (line.Group == "digitaloutputs")
            outputs_.push_back(high);
        else if (line.Group == "analoginputs")
        {
            analogIn_.push_back(ParseNumber(line.Value));
            analogInEnabled_.push_back(line.Enabled.value_or("1") != "0");
        }
        else if (line.Group == "analogoutputs")
            analogOut_.push_back(ParseNumber(line.Value));
    }
    digitalInputs_ = inputs_.size();
    digitalOutputs_ = outputs_.size();
    analogInputs_ = analogIn_.size();
    analogOutputs_ = analogOut_.size();
    if (const auto dadd = state.Settings.Get("dadd"))
        address_ = std::atoi(dadd->c_str());
    model_ = state.Settings.Get("model").value_or("");
    if (const auto dbaud = state.Settings.Get("dbaud"))
        baudCode_ = std::atoi(dbaud->c_str());
}

void IoModule::SetInput(std::size_t input, bool level)
{
    const std::lock_guard lock(mutex_);
    if (input >= inputs_.size() || inputs_[input] == level)
        return;
    inputs_[input] = level;
    (level ? highLatches_ : lowLatches_) |= 1u << input;
}

void IoModule::PulseInput(std::size_t input)
{
    const std::lock_guard lock(mutex_);
    if (input >= inputs_.size())
        return;
    highLatches_ |= 1u << input;
    lowLatches_ |= 1u << input;
}

bool IoModule::Input(std::size_t input) const
{
    const std::lock_guard lock(mutex_);
    return input < inputs_.size() && inputs_[input];
}

bool IoModule::Output(std::size_t output) const
{
    const std::lock_guard lock(mutex_);
    return output < outputs_.size() && outputs_[output];
}

void IoModule::SetOutput(std::size_t output, bool level)
{
    const std::lock_guard lock(mutex_);
    if (output < outputs_.size())
        outputs_[output] = level;
}

std::uint32_t IoModule::HighLatches() const
{
    const std::lock_guard lock(mutex_);
    return highLatches_;
}

std::uint32_t IoModule::LowLatches() const
{
    const std::lock_guard lock(mutex_);
    return lowLatches_;
}

std::uint32_t IoModule::StatusWord() const
{
    const std::lock_guard lock(mutex_);
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < inputs_.size(); ++i)
        word |= (inputs_[i] ? 1u : 0u) << i;
    for (std::size_t i = 0; i < outputs_.size(); ++i)
        word |= (outputs_[i] ? 1u : 0u) << (inputs_.size() + i);
    return word;
}

double IoModule::AnalogInput(std::size_t channel) const
{
    const std::lock_guard lock(mutex_);
    return channel < analogIn_.size() ? analogIn_[channel] : 0.0;
}

void IoModule::SetAnalogInput(std::size_t channel, double value)
{
    const std::lock_guard lock(mutex_);
    if (channel < analogIn_.size())
        analogIn_[channel] = value;
}

double IoModule::AnalogOutput(std::size_t channel) const
{
    const std::lock_guard lock(mutex_);
    return channel < analogOut_.size() ? analogOut_[channel] : 0.0;
}

void IoModule::SetAnalogOutput(std::size_t channel, double value)
{
    const std::lock_guard lock(mutex_);
    if (channel < analogOut_.size())
        analogOut_[channel] = value;
}

void IoModule::EnableAnalogInput(std::size_t channel, bool enabled)
{
    const std::lock_guard lock(mutex_);
    if (channel < analogInEnabled_.size())
        analogInEnabled_[channel] = enabled;
}

void IoModule::SetAnalogFormat(AnalogTextFormat format)
{
    const std::lock_guard lock(mutex_);
    format_ = format;
}

std::int32_t IoModule::Address() const
{
    const std::lock_guard lock(mutex_);
    return address_;
}

void IoModule::SetAddress(std::int32_t address)
{
    const std::lock_guard lock(mutex_);
    address_ = address;
}

std::string IoModule::AddressText() const
{
    return Hex(static_cast<std::uint32_t>(address_) & 0xFF, 2);
}

std::string IoModule::AnalogText(double value) const
{
    if (format_ == AnalogTextFormat::Hexadecimal)
        return Hex(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))), 4);
    char text[32];
    std::snprintf(text, sizeof text, "%+07.3f", value);
    return text;
}

std::uint16_t IoModule::InputWord() const
{
    std::uint16_t word = 0;
    for (std::size_t i = 0; i < inputs_.size() && i < 16; ++i)
        word = static_cast<std::uint16_t>(word | ((inputs_[i] ? 1u : 0u) << i));
    return word;
}

std::uint16_t IoModule::OutputWord() const
{
    std::uint16_t word = 0;
    for (std::size_t i = 0; i < outputs_.size() && i < 16; ++i)
        word = static_cast<std::uint16_t>(word | ((outputs_[i] ? 1u : 0u) << i));
    return word;
}

std::vector<double>& IoModule::AnalogBank()
{
    return analogIn_.empty() ? analogOut_ : analogIn_;
}

std::optional<std::string> IoModule::AnswerAscii(std::string_view request)
{
    const std::lock_guard lock(mutex_);
    return AnswerAsciiLocked(request);
}

std::optional<std::string> IoModule::AnswerAsciiLocked(std::string_view request)
{
    if (request == "#**" || request == "~**")
        return std::nullopt;
    if (request.size() < 3 || (request[0] != '@' && request[0] != '$' && request[0] != '#'))
        return "?" + AddressText();
    if (!IsUpperHex(request[1]) || !IsUpperHex(request[2]) || ParseHex(request.substr(1, 2)) != (address_ & 0xFF))
        return std::nullopt; // another module's request
    const std::string aa = AddressText();
    const char kind = request[0];
    const std::string_view rest = request.substr(3);
    const std::size_t lineCount = inputs_.size() + outputs_.size() + analogIn_.size() + analogOut_.size();

    if (kind == '@' && rest.empty())
    {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < inputs_.size(); ++i)
            word |= (inputs_[i] ? 1u : 0u) << i;
        for (std::size_t i = 0; i < outputs_.size(); ++i)
            word |= (outputs_[i] ? 1u : 0u) << (inputs_.size() + i);
        return ">" + Hex(word, lineCount > 16 ? 8 : 4);
    }
    if (kind == '$')
    {
        if (rest == "L1")
            return "!" + Hex(highLatches_ & 0xFFFF, 4);
        if (rest == "L0")
            return "!" + Hex(lowLatches_ & 0xFFFF, 4);
        if (rest == "C")
        {
            highLatches_ = 0;
            lowLatches_ = 0;
            return "!" + aa;
        }
        if (rest == "2")
        {
            const bool analogue = !analogIn_.empty() || !analogOut_.empty();
            const std::uint32_t formatByte = analogue ? static_cast<std::uint32_t>(format_) : 0u;
            return "!" + aa + (analogue ? "08" : "40") + Hex(static_cast<std::uint32_t>(baudCode_) & 0xFF, 2) +
                   Hex(formatByte, 2);
        }
        if (rest == "6")
        {
            std::uint32_t mask = 0;
            for (std::size_t i = 0; i < analogInEnabled_.size(); ++i)
                mask |= (analogInEnabled_[i] ? 1u : 0u) << i;
            const int digits = static_cast<int>(2 * ((analogIn_.size() + 7) / 8));
            return "!" + aa + Hex(mask, digits < 2 ? 2 : digits);
        }
        if (rest.size() == 2 && rest[0] == '6' && rest[1] >= '0' && rest[1] <= '9')
        {
            const std::size_t channel = static_cast<std::size_t>(rest[1] - '0');
            if (channel >= analogOut_.size())
                return "?" + aa;
            return "!" + aa + AnalogText(analogOut_[channel]);
        }
        if (rest == "M0")
            return "!" + aa + model_;
        if (rest == "M2")
        {
            std::uint32_t presence = 0;
            std::uint32_t inputs = 0;
            for (std::size_t i = 0; i < inputs_.size() + outputs_.size(); ++i)
                presence |= 1u << i;
            for (std::size_t i = 0; i < inputs_.size(); ++i)
                inputs |= 1u << i;
            return ">" + Hex(presence, 4) + ">" + Hex(inputs, 4);
        }
        if (rest == "RS")
            return std::nullopt;
        return "?" + aa;
    }
    if (kind == '#')
    {
        if (rest.empty())
        {
            std::string values = ">";
            for (std::size_t i = 0; i < analogIn_.size(); ++i)
            {
                if (analogInEnabled_[i])
                    values += AnalogText(analogIn_[i]);
            }
            return values;
        }
        if (rest.size() == 4 && (rest[0] == 'A' || rest[0] == 'B') && rest[1] >= '0' && rest[1] <= '7')
        {
            const std::size_t output = static_cast<std::size_t>(rest[1] - '0') + (rest[0] == 'B' ? 8u : 0u);
            const std::string_view value = rest.substr(2);
            if (output >= outputs_.size() || (value != "00" && value != "01"))
                return "?";
            outputs_[output] = value == "01";
            return ">";
        }
        if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9')
        {
            const std::size_t channel = static_cast<std::size_t>(rest[0] - '0');
            const std::string text(rest.substr(1));
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (channel >= analogOut_.size() || end != text.c_str() + text.size())
                return "?";
            analogOut_[channel] = value;
            return ">";
        }
    }
    return "?" + aa;
}

std::vector<std::uint8_t> IoModule::AnswerModbus(std::span<const std::uint8_t> request)
{
    if (request.size() < 8)
        return {};
    const std::lock_guard lock(mutex_);
    const auto word = [&](std::size_t at) { return static_cast<std::uint16_t>((request[at] << 8) | request[at + 1]); };
    const std::uint8_t function = request[7];
    std::vector<std::uint8_t> pdu;
    const auto exception = [&](std::uint8_t code)
    {
        pdu = {static_cast<std::uint8_t>(function | 0x80), code};
    };
    if ((function == 3 || function == 4 || function == 5 || function == 6) && request.size() < 12)
    {
        exception(3);
    }
    else if (function == 4)
    {
        if (word(8) == 0x20 && word(10) == 1)
        {
            pdu = {4, 2};
            PutWord(pdu, InputWord());
        }
        else
            exception(2);
    }
    else if (function == 3)
    {
        const std::uint16_t start = word(8);
        const std::uint16_t count = word(10);
        if (start == 0x20 && count == 1)
        {
            pdu = {3, 2};
            PutWord(pdu, OutputWord());
        }
        else if (count >= 1 && start + count <= 8)
        {
            const auto& bank = AnalogBank();
            pdu = {3, static_cast<std::uint8_t>(2 * count)};
            for (std::size_t k = start; k < static_cast<std::size_t>(start + count); ++k)
                PutWord(pdu, k < bank.size() ? Register(bank[k]) : 0);
        }
        else
            exception(2);
    }
    else if (function == 5)
    {
        const std::uint16_t coil = word(8);
        const std::uint16_t value = word(10);
        if (coil >= outputs_.size())
            exception(2);
        else if (value != 0xFF00 && value != 0x0000)
            exception(3);
        else
        {
            outputs_[coil] = value == 0xFF00;
            pdu.assign(request.begin() + 7, request.begin() + 12);
        }
    }
    else if (function == 6)
    {
        const std::uint16_t address = word(8);
        auto& bank = AnalogBank();
        if (address >= 8 || address >= bank.size())
            exception(2);
        else
        {
            bank[address] = word(10) / 1000.0;
            pdu.assign(request.begin() + 7, request.begin() + 12);
        }
    }
    else
    {
        exception(1);
    }
    std::vector<std::uint8_t> reply(request.begin(), request.begin() + 4);
    PutWord(reply, static_cast<std::uint16_t>(pdu.size() + 1));
    reply.push_back(request[6]);
    reply.insert(reply.end(), pdu.begin(), pdu.end());
    return reply;
}

} // namespace orvik::sim
