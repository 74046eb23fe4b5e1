// The XML pages of the simulated devices, read with curl and checked with xmllint.
#include "sim/DeviceSimulator.h"
#include "simulator/SimTestSupport.h"

#include <gtest/gtest.h>

namespace orvik::sim::test
{
namespace
{

class DevicePagesTest : public ::testing::TestWithParam<std::string>
{
protected:
    DeviceSimulator simulator_;
};

std::string ProfileTestName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

TEST_P(DevicePagesTest, EveryPageTheProfileServesIsWellFormedAndNamesTheDevice)
{
    auto& device = simulator_.Add(DeviceOptions(GetParam(), {0}));
    const DeviceState state = device.Model().Snapshot();
    std::vector<std::string> pages{"/description.xml"};
    if (state.ServesDevInfo)
        pages.push_back("/devinfo.xml");
    if (state.ServesLineInfo)
        pages.push_back("/lineinfo.xml");
    for (std::size_t port = 1; port <= state.Ports.size(); ++port)
        pages.push_back("/p" + std::to_string(port));

    for (const auto& page : pages)
    {
        const auto reply = Curl(device.Url(page));
        ASSERT_EQ(reply.ExitCode(), 0) << page << ": " << reply.Process.Stderr;
        EXPECT_EQ(reply.Status, 200u) << page;
        EXPECT_EQ(reply.Header("Content-Type"), "text/xml") << page;
        EXPECT_TRUE(IsWellFormedXml(reply.Body)) << page << ":\n" << reply.Body;
    }

    const auto description = Curl(device.Url("/description.xml")).Body;
    const std::string mac = MacForAddress(device.Address());
    std::string serial = mac;
    std::erase(serial, ':');
    EXPECT_EQ(ElementText(description, "modelNumber"), state.Settings.Get("model"));
    EXPECT_EQ(ElementText(description, "serialNumber"), serial);
    EXPECT_EQ(ElementText(description, "presentationURL"),
              "http://" + device.AddressText() + ":" + state.Settings.Get("webport").value_or("80"));
    if (state.ServesDevInfo)
    {
        EXPECT_EQ(ElementText(Curl(device.Url("/devinfo.xml")).Body, "macaddr"), mac);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DevicePagesTest, ::testing::ValuesIn(ProfileNames()), ProfileTestName);

TEST(DevicePageContentTest, TheLinePageListsTheLinesOfEachGroupWithTheirAttributes)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("kr-741", {0}));
    const auto page = Curl(device.Url("/lineinfo.xml")).Body;

    EXPECT_EQ(XPath(page, "count(//analoginputs/line)"), "8");
    EXPECT_EQ(XPath(page, "count(//digitalinputs)"), "0");
    EXPECT_EQ(XPath(page, "//analoginputs/line[1]/@name"), "Level A");
    EXPECT_EQ(XPath(page, "//analoginputs/line[1]/@u"), "mA");
    EXPECT_EQ(XPath(page, "//analoginputs/line[1]/@tc"), "7");
    EXPECT_EQ(XPath(page, "//analoginputs/line[1]/v"), "12.5");
    EXPECT_EQ(XPath(page, "count(//analoginputs/line[5]/@name)"), "0");
    EXPECT_EQ(XPath(page, "//analoginputs/line[5]/@en"), "0");
}

TEST(DevicePageContentTest, TheFirmwareTypeCarriesItsMicrocontrollerAttributesOnBothPages)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("kr-741", {0}));
    for (const auto* page : {"/description.xml", "/devinfo.xml"})
    {
        const auto body = Curl(device.Url(page)).Body;
        EXPECT_EQ(XPath(body, "//*[local-name()='fwt']"), "Stellaris") << page;
        EXPECT_EQ(XPath(body, "//*[local-name()='fwt']/@FLASH"), "128KB") << page;
        EXPECT_EQ(XPath(body, "//*[local-name()='fwt']/@rev"), "C") << page;
    }
}

TEST(DevicePageContentTest, AChangeMadeByTheTestShowsOnTheNextRead)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("kr-726", {0}));
    device.Model().Update(
        [](DeviceState& state)
        {
            state.SetConnections({"10.1.1.1:40001", "10.1.1.2:40002"});
            state.Lines[8].Value = "1";
        });

    const auto page = Curl(device.Url("/lineinfo.xml")).Body;
    EXPECT_EQ(ElementText(page, "nocon"), "2");
    EXPECT_EQ(ElementText(page, "conns"), "10.1.1.1:40001|10.1.1.2:40002");
    EXPECT_EQ(XPath(page, "//digitaloutputs/line[1]/v"), "1");
}

struct MissingPageCase
{
    std::string Name;
    std::string Profile;
    std::string Target;
};

// ctest shows the case by its name.
void PrintTo(const MissingPageCase& value, std::ostream* out)
{
    *out << value.Name;
}

class MissingPageTest : public ::testing::TestWithParam<MissingPageCase>
{
};

TEST_P(MissingPageTest, APageTheDeviceDoesNotHaveAnswers404)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions(GetParam().Profile, {0}));
    const auto reply = Curl(device.Url(GetParam().Target));
    EXPECT_EQ(reply.ExitCode(), 0);
    EXPECT_EQ(reply.Status, 404u);
    EXPECT_EQ(device.Requests().Targets(), std::vector<std::string>{GetParam().Target});
}

INSTANTIATE_TEST_SUITE_P(
    Pages, MissingPageTest,
    ::testing::Values(MissingPageCase{"line_page_of_a_device_server", "tl-226", "/lineinfo.xml"},
                      MissingPageCase{"port_page_beyond_the_ports", "tl-226", "/p3"},
                      MissingPageCase{"port_page_zero", "tl-226", "/p0"},
                      MissingPageCase{"port_page_of_an_io_module", "kr-726", "/p1"},
                      MissingPageCase{"information_page_of_a_switch", "nx-2640", "/devinfo.xml"},
                      MissingPageCase{"cgi_page_of_a_switch", "nx-2640", "/dev.cgi?devname=x"},
                      MissingPageCase{"cgi_page_the_family_lacks", "kr-726", "/port.cgi?port=1"},
                      MissingPageCase{"unknown_page", "kr-726", "/nothing.xml"}),
    [](const auto& info) { return info.param.Name; });

} // namespace
} // namespace orvik::sim::test
