#pragma once

#include "records/models/DeviceEnums.h"
#include "records/templates/DeviceTemplate.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "service/time/DateTimeOffset.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::templates
{

// Which optional sections a built template gets. The default asks for the network section only.
struct TemplateExportOptions
{
    bool IncludeSecurity = false;
    bool IncludeNetwork = true;
    bool IncludeDeviceIdentity = false;
};

// The clock a template's CreatedAt comes from; tests pass a fixed one.
using UtcClock = DateTimeOffset (*)();

// Makes a configuration template from what a device reports on its pages: no I/O, no state, no
// logging; any number of builds may run at once. What the device does not report stays absent
// in the template, and a built template never holds a password, only whether one is set.
class TemplateBuilder
{
public:
    TemplateBuilder() = delete;

    // The I/O section only for KR, the serial ports only for TL; a null `options` is the default.
    // `ports` and `lines` may be null. The clock is read once, for CreatedAt.
    static std::shared_ptr<const records::DeviceTemplate>
    FromDeviceInfo(const records::DeviceInfo& info, const records::PortInfoList* ports, records::DeviceFamily family,
                   const TemplateExportOptions* options, const records::LineInfo* lines,
                   UtcClock utcNow = &DateTimeOffset::UtcNow);

    static std::shared_ptr<const records::DeviceIdentitySection> BuildIdentitySection(const records::DeviceInfo& info);
    static std::shared_ptr<const records::NetworkTemplateSection> BuildNetworkSection(const records::DeviceInfo& info);
    // Null when the device reported neither DCON settings, line defaults nor a protocol text and no
    // line page was given.
    static std::shared_ptr<const records::IoTemplateSection> BuildIoSection(const records::DeviceInfo& info,
                                                                            const records::LineInfo* lines);
    // Null for no ports or an empty list.
    static std::shared_ptr<const records::SerialPortTemplateList> BuildSerialSection(const records::PortInfoList* ports);
    static std::shared_ptr<const records::TunnelTemplateConfig> BuildTunnelConfig(const records::PortInfo& port);
    // Null when the device reported no security settings.
    static std::shared_ptr<const records::SecurityTemplateSection>
    BuildSecuritySection(const records::DeviceInfo& info);
    static std::shared_ptr<const records::DeviceTemplateSection> BuildDeviceSection(const records::DeviceInfo& info);

    // "RL" (any case) and decimal digits, blanks allowed around the name and after "RL".
    static bool IsRelayName(std::optional<std::string_view> name);
    // "Modbus" or "ASCII" when the text contains either (case ignored, Modbus first), else null.
    static std::optional<std::string> InferIoProtocol(std::optional<std::string_view> protocolText);

    // The template's text for a port mode: 1 is "RS422/485", anything else "RS232".
    static std::string_view PortModeText(std::int32_t portMode) noexcept;
    // The tunnel flags of a device's tunnelling mode: on as master or as slave; master in the
    // modes 0 to 2 (so a port whose tunnelling is off reads as a disabled master).
    static bool IsTunnelEnabled(records::TunnellingMode mode) noexcept;
    static bool IsTunnelMaster(records::TunnellingMode mode) noexcept;
};

} // namespace orvik::templates
