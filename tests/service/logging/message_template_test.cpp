#include "service/logging/MessageTemplate.h"
#include "support/TestNames.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sample {

enum class Mode
{
    Static,
    Dhcp,
};

void AppendLogValue(std::string& out, Mode mode)
{
    out.append(mode == Mode::Static ? "Static" : "Dhcp");
}

enum class Unnamed
{
    Seven = 7,
};

struct Endpoint
{
    std::string host;
    int port;
};

std::ostream& operator<<(std::ostream& os, const Endpoint& endpoint)
{
    return os << endpoint.host << ':' << endpoint.port;
}

} // namespace sample

namespace {

using namespace std::chrono_literals;
using orvik::logging::MessageTemplate;
using orvik::logging::detail::MakeLogArg;

// 2024-05-01T10:20:30.1234567Z
const std::chrono::system_clock::time_point kCapturedAt =
    std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 20min + 30s + 123456789ns;

template <typename... Args>
std::string Fill(std::string_view text, const Args&... args)
{
    const std::array<orvik::logging::detail::LogArg, sizeof...(Args)> erased{MakeLogArg(args)...};
    std::string out;
    MessageTemplate(text).Render(out, erased);
    return out;
}

struct TemplateCase
{
    const char* text;
    const char* expected;
};

// Prints the case by its expected text in test listings.
void PrintTo(const TemplateCase& c, std::ostream* os)
{
    *os << c.expected;
}

class TemplateCases : public testing::TestWithParam<TemplateCase>
{
};

// Every case fills the same five arguments: "10.0.0.5", 502, 2.34, kCapturedAt, -1.
TEST_P(TemplateCases, FillsPlaceholdersInOrder)
{
    EXPECT_EQ(Fill(GetParam().text, std::string_view("10.0.0.5"), 502, 2.34, kCapturedAt, std::int16_t{-1}),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemplateCases,
    testing::Values(
        TemplateCase{"Rebooting device at {IP}:{Port}", "Rebooting device at 10.0.0.5:502"},
        // Names are not matched to anything: order alone decides.
        TemplateCase{"{Port} then {IP}", "10.0.0.5 then 502"},
        TemplateCase{"no placeholders", "no placeholders"}, TemplateCase{"", ""},
        TemplateCase{"{{literal}} {X} }}{{", "{literal} 10.0.0.5 }{"},
        TemplateCase{"{{{X}}}", "{10.0.0.5}"},
        TemplateCase{"lone } and {unclosed", "lone } and {unclosed"},
        TemplateCase{"{A}{B}{C}{D}{E} {Sixth} {Seventh:o}",
                     "10.0.0.55022.342024-05-01T10:20:30.123Z-1 {Sixth} {Seventh:o}"},
        TemplateCase{"{A:o} {B:X8} {C:F1} {D:o} {E:X4}",
                     "10.0.0.5 000001F6 2.3 2024-05-01T10:20:30.1234567+00:00 FFFF"},
        TemplateCase{"{A} {B:x} {C:F3} {D:O} {E:D3}",
                     "10.0.0.5 1f6 2.340 2024-05-01T10:20:30.1234567+00:00 -001"},
        // Unknown formats fall back to the plain text.
        TemplateCase{"{A:zz} {B:Q} {C:X2} {D:yyyy} {E:F}",
                     "10.0.0.5 502 2.34 2024-05-01T10:20:30.123Z -1.00"},
        TemplateCase{"{A} {B:D} {C:F} {D} {E:Xq}", "10.0.0.5 502 2.34 2024-05-01T10:20:30.123Z -1"}),
    [](const auto& info) { return orvik::test::CaseName(info.param.expected); });

TEST(MessageTemplate, IgnoresArgumentsBeyondThePlaceholders)
{
    EXPECT_EQ(Fill("Manually adding device at {IP}", std::string("10.0.0.9"), 1, 2),
              "Manually adding device at 10.0.0.9");
    EXPECT_EQ(MessageTemplate("{A} {{B}} {C:o} {").PlaceholderCount(), 2u);
}

struct ValueCase
{
    std::string text;
    const char* expected;
};

// Prints the case by its expected text in test listings.
void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.expected;
}

class ValueCases : public testing::TestWithParam<ValueCase>
{
};

TEST_P(ValueCases, WritesTheValueText)
{
    EXPECT_EQ(GetParam().text, GetParam().expected);
}

const char* const kNullText = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Table, ValueCases,
    testing::Values(
        ValueCase{Fill("{V}", std::string("text")), "text"}, ValueCase{Fill("{V}", "literal"), "literal"},
        ValueCase{Fill("{V}", kNullText), "(null)"}, ValueCase{Fill("{V}", 'c'), "c"},
        ValueCase{Fill("{V} {W}", true, false), "True False"},
        ValueCase{Fill("{V} {W}", std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::uint64_t>::max()),
                  "-9223372036854775808 18446744073709551615"},
        ValueCase{Fill("{V} {W}", std::uint8_t{200}, std::int8_t{-5}), "200 -5"},
        ValueCase{Fill("{V} {W} {X}", 0.1, 1e20, 1.5e-5), "0.1 1E+20 1.5E-05"},
        ValueCase{Fill("{V} {W} {X}", std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<float>::infinity()),
                  "NaN Infinity -Infinity"},
        ValueCase{Fill("{V} {W}", std::optional<int>(), std::optional<std::string>("x")), "(null) x"},
        ValueCase{Fill("{V:X2}", std::optional<int>(171)), "AB"},
        ValueCase{Fill("{V} {W}", sample::Mode::Dhcp, sample::Unnamed::Seven), "Dhcp 7"},
        ValueCase{Fill("{V}", sample::Endpoint{"host", 80}), "host:80"},
        ValueCase{Fill("{V}", std::chrono::system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z"}),
    [](const auto& info) { return orvik::test::CaseName(info.param.expected); });

} // namespace
