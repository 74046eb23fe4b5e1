#include "records/catalogue/ProductCatalogue.h"
#include "records/catalogue/ProductInfoJson.h"
#include "records/models/DeviceEnums.h"
#include "records/models/McuClass.h"
#include "records/models/McuMetadataJson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;
using orvik::json::FromJson;
using orvik::json::JsonError;
using orvik::json::ReadJson;
using orvik::json::ToJson;
using orvik::json::ToValue;

// The JSON names are the tables themselves, and the CGI outcome stays out of records' JSON.
static_assert(&orvik::json::EnumNames<Parity>::entries == &ParityNames);
static_assert(&orvik::json::EnumNames<TunnellingMode>::entries == &TunnellingModeNames);
static_assert(!orvik::json::JsonEnum<CgiReturnCode>);

// A value's two written forms: by name (results built by hand, log messages) and in records.
struct EnumForms
{
    std::string text;
    std::string json;
};

template <typename E> EnumForms FormsOf(E value)
{
    return {ToText(value), ToJson(value)};
}

TEST(DeviceEnumsJson, RecordsWriteTheNumberAndTextWritesTheName)
{
    const struct
    {
        EnumForms actual;
        const char* text;
        const char* json;
    } cases[] = {
        {FormsOf(DeviceFamily::KR), "KR", "0"},
        {FormsOf(DeviceFamily::QX), "QX", "2"},
        {FormsOf(DeviceRole::SmartHome), "SmartHome", "5"},
        {FormsOf(DeviceState::Assert), "Assert", "3"},
        {FormsOf(DeviceStatus::Upgrading), "Upgrading", "2"},
        {FormsOf(IoProtocol::ModbusTcp), "ModbusTcp", "2"},
        {FormsOf(static_cast<IoProtocol>(0)), "0", "0"},
        {FormsOf(Parity::Even), "Even", "3"},
        {FormsOf(StopBits::OnePointFive), "OnePointFive", "3"},
        {FormsOf(StopBits::Two), "Two", "2"},
        {FormsOf(FlowControl::DtrDsr), "DtrDsr", "4"},
        {FormsOf(DuplexMode::HalfDuplexAutoGating), "HalfDuplexAutoGating", "2"},
        {FormsOf(NetworkProtocol::TelnetRfc2217Server), "TelnetRfc2217Server", "2"},
        {FormsOf(TunnellingMode::SlaveOff), "SlaveOff", "4"},
        {FormsOf(static_cast<TunnellingMode>(3)), "3", "3"},
    };
    for (const auto& [actual, text, json] : cases)
    {
        EXPECT_EQ(actual.text, text);
        EXPECT_EQ(actual.json, json) << text;
    }
    EXPECT_EQ(ToJson(McuClass::Tiva), "\"Tiva\"");
    EXPECT_EQ(ToJson(McuClass::Unknown), "\"Unknown\"");
    EXPECT_EQ(ToJson(static_cast<McuClass>(7)), "7");
}

TEST(DeviceEnumsJson, NumericEnumsReadOnlyNumbersWhileMcuClassAlsoReadsNames)
{
    EXPECT_EQ(ReadJson<DeviceFamily>("2"), DeviceFamily::QX);
    EXPECT_EQ(ReadJson<StopBits>("3"), StopBits::OnePointFive);
    EXPECT_EQ(ReadJson<TunnellingMode>("3"), static_cast<TunnellingMode>(3));
    for (const char* text : {R"("QX")", R"("2")", "2.5", "null", "true", "2147483648"})
        EXPECT_THROW(ReadJson<DeviceFamily>(text), JsonError) << text;

    for (const char* text : {R"("Tiva")", R"("tiva")", R"(" 2 ")", "2"})
        EXPECT_EQ(ReadJson<McuClass>(text), McuClass::Tiva) << text;
    EXPECT_THROW(ReadJson<McuClass>(R"("Cortex")"), JsonError);
}

std::shared_ptr<const CaseInsensitiveStringMap>
Extras(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    auto map = std::make_shared<CaseInsensitiveStringMap>();
    for (const auto& [key, value] : entries)
        map->Set(key, value);
    return map;
}

TEST(McuMetadataJson, WritesAllFiveMembersInOrderWithNulls)
{
    McuMetadata onlyFlash;
    onlyFlash.FlashKb = 1024;
    McuMetadata full{"0x10", "0x20", 256, 64, Extras({{"rev", "B"}, {"MyKey", "<&>"}, {"alpha", ""}})};
    McuMetadata noExtras{"0x10", std::nullopt, std::nullopt, 32, Extras({})};

    const std::pair<McuMetadata, std::string> cases[] = {
        {onlyFlash, R"({"mcuId0":null,"mcuId1":null,"flashKb":1024,"sramKb":null,"extraAttributes":null})"},
        {full, R"({"mcuId0":"0x10","mcuId1":"0x20","flashKb":256,"sramKb":64,)"
               R"("extraAttributes":{"rev":"B","MyKey":"\u003C\u0026\u003E","alpha":""}})"},
        {noExtras, R"({"mcuId0":"0x10","mcuId1":null,"flashKb":null,"sramKb":32,"extraAttributes":{}})"},
    };
    for (const auto& [metadata, text] : cases)
    {
        EXPECT_EQ(ToJson(metadata), text);
        EXPECT_EQ(ToJson(std::optional<McuMetadata>(metadata)), text);

        // Maps are compared by identity, so compare the read copy through its text.
        const auto copy = ReadJson<McuMetadata>(text);
        EXPECT_EQ(ToJson(copy), text);
        EXPECT_EQ(copy.ExtraAttributes == nullptr, metadata.ExtraAttributes == nullptr) << text;
    }
    EXPECT_EQ(ToJson(std::optional<McuMetadata>()), "null");
}

TEST(McuMetadataJson, ReadingKeepsTheLastValueOfAKeyInItsFirstPlace)
{
    const auto metadata =
        ReadJson<McuMetadata>(R"({"extraAttributes":{"Rev":"A","x":"1","REV":"B"},"FlashKb":9})");
    ASSERT_TRUE(metadata.ExtraAttributes);
    EXPECT_EQ(ToJson(*metadata.ExtraAttributes), R"({"Rev":"B","x":"1"})");
    EXPECT_FALSE(metadata.FlashKb); // member names match exactly
    EXPECT_THROW(ReadJson<McuMetadata>(R"({"extraAttributes":{"rev":1}})"), JsonError);
    EXPECT_THROW(ReadJson<McuMetadata>(R"({"sramKb":"64"})"), JsonError);
}

TEST(ProductInfoJson, WritesTheThirteenMembersWithTheSystemEscaping)
{
    const auto& all = ProductCatalogue::All();
    EXPECT_EQ(
        ToJson(all.front()),
        R"({"modelNumber":"KR-131","displayName":"KR-131 - 4 Digital IO \u002B RS-232",)"
        R"("description":"Ethernet to 4 digital I/O lines and RS-232 serial port.","family":0,)"
        R"("productPageUrl":"https://www.example.com/products/KR-131","digitalInputs":4,"digitalOutputs":4,)"
        R"("analogInputs":0,"analogOutputs":0,"temperatureInputs":0,"serialPorts":1,)"
        R"("features":["Ethernet","Digital I/O","RS-232"],)"
        R"("thumbnailUrl":"https://www.example.com/images/products/KR-131.jpg"})");
    EXPECT_EQ(
        ToJson(all.back()),
        R"({"modelNumber":"NX-3950","displayName":"NX-3950 - 16 Gb PoE \u002B 2 SFP\u002B Port Rack Mount )"
        R"(Managed Switch","description":"16 Gb PoE \u002B 2 SFP\u002B port rack mount managed Ethernet )"
        R"(switch (Microchip/iStax).","family":3,"productPageUrl":null,"digitalInputs":0,"digitalOutputs":0,)"
        R"("analogInputs":0,"analogOutputs":0,"temperatureInputs":0,"serialPorts":0,)"
        R"("features":["Managed Switch","Microchip","iStax"],"thumbnailUrl":null})");
}

TEST(ProductInfoJson, ValueFormMatchesTheTextAndReadsBack)
{
    const auto& all = ProductCatalogue::All();
    const boost::json::value value = ToValue(all);
    ASSERT_EQ(value.as_array().size(), all.size());
    EXPECT_EQ(orvik::json::Serialize(value, orvik::json::Layout::Compact), ToJson(all));

    const auto rows = FromJson<std::vector<ProductInfo>>(value);
    ASSERT_EQ(rows.size(), all.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(ToJson(rows[i]), ToJson(all[i]));
        EXPECT_EQ(*rows[i].Features, *all[i].Features);
    }
}

TEST(ProductInfoJson, ReadingRequiresModelNameAndFamily)
{
    try
    {
        ReadJson<ProductInfo>(R"({"ModelNumber":"KR-131","description":null})");
        FAIL();
    }
    catch (const JsonError& error)
    {
        const std::string message = error.what();
        EXPECT_NE(message.find("ProductInfo"), std::string::npos) << message;
        EXPECT_NE(message.find("modelNumber, displayName, family"), std::string::npos) << message;
    }
    const auto row = ReadJson<ProductInfo>(R"({"modelNumber":"X-1","displayName":"X","family":1})");
    EXPECT_EQ(row.Family, DeviceFamily::TL);
    EXPECT_EQ(row.Description, std::nullopt);
    ASSERT_TRUE(row.Features);
    EXPECT_TRUE(row.Features->empty());
}

} // namespace
