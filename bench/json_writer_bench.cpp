// Our ASCII-only writer against Boost's own serializer on a record-sized document.
#include "service/json/JsonWriter.h"

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace {

boost::json::value Capability(int i)
{
    return boost::json::object{{"supported", true},
                               {"port", 9000 + i},
                               {"protocol", "Modbus TCP"},
                               {"timeoutMs", 2500},
                               {"notes", nullptr}};
}

boost::json::value DeviceRecord()
{
    boost::json::object device;
    device["macAddress"] = "00:1A:2B:3C:4D:5E";
    device["ipAddress"] = "192.168.10.42";
    device["subnetMask"] = "255.255.255.0";
    device["gateway"] = "192.168.10.1";
    device["modelNumber"] = "KR-4DI4DO-ETH";
    device["modelVariant"] = "T";
    device["family"] = 0;
    device["firmwareVersion"] = "3.14.2";
    device["firmwareType"] = "Tiva bootloader";
    device["mcuClass"] = "Tiva";
    device["hostName"] = "kr-lab-07";
    device["description"] = "Halle Süd – Förderband 3";
    device["location"] = "Bâtiment B, étage 2";
    device["contact"] = "ops@example.invalid";
    device["webPort"] = 80;
    device["configPort"] = 10001;
    device["dhcp"] = false;
    device["state"] = 2;
    device["status"] = 1;
    device["uptimeSeconds"] = 1234567;
    device["temperature"] = 41.25;
    device["supplyVoltage"] = 23.875;
    device["signalQuality"] = 0.0625;
    device["lastSeen"] = "2025-03-04T05:06:07.12+00:00";
    device["firstSeen"] = "2025-03-01T00:00:00+00:00";
    device["updateAvailable"] = true;
    device["latestFirmware"] = "3.15.0";
    device["serialNumber"] = "QX3600012345";
    device["hardwareRevision"] = "C";
    device["bootloaderVersion"] = "1.2";
    device["ssdpServer"] = "Linux/4.14 UPnP/1.0 KR/3.14";
    device["usn"] = "uuid:2f402f80-da50-11e1-9b23-001a2b3c4d5e::upnp:rootdevice";
    device["ghost"] = false;
    device["adminPasswordSet"] = true;
    device["lineNames"] = boost::json::array{"DI0", "DI1", "DI2", "DI3", "DO0", "DO1", "DO2", "DO3"};
    device["analogRanges"] = boost::json::array{0.0, 10.0, 4.5, 20.0, -10.0};
    device["capabilities"] = boost::json::object{{"io", Capability(1)},
                                                 {"serial", Capability(2)},
                                                 {"switch", nullptr},
                                                 {"firmwareUpgrade", Capability(3)},
                                                 {"reboot", Capability(4)},
                                                 {"locate", Capability(5)},
                                                 {"webConfig", Capability(6)}};
    device["neighbors"] = boost::json::array{
        boost::json::object{{"mac", "F0:9F:C2:11:22:33"}, {"ip", "192.168.10.2"}, {"vendor", "Ubiquiti Inc."}},
        boost::json::object{{"mac", "3C:22:FB:44:55:66"}, {"ip", "192.168.10.3"}, {"vendor", "Apple, Inc."}},
        boost::json::object{{"mac", "00:0E:C6:77:88:99"}, {"ip", "fe80::20e:c6ff:fe77:8899"}, {"vendor", "ASIX"}}};
    device["warnings"] = boost::json::array{};
    device["extra"] = boost::json::object{{"a<b", "x & y"}, {"quote", "say \"hi\""}};
    return device;
}

void BM_OrvikSerializeCompact(benchmark::State& state)
{
    const auto record = DeviceRecord();
    for (auto _ : state)
    {
        auto text = orvik::json::Serialize(record, orvik::json::Layout::Compact);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(orvik::json::Serialize(record, orvik::json::Layout::Compact).size()));
}

void BM_BoostSerialize(benchmark::State& state)
{
    const auto record = DeviceRecord();
    for (auto _ : state)
    {
        auto text = boost::json::serialize(record);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(boost::json::serialize(record).size()));
}

void BM_OrvikSerializeIndented(benchmark::State& state)
{
    const auto record = DeviceRecord();
    for (auto _ : state)
    {
        auto text = orvik::json::Serialize(record, orvik::json::Layout::Indented);
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(BM_OrvikSerializeCompact);
BENCHMARK(BM_BoostSerialize);
BENCHMARK(BM_OrvikSerializeIndented);

} // namespace

BENCHMARK_MAIN();
