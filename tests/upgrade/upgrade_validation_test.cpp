// Validation of a device, an image and the network before an upgrade, against a simulated device
// on loopback: the hard faults, the warnings and what the connection check reads.

#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareFileValidator.h"
#include "upgrade/FirmwareUpgradeService.h"

#include "UpgradeTestSupport.h"
#include "support/TestNames.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;

class UpgradeValidation : public test::RuntimeTest
{
protected:
    UpgradeValidation()
    {
        loggers_.SetSink(log_);
        network_->Interfaces = std::vector{test::UpgradeInterface("eth-test", "127.0.0.1", "255.0.0.0")};
        imagePath_ = test::WriteFile(directory_, "kr131.bin", test::Kr131Image());
    }

    sim::SimulatedDevice& AddDevice(const std::string& profile = "kr-726")
    {
        return simulator_.Add(sim::DeviceOptions(profile, {0}));
    }

    FirmwareUpgradeService Service()
    {
        return FirmwareUpgradeService(network_, std::make_shared<access::XmlEndpointClient>(network_, loggers_, 500ms),
                                      std::make_shared<access::CgiCommandClient>(network_, loggers_, 500ms), loggers_,
                                      test::FastTimings(), test::TestPorts());
    }

    PreFlightResult Validate(std::shared_ptr<records::QuorvexDevice> device, std::string path = {},
                             runtime::CancellationToken token = {})
    {
        FirmwareUpgradeService service = Service();
        return Run(service.ValidateAsync(std::move(device), path.empty() ? imagePath_ : path, sink_, token));
    }

    // The request targets the device received that start with `prefix`.
    static std::size_t CountRequests(sim::SimulatedDevice& device, std::string_view prefix)
    {
        const auto targets = device.Requests().Targets();
        return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(),
                                                      [&](const std::string& t) { return t.starts_with(prefix); }));
    }

    std::vector<std::string> LogMessages(LogLevel level) const { return test::MessagesAt(log_->Entries(), level); }

    sim::DeviceSimulator simulator_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::shared_ptr<test::ScriptedNetworkProvider> network_ = std::make_shared<test::ScriptedNetworkProvider>();
    test::TempDir directory_;
    std::string imagePath_;
    test::RecordingSink sink_;
};

TEST_F(UpgradeValidation, AGoodDeviceReportsEveryStepAndReturnsTheNetworkValues)
{
    auto& device = AddDevice();
    device.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
    const auto record = test::DeviceRecord(device);
    const PreFlightResult result = Validate(record);

    const std::string mac = *record->MacAddress();
    const std::vector<std::string> expected{
        "Parsing firmware file...",
        "Firmware: KR-131 v8.18, " + text::FormatWithThousands(static_cast<std::int64_t>(test::Kr131Image().size())) +
            " bytes, extended info present",
        "Firmware compatibility: OK",
        "Checking network environment...",
        "Pinging device at " + device.AddressText() + "...",
        "Device is reachable.",
        "Checking for active connections...",
        "Local IP: 127.0.0.1, Device MAC: " + mac + ", Subnet: 255.0.0.0",
        "Validation complete.",
    };
    EXPECT_EQ(sink_.Messages(), expected);
    for (const auto& report : sink_.Reports())
        EXPECT_EQ(report, (FirmwareUpgradeProgress{UpgradeStage::PreFlightCheck, 0, 0, 0, report.StatusMessage}));
    EXPECT_EQ(result.Compatibility, CompatibilityLevel::Compatible);
    EXPECT_TRUE(result.Warnings->empty());
    EXPECT_EQ(result.LocalIp.to_string(), "127.0.0.1");
    EXPECT_EQ(result.SubnetMask.to_string(), "255.0.0.0");
    EXPECT_EQ(result.DeviceMac, mac);
    EXPECT_EQ(result.Firmware->Version, "8.18");
    EXPECT_EQ(network_->LastPingTimeoutMs.load(), 3000);
}

TEST_F(UpgradeValidation, AnImageWithWarningsReportsThemAfterTheFirmwareLineAndStaysCompatible)
{
    auto& device = AddDevice();
    device.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
    const auto record = test::DeviceRecord(device, "KR-131", "9.0");
    const auto image = FirmwareFileParser::ParseFromFile(imagePath_);
    const auto check = FirmwareFileValidator::CheckCompatibility(*image, "KR-131", std::string("9.0"),
                                                                 records::DeviceFamily::KR, std::nullopt);
    ASSERT_EQ(check.Level, CompatibilityLevel::CompatibleWithWarnings);

    const PreFlightResult result = Validate(record);

    EXPECT_EQ(result.Compatibility, CompatibilityLevel::Compatible);
    EXPECT_EQ(*result.Warnings, *check.Warnings);
    const auto messages = sink_.Messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_TRUE(messages[1].starts_with("Firmware: KR-131 v8.18"));
    EXPECT_EQ(messages[2], "Warning: " + check.Warnings->front());
}

// ---- the table of cases -------------------------------------------------------------------

struct ValidationCase
{
    std::string name;
    std::string profile = "kr-726";
    records::DeviceFamily family = records::DeviceFamily::KR;
    std::function<void(sim::SimulatedDevice&)> arrangeDevice = [](sim::SimulatedDevice&) {};
    std::function<void(records::QuorvexDeviceSnapshot&)> arrangeRecord = [](records::QuorvexDeviceSnapshot&) {};
    std::function<void(test::ScriptedNetworkProvider&)> arrangeNetwork = [](test::ScriptedNetworkProvider&) {};
    bool missingImage = false;
    // None: validation succeeds.
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    std::function<void(sim::SimulatedDevice&, test::ScriptedNetworkProvider&, const std::vector<std::string>& logs)> check =
        [](sim::SimulatedDevice&, test::ScriptedNetworkProvider&, const std::vector<std::string>&) {};
};

void SetPort(sim::SimulatedDevice& device, std::string connected, std::string peer)
{
    device.Model().Update(
        [&](sim::DeviceState& s)
        {
            s.Ports.at(0).Set("connected", connected);
            s.Ports.at(0).Set("connectedip", peer);
        });
}

const std::string NoRoute = "NO_ROUTE";

std::vector<ValidationCase> ValidationCases()
{
    std::vector<ValidationCase> cases;
    {
        ValidationCase c;
        c.name = "A record without a MAC fails with the MAC text even when its model is missing too";
        c.arrangeRecord = [](records::QuorvexDeviceSnapshot& r) { r.MacAddress.reset();
            r.ModelNumber.reset(); };
        c.error = "Device MAC address is required for firmware upgrade.";
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A record without an address fails with the address text";
        c.arrangeRecord = [](records::QuorvexDeviceSnapshot& r) { r.IPAddress.reset();
            r.MacAddress.reset(); };
        c.error = "Device IP address is required for firmware upgrade.";
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A record without a model fails with the model text";
        c.arrangeRecord = [](records::QuorvexDeviceSnapshot& r) { r.ModelNumber.reset(); };
        c.error = "Device model number is required for firmware upgrade.";
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A missing image fails before any network step";
        c.missingImage = true;
        c.error = "Failed to parse firmware file: ";
        c.check = [](sim::SimulatedDevice& d, test::ScriptedNetworkProvider& n, const std::vector<std::string>&)
                     {
                         EXPECT_EQ(n.InterfaceLookups.load(), 0);
                         EXPECT_EQ(n.Pings.load(), 0);
                         EXPECT_TRUE(d.Requests().Targets().empty());
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A KR device listing this host and another warns of the other alone";
        c.arrangeDevice = [](sim::SimulatedDevice& d)
                     {
                         d.Model().Update([](sim::DeviceState& s)
                                          { s.Settings.Set("nocon", "2"), s.Settings.Set("conns", "127.0.0.1:50123|10.0.0.5:502"); });
                     };
        c.warnings = {"Device reports 1 third-party connection(s): 10.0.0.5:502. Disconnect before upgrading."};
        c.check = [](sim::SimulatedDevice&, test::ScriptedNetworkProvider&, const std::vector<std::string>& logs)
                     {
                         EXPECT_NE(std::find(logs.begin(), logs.end(), "Third-party connections: 10.0.0.5:502"), logs.end());
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A KR device with nocon 0 gives no warning whatever conns holds";
        c.arrangeDevice = [](sim::SimulatedDevice& d)
                     {
                         d.Model().Update([](sim::DeviceState& s)
                                          { s.Settings.Set("nocon", "0"), s.Settings.Set("conns", "10.0.0.5:502"); });
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A bare address counts as another host's connection";
        c.arrangeDevice = [](sim::SimulatedDevice& d)
                     {
                         d.Model().Update([](sim::DeviceState& s)
                                          { s.Settings.Set("nocon", "1"), s.Settings.Set("conns", " 10.0.0.9 |"); });
                     };
        c.warnings = {"Device reports 1 third-party connection(s): 10.0.0.9. Disconnect before upgrading."};
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A TL device without a port count is examined on port 1 only";
        c.profile = "tl-226";
        c.family = records::DeviceFamily::TL;
        c.arrangeDevice = [](sim::SimulatedDevice& d)
                     { d.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nop", "0"); }); };
        c.warnings = {"Device reports serial port 1 is connected to 192.168.1.77. Disconnect before upgrading."};
        c.check = [](sim::SimulatedDevice& d, test::ScriptedNetworkProvider&, const std::vector<std::string>&)
                     {
                         const auto targets = d.Requests().Targets();
                         EXPECT_NE(std::find(targets.begin(), targets.end(), "/p1"), targets.end());
                         EXPECT_EQ(std::find(targets.begin(), targets.end(), "/p2"), targets.end());
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A TL port held by this host gives a debug line and no warning";
        c.profile = "tl-226";
        c.family = records::DeviceFamily::TL;
        c.arrangeDevice = [](sim::SimulatedDevice& d) { SetPort(d, "1", "127.0.0.1"); };
        c.check = [](sim::SimulatedDevice&, test::ScriptedNetworkProvider&, const std::vector<std::string>& logs)
                     {
                         EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& m)
                                                 { return m.starts_with("Active connection on serial port 1: 127.0.0.1 (ours="); }));
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A TL port connected without a peer warns without naming one";
        c.profile = "tl-226";
        c.family = records::DeviceFamily::TL;
        c.arrangeDevice = [](sim::SimulatedDevice& d) { SetPort(d, "1", "0.0.0.0"); };
        c.warnings = {"Device reports serial port 1 is connected. Disconnect before upgrading."};
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "A TL device claiming 100000 ports is read on 8 of them";
        c.profile = "tl-226";
        c.family = records::DeviceFamily::TL;
        c.arrangeDevice = [](sim::SimulatedDevice& d)
                     {
                         d.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nop", "100000"); });
                         SetPort(d, "0", "");
                     };
        c.check = [](sim::SimulatedDevice& d, test::ScriptedNetworkProvider&, const std::vector<std::string>&)
                     {
                         const auto targets = d.Requests().Targets();
                         EXPECT_EQ(std::count_if(targets.begin(), targets.end(),
                                                 [](const std::string& t) { return t.starts_with("/p"); }),
                                   FirmwareUpgradeService::MaxSerialPortsChecked);
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "Silent pages give no connection warning and validation completes";
        c.arrangeDevice = [](sim::SimulatedDevice& d) { d.Faults().Set("/lineinfo.xml", sim::faults::NeverAnswer()); };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "No interface on the subnet warns, pings, checks the connections and then fails with that warning";
        c.arrangeDevice = [](sim::SimulatedDevice& d)
                     { d.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); }); };
        c.arrangeNetwork = [](test::ScriptedNetworkProvider& n)
                     { n.Interfaces = std::vector{test::UpgradeInterface("eth-test", "192.0.2.2", "255.255.255.0")}; };
        c.error = NoRoute;
        c.check = [](sim::SimulatedDevice& d, test::ScriptedNetworkProvider& n, const std::vector<std::string>&)
                     {
                         EXPECT_EQ(n.Pings.load(), 1);
                         const auto targets = d.Requests().Targets();
                         EXPECT_NE(std::find(targets.begin(), targets.end(), "/lineinfo.xml"), targets.end());
                     };
        cases.push_back(std::move(c));
    }
    {
        ValidationCase c;
        c.name = "No interface on the subnet and no ping answer fails as not reachable";
        c.arrangeNetwork = [](test::ScriptedNetworkProvider& n)
                     {
                         n.Interfaces = std::vector{test::UpgradeInterface("eth-test", "192.0.2.2", "255.255.255.0")};
                         n.PingAnswer = false;
                     };
        c.error = "Device at {device} is not reachable.";
        c.check = [](sim::SimulatedDevice& d, test::ScriptedNetworkProvider&, const std::vector<std::string>&)
                     { EXPECT_TRUE(d.Requests().Targets().empty()); };
        cases.push_back(std::move(c));
    }
    return cases;
}

class UpgradeValidationCases : public UpgradeValidation, public testing::WithParamInterface<ValidationCase>
{
};

TEST_P(UpgradeValidationCases, Validates)
{
    const ValidationCase& c = GetParam();
    auto& device = AddDevice(c.profile);
    c.arrangeDevice(device);
    c.arrangeNetwork(*network_);
    records::QuorvexDeviceSnapshot values = test::DeviceRecord(device, c.family == records::DeviceFamily::TL ? "TL-131" : "KR-131")->Snapshot();
    values.Family = c.family;
    c.arrangeRecord(values);
    auto record = std::make_shared<records::QuorvexDevice>(values);
    // A TL image for the TL device: the model rule compares the numbers.
    if (c.family == records::DeviceFamily::TL)
        imagePath_ = test::WriteFile(directory_, "tl131.bin",
                                     test::FirmwareImageBuilder::SegmentedImage({"F", "12", "V", "8.18-2", "TL", "131"}, 1000, 0, 10000));
    const std::string path = c.missingImage ? (directory_.Path() / "missing.bin").string() : imagePath_;

    std::optional<PreFlightResult> result;
    std::optional<std::string> error;
    try
    {
        result = Validate(record, path);
    }
    catch (const runtime::OrvikError& failure)
    {
        error = failure.what();
    }

    if (c.error)
    {
        ASSERT_TRUE(error) << "validation succeeded";
        std::string expected = *c.error;
        if (expected == NoRoute)
        {
            const auto messages = sink_.Messages();
            const auto warning = std::find_if(messages.begin(), messages.end(),
                                              [](const std::string& m) { return m.starts_with("Warning: "); });
            ASSERT_NE(warning, messages.end()) << "no network warning was reported";
            expected = warning->substr(9);
        }
        if (const auto at = expected.find("{device}"); at != std::string::npos)
            expected.replace(at, 8, device.AddressText());
        if (c.missingImage)
            expected += path;
        EXPECT_EQ(*error, expected);
    }
    else
    {
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(*result->Warnings, c.warnings);
        std::vector<std::string> reported;
        for (const auto& message : sink_.Messages())
        {
            if (message.starts_with("Warning: "))
                reported.push_back(message.substr(9));
        }
        EXPECT_EQ(reported, c.warnings);
    }
    std::vector<std::string> logs;
    for (const auto& entry : log_->Entries())
        logs.push_back(entry.Message);
    c.check(device, *network_, logs);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeValidationCases, testing::ValuesIn(ValidationCases()), test::NameMember());

TEST_F(UpgradeValidation, CancellingDuringTheConnectionCheckEndsWithTheCancellationAndNoContinuingLine)
{
    auto& device = AddDevice();
    device.Faults().Set("/lineinfo.xml", sim::faults::NeverAnswer());
    runtime::CancellationSource cancel;
    sink_.OnReport([&](const FirmwareUpgradeProgress& p)
                   {
                       if (p.StatusMessage == "Checking for active connections...")
                           cancel.Cancel();
                   });
    EXPECT_THROW(Validate(test::DeviceRecord(device), {}, cancel.Token()), runtime::OperationCanceledError);
    for (const auto& message : LogMessages(LogLevel::Debug))
        EXPECT_NE(message, "Could not check for active connections, continuing");
}

// ---- MAC texts and connection lists ----------------------------------------------------------

TEST(UpgradeMacAddress, SeparatorsAndCaseDoNotChangeTheBytes)
{
    const protocol::MacBytes expected{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    for (const std::string_view text : {"0a-1b-2c-3d-4e-5f", "0A1B2C3D4E5F", "0A:1B:2C:3D:4E:5F"})
        EXPECT_EQ(FirmwareUpgradeService::ParseMacAddress(text), expected) << text;
}

TEST(UpgradeMacAddress, AWrongLengthOrANonHexPairFailsNamingTheText)
{
    struct Case
    {
        std::string_view text;
        bool format;
    };
    for (const Case c : {Case{"00:11:22:33:44", false}, Case{"00:11:22:33:44:55:66", false}, Case{"", false},
                         Case{"00:11:22:33:44:GG", true}})
    {
        try
        {
            (void)FirmwareUpgradeService::ParseMacAddress(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        }
        catch (const runtime::FormatError& error)
        {
            EXPECT_TRUE(c.format) << c.text;
            EXPECT_EQ(error.what(), "Invalid MAC address: " + std::string(c.text));
        }
        catch (const runtime::ArgumentError& error)
        {
            EXPECT_FALSE(c.format) << c.text;
            EXPECT_EQ(error.what(), "Invalid MAC address: " + std::string(c.text));
        }
    }
}

TEST(UpgradeConnectionList, KeepsTheTrimmedEntriesOfOtherHostsInOrder)
{
    const std::vector<std::string> local{"192.168.1.10", "127.0.0.1"};
    EXPECT_EQ(FirmwareUpgradeService::ParseThirdPartyConnectionList(
                  "192.168.1.10:5000|| 10.0.0.5:502 |  |:77|10.0.0.6|127.0.0.1:1", local),
              (std::vector<std::string>{"10.0.0.5:502", ":77", "10.0.0.6"}));
    EXPECT_TRUE(FirmwareUpgradeService::ParseThirdPartyConnectionList("", local).empty());
}

} // namespace
} // namespace orvik::upgrade
