// The device classes of the modules' models: one row of line counts per model, and a closed
// registry from model token to the factory that builds a device of that model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/iolib/KRDevice.h"

namespace orvik::io
{

struct ModelLines
{
    std::string_view ModelNumber;
    std::int32_t DigitalInputs = 0;
    std::int32_t DigitalOutputs = 0;
    std::int32_t AnalogInputs = 0;
    std::int32_t AnalogOutputs = 0;
};

// One row per model that has a device class; models with temperature inputs only have none.
std::span<const ModelLines> ModelLineTable();

// The lines of a model: digital inputs, digital outputs, analogue inputs, analogue outputs, with
// LineIndex running over all of them without gaps and IONumber from 0 within each kind.
std::vector<std::shared_ptr<IOLine>> MakeModelLines(const ModelLines& model, IIOLineDelegate& device);

// The model text without "-", upper-cased by ASCII rules: "KR-775" gives "KR775".
std::string ModelToken(std::string_view modelNumber);

inline constexpr std::string_view ClassNamePrefix = "Quorvex.IO.";
inline constexpr std::string_view EdgeControllerToken = "QX360";

struct DeviceClass
{
    // "Quorvex.IO.KR775".
    std::string Name;
    const ModelLines* Lines = nullptr;
    std::shared_ptr<KRDevice> Build(boost::asio::any_io_executor executor, std::shared_ptr<IConnection> connection,
                                    std::shared_ptr<IIOProtocol> protocol, const KRDeviceOptions& options) const;
};

// Filled by RegisterDeviceClasses and nothing else; looked up by token only.
class DeviceClassRegistry
{
public:
    void Add(std::string token, DeviceClass deviceClass);
    // Exact token; none for a model without a class.
    const DeviceClass* Find(std::string_view token) const;
    std::size_t Count() const noexcept { return classes_.size(); }

    // The registry of every model of the table, made once.
    static const DeviceClassRegistry& Default();

private:
    std::map<std::string, DeviceClass, std::less<>> classes_;
};

void RegisterDeviceClasses(DeviceClassRegistry& registry);

} // namespace orvik::io
