#include "io/iolib/DeviceClasses.h"

#include <array>

namespace orvik::io
{

namespace
{
// The I/O counts of the catalogue's KR models and of the edge controller.
constexpr std::array<ModelLines, 11> Table{{
    {"KR-131", 4, 4, 0, 0},
    {"KR-137", 8, 8, 0, 0},
    {"KR-162", 3, 3, 0, 0},
    {"KR-245", 4, 4, 0, 0},
    {"KR-704", 16, 0, 0, 0},
    {"KR-719", 0, 16, 0, 0},
    {"KR-726", 8, 4, 0, 0},
    {"KR-741", 0, 0, 8, 0},
    {"KR-753", 0, 0, 0, 4},
    {"KR-775", 8, 8, 0, 0},
    {"QX-360", 4, 4, 0, 0},
}};
} // namespace

std::span<const ModelLines> ModelLineTable()
{
    return Table;
}

std::vector<std::shared_ptr<IOLine>> MakeModelLines(const ModelLines& model, IIOLineDelegate& device)
{
    std::vector<std::shared_ptr<IOLine>> lines;
    std::int32_t index = 0;
    const auto add = [&](std::int32_t count, std::uint32_t kind, std::uint32_t analogMarker) {
        for (std::int32_t number = 0; number < count; ++number)
            lines.push_back(std::make_shared<IOLine>(index++, number, kind, analogMarker, device));
    };
    add(model.DigitalInputs, LineKind::DigitalInput, 0);
    add(model.DigitalOutputs, LineKind::DigitalOutput, 0);
    add(model.AnalogInputs, LineKind::AnalogInput, 1);
    add(model.AnalogOutputs, LineKind::AnalogOutput, 1);
    return lines;
}

std::string ModelToken(std::string_view modelNumber)
{
    std::string token;
    for (const char c : modelNumber)
    {
        if (c == '-')
            continue;
        token += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return token;
}

std::shared_ptr<KRDevice> DeviceClass::Build(boost::asio::any_io_executor executor,
                                             std::shared_ptr<IConnection> connection,
                                             std::shared_ptr<IIOProtocol> protocol,
                                             const KRDeviceOptions& options) const
{
    const ModelLines* model = Lines;
    return KRDevice::Make(
        std::move(executor), std::move(connection), std::move(protocol), Name,
        [model](IIOLineDelegate& device) { return MakeModelLines(*model, device); }, options);
}

void DeviceClassRegistry::Add(std::string token, DeviceClass deviceClass)
{
    classes_.insert_or_assign(std::move(token), std::move(deviceClass));
}

const DeviceClass* DeviceClassRegistry::Find(std::string_view token) const
{
    const auto found = classes_.find(token);
    return found == classes_.end() ? nullptr : &found->second;
}

void RegisterDeviceClasses(DeviceClassRegistry& registry)
{
    for (const auto& row : Table)
    {
        const std::string token = ModelToken(row.ModelNumber);
        registry.Add(token, DeviceClass{std::string(ClassNamePrefix) + token, &row});
    }
}

const DeviceClassRegistry& DeviceClassRegistry::Default()
{
    static const DeviceClassRegistry registry = [] {
        DeviceClassRegistry made;
        RegisterDeviceClasses(made);
        return made;
    }();
    return registry;
}

} // namespace orvik::io
