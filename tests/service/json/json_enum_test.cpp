#include "records/models/McuClass.h"
#include "service/json/JsonEnum.h"
#include "service/json/JsonEnum.h"
#include "service/json/JsonReader.h"

#include <gtest/gtest.h>

namespace test_enums {
// Stand-in for a numeric enum of the device records.
enum class Family : std::int32_t
{
    KR = 0,
    TL = 1,
    QX = 2,
    NX = 3,
};
} // namespace test_enums

template<>
struct orvik::json::EnumNames<test_enums::Family>
{
    static constexpr bool byName = false;
    static constexpr std::array<EnumEntry<test_enums::Family>, 4> entries{{
        {test_enums::Family::KR, "KR"},
        {test_enums::Family::TL, "TL"},
        {test_enums::Family::QX, "QX"},
        {test_enums::Family::NX, "NX"},
    }};
};

namespace orvik::json {
namespace {

using records::McuClass;
using test_enums::Family;

template<class E>
std::string Written(E value)
{
    std::string out;
    JsonWriter writer(out);
    WriteEnum(writer, value);
    return out;
}

TEST(JsonEnum, ByNameEnumsWriteTheDeclaredNameOrTheIntegerOfAnUndeclaredValue)
{
    EXPECT_EQ(Written(McuClass::Tiva), "\"Tiva\"");
    EXPECT_EQ(Written(McuClass::Unknown), "\"Unknown\"");
    EXPECT_EQ(Written(static_cast<McuClass>(7)), "7");
    EXPECT_EQ(EnumName(McuClass::Stellaris), "Stellaris");
    EXPECT_EQ(EnumName(static_cast<McuClass>(7)), "");
}

TEST(JsonEnum, NumericEnumsWriteTheIntegerAndStillHaveNames)
{
    EXPECT_EQ(Written(Family::QX), "2");
    EXPECT_EQ(Written(static_cast<Family>(-4)), "-4");
    EXPECT_EQ(EnumName(Family::QX), "QX");
}

TEST(JsonEnum, ByNameEnumsReadNamesIntegersAndIntegerText)
{
    const std::pair<const char*, McuClass> cases[] = {
        {R"("Tiva")", McuClass::Tiva},   {R"("tiva")", McuClass::Tiva},     {R"("TIVA")", McuClass::Tiva},
        {R"("2")", McuClass::Tiva},      {R"(" 2 ")", McuClass::Tiva},      {R"("+2")", McuClass::Tiva},
        {"2", McuClass::Tiva},           {R"("stellaris")", McuClass::Stellaris},
        {R"("-1")", static_cast<McuClass>(-1)}, {"9", static_cast<McuClass>(9)},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(ReadEnum<McuClass>(Parse(json)), expected) << json;

    for (const char* json : {R"("bogus")", R"("")", R"(" ")", R"("2x")", R"("Tiva ")", R"("1.5")",
                             R"("99999999999")", "1.5", "true", "null", "[]", "4294967296"})
        EXPECT_THROW(ReadEnum<McuClass>(Parse(json)), JsonError) << json;
}

TEST(JsonEnum, NumericEnumsReadOnlyNumbers)
{
    EXPECT_EQ(ReadEnum<Family>(Parse("2")), Family::QX);
    EXPECT_EQ(ReadEnum<Family>(Parse("12")), static_cast<Family>(12));
    for (const char* json : {R"("QX")", R"("2")", "2.0", "2.5", "null", "2147483648"})
        EXPECT_THROW(ReadEnum<Family>(Parse(json)), JsonError) << json;
}

} // namespace
} // namespace orvik::json
