#include "upgrade/FirmwareUpgradeService.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/INetworkProvider.h"
#include "access/network/IPAddressUtilities.h"
#include "access/network/NetworkEnvironmentAnalyzer.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "service/text/NumberText.h"
#include "service/text/WhiteSpace.h"
#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareFileValidator.h"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>

namespace orvik::upgrade {

namespace asio = boost::asio;
using asio::ip::address_v4;
using logging::LogLevel;

namespace {

const logging::LogEvent<std::string> LogPingingDevice{LogLevel::Debug, 93190705, "LogPingingDevice",
                                                      "Pinging device at {DeviceIp}"};
const logging::LogEvent<std::string> LogDeviceReachable{LogLevel::Debug, 1494923666, "LogDeviceReachable",
                                                        "Device is reachable at {DeviceIp}"};
const logging::LogEvent<std::string, std::string, std::string, std::string> LogNetworkResolved{
    LogLevel::Information, 1691327071, "LogNetworkResolved",
    "Network resolved: local IP {LocalIp} on {InterfaceName} ({InterfaceType}), subnet {Subnet}"};
const logging::LogEvent<> LogValidationComplete{LogLevel::Debug, 893261533, "LogValidationComplete",
                                                "Validation complete"};
const logging::LogEvent<std::string> LogParsingFirmware{LogLevel::Debug, 1086955458, "LogParsingFirmware",
                                                        "Parsing firmware file {FirmwarePath}"};
const logging::LogEvent<std::string, std::string, std::string, std::string, std::int64_t> LogFirmwareParsed{
    LogLevel::Information, 316968377, "LogFirmwareParsed",
    "Firmware parsed: {Family}-{Model}{Variant} v{Version}, {Size} bytes"};
const logging::LogEvent<std::int32_t, std::string, bool> LogActiveSerialConnection{
    LogLevel::Debug, 1757901247, "LogActiveSerialConnection",
    "Active connection on serial port {Port}: {ConnectedIp} (ours={IsOurs})"};
const logging::LogEvent<std::string, bool> LogConnection{LogLevel::Debug, 1268255731, "LogConnection",
                                                         "Connection: {Entry} (ours={IsOurs})"};
const logging::LogEvent<std::string, std::string, std::string> LogStartingUpgrade{
    LogLevel::Information, 1900061895, "LogStartingUpgrade",
    "Starting firmware upgrade for {Model} at {IP} using local IP {LocalIP}"};
const logging::LogEvent<std::string, std::string, double> LogUpgradeComplete{
    LogLevel::Information, 1413126440, "LogUpgradeComplete",
    "Firmware upgrade complete for {DeviceModel} at {DeviceIp} in {ElapsedSeconds:F1}s"};
const logging::LogEvent<std::string> LogSendingUpgradeCommand{LogLevel::Information, 1884185548,
                                                              "LogSendingUpgradeCommand",
                                                              "Sending upgrade command to device at {DeviceIp}"};
const logging::LogEvent<std::string> LogDeviceBackOnline{LogLevel::Debug, 1070567813, "LogDeviceBackOnline",
                                                         "Device at {IP} is back online after reboot"};

constexpr std::string_view WarningPrefix = "Warning: ";

void Report(IProgressSink& progress, std::string message, UpgradeStage stage = UpgradeStage::PreFlightCheck,
            std::int32_t percent = 0)
{
    progress.Report(FirmwareUpgradeProgress{stage, 0, 0, percent, std::move(message)});
}

address_v4 ToV4(const asio::ip::address& address)
{
    return address_v4(access::IPAddressUtilities::ToUInt32(address));
}

bool InSet(const std::vector<std::string>& set, std::string_view address)
{
    return std::any_of(set.begin(), set.end(),
                       [&](const std::string& entry) { return text::EqualsIgnoreAsciiCase(entry, address); });
}

// The address of a connection entry: the text before its first ':'.
std::string_view EntryAddress(std::string_view entry) { return entry.substr(0, entry.find(':')); }

// The non-empty parts of a "conns" list, trimmed, with or without those empty after trimming.
std::vector<std::string_view> ConnectionParts(std::string_view text, bool keepBlank)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t end = std::min(text.find('|', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty())
        {
            const std::string_view trimmed = text::TrimWhiteSpace(part);
            if (keepBlank || !trimmed.empty())
                parts.push_back(trimmed);
        }
        start = end + 1;
    }
    return parts;
}

std::string Joined(const std::vector<std::string>& entries, std::string_view separator)
{
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        if (i > 0)
            joined += separator;
        joined += entries[i];
    }
    return joined;
}

int HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// ---- UpgradeContext ----------------------------------------------------------------------------

UpgradeContext::UpgradeContext(std::shared_ptr<records::QuorvexDevice> device, std::shared_ptr<const FirmwareFile> firmware,
                               address_v4 localIp, address_v4 subnetMask, protocol::MacBytes macBytes,
                               std::unique_ptr<protocol::BootpServer> server, std::optional<UdpPreFlightResult> udpResult)
    : device_(std::move(device)), firmware_(std::move(firmware)), localIp_(localIp), subnetMask_(subnetMask),
      macBytes_(macBytes), server_(std::move(server)), udpResult_(std::move(udpResult))
{
}

UpgradeContext::~UpgradeContext() { Dispose(); }

void UpgradeContext::Dispose() { server_->Dispose(); }

// ---- FirmwareUpgradeService ------------------------------------------------------------------

struct FirmwareUpgradeService::NetworkEnvironment
{
    std::optional<address_v4> LocalIp;
    address_v4 SubnetMask;
    std::optional<access::NetworkInterfaceInfo> Match;
    std::vector<access::NetworkInterfaceInfo> Interfaces;
};

FirmwareUpgradeService::FirmwareUpgradeService(std::shared_ptr<access::INetworkProvider> network,
                                               std::shared_ptr<const access::XmlEndpointClient> xml,
                                               std::shared_ptr<const access::CgiCommandClient> cgi,
                                               const logging::LoggerFactory& loggers, UpgradeTimings timings,
                                               UpgradePorts ports)
    : network_(std::move(network)), xml_(std::move(xml)), cgi_(std::move(cgi)), loggers_(loggers),
      logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory))), timings_(std::move(timings)), ports_(ports)
{
}

protocol::MacBytes FirmwareUpgradeService::ParseMacAddress(std::string_view mac)
{
    std::string digits(mac);
    std::erase_if(digits, [](char c) { return c == ':' || c == '-'; });
    if (digits.size() != 12)
        throw runtime::ArgumentError("Invalid MAC address: " + std::string(mac));
    protocol::MacBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const int high = HexDigit(digits[2 * i]);
        const int low = HexDigit(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            throw runtime::FormatError("Invalid MAC address: " + std::string(mac));
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::vector<std::string> FirmwareUpgradeService::ParseThirdPartyConnectionList(std::string_view text,
                                                                               const std::vector<std::string>& localAddresses)
{
    std::vector<std::string> others;
    for (const std::string_view part : ConnectionParts(text, false))
    {
        if (!InSet(localAddresses, EntryAddress(part)))
            others.emplace_back(part);
    }
    return others;
}

std::vector<std::string> FirmwareUpgradeService::ExtractThirdPartyConnections(std::string_view text,
                                                                              const std::vector<std::string>& localAddresses) const
{
    if (!text.empty() && logger_.IsEnabled(LogLevel::Debug))
    {
        for (const std::string_view part : ConnectionParts(text, true))
            LogConnection(logger_, std::string(part), InSet(localAddresses, EntryAddress(part)));
    }
    return ParseThirdPartyConnectionList(text, localAddresses);
}

// The scope of one validation or upgrade: the device's MAC, model and address on every entry
// written while it runs.
logging::LogScope FirmwareUpgradeService::BeginDeviceScope(const records::QuorvexDevice& device,
                                                          std::string_view deviceIp) const
{
    const std::string mac = device.MacAddress().value_or("");
    const std::string model = device.ModelNumber().value_or("");
    return logger_.BeginScope({{"DeviceMac", mac}, {"DeviceModel", model}, {"DeviceIp", deviceIp}});
}

// ---- validation --------------------------------------------------------------------------------

asio::awaitable<PreFlightResult> FirmwareUpgradeService::ValidateAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                       std::string firmwarePath, IProgressSink& progress,
                                                                       runtime::CancellationToken token)
{
    const auto ip = device->IPAddress();
    if (!ip)
        throw runtime::InvalidOperationError("Device IP address is required for firmware upgrade.");
    const auto mac = device->MacAddress();
    if (!mac)
        throw runtime::InvalidOperationError("Device MAC address is required for firmware upgrade.");
    if (!device->ModelNumber())
        throw runtime::InvalidOperationError("Device model number is required for firmware upgrade.");
    const address_v4 deviceIp = ToV4(*ip);
    const std::string deviceText = deviceIp.to_string();
    const logging::LogScope scope = BeginDeviceScope(*device, deviceText);

    auto warnings = std::make_shared<WarningList>();
    std::shared_ptr<const FirmwareFile> firmware = ParseAndValidateFirmware(*device, firmwarePath, *warnings, progress);
    const NetworkEnvironment environment = ResolveNetworkEnvironment(deviceIp, *warnings, progress);

    Report(progress, "Pinging device at " + deviceText + "...");
    LogPingingDevice(logger_, deviceText);
    if (!co_await network_->PingAsync(deviceIp, timings_.PingTimeoutMs, token))
        throw runtime::InvalidOperationError("Device at " + deviceText + " is not reachable.");
    Report(progress, "Device is reachable.");
    LogDeviceReachable(logger_, deviceText);

    co_await CheckActiveConnectionsAsync(*device, environment, *warnings, progress, token);

    if (!environment.LocalIp)
    {
        const auto findings = access::NetworkEnvironmentAnalyzer::Analyze(environment.Interfaces, deviceIp, environment.SubnetMask);
        if (!findings.empty() && !findings.front().Message.empty())
            throw runtime::InvalidOperationError(findings.front().Message);
        throw runtime::InvalidOperationError("No local IP address found on the same subnet as " + deviceText + ".");
    }

    Report(progress, "Local IP: " + environment.LocalIp->to_string() + ", Device MAC: " + *mac +
                         ", Subnet: " + environment.SubnetMask.to_string());
    LogNetworkResolved(logger_, environment.LocalIp->to_string(), environment.Match->Name,
                       records::ToText(environment.Match->InterfaceType), environment.SubnetMask.to_string());
    Report(progress, "Validation complete.");
    LogValidationComplete(logger_);

    co_return PreFlightResult{std::move(firmware), CompatibilityLevel::Compatible, std::move(warnings),
                              *environment.LocalIp, environment.SubnetMask, *mac};
}

std::shared_ptr<const FirmwareFile> FirmwareUpgradeService::ParseAndValidateFirmware(const records::QuorvexDevice& device,
                                                                                    const std::string& path,
                                                                                    WarningList& warnings,
                                                                                    IProgressSink& progress) const
{
    Report(progress, "Parsing firmware file...");
    LogParsingFirmware(logger_, path);
    std::shared_ptr<const FirmwareFile> image = FirmwareFileParser::ParseFromFile(path);
    if (!image)
        throw runtime::InvalidOperationError("Failed to parse firmware file: " + path);

    const std::string family = image->Family.value_or("");
    const std::string model = image->Model.value_or("");
    const std::string variant = image->Variant.value_or("");
    const std::string version = image->Version.value_or("");
    const auto size = static_cast<std::int64_t>(image->Size());
    Report(progress, "Firmware: " + family + "-" + model + variant + " v" + version + ", " + text::FormatWithThousands(size) +
                         " bytes, " + (image->HasExtendedInfo ? "extended info present" : "no extended info"));
    LogFirmwareParsed(logger_, family, model, variant, version, size);

    const FirmwareCompatibilityResult compatibility = FirmwareFileValidator::CheckCompatibility(
        *image, device.ModelNumber().value_or(""), device.FirmwareVersion(), device.Family(), device.McuMetadata());
    switch (compatibility.Level)
    {
    case CompatibilityLevel::Incompatible:
        throw runtime::InvalidOperationError(Joined(*compatibility.Warnings, " "));
    case CompatibilityLevel::CompatibleWithWarnings:
        for (const std::string& warning : *compatibility.Warnings)
        {
            warnings.push_back(warning);
            logger_.Log(LogLevel::Warning, "Firmware compatibility warning: {Warning}", warning);
            Report(progress, std::string(WarningPrefix) + warning);
        }
        break;
    case CompatibilityLevel::Compatible:
        Report(progress, "Firmware compatibility: OK");
        logger_.Log(LogLevel::Information, "Firmware compatibility: OK");
        break;
    }
    return image;
}

FirmwareUpgradeService::NetworkEnvironment FirmwareUpgradeService::ResolveNetworkEnvironment(address_v4 deviceIp,
                                                                                             WarningList& warnings,
                                                                                             IProgressSink& progress) const
{
    Report(progress, "Checking network environment...");
    logger_.Log(LogLevel::Debug, "Checking network environment");
    NetworkEnvironment environment;
    environment.Interfaces = network_->GetNetworkInterfaces();
    environment.SubnetMask = address_v4({255, 255, 255, 0});
    environment.Match = access::IPAddressUtilities::FindMatchingInterface(environment.Interfaces, deviceIp);
    if (environment.Match)
    {
        environment.LocalIp = ToV4(environment.Match->IPv4Address);
        environment.SubnetMask = ToV4(environment.Match->SubnetMask);
    }
    for (const auto& finding : access::NetworkEnvironmentAnalyzer::Analyze(environment.Interfaces, deviceIp, environment.SubnetMask))
    {
        warnings.push_back(finding.Message);
        logger_.Log(LogLevel::Warning, "Network environment: {Warning}", finding.Message);
        Report(progress, std::string(WarningPrefix) + finding.Message);
    }
    return environment;
}

asio::awaitable<void> FirmwareUpgradeService::CheckActiveConnectionsAsync(const records::QuorvexDevice& device,
                                                                          const NetworkEnvironment& environment,
                                                                          WarningList& warnings, IProgressSink& progress,
                                                                          runtime::CancellationToken token)
{
    Report(progress, "Checking for active connections...");
    std::vector<std::string> localAddresses;
    for (const auto& entry : environment.Interfaces)
        localAddresses.push_back(entry.IPv4Address.to_string());
    std::exception_ptr failure;
    try
    {
        if (device.Family() == records::DeviceFamily::TL)
            co_await CheckTlConnectionsAsync(device, localAddresses, warnings, progress, token);
        else
            co_await CheckKrConnectionsAsync(device, localAddresses, warnings, progress, token);
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (failure)
    {
        // The page clients pass on any failure once the caller has cancelled.
        token.ThrowIfCancellationRequested();
        logger_.Log(LogLevel::Debug, failure, "Could not check for active connections, continuing");
    }
}

asio::awaitable<void> FirmwareUpgradeService::CheckKrConnectionsAsync(const records::QuorvexDevice& device,
                                                                      const std::vector<std::string>& localAddresses,
                                                                      WarningList& warnings, IProgressSink& progress,
                                                                      runtime::CancellationToken token)
{
    const auto lineInfo = co_await xml_->GetLineInfoAsync(*device.IPAddress(), device.WebPort(), token);
    if (!lineInfo || lineInfo->NoOfCurrentConnections <= 0)
        co_return;
    const std::vector<std::string> others =
        ExtractThirdPartyConnections(lineInfo->ListOfCurrentConnections.value_or(""), localAddresses);
    if (others.empty())
        co_return;
    const std::string joined = Joined(others, "; ");
    const std::string warning = "Device reports " + std::to_string(others.size()) + " third-party connection(s): " +
                                joined + ". Disconnect before upgrading.";
    warnings.push_back(warning);
    logger_.Log(LogLevel::Warning, "Third-party connections: {Connections}", joined);
    Report(progress, std::string(WarningPrefix) + warning);
}

asio::awaitable<void> FirmwareUpgradeService::CheckTlConnectionsAsync(const records::QuorvexDevice& device,
                                                                      const std::vector<std::string>& localAddresses,
                                                                      WarningList& warnings, IProgressSink& progress,
                                                                      runtime::CancellationToken token)
{
    const asio::ip::address ip = *device.IPAddress();
    const std::int32_t webPort = device.WebPort();
    const auto serial = device.Capabilities().Serial;
    std::int32_t count = serial && serial->PortCount > 0 ? serial->PortCount : 0;
    if (count <= 0)
    {
        const auto info = co_await xml_->GetDeviceInfoAsync(ip, webPort, token);
        count = info ? info->NumberOfPorts : 0;
    }
    count = std::clamp(count, 1, MaxSerialPortsChecked);
    for (std::int32_t port = 1; port <= count; ++port)
    {
        const auto page = co_await xml_->GetPortInfoAsync(ip, webPort, port, token);
        if (!page || !page->IsConnected)
            continue;
        const std::string peer = page->ConnectedIp.value_or("");
        const bool ours = InSet(localAddresses, peer);
        LogActiveSerialConnection(logger_, port, peer, ours);
        if (ours)
            continue;
        const bool named = !peer.empty() && peer != "0.0.0.0";
        const std::string warning = "Device reports serial port " + std::to_string(port) + " is connected" +
                                    (named ? " to " + peer : std::string()) + ". Disconnect before upgrading.";
        warnings.push_back(warning);
        logger_.Log(LogLevel::Warning, "Third-party connection on serial port {Port}: {ConnectedIp}", port, peer);
        Report(progress, std::string(WarningPrefix) + warning);
    }
}

// ---- pre-flight ------------------------------------------------------------------------------

asio::awaitable<std::unique_ptr<UpgradeContext>> FirmwareUpgradeService::PreFlightAsync(
    std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath, IProgressSink& progress,
    runtime::CancellationToken token)
{
    PreFlightResult validation = co_await ValidateAsync(device, firmwarePath, progress, token);
    const protocol::MacBytes macBytes = ParseMacAddress(*device->MacAddress());

    Report(progress, "Binding BOOTP (port " + std::to_string(ports_.Bootp) + ") and TFTP (port " +
                         std::to_string(ports_.Tftp) + ") sockets...");
    logger_.Log(LogLevel::Debug, "Binding BOOTP and TFTP sockets");
    auto server = std::make_unique<protocol::BootpServer>(network_, loggers_, ports_.Bootp, ports_.Tftp, ports_.Client,
                                                          timings_.Transfer);
    // A failed bind closes what it opened; the server's destructor disposes it on every path out.
    server->BindSockets(co_await asio::this_coro::executor);
    Report(progress, "Sockets bound. Running UDP connectivity test...");

    std::optional<UdpPreFlightResult> udpResult = co_await RunUdpPreFlightTestAsync(*device, *server, progress, token);

    Report(progress, "Pre-flight checks passed.");
    logger_.Log(LogLevel::Information, "Pre-flight checks passed");
    co_return std::make_unique<UpgradeContext>(std::move(device), std::move(validation.Firmware), validation.LocalIp,
                                               validation.SubnetMask, macBytes, std::move(server), std::move(udpResult));
}

asio::awaitable<std::optional<UdpPreFlightResult>>
FirmwareUpgradeService::RunUdpPreFlightTestAsync(const records::QuorvexDevice& device, protocol::BootpServer& server,
                                                 IProgressSink& progress, runtime::CancellationToken token)
{
    std::exception_ptr failure;
    try
    {
        UdpPreFlightTest test(cgi_, loggers_.CreateLogger(std::string(logging::kUpgradeCategory)), timings_, ports_);
        UdpPreFlightResult result = co_await test.RunAsync(ToV4(*device.IPAddress()), device.WebPort(),
                                                           device.MacAddress().value_or(""), server.BootpSocket(),
                                                           server.TftpSocket(), token);
        ReportUdpTestResult(result, progress);
        co_return result;
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    token.ThrowIfCancellationRequested();
    logger_.Log(LogLevel::Debug, failure, "UDP pre-flight test failed, continuing anyway");
    Report(progress, "UDP connectivity test could not be completed \u2014 continuing anyway.");
    co_return std::nullopt;
}

void FirmwareUpgradeService::ReportUdpTestResult(const UdpPreFlightResult& result, IProgressSink& progress) const
{
    if (!result.EndpointSupported)
    {
        Report(progress, "UDP connectivity test not available on this firmware \u2014 skipped.");
        logger_.Log(LogLevel::Debug, "UDP connectivity test not available on this firmware");
        return;
    }
    if (result.AllPathsReceived())
    {
        Report(progress, "UDP connectivity test passed \u2014 all paths confirmed.");
        logger_.Log(LogLevel::Information, "UDP connectivity test passed, all paths confirmed");
        return;
    }
    // ReportUdpPathWarnings: only paths the device accepted can warn.
    for (const UdpTestPathResult& path : result.Paths)
    {
        if (!path.Supported || path.PacketsReceived)
            continue;
        const std::string warning = "UDP test warning: " + path.Name +
                                    " \u2014 no packets received. A firewall or network configuration may block the upgrade.";
        logger_.Log(LogLevel::Warning, "{Warning}", warning);
        Report(progress, std::string(WarningPrefix) + warning);
    }
}

// ---- the upgrade -----------------------------------------------------------------------------

asio::awaitable<void> FirmwareUpgradeService::UpgradeAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                           std::string firmwarePath, IProgressSink& progress,
                                                           runtime::CancellationToken token)
{
    const std::unique_ptr<UpgradeContext> context =
        co_await PreFlightAsync(std::move(device), std::move(firmwarePath), progress, token);
    std::exception_ptr failure;
    try
    {
        co_await ExecuteUpgradeAsync(*context, progress, token);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    context->Dispose();
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> FirmwareUpgradeService::ExecuteUpgradeAsync(UpgradeContext& context, IProgressSink& progress,
                                                                  runtime::CancellationToken token)
{
    const records::QuorvexDevice& device = *context.Device();
    const address_v4 deviceIp = ToV4(*device.IPAddress());
    const std::string deviceText = deviceIp.to_string();
    const std::string model = device.ModelNumber().value_or("");
    const logging::LogScope scope = BeginDeviceScope(device, deviceText);
    const auto started = timings_.Clock->Now();
    LogStartingUpgrade(logger_, model, deviceText, context.LocalIp().to_string());

    co_await SendUpgradeCommandAsync(device, progress, token);
    co_await timings_.Clock->DelayAsync(timings_.CommandPause, token);
    co_await context.Server().RunUpgradeAsync(context.MacBytes(), context.LocalIp(), deviceIp, context.SubnetMask(),
                                              context.Firmware(), progress, token);

    Report(progress, "Waiting for device to reboot...", UpgradeStage::Rebooting, 95);
    logger_.Log(LogLevel::Information, "Waiting for device to reboot");
    co_await WaitForDeviceRebootAsync(deviceIp, device.WebPort(), progress, token);

    const std::chrono::duration<double> elapsed = timings_.Clock->Now() - started;
    Report(progress, "Firmware upgrade complete.", UpgradeStage::Complete, 100);
    LogUpgradeComplete(logger_, model, deviceText, elapsed.count());
}

asio::awaitable<void> FirmwareUpgradeService::SendUpgradeCommandAsync(const records::QuorvexDevice& device,
                                                                      IProgressSink& progress,
                                                                      runtime::CancellationToken token)
{
    const asio::ip::address ip = *device.IPAddress();
    Report(progress, "Sending upgrade command to device...", UpgradeStage::WaitingBootp);
    LogSendingUpgradeCommand(logger_, ip.to_string());
    const records::CgiCommandResult result = co_await cgi_->SetUpgradeModeAsync(ip, device.WebPort(), true, token);
    switch (result.Code)
    {
    case records::CgiReturnCode::Success:
        Report(progress, "Upgrade command sent. Waiting for device to enter bootloader...", UpgradeStage::WaitingBootp);
        logger_.Log(LogLevel::Information, "Upgrade command sent, waiting for device to enter bootloader");
        break;
    case records::CgiReturnCode::ServiceUnavailable:
    {
        const std::string message = result.DeviceMessage.value_or("Device rejected upgrade command (HTTP 503).");
        logger_.Log(LogLevel::Error, "Upgrade rejected: {DeviceMessage}", message);
        Report(progress, message, UpgradeStage::Failed);
        throw runtime::InvalidOperationError(message);
    }
    default:
    {
        const std::string name = records::ToText(result.Code);
        logger_.Log(LogLevel::Warning, "Upgrade CGI command returned {Result}, proceeding anyway", name);
        Report(progress, std::string(WarningPrefix) + "CGI command returned " + name + ", proceeding anyway",
               UpgradeStage::WaitingBootp);
        break;
    }
    }
}

asio::awaitable<void> FirmwareUpgradeService::WaitForDeviceRebootAsync(address_v4 address, std::int32_t port,
                                                                       IProgressSink& progress,
                                                                       runtime::CancellationToken token)
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const IUpgradeClock& clock = *timings_.Clock;
    const auto started = clock.Now();
    const auto deadline = started + timings_.RebootTimeout;
    auto nextReport = started + timings_.RebootReportInterval;
    const std::string timeoutSeconds = std::to_string(duration_cast<seconds>(timings_.RebootTimeout).count());
    while (clock.Now() < deadline)
    {
        token.ThrowIfCancellationRequested();
        std::optional<records::DeviceDescription> description;
        try
        {
            description = co_await xml_->GetDescriptionAsync(address, port, token);
        }
        catch (const runtime::OperationCanceledError&)
        {
            token.ThrowIfCancellationRequested();
        }
        catch (const std::exception&)
        {
            token.ThrowIfCancellationRequested();
        }
        if (description)
        {
            LogDeviceBackOnline(logger_, address.to_string());
            co_return;
        }
        const auto now = clock.Now();
        if (now >= nextReport)
        {
            Report(progress,
                   "Waiting for device to reboot... (" + std::to_string(duration_cast<seconds>(now - started).count()) +
                       "/" + timeoutSeconds + "s)",
                   UpgradeStage::Rebooting, 95);
            nextReport = now + timings_.RebootReportInterval;
        }
        co_await clock.DelayAsync(timings_.RebootPoll, token);
    }
    logger_.Log(LogLevel::Warning, "Device at {IP} did not respond after reboot within timeout", address.to_string());
    throw runtime::TimeoutError("Device at " + address.to_string() + " did not respond on port " + std::to_string(port) +
                                " within " + timeoutSeconds +
                                "s after the firmware upload finished. The upload itself completed, but the device may "
                                "have failed to boot. If it now broadcasts BOOTP, the recovery banner will offer a retry.");
}

} // namespace orvik::upgrade
