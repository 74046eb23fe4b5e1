#include "service/host/CliArgs.h"
#include "support/TestNames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvik::service::CliArgs;
using orvik::service::CliArgsAccumulator;
using orvik::service::CliError;
using orvik::service::FormatArgumentsLine;

CliArgsAccumulator Defaults()
{
    return CliArgsAccumulator{};
}

template <typename Change> CliArgs With(Change change)
{
    CliArgsAccumulator values;
    change(values);
    return CliArgs(values);
}

struct ParseCase
{
    const char* name;
    std::vector<std::string> args;
    CliArgs expected;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParseCases : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseCases, BuildsTheOptionsRecord)
{
    const CliArgs parsed = CliArgs::Parse(GetParam().args);
    const CliArgs& expected = GetParam().expected;
    EXPECT_EQ(parsed.ParentPid(), expected.ParentPid());
    EXPECT_EQ(parsed.WsPortOverride(), expected.WsPortOverride());
    EXPECT_EQ(parsed.WsAuthToken(), expected.WsAuthToken());
    EXPECT_EQ(parsed.LogDir(), expected.LogDir());
    EXPECT_EQ(parsed.ConfigDir(), expected.ConfigDir());
    EXPECT_EQ(parsed.FirmwareDir(), expected.FirmwareDir());
    EXPECT_EQ(parsed.LogPrefix(), expected.LogPrefix());
    EXPECT_EQ(parsed.DryRun(), expected.DryRun());
    EXPECT_EQ(parsed.Elevated(), expected.Elevated());
    EXPECT_EQ(parsed.NoDiscovery(), expected.NoDiscovery());
    EXPECT_TRUE(parsed == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseCases,
    testing::Values(
        ParseCase{"NoArguments", {}, CliArgs(Defaults())},
        ParseCase{"WsPort", {"--ws-port=8080"}, With([](auto& v) { v.WsPortOverride = 8080; })},
        ParseCase{"WsPortLowest", {"--ws-port=1"}, With([](auto& v) { v.WsPortOverride = 1; })},
        ParseCase{"WsPortHighest", {"--ws-port=65535"}, With([](auto& v) { v.WsPortOverride = 65535; })},
        ParseCase{
            "WsPortSignAndBlanks", {"--ws-port= +8080\t"}, With([](auto& v) { v.WsPortOverride = 8080; })},
        ParseCase{"LaterWsPortWins",
                  {"--ws-port=8080", "--ws-port=9090"},
                  With([](auto& v) { v.WsPortOverride = 9090; })},
        ParseCase{"Token", {"--ws-auth-token=a=b c"}, With([](auto& v) { v.WsAuthToken = "a=b c"; })},
        ParseCase{"EmptyTokenIsPresent", {"--ws-auth-token="}, With([](auto& v) { v.WsAuthToken = ""; })},
        ParseCase{"LogDir", {"--log-dir=/var/log/orvik"}, With([](auto& v) { v.LogDir = "/var/log/orvik"; })},
        ParseCase{"EmptyLogDirIsPresent", {"--log-dir="}, With([](auto& v) { v.LogDir = ""; })},
        ParseCase{"LogPrefix", {"--log-prefix=svc"}, With([](auto& v) { v.LogPrefix = "svc"; })},
        ParseCase{"EmptyLogPrefix", {"--log-prefix="}, With([](auto& v) { v.LogPrefix = ""; })},
        ParseCase{"ConfigDir", {"--config-dir=C:\\cfg"}, With([](auto& v) { v.ConfigDir = "C:\\cfg"; })},
        ParseCase{
            "FirmwareDir", {"--firmware-dir=/opt/fw"}, With([](auto& v) { v.FirmwareDir = "/opt/fw"; })},
        ParseCase{
            "LaterDirectoryWins", {"--log-dir=a", "--log-dir=b"}, With([](auto& v) { v.LogDir = "b"; })},
        ParseCase{"Flags",
                  {"--dry-run", "--elevated", "--no-discovery"},
                  With(
                      [](auto& v)
                      {
                          v.DryRun = true;
                          v.Elevated = true;
                          v.NoDiscovery = true;
                      })},
        ParseCase{"ParentPid", {"1234"}, With([](auto& v) { v.ParentPid = 1234; })},
        ParseCase{"ParentPidWithBlanks", {" 1234 "}, With([](auto& v) { v.ParentPid = 1234; })},
        ParseCase{"ParentPidWithPlus", {"+1234"}, With([](auto& v) { v.ParentPid = 1234; })},
        ParseCase{"ParentPidNegative", {"-5"}, With([](auto& v) { v.ParentPid = -5; })},
        ParseCase{"ParentPidLimits", {"-2147483648"}, With([](auto& v) { v.ParentPid = -2147483647 - 1; })},
        ParseCase{"LaterParentPidWins", {"1", "2147483647"}, With([](auto& v) { v.ParentPid = 2147483647; })},
        ParseCase{"IgnoredGarbage",
                  {"--LOG-DIR=x", "--elevatedx", "--dry-run=true", "-dry-run", "", "hello", "99999999999",
                   "2147483648", "12a", "1 2", "+", "-", "+-5", "--5", "0x10", "--unknown=3"},
                  CliArgs(Defaults())},
        ParseCase{"Everything",
                  {"4321", "--ws-port=5000", "--ws-auth-token=t", "--log-dir=/l", "--log-prefix=p",
                   "--config-dir=/c", "--firmware-dir=/f", "--dry-run", "--elevated", "--no-discovery"},
                  With(
                      [](auto& v)
                      {
                          v.ParentPid = 4321;
                          v.WsPortOverride = 5000;
                          v.WsAuthToken = "t";
                          v.LogDir = "/l";
                          v.LogPrefix = "p";
                          v.ConfigDir = "/c";
                          v.FirmwareDir = "/f";
                          v.DryRun = true;
                          v.Elevated = true;
                          v.NoDiscovery = true;
                      })}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

class BadPortCases : public testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(BadPortCases, FailWithAMessageNamingTheOptionAndValue)
{
    try
    {
        (void)CliArgs::Parse(GetParam());
        FAIL() << "the command line was accepted";
    }
    catch (const CliError& error)
    {
        const std::string message = error.what();
        EXPECT_NE(message.find("--ws-port="), std::string::npos) << message;
        EXPECT_NE(message.find("1 to 65535"), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadPortCases,
    testing::Values(std::vector<std::string>{"--ws-port=0"}, std::vector<std::string>{"--ws-port=65536"},
                    std::vector<std::string>{"--ws-port=abc"}, std::vector<std::string>{"--ws-port="},
                    std::vector<std::string>{"--ws-port=-1"}, std::vector<std::string>{"--ws-port= "},
                    std::vector<std::string>{"--ws-port=99999999999"},
                    std::vector<std::string>{"--ws-port=80 80"}, std::vector<std::string>{"--ws-port=8080x"},
                    // A later good value does not excuse an earlier bad one.
                    std::vector<std::string>{"--ws-port=abc", "--ws-port=8080"}),
    [](const auto& info) {
        // Blank values differ only in what CaseName drops, so the row number keeps them apart.
        std::string joined;
        for (const std::string& arg : info.param)
            joined += arg + " ";
        return orvik::test::CaseName(joined) + "_row" + std::to_string(info.index);
    });

TEST(CliError, MessageQuotesTheValueAndExitCodeIsNotZero)
{
    try
    {
        (void)CliArgs::Parse(std::vector<std::string>{"--ws-port=abc"});
        FAIL();
    }
    catch (const CliError& error)
    {
        EXPECT_STREQ(error.what(),
                     "Invalid --ws-port= value \"abc\": expected a whole number from 1 to 65535");
    }
    EXPECT_NE(CliError::ExitCode, 0);
}

TEST(CliArgs, ComparesByValue)
{
    const std::vector<std::string> args{"12", "--dry-run", "--log-dir=x"};
    EXPECT_TRUE(CliArgs::Parse(args) == CliArgs::Parse(args));
    EXPECT_FALSE(CliArgs::Parse(args) == CliArgs::Parse(std::vector<std::string>{"12", "--dry-run"}));
    EXPECT_FALSE(CliArgs::Parse(std::vector<std::string>{"--log-dir="}) == CliArgs());
}

struct CliLineCase
{
    std::vector<std::string> args;
    const char* line;
};

void PrintTo(const CliLineCase& c, std::ostream* os)
{
    *os << c.line;
}

class ArgumentsLineCases : public testing::TestWithParam<CliLineCase>
{
};

TEST_P(ArgumentsLineCases, JoinsTheArgumentsAndMasksTheToken)
{
    EXPECT_EQ(FormatArgumentsLine(GetParam().args), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsLineCases,
    testing::Values(CliLineCase{{}, "[tandle] Args: []"}, CliLineCase{{"1234"}, "[tandle] Args: [1234]"},
                    CliLineCase{{"1234", "--dry-run"}, "[tandle] Args: [1234], [--dry-run]"},
                    CliLineCase{{"--ws-auth-token=s3cr3t", "--ws-port=9000"},
                             "[tandle] Args: [--ws-auth-token=***], [--ws-port=9000]"},
                    CliLineCase{{"--ws-auth-token="}, "[tandle] Args: [--ws-auth-token=***]"},
                    CliLineCase{{"--ws-auth-token=a", "--ws-auth-token=b"},
                             "[tandle] Args: [--ws-auth-token=***], [--ws-auth-token=***]"},
                    CliLineCase{{"", "--log-dir=/tmp/x y"}, "[tandle] Args: [], [--log-dir=/tmp/x y]"}),
    [](const auto& info) {
        std::string joined = "Args";
        for (const std::string& arg : info.param.args)
            joined += " " + arg;
        return orvik::test::CaseName(joined);
    });

// Whatever token the parser would take, the line never carries it.
TEST(ArgumentsLine, NeverShowsATokenThatTheParserAccepts)
{
    for (const std::string token : {"hunter2", "***x", "with space", "--dry-run"})
    {
        const std::vector<std::string> args{"--ws-auth-token=" + token, "7"};
        ASSERT_EQ(CliArgs::Parse(args).WsAuthToken(), token);
        const std::string line = FormatArgumentsLine(args);
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

} // namespace
