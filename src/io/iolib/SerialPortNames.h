#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvik::io
{

// The serial ports the system lists, by the names they are opened with.
class ISerialPortNames
{
public:
    virtual ~ISerialPortNames() = default;
    virtual std::vector<std::string> GetPortNames() const = 0;
};

// The terminals under /sys/class/tty that sit on a device (UARTs, USB adapters): "/dev/ttyS0",
// "/dev/ttyUSB0". Virtual consoles and pseudo-terminals are not listed.
std::shared_ptr<ISerialPortNames> SystemSerialPortNames();

} // namespace orvik::io
