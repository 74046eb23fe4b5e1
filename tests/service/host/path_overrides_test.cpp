#include "service/host/PathOverrides.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakePathEnvironment.h"

namespace {

using orvik::service::ApplyPathOverrides;
using orvik::service::CliArgs;
using orvik::service::OsPlatform;
using orvik::service::PathOverrides;
using orvik::testing::FakeMachine;

using Dir = std::optional<std::string>;

struct OverrideCase
{
    const char* name;
    FakeMachine machine;
    std::vector<std::string> args;
    Dir config;
    Dir firmware;
    Dir templates;
};

void PrintTo(const OverrideCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverrideCases : public testing::TestWithParam<OverrideCase>
{
};

TEST_P(OverrideCases, FillOnlyWhatTheCommandLineAsks)
{
    const OverrideCase& c = GetParam();
    PathOverrides overrides;
    ApplyPathOverrides(CliArgs::Parse(c.args), overrides, c.machine.Environment());
    EXPECT_EQ(overrides.ConfigDir(), c.config);
    EXPECT_EQ(overrides.FirmwareDir(), c.firmware);
    EXPECT_EQ(overrides.TemplateDir(), c.templates);
}

const FakeMachine kLinuxUser(OsPlatform::Linux, "/home/ann");
const FakeMachine kWindowsUser = FakeMachine(OsPlatform::Windows, "C:\\Users\\ann")
                                 .Variable("APPDATA", "C:\\Users\\ann\\AppData\\Roaming")
                                 .Variable("LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local");

INSTANTIATE_TEST_SUITE_P(
    Table, OverrideCases,
    testing::Values(
        OverrideCase{"Nothing", kLinuxUser, {}, {}, {}, {}},
        OverrideCase{"ConfigDirAloneMovesNothing", kWindowsUser, {"--config-dir=C:\\cfg"}, "C:\\cfg", {}, {}},
        OverrideCase{"ConfigDirWithNoDiscovery",
                     kWindowsUser,
                     {"--config-dir=C:\\cfg", "--no-discovery"},
                     "C:\\cfg",
                     {},
                     "C:\\cfg\\templates"},
        OverrideCase{"NoDiscoveryUsesRoamingOnWindows",
                     kWindowsUser,
                     {"--no-discovery"},
                     {},
                     {},
                     "C:\\Users\\ann\\AppData\\Roaming\\qx-orvik\\templates"},
        OverrideCase{"NoDiscoveryUsesConfigDirOnLinux",
                     kLinuxUser,
                     {"--no-discovery"},
                     {},
                     {},
                     "/home/ann/.config/qx-orvik/templates"},
        OverrideCase{"FirmwareDir", kLinuxUser, {"--firmware-dir=/opt/fw"}, {}, "/opt/fw", {}},
        OverrideCase{
            "EmptyConfigDirIsPresent", kLinuxUser, {"--config-dir=", "--no-discovery"}, "", {}, "templates"},
        OverrideCase{"Everything",
                     kLinuxUser,
                     {"--no-discovery", "--firmware-dir=/f", "--config-dir=/c/"},
                     "/c/",
                     "/f",
                     "/c/templates"}),
    [](const testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

TEST(PathOverrides, ProcessHolderIsOneInstance)
{
    EXPECT_EQ(&PathOverrides::Process(), &PathOverrides::Process());
}

} // namespace
