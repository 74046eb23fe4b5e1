#include "io/iolib/SerialPortNames.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvik::io
{

namespace
{
class SysClassTtyNames final : public ISerialPortNames
{
public:
    std::vector<std::string> GetPortNames() const override
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty", error))
        {
            std::error_code ignored;
            // Only terminals backed by a device; consoles and pseudo-terminals have none.
            if (std::filesystem::exists(entry.path() / "device", ignored))
                names.push_back("/dev/" + entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};
} // namespace

std::shared_ptr<ISerialPortNames> SystemSerialPortNames()
{
    static const auto names = std::make_shared<SysClassTtyNames>();
    return names;
}

} // namespace orvik::io
