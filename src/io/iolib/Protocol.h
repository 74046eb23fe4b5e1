// What both module protocols share: the stream they talk through and the operations the device
// reaches through the protocol interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvik::io
{

class QXStream;

// The protocols work only while a stream is set: the device sets it after connecting and clears
// it after disconnecting. Not thread-safe beyond the stream itself: the device serialises all its
// calls to a protocol.
class Protocol
{
public:
    virtual ~Protocol() = default;

    std::shared_ptr<QXStream> Stream() const;
    void SetStream(std::shared_ptr<QXStream> stream);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<QXStream> stream_;
};

class IIOProtocol
{
public:
    virtual ~IIOProtocol() = default;

    virtual boost::asio::awaitable<std::vector<double>> GetAllAnalogInputLineStatesAsync(std::int32_t count) = 0;
    virtual boost::asio::awaitable<std::vector<double>> GetAllAnalogOutputLineStatesAsync(std::int32_t count) = 0;
    // Value 0 or 1; anything else is refused before a byte is sent.
    virtual boost::asio::awaitable<void> SetDigitalOutputLineStateAsync(std::int32_t line, std::int32_t value) = 0;
    virtual boost::asio::awaitable<void> SetAnalogOutputLineStateAsync(std::int32_t channel, double value) = 0;
};

// The text of the time-out failure of both protocols.
std::string NoResponseMessage(long long elapsedMilliseconds);

} // namespace orvik::io
