// Every predefined log event of discovery, its RPC methods and the event bridge: level, id, name
// and template, as log readers filter and search on them.
#include "bridge/StreamingBridge.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/GhostPromoter.h"
#include "discovery/adapters/CidrScanAdapter.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "discovery/rpc/DiscoveryHandler.h"
#include "support/TestNames.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using logging::LogLevel;

struct EventCase
{
    std::string name;
    LogLevel level;
    std::int32_t id;
    std::string eventName;
    std::string messageTemplate;
    LogLevel actualLevel;
    std::int32_t actualId;
    std::string actualName;
    std::string actualTemplate;
};

template <class... Args>
EventCase Expect(std::string owner, const logging::LogEvent<Args...>& event, LogLevel level, std::int32_t id,
                 std::string eventName, std::string messageTemplate)
{
    return EventCase{owner + " " + eventName,
                     level,
                     id,
                     std::move(eventName),
                     std::move(messageTemplate),
                     event.Level(),
                     event.Id(),
                     event.Name(),
                     event.Template().Text()};
}

class LogEvents : public testing::TestWithParam<EventCase>
{
};

TEST_P(LogEvents, HaveTheirLevelIdNameAndTemplate)
{
    const EventCase& c = GetParam();
    EXPECT_EQ(c.actualLevel, c.level);
    EXPECT_EQ(c.actualId, c.id);
    EXPECT_EQ(c.actualName, c.eventName);
    EXPECT_EQ(c.actualTemplate, c.messageTemplate);
}

std::vector<EventCase> Cases()
{
    using S = DiscoveryService;
    using M = DeviceManager;
    using H = DiscoveryHandler;
    using B = bridge::StreamingBridge;
    return {
        Expect("DiscoveryService", S::LogAdapterStarting, LogLevel::Information, 843312948, "LogAdapterStarting",
               "Starting discovery adapter: {AdapterName}"),
        Expect("DiscoveryService", S::LogAdapterStopping, LogLevel::Information, 641910176, "LogAdapterStopping",
               "Stopping discovery adapter: {AdapterName}"),
        Expect("DiscoveryService", S::LogIgnoringNoMac, LogLevel::Debug, 1354011542, "LogIgnoringNoMac",
               "Ignoring discovered device with no MAC address from {Adapter}"),
        Expect("DiscoveryService", S::LogDeviceDiscovered, LogLevel::Information, 1108416995, "LogDeviceDiscovered",
               "Device discovered: {Mac} at {IP} via {Adapter} on {Interface} ({InterfaceType})"),
        Expect("DiscoveryService", S::LogDuplicateDevice, LogLevel::Debug, 327416868, "LogDuplicateDevice",
               "Duplicate device {Mac} from {Adapter} \u2014 deduplicated"),
        Expect("DiscoveryService", S::LogGenericDeviceDiscovered, LogLevel::Debug, 774979006,
               "LogGenericDeviceDiscovered", "Generic device discovered: {Id} ({Manufacturer}) via {Adapter}"),
        Expect("DiscoveryService", S::LogRekeyed, LogLevel::Debug, 1264764910, "LogRekeyed",
               "Re-keyed {OldId} \u2192 {Mac} via ARP"),
        Expect("DiscoveryService", S::LogAutoPromoted, LogLevel::Information, 2035993362, "LogAutoPromoted",
               "Auto-promoted Quorvex device {Ip} to dashboard via {Adapter}"),
        Expect("DiscoveryService", S::LogDeviceRemoved, LogLevel::Information, 652961851, "LogDeviceRemoved",
               "Device removed: {Mac} via {Adapter}"),
        Expect("DeviceManager", M::LogDeviceOnline, LogLevel::Information, 750776008, "LogDeviceOnline",
               "Device {Mac} at {IP} is back online"),
        Expect("DeviceManager", M::LogDeviceOfflineWithException, LogLevel::Information, 374792995,
               "LogDeviceOfflineWithException", "Device {Mac} at {IP} went offline"),
        Expect("DeviceManager", M::LogDeviceOffline, LogLevel::Information, 1599203118, "LogDeviceOffline",
               "Device {Mac} at {IP} went offline"),
        Expect("DeviceManager", M::LogManuallyAdding, LogLevel::Information, 110955205, "LogManuallyAdding",
               "Manually adding device at {IP}"),
        Expect("DeviceManager", M::LogFetchingDeviceInfo, LogLevel::Information, 711459325, "LogFetchingDeviceInfo",
               "Fetching device info from {IP}"),
        Expect("DeviceManager", M::LogConfiguringDevice, LogLevel::Information, 1420457502, "LogConfiguringDevice",
               "Configuring device {IP}:{Port} \u2014 {Key}={Value}"),
        Expect("DeviceManager", M::LogRebootingDevice, LogLevel::Information, 1682935086, "LogRebootingDevice",
               "Rebooting device at {IP}:{Port}"),
        Expect("DeviceManager", M::LogStartingUpgrade, LogLevel::Information, 1900061895, "LogStartingUpgrade",
               "Starting firmware upgrade for {Model} at {IP}"),
        Expect("DeviceManager", M::LogCheckingForUpdate, LogLevel::Information, 795857361, "LogCheckingForUpdate",
               "Checking for firmware update for {Model}"),
        Expect("GhostPromoter", GhostPromoter::LogNoCandidates, LogLevel::Debug, 208081436, "LogNoCandidates",
               "GhostPromoter: no cached candidates eligible for HTTP promotion"),
        Expect("GhostPromoter", GhostPromoter::LogPromoted, LogLevel::Information, 1897240121, "LogPromoted",
               "GhostPromoter: promoted cached device {Mac} ({IP}) via HTTP probe \u2014 SSDP path was unavailable"),
        Expect("GhostPromoter", GhostPromoter::LogMacMismatch, LogLevel::Warning, 1700143656, "LogMacMismatch",
               "GhostPromoter: cached IP {IP} responded with MAC {ProbedMac}, expected {ExpectedMac} \u2014 DHCP "
               "churn or address reassignment; skipping"),
        Expect("GhostPromoter", GhostPromoter::LogProbeFailed, LogLevel::Debug, 291360620, "LogProbeFailed",
               "GhostPromoter: probe of {IP} (cached MAC {CachedMac}) failed"),
        Expect("CidrScanAdapter", CidrScanAdapter::LogScanStarted, LogLevel::Information, 1816108913, "LogScanStarted",
               "Starting CIDR scan: {Cidr} ({Total} hosts, concurrency {Max})"),
        Expect("CidrScanAdapter", CidrScanAdapter::LogScanCompleted, LogLevel::Information, 1559349909,
               "LogScanCompleted", "CIDR scan complete: {Cidr} \u2014 {Found} devices found out of {Total} hosts"),
        Expect("CidrScanAdapter", CidrScanAdapter::LogFoundDevice, LogLevel::Debug, 1502509521, "LogFoundDevice",
               "CIDR scan found device at {IP}:{Port} ({Name})"),
        Expect("CidrScanAdapter", CidrScanAdapter::LogDevicePromoted, LogLevel::Information, 1827943861,
               "LogDevicePromoted", "CIDR scan promoted Quorvex device {Model} ({Mac}) at {IP}:{Port}"),
        Expect("CidrScanAdapter", CidrScanAdapter::LogDeviceBuildFailed, LogLevel::Debug, 524825412,
               "LogDeviceBuildFailed", "Failed to build QuorvexDevice from CIDR scan at {IP}:{Port}"),
        Expect("ManualEntryAdapter", ManualEntryAdapter::LogDeviceAdded, LogLevel::Information, 185882347,
               "LogDeviceAdded", "Manually added device {Mac} at {IP}:{Port}"),
        Expect("DiscoveryHandler", H::LogAddingDevice, LogLevel::Debug, 1373181098, "LogAddingDevice",
               "[discover.add] Adding device at {Ip}"),
        Expect("DiscoveryHandler", H::LogAddFailed, LogLevel::Debug, 528946435, "LogAddFailed",
               "[discover.add] Failed \u2014 no port responded for {Ip}"),
        Expect("DiscoveryHandler", H::LogAddSuccess, LogLevel::Debug, 1420360037, "LogAddSuccess",
               "[discover.add] Success: {Model} at {Ip}:{Port}"),
        Expect("StreamingBridge", B::LogDeviceDiscovered, LogLevel::Debug, 1108416995, "LogDeviceDiscovered",
               "[bridge] Device discovered: {Model} at {Ip} via {Adapter}"),
        Expect("StreamingBridge", B::LogDeviceStateChanged, LogLevel::Debug, 1409567972, "LogDeviceStateChanged",
               "[bridge] Device state changed: {Model} at {Ip} \u2192 {State}"),
        Expect("StreamingBridge", B::LogGenericDeviceDiscovered, LogLevel::Debug, 774979006,
               "LogGenericDeviceDiscovered", "[bridge] Generic device discovered: {Id} at {Ip}"),
    };
}

INSTANTIATE_TEST_SUITE_P(Table, LogEvents, testing::ValuesIn(Cases()), test::NameMember{});

} // namespace
} // namespace orvik::discovery
