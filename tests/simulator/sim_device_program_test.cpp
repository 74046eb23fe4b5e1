// The standalone simulator program: ready lines, real answers, and an orderly end on SIGTERM.
#include "sim/DeviceProfile.h"
#include "sim/LoopbackAddress.h"
#include "simulator/SimTestSupport.h"

#include <csignal>

#include <gtest/gtest.h>

namespace orvik::sim::test
{
namespace
{

TEST(SimDeviceProgramTest, RunsTheDevicesItIsGivenUntilTerminated)
{
    const auto first = NextLoopbackAddress().to_string();
    const auto second = NextLoopbackAddress().to_string();
    ChildProcess program({ORVIK_SIM_DEVICE_PATH, "kr-726@" + first + ":80,5001", "tl-226@" + second + ":0"});

    const auto kr = program.ReadLine(10s);
    ASSERT_TRUE(kr) << program.Stderr();
    EXPECT_EQ(*kr,
              "ready kr-726 " + first + " 80,5001 " + MacForAddress(boost::asio::ip::make_address_v4(first)) +
                  " ascii=9500 modbus=502");
    const auto tl = program.ReadLine(10s);
    ASSERT_TRUE(tl) << program.Stderr();
    const std::string prefix = "ready tl-226 " + second + " ";
    ASSERT_TRUE(tl->starts_with(prefix)) << *tl;
    const std::string port = tl->substr(prefix.size(), tl->find(' ', prefix.size()) - prefix.size());

    EXPECT_EQ(ElementText(Curl("http://" + first + ":5001/description.xml").Body, "modelNumber"), "KR-726");
    EXPECT_EQ(Curl("http://" + second + ":" + port + "/p2").Status, 200u);

    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(10s), 0);
}

struct BadStartCase
{
    std::string Name;
    std::vector<std::string> Args;
    int ExitCode;
    std::string Message;
};

// ctest shows the case by its name.
void PrintTo(const BadStartCase& value, std::ostream* out)
{
    *out << value.Name;
}

class SimDeviceProgramStartTest : public ::testing::TestWithParam<BadStartCase>
{
};

TEST_P(SimDeviceProgramStartTest, ABadStartEndsWithAMessage)
{
    std::vector<std::string> argv{ORVIK_SIM_DEVICE_PATH};
    argv.insert(argv.end(), GetParam().Args.begin(), GetParam().Args.end());
    const auto out = RunProcess(argv, 10s);
    ASSERT_TRUE(out.Finished);
    EXPECT_EQ(out.ExitCode, GetParam().ExitCode);
    EXPECT_NE(out.Stderr.find(GetParam().Message), std::string::npos) << out.Stderr;
    EXPECT_EQ(out.Stdout, "");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SimDeviceProgramStartTest,
    ::testing::Values(BadStartCase{"no_device", {}, 2, "usage:"},
                      BadStartCase{"no_profile", {"@127.0.0.9"}, 2, "usage:"},
                      BadStartCase{"address_not_ipv4", {"kr-726@localhost"}, 2, "usage:"},
                      BadStartCase{"port_out_of_range", {"kr-726@127.0.0.9:70000"}, 2, "usage:"},
                      BadStartCase{"unknown_profile", {"zz-999@127.0.0.9:0"}, 1, "zz-999.json"},
                      BadStartCase{
                          "address_not_on_this_host", {"kr-726@192.0.2.1:0"}, 1, "orvik_sim_device:"}),
    [](const auto& info) { return info.param.Name; });

} // namespace
} // namespace orvik::sim::test
