// Making a record's device object against simulated modules: the model and protocol from
// "/devinfo.xml", the edge controller's fallback, the TL family, and modules on a serial line.
#include "access/network/DefaultNetworkProvider.h"
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/DeviceClasses.h"
#include "io/iolib/IODeviceFactory.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/iolib/TCPConnection.h"
#include "io/IoTestSupport.h"
#include "records/catalogue/ProductCatalogue.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "sim/FaultTable.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

using ::testing::ElementsAre;

class IODeviceFactoryTest : public ::testing::Test
{
protected:
    IODeviceFactoryTest() { runtime_.Start(); }
    ~IODeviceFactoryTest() override
    {
        for (auto& device : made_)
            RunOn(runtime_, device->DisposeAsync());
        runtime_.Stop();
        runtime_.Join();
    }

    // A KR module whose pages answer on port 80 and whose I/O protocols run on ports of the
    // system's choosing (or the given ASCII port).
    sim::SimulatedDevice& Module(const std::string& profile, std::optional<std::uint16_t> asciiPort = 0)
    {
        sim::DeviceOptions options(profile, {80});
        options.ServeIo = true;
        options.AsciiPort = asciiPort;
        options.ModbusPort = 0;
        return simulator_.Add(options);
    }

    IODeviceFactory Factory(std::chrono::milliseconds descriptionTimeout = 10s)
    {
        IODeviceFactoryOptions options;
        options.Network = network_;
        options.DescriptionTimeout = descriptionTimeout;
        options.ConnectTimeout = 5000;
        options.Pinger = FixedPinger(std::make_shared<bool>(true));
        return IODeviceFactory(runtime_.Executor(), options);
    }

    static records::QuorvexDevice Record(std::optional<std::string> address, records::DeviceFamily family)
    {
        records::QuorvexDeviceSnapshot values;
        if (address)
            values.IPAddress = boost::asio::ip::make_address(*address);
        values.Family = family;
        return records::QuorvexDevice(values);
    }

    std::shared_ptr<KRDevice> Create(IODeviceFactory& factory, const records::QuorvexDevice& record)
    {
        auto device = RunOn(runtime_, factory.CreateIODeviceAsync(record));
        if (device)
            made_.push_back(device);
        return device;
    }

    static void SetDescription(sim::SimulatedDevice& module, const std::string& model, const std::string& protocol)
    {
        module.Model().Update([&](sim::DeviceState& state) {
            state.Settings.Set("model", model);
            state.Settings.Set("currpro", protocol);
        });
    }

    runtime::IoRuntime runtime_{2};
    sim::DeviceSimulator simulator_;
    std::shared_ptr<access::INetworkProvider> network_ = std::make_shared<access::DefaultNetworkProvider>();
    std::vector<std::shared_ptr<KRDevice>> made_;
};

TEST_F(IODeviceFactoryTest, AKR775OnASCIIIsMadeOnTheDtcpportWithModuleAddressOne)
{
    auto& module = Module("kr-726");
    SetDescription(module, "KR-775", "ASCII");
    auto factory = Factory();
    auto device = Create(factory, Record(module.AddressText(), records::DeviceFamily::KR));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ClassName(), "Quorvex.IO.KR775");
    EXPECT_EQ(device->ToString(), "Quorvex.IO.KR775 8 Inputs 8 Outputs");
    auto* protocol = dynamic_cast<ASCIIProtocol*>(device->Protocol().get());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->Address, 1);
    auto* connection = dynamic_cast<TCPConnection*>(device->Connection().get());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Port(), module.AsciiPort());
    EXPECT_THAT(module.Requests().Targets(), ElementsAre("/devinfo.xml"));
    // The link is open and the protocol talks over it.
    EXPECT_EQ(RunOn(runtime_, device->Inputs()[1].ValueAsync()), 1);
}

TEST_F(IODeviceFactoryTest, AModuleConfiguredForModbusIsMadeOnTheMtcpportWithModbus)
{
    auto& module = Module("kr-726");
    SetDescription(module, "KR-726", "Modbus TCP");
    auto factory = Factory();
    auto device = Create(factory, Record(module.AddressText(), records::DeviceFamily::KR));
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<ModbusTCPProtocol*>(device->Protocol().get()), nullptr);
    EXPECT_EQ(dynamic_cast<TCPConnection*>(device->Connection().get())->Port(), module.ModbusPort());
}

TEST_F(IODeviceFactoryTest, AnHttpSilencePastTheTimeOutGivesTheEdgeControllerOnASCIIPort9500)
{
    auto& module = Module("kr-726", 9500);
    module.Faults().Set("/devinfo.xml", sim::faults::NeverAnswer());
    auto factory = Factory(300ms);
    auto device = Create(factory, Record(module.AddressText(), records::DeviceFamily::KR));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ClassName(), "Quorvex.IO.QX360");
    EXPECT_NE(dynamic_cast<ASCIIProtocol*>(device->Protocol().get()), nullptr);
    EXPECT_EQ(dynamic_cast<TCPConnection*>(device->Connection().get())->Port(), 9500);
    EXPECT_EQ(device->Inputs().Count(), 4u);
}

TEST_F(IODeviceFactoryTest, AModelWithoutAClassGivesNoneAndTheModuleSeesNoConnection)
{
    auto& module = Module("kr-726");
    SetDescription(module, "KR-782", "ASCII");
    auto factory = Factory();
    EXPECT_EQ(Create(factory, Record(module.AddressText(), records::DeviceFamily::KR)), nullptr);
    EXPECT_EQ(module.OpenIoConnections(), 0u);
    EXPECT_EQ(module.IoRequests().Count(), 0u);
}

TEST_F(IODeviceFactoryTest, ATLDeviceMakesOneDescriptionRequestAndGivesNone)
{
    sim::DeviceOptions options("tl-226", {80});
    auto& device = simulator_.Add(options);
    auto factory = Factory();
    EXPECT_EQ(Create(factory, Record(device.AddressText(), records::DeviceFamily::TL)), nullptr);
    EXPECT_THAT(device.Requests().Targets(), ElementsAre("/devinfo.xml"));
}

TEST_F(IODeviceFactoryTest, ARecordWithoutAnAddressFailsAndMakesNoRequest)
{
    auto& module = Module("kr-726");
    auto factory = Factory();
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(
                  runtime_, factory.CreateIODeviceAsync(Record(std::nullopt, records::DeviceFamily::KR))),
              "Cannot create IO device: IPAddress is not set.");
    EXPECT_TRUE(module.Requests().Targets().empty());
}

TEST(DeviceClassTableTest, EveryCatalogueModelWithLinesHasAClassWithTheCatalogueCounts)
{
    std::size_t checked = 0;
    for (const auto& product : records::ProductCatalogue::All())
    {
        const bool classed = product.ModelNumber.rfind("KR-", 0) == 0 || product.ModelNumber == "QX-360";
        if (!classed)
            continue;
        const auto* found = DeviceClassRegistry::Default().Find(ModelToken(product.ModelNumber));
        const bool temperatureOnly = product.DigitalInputs + product.DigitalOutputs + product.AnalogInputs +
                                         product.AnalogOutputs ==
                                     0;
        if (temperatureOnly)
        {
            EXPECT_EQ(found, nullptr) << product.ModelNumber;
            continue;
        }
        ASSERT_NE(found, nullptr) << product.ModelNumber;
        EXPECT_EQ(found->Name, "Quorvex.IO." + ModelToken(product.ModelNumber));
        EXPECT_EQ(found->Lines->DigitalInputs, product.DigitalInputs) << product.ModelNumber;
        EXPECT_EQ(found->Lines->DigitalOutputs, product.DigitalOutputs) << product.ModelNumber;
        EXPECT_EQ(found->Lines->AnalogInputs, product.AnalogInputs) << product.ModelNumber;
        EXPECT_EQ(found->Lines->AnalogOutputs, product.AnalogOutputs) << product.ModelNumber;
        ++checked;
    }
    EXPECT_EQ(checked, DeviceClassRegistry::Default().Count());
    EXPECT_EQ(ModelToken("kr-775"), "KR775");
    EXPECT_EQ(DeviceClassRegistry::Default().Find("kr775"), nullptr);
}

// ---- serial modules ------------------------------------------------------------------------------

// A module on the far end of a pseudo-terminal that answers the model query with a model that has
// no class and the mask query with the given reply.
class SerialModule
{
public:
    explicit SerialModule(std::string maskReply) : maskReply_(std::move(maskReply))
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path_ = ptsname(master_);
        termios settings{};
        tcgetattr(master_, &settings);
        cfmakeraw(&settings);
        tcsetattr(master_, TCSANOW, &settings);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SerialModule()
    {
        stop_ = true;
        thread_.join();
        close(master_);
    }

    const std::string& Path() const { return path_; }

private:
    void Serve()
    {
        std::string pending;
        while (!stop_)
        {
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0 || (entry.revents & POLLIN) == 0)
                continue;
            char buffer[64];
            const auto got = read(master_, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\r'); end != std::string::npos; end = pending.find('\r'))
            {
                const std::string request = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::string reply = request == "$01M0" ? "!01KR-999" : request == "$01M2" ? maskReply_ : "?01";
                reply += '\r';
                (void)!write(master_, reply.data(), reply.size());
            }
        }
    }

    std::string maskReply_;
    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct MaskCase
{
    std::string Name;
    std::string Reply;
    // "DIn00 (line 00)" and so on; none when the query fails.
    std::optional<std::vector<std::string>> Lines;
};

class SerialMaskTest : public IODeviceFactoryTest, public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(SerialMaskTest, TheMaskReplyDecidesTheLinesOfASerialModule)
{
    const auto& c = GetParam();
    SerialModule module(c.Reply);
    auto factory = Factory();
    if (!c.Lines)
    {
        try
        {
            RunOn(runtime_, factory.CreateAsync(module.Path(), 0, 2000));
            ADD_FAILURE() << "no failure";
        }
        catch (const std::out_of_range&)
        {
        }
        return;
    }
    auto device = RunOn(runtime_, factory.CreateAsync(module.Path(), 0, 2000));
    ASSERT_NE(device, nullptr);
    made_.push_back(device);
    std::vector<std::string> lines;
    for (const auto& line : device->IOLines())
        lines.push_back(line->ToString());
    EXPECT_EQ(lines, *c.Lines);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, SerialMaskTest,
    ::testing::Values(
        MaskCase{"FF_0F_gives_four_inputs_then_four_outputs", ">FF>0F",
                 std::vector<std::string>{"DIn00 (line 00)", "DIn01 (line 01)", "DIn02 (line 02)", "DIn03 (line 03)",
                                          "DOut00 (line 04)", "DOut01 (line 05)", "DOut02 (line 06)",
                                          "DOut03 (line 07)"}},
        MaskCase{"0B_0F_gives_three_inputs_with_a_gap", ">0B>0F",
                 std::vector<std::string>{"DIn00 (line 00)", "DIn01 (line 01)", "DIn03 (line 03)"}},
        MaskCase{"no_third_piece_fails", ">FF", std::nullopt},
        MaskCase{"no_mark_gives_no_lines", "!01FF", std::vector<std::string>{}}),
    [](const auto& info) { return info.param.Name; });

} // namespace
} // namespace orvik::io::test
