// Discovery threads, the health check and the serializers touch one device or neighbour at the
// same time. These tests run such a mix; the sanitizers (address here, thread in a build that
// selects "Concurrency") turn any unguarded access into a failure.

#include "records/models/NeighborDeviceJson.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/json/JsonReader.h"

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "service/text/AsciiCase.h"

namespace
{

using namespace orvik::records;
using orvik::DateTimeOffset;
using orvik::json::Parse;
using orvik::json::ToJson;

constexpr int Rounds = 400;

// Runs every task on its own thread, all released at once, and waits for them.
void RunTogether(const std::vector<std::function<void()>>& tasks)
{
    std::latch start(static_cast<std::ptrdiff_t>(tasks.size()));
    std::vector<std::jthread> threads;
    for (const auto& task : tasks)
        threads.emplace_back([&start, &task] {
            start.arrive_and_wait();
            task();
        });
}

DeviceDescription Page(std::string model, std::string name, int inputs)
{
    DeviceDescription page;
    page.ModelNumber = std::move(model);
    page.DeviceName = std::move(name);
    page.MacAddress = "02:1A:2B:3C:4D:5E";
    page.DeviceUrl = "http://192.168.1.20:8080";
    page.NoOfDigitalInputLines = inputs;
    page.NoOfPorts = 2;
    return page;
}

TEST(DeviceConcurrency, UpdatesAndSerializationNeverSeeHalfAChange)
{
    QuorvexDevice device;
    const DateTimeOffset online(std::chrono::system_clock::time_point(std::chrono::seconds(1741064767)));
    // Long enough that a torn copy could not go unnoticed by the sanitizers.
    const std::string longName(200, 'n');
    const std::string otherName(300, 'o');

    const auto checkSnapshot = [&] {
        for (int i = 0; i < Rounds; ++i)
        {
            const boost::json::value json = Parse(ToJson(device));
            const bool isOnline = json.at("deviceState").as_int64() == 1;
            const bool seenOnline = json.at("lastSeen").as_string() == orvik::FormatIso8601(online);
            // Update changes the state and the time together, so a snapshot has both or neither.
            ASSERT_EQ(isOnline, seenOnline) << json;
            const auto& name = json.at("deviceName");
            if (!name.is_null())
            {
                ASSERT_TRUE(name.as_string() == longName || name.as_string() == otherName || name.as_string() == "KR")
                    << name;
            }
        }
    };

    RunTogether({
        [&] {
            for (int i = 0; i < Rounds; ++i)
                device.ApplyDescription(i % 2 ? Page("KR-131", "KR", 4) : Page("TL-226", longName, 0));
        },
        [&] {
            LineInfo lines;
            for (int i = 0; i < Rounds; ++i)
            {
                lines.DigitalInputCount = i % 9;
                lines.AnalogInputCount = i % 5;
                device.ApplyLineInfo(lines);
            }
        },
        [&] {
            for (int i = 0; i < Rounds; ++i)
                device.Update([&](QuorvexDeviceSnapshot& v) {
                    v.DeviceState = i % 2 ? DeviceState::Online : DeviceState::Offline;
                    v.LastSeen = i % 2 ? online : DateTimeOffset();
                });
        },
        [&] {
            for (int i = 0; i < Rounds; ++i)
            {
                device.SetDeviceName(i % 2 ? longName : otherName);
                device.SetFirmwareUpdateChecked(i % 2 == 0);
                (void)device.Capabilities();
            }
        },
        checkSnapshot,
        checkSnapshot,
    });

    // Whatever the interleaving, the last description decides the family and capabilities.
    EXPECT_EQ(device.Family(), DeviceFamily::KR);
    EXPECT_TRUE(device.Capabilities().WebConfig);
    EXPECT_EQ(device.WebPort(), 8080);
}

TEST(NeighborConcurrency, MergesFromManyThreadsKeepOneSourcePerProtocolInOrder)
{
    NeighborDevice neighbor("ip:192.168.1.20");
    const std::vector<std::string> protocols{"SSDP", "mDNS", "WS-Discovery", "CIDR"};
    const std::vector<std::string> services{"upnp:rootdevice", "_http._tcp.local.", "_printer._tcp.local.",
                                            "wsdp:Device"};

    const auto merge = [&](bool upperCase) {
        return [&, upperCase] {
            for (int i = 0; i < Rounds; ++i)
            {
                const DateTimeOffset now = DateTimeOffset::UtcNow();
                for (std::size_t p = 0; p < protocols.size(); ++p)
                {
                    std::string name = protocols[p];
                    std::string service = services[p];
                    if (upperCase)
                    {
                        for (char& c : name)
                            c = orvik::text::AsciiToUpper(c);
                        for (char& c : service)
                            c = orvik::text::AsciiToUpper(c);
                    }
                    neighbor.MergeSource(DiscoverySource{name, now, now});
                    neighbor.AddService(service);
                }
                neighbor.SetLastSeen(now);
                neighbor.SetHostname(upperCase ? std::string(100, 'H') : std::string(150, 'h'));
            }
        };
    };
    // Every snapshot holds a prefix of the final order and never a protocol or service twice.
    const auto read = [&] {
        for (int i = 0; i < Rounds; ++i)
        {
            const boost::json::value json = Parse(ToJson(neighbor));
            const auto& sources = json.at("discoverySources").as_array();
            ASSERT_LE(sources.size(), protocols.size());
            for (std::size_t s = 0; s < sources.size(); ++s)
                ASSERT_TRUE(orvik::text::EqualsIgnoreAsciiCase(sources[s].at("protocolName").as_string(), protocols[s]))
                    << json;
            const auto& names = json.at("services").as_array();
            ASSERT_LE(names.size(), services.size());
            for (std::size_t s = 0; s < names.size(); ++s)
                ASSERT_TRUE(orvik::text::EqualsIgnoreAsciiCase(names[s].as_string(), services[s])) << json;
        }
    };

    RunTogether({merge(false), merge(true), merge(false), merge(true), read, read});

    const auto sources = neighbor.GetDiscoverySources();
    ASSERT_EQ(sources.size(), protocols.size());
    for (std::size_t p = 0; p < protocols.size(); ++p)
        EXPECT_TRUE(orvik::text::EqualsIgnoreAsciiCase(sources[p].ProtocolName, protocols[p])) << sources[p];
    EXPECT_EQ(neighbor.GetServices().size(), services.size());
}

} // namespace
