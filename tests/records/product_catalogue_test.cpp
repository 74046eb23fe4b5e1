#include "records/catalogue/ProductCatalogue.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using orvik::records::DeviceFamily;
using orvik::records::FeatureList;
using orvik::records::MakerWebSite;
using orvik::records::ProductCatalogue;
using orvik::records::ProductInfo;

TEST(ProductCatalogue, HoldsTheFamiliesInTableOrder)
{
    const auto& all = ProductCatalogue::All();
    ASSERT_EQ(all.size(), 33u);
    std::vector<DeviceFamily> families;
    for (const auto& row : all)
    {
        if (families.empty() || families.back() != row.Family)
            families.push_back(row.Family);
    }
    EXPECT_EQ(families, (std::vector<DeviceFamily>{DeviceFamily::KR, DeviceFamily::TL, DeviceFamily::QX,
                                                   DeviceFamily::NX}));
    EXPECT_EQ(all[11].ModelNumber, "KR-782");
    EXPECT_EQ(all[12].ModelNumber, "TL-108");
    EXPECT_EQ(all[29].ModelNumber, "TL-815");
    EXPECT_EQ(all[30].ModelNumber, "QX-360");
    EXPECT_EQ(all[31].ModelNumber, "NX-2640");
    EXPECT_EQ(all.back().ModelNumber, "NX-3950");
    EXPECT_EQ(all.back().Family, DeviceFamily::NX);
    EXPECT_EQ(all.back().ProductPageUrl, std::nullopt);
    EXPECT_EQ(all.back().ThumbnailUrl, std::nullopt);
}

TEST(ProductCatalogue, FirstRowIsComplete)
{
    const ProductInfo& first = ProductCatalogue::All().front();
    EXPECT_EQ(first.ModelNumber, "KR-131");
    EXPECT_EQ(first.DisplayName, "KR-131 - 4 Digital IO + RS-232");
    EXPECT_EQ(first.Description, "Ethernet to 4 digital I/O lines and RS-232 serial port.");
    EXPECT_EQ(first.Family, DeviceFamily::KR);
    EXPECT_EQ(first.DigitalInputs, 4);
    EXPECT_EQ(first.DigitalOutputs, 4);
    EXPECT_EQ(first.AnalogInputs, 0);
    EXPECT_EQ(first.AnalogOutputs, 0);
    EXPECT_EQ(first.TemperatureInputs, 0);
    EXPECT_EQ(first.SerialPorts, 1);
    ASSERT_TRUE(first.Features);
    EXPECT_EQ(*first.Features, (FeatureList{"Ethernet", "Digital I/O", "RS-232"}));
}

TEST(ProductCatalogue, EveryRowFollowsTheTableRules)
{
    int linked = 0;
    for (const auto& row : ProductCatalogue::All())
    {
        SCOPED_TRACE(row.ModelNumber);
        EXPECT_EQ(row.DisplayName.rfind(row.ModelNumber + " - ", 0), 0u);
        EXPECT_EQ(row.ModelNumber.substr(0, 2), ToName(row.Family));
        ASSERT_TRUE(row.Features);
        EXPECT_FALSE(row.Features->empty());
        EXPECT_TRUE(row.Description);
        EXPECT_EQ(row.ProductPageUrl.has_value(), row.ThumbnailUrl.has_value());
        if (row.Family == DeviceFamily::NX)
        {
            EXPECT_FALSE(row.ProductPageUrl);
            continue;
        }
        ++linked;
        // Both links come from the one web-site constant and the model number.
        EXPECT_EQ(row.ProductPageUrl, std::string(MakerWebSite) + "/products/" + row.ModelNumber);
        EXPECT_EQ(row.ThumbnailUrl,
                  std::string(MakerWebSite) + "/images/products/" + row.ModelNumber + ".jpg");
    }
    EXPECT_EQ(linked, 31);
    EXPECT_EQ(MakerWebSite.substr(0, 8), "https://");
}

TEST(ProductCatalogue, SpotChecksOfTheTable)
{
    const auto& byModel = ProductCatalogue::ByModel();
    const ProductInfo& rtd = byModel.at("KR-768");
    EXPECT_EQ(rtd.TemperatureInputs, 4);
    EXPECT_EQ(rtd.Description, "Ethernet to 4 high precision RTD inputs (PT100, PT1000, Ni120).");
    const ProductInfo& analogue = byModel.at("KR-741");
    EXPECT_EQ(analogue.DisplayName, "KR-741 - 8 Analogue Inputs");
    EXPECT_EQ(analogue.AnalogInputs, 8);
    EXPECT_EQ(*analogue.Features,
              (FeatureList{"Ethernet", "Analog Input", "0-10V", "4-20mA", "ASCII", "DIN Rail"}));
    const ProductInfo& serial = byModel.at("TL-233");
    EXPECT_EQ(serial.SerialPorts, 8);
    const ProductInfo& edge = byModel.at("QX-360");
    EXPECT_EQ(
        edge.Description,
        "Industrial edge controller powered by Raspberry Pi with digital I/O, serial, BT, WiFi, NFC, USB.");
    const ProductInfo& nx = byModel.at("NX-3950");
    EXPECT_EQ(nx.DisplayName, "NX-3950 - 16 Gb PoE + 2 SFP+ Port Rack Mount Managed Switch");
    EXPECT_EQ(*nx.Features, (FeatureList{"Managed Switch", "Microchip", "iStax"}));
    EXPECT_EQ(nx.DigitalInputs + nx.DigitalOutputs + nx.SerialPorts, 0);
}

TEST(ProductCatalogue, ByModelIgnoresLetterCaseOnly)
{
    const auto& byModel = ProductCatalogue::ByModel();
    EXPECT_EQ(byModel.size(), 33u);
    for (const std::string_view key : {"KR-131", "kr-131", "Kr-131"})
    {
        const auto found = byModel.find(key);
        ASSERT_NE(found, byModel.end()) << key;
        EXPECT_EQ(found->second, ProductCatalogue::All().front());
    }
    for (const std::string_view key : {"KR131", " KR-131", "KR-131 ", "", "KR-13"})
        EXPECT_EQ(byModel.find(key), byModel.end()) << '"' << key << '"';
}

TEST(ProductCatalogue, IndexingRefusesDuplicateModelNumbers)
{
    ProductInfo a;
    a.ModelNumber = "KR-131";
    ProductInfo b;
    b.ModelNumber = "kr-131";
    EXPECT_THROW(ProductCatalogue::IndexByModel({a, b}), std::invalid_argument);
    b.ModelNumber = "KR-137";
    EXPECT_EQ(ProductCatalogue::IndexByModel({a, b}).size(), 2u);
}

TEST(ProductInfo, EqualityComparesFeaturesByIdentity)
{
    const ProductInfo& row = ProductCatalogue::All().front();
    ProductInfo copy = row;
    EXPECT_EQ(copy, row);
    copy.Features = std::make_shared<const FeatureList>(*row.Features);
    EXPECT_NE(copy, row);
    EXPECT_EQ(ProductInfo{}, ProductInfo{});
    ProductInfo other = row;
    other.SerialPorts = 2;
    EXPECT_NE(other, row);
}

TEST(ProductInfo, TextForm)
{
    EXPECT_EQ(
        ProductCatalogue::ByModel().at("NX-2640").ToString(),
        "ProductInfo { ModelNumber = NX-2640, DisplayName = NX-2640 - 8 Gb PoE + 2 SFP+ Managed Switch, "
        "Description = 8 Gb PoE + 2 SFP+ managed Ethernet switch (Maxlinear)., Family = NX, "
        "ProductPageUrl = , DigitalInputs = 0, DigitalOutputs = 0, AnalogInputs = 0, AnalogOutputs = 0, "
        "TemperatureInputs = 0, SerialPorts = 0, Features = [Managed Switch, Maxlinear], ThumbnailUrl =  }");
}

} // namespace
