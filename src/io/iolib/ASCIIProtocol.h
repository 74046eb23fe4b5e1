// The modules' line-oriented ASCII command protocol, over TCP or a serial line: one request ended
// by a carriage return, then at most one reply ended by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/iolib/AsciiCodec.h"
#include "io/iolib/IOEnums.h"
#include "io/iolib/Protocol.h"

namespace orvik::io
{

// One exchange at a time per stream; a reply ends at its first carriage return and is awaited for
// the stream's ReadTimeout. Before each request whatever arrived unasked is discarded, and after a
// time-out the next exchange first lets the late reply go by (or waits one more ReadTimeout for
// it), so a late reply never answers a later request. No checksum is sent or tested, whatever
// ChecksumEnabled says, and no exchange is retried.
class ASCIIProtocol final : public Protocol, public IIOProtocol
{
public:
    explicit ASCIIProtocol(std::int32_t address) : Address(address) {}

    // The module's configuration as last reported (GetDeviceConfigurationAsync); Address is what
    // every request is sent to.
    std::string TypeCode;
    std::int32_t Address;
    std::int32_t BaudRate = -1;
    AnalogDataFormat DataFormat = AnalogDataFormat::Undefined;
    std::int32_t AnalogBits2To3 = -1;
    std::int32_t DigitalBit5 = -1;
    IOChangeTypes DigitalEdge = IOChangeTypes::Undefined;
    bool ChecksumEnabled = false;
    bool AnalogBit7 = false;
    bool AnalogBit5 = false;

    // One exchange: the reply without its carriage return, or none for a request that gets no
    // reply. The command travels as ISO-8859-1 (characters beyond it as '?'), the reply comes
    // back as UTF-8.
    boost::asio::awaitable<std::optional<std::string>> SendCommandAsync(std::string command);

    boost::asio::awaitable<std::int32_t> GetAllDigitalLineStatesAsync();
    boost::asio::awaitable<std::int32_t> GetAllLatchedInputStatesAsync(bool high);
    boost::asio::awaitable<void> ClearAllLatchedDigitalInputsAsync();
    boost::asio::awaitable<void> GetDeviceConfigurationAsync();
    boost::asio::awaitable<double> GetAnalogLineStateAsync(std::int32_t channel, std::int32_t count, bool isInput);

    boost::asio::awaitable<std::vector<double>> GetAllAnalogInputLineStatesAsync(std::int32_t count) override;
    boost::asio::awaitable<std::vector<double>> GetAllAnalogOutputLineStatesAsync(std::int32_t count) override;
    boost::asio::awaitable<void> SetDigitalOutputLineStateAsync(std::int32_t line, std::int32_t value) override;
    boost::asio::awaitable<void> SetAnalogOutputLineStateAsync(std::int32_t channel, double value) override;

private:
    boost::asio::awaitable<void> EnsureConfigurationAsync();
};

} // namespace orvik::io
