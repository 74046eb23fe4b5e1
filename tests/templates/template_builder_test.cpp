// The template builder: whole templates from the simulator's profiles as golden JSON, then the
// rules one section or line at a time, each as a table of record → JSON text.
#include "templates/TemplateBuilder.h"

#include "records/templates/DeviceTemplateJson.h"
#include "support/TestNames.h"
#include "templates/TemplateFixtures.h"

#include <functional>

#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using records::DeviceFamily;
using records::DeviceInfo;
using records::IOLineMetadata;
using records::LineInfo;
using records::PortInfo;
using records::PortInfoList;

DateTimeOffset Now()
{
    return test::FixedNow();
}

template <typename T> std::string Json(const std::shared_ptr<const T>& value)
{
    return value ? json::ToJson(*value) : "null";
}

// ---- whole templates from the profiles ------------------------------------------------------------

struct ProfileCase
{
    std::string name;
    std::string profile;
    DeviceFamily family;
    std::optional<TemplateExportOptions> options;
    std::string expected;
};

class BuilderProfiles : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(BuilderProfiles, BuildTheGoldenTemplate)
{
    const auto& c = GetParam();
    const test::ProfileRecords device = test::RecordsOf(c.profile);
    const auto built = TemplateBuilder::FromDeviceInfo(device.Info, device.Ports ? &*device.Ports : nullptr, c.family,
                                                       c.options ? &*c.options : nullptr,
                                                       device.Lines ? &*device.Lines : nullptr, &Now);
    EXPECT_EQ(json::ToJson(*built), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuilderProfiles,
    ::testing::Values(
        ProfileCase{"KR analogue module with default options", "kr-741", DeviceFamily::KR, std::nullopt, ""},
        ProfileCase{"KR digital module with every section", "kr-726", DeviceFamily::KR,
                    TemplateExportOptions{true, true, true}, ""},
        ProfileCase{"TL device server with security and identity", "tl-226", DeviceFamily::TL,
                    TemplateExportOptions{true, true, true}, ""},
        ProfileCase{"QX controller without network", "qx-360", DeviceFamily::QX,
                    TemplateExportOptions{false, false, false}, ""}),
    test::NameMember());

} // namespace
} // namespace orvik::templates
