#include "records/catalogue/ProductCatalogue.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace orvik::records
{

namespace
{

struct Counts
{
    std::int32_t DigitalInputs;
    std::int32_t DigitalOutputs;
    std::int32_t AnalogInputs;
    std::int32_t AnalogOutputs;
    std::int32_t TemperatureInputs;
    std::int32_t SerialPorts;
};

// Whether a row links to a product page and a picture (both or neither).
enum class Links
{
    Set,
    None,
};

ProductInfo Row(std::string modelNumber, std::string displayName, std::string description,
                DeviceFamily family, Counts counts, std::initializer_list<std::string_view> features,
                Links links)
{
    ProductInfo row;
    if (links == Links::Set)
    {
        row.ProductPageUrl = std::string(MakerWebSite) + "/products/" + modelNumber;
        row.ThumbnailUrl = std::string(MakerWebSite) + "/images/products/" + modelNumber + ".jpg";
    }
    row.ModelNumber = std::move(modelNumber);
    row.DisplayName = std::move(displayName);
    row.Description = std::move(description);
    row.Family = family;
    row.DigitalInputs = counts.DigitalInputs;
    row.DigitalOutputs = counts.DigitalOutputs;
    row.AnalogInputs = counts.AnalogInputs;
    row.AnalogOutputs = counts.AnalogOutputs;
    row.TemperatureInputs = counts.TemperatureInputs;
    row.SerialPorts = counts.SerialPorts;
    row.Features = std::make_shared<const FeatureList>(features.begin(), features.end());
    return row;
}

// Titles and descriptions say "Analogue"; the feature tags say "Analog".
std::vector<ProductInfo> BuildTable()
{
    std::vector<ProductInfo> rows;
    rows.reserve(33);
    rows.push_back(Row("KR-131", "KR-131 - 4 Digital IO + RS-232",
                       "Ethernet to 4 digital I/O lines and RS-232 serial port.", DeviceFamily::KR,
                       {4, 4, 0, 0, 0, 1}, {"Ethernet", "Digital I/O", "RS-232"}, Links::Set));
    rows.push_back(Row("KR-137", "KR-137 - 8 Digital IO", "Ethernet to 8 digital I/O lines.",
                       DeviceFamily::KR, {8, 8, 0, 0, 0, 0}, {"Ethernet", "Digital I/O"}, Links::Set));
    rows.push_back(Row("KR-162", "KR-162 - 3 Relay + 3 Digital In",
                       "Ethernet to 3 Form A relays and 3 digital inputs.", DeviceFamily::KR,
                       {3, 3, 0, 0, 0, 0}, {"Ethernet", "Relay", "Digital Input"}, Links::Set));
    rows.push_back(Row("KR-245", "KR-245 - 4 Digital IO + RS-232 + Ethernet Switch",
                       "Ethernet to 4 digital I/O lines, RS-232 serial port and Ethernet switch.",
                       DeviceFamily::KR, {4, 4, 0, 0, 0, 1},
                       {"Ethernet", "Digital I/O", "RS-232", "Ethernet Switch"}, Links::Set));
    rows.push_back(Row("KR-704", "KR-704 - 16 Digital Inputs",
                       "Ethernet to 16 digital inputs with ASCII gateway.", DeviceFamily::KR,
                       {16, 0, 0, 0, 0, 0}, {"Ethernet", "Digital Input", "ASCII", "Modbus TCP", "DIN Rail"},
                       Links::Set));
    rows.push_back(Row("KR-719", "KR-719 - 16 Digital Outputs",
                       "Ethernet to 16 digital outputs with ASCII gateway.", DeviceFamily::KR,
                       {0, 16, 0, 0, 0, 0}, {"Ethernet", "Digital Output", "ASCII", "Modbus TCP", "DIN Rail"},
                       Links::Set));
    rows.push_back(Row("KR-726", "KR-726 - 4 Relay + 8 Digital In",
                       "Ethernet to 4 Form A relays, 8 digital inputs with ASCII gateway.", DeviceFamily::KR,
                       {8, 4, 0, 0, 0, 0},
                       {"Ethernet", "Relay", "Digital Input", "ASCII", "Modbus TCP", "DIN Rail"},
                       Links::Set));
    rows.push_back(Row("KR-741", "KR-741 - 8 Analogue Inputs",
                       "Ethernet to 8 differential analogue inputs (0-10V / 4-20mA) with ASCII gateway.",
                       DeviceFamily::KR, {0, 0, 8, 0, 0, 0},
                       {"Ethernet", "Analog Input", "0-10V", "4-20mA", "ASCII", "DIN Rail"}, Links::Set));
    rows.push_back(Row("KR-753", "KR-753 - 4 Analogue Outputs",
                       "Ethernet to 4 analogue outputs (0-10V / 4-20mA) with ASCII gateway.",
                       DeviceFamily::KR, {0, 0, 0, 4, 0, 0},
                       {"Ethernet", "Analog Output", "0-10V", "4-20mA", "ASCII", "DIN Rail"}, Links::Set));
    rows.push_back(Row("KR-768", "KR-768 - 4 RTD Inputs",
                       "Ethernet to 4 high precision RTD inputs (PT100, PT1000, Ni120).", DeviceFamily::KR,
                       {0, 0, 0, 0, 4, 0}, {"Ethernet", "RTD", "Temperature", "PT100", "DIN Rail"},
                       Links::Set));
    rows.push_back(Row("KR-775", "KR-775 - 8 Digital In / 8 Digital Out",
                       "Ethernet to 8 digital inputs and 8 digital outputs with ASCII gateway.",
                       DeviceFamily::KR, {8, 8, 0, 0, 0, 0},
                       {"Ethernet", "Digital Input", "Digital Output", "ASCII", "Modbus TCP", "DIN Rail"},
                       Links::Set));
    rows.push_back(Row("KR-782", "KR-782 - 8 Thermocouple Inputs",
                       "Ethernet to 8 thermocouple temperature inputs.", DeviceFamily::KR, {0, 0, 0, 0, 8, 0},
                       {"Ethernet", "Thermocouple", "Temperature", "DIN Rail"}, Links::Set));
    rows.push_back(Row("TL-108", "TL-108 - 1 Port RS-232 Screw Terminals",
                       "Ethernet to 1 RS-232 serial port via screw terminal block.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 1}, {"Ethernet", "RS-232", "Screw Terminal"}, Links::Set));
    rows.push_back(Row("TL-214", "TL-214 - 1 Port RS-232", "Ethernet to 1 RS-232 serial port.",
                       DeviceFamily::TL, {0, 0, 0, 0, 0, 1}, {"Ethernet", "RS-232"}, Links::Set));
    rows.push_back(Row("TL-226", "TL-226 - 2 Port RS-232", "Ethernet to 2 RS-232 serial ports.",
                       DeviceFamily::TL, {0, 0, 0, 0, 0, 2}, {"Ethernet", "RS-232"}, Links::Set));
    rows.push_back(Row("TL-233", "TL-233 - 8 Port RS-232",
                       "Ethernet to 8 RS-232 serial ports in IP-30 steel enclosure.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 8}, {"Ethernet", "RS-232", "IP-30"}, Links::Set));
    rows.push_back(Row("TL-301", "TL-301 - 2 Port RS-422/485", "Ethernet to 2 RS-422/485 serial ports.",
                       DeviceFamily::TL, {0, 0, 0, 0, 0, 2}, {"Ethernet", "RS-422", "RS-485"}, Links::Set));
    rows.push_back(Row("TL-309", "TL-309 - 1 Port RS-422/485", "Ethernet to 1 RS-422/485 serial port.",
                       DeviceFamily::TL, {0, 0, 0, 0, 0, 1}, {"Ethernet", "RS-422", "RS-485"}, Links::Set));
    rows.push_back(Row("TL-327", "TL-327 - 4 Port RS-422/485",
                       "Ethernet to 4 RS-422/485 serial ports in IP-30 steel enclosure.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 4}, {"Ethernet", "RS-422", "RS-485", "IP-30"}, Links::Set));
    rows.push_back(Row("TL-335", "TL-335 - 1 Port RS-232 + 1 Port RS-422/485",
                       "Ethernet to 1 RS-232 and 1 RS-422/485 serial port.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 2}, {"Ethernet", "RS-232", "RS-422", "RS-485"}, Links::Set));
    rows.push_back(Row("TL-402", "TL-402 - 2 Port RS-422/485 PoE",
                       "Ethernet to 2 RS-422/485 serial ports with Power over Ethernet.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 2}, {"Ethernet", "RS-422", "RS-485", "PoE"}, Links::Set));
    rows.push_back(Row("TL-411", "TL-411 - 1 Port RS-422/485 PoE",
                       "Ethernet to 1 RS-422/485 serial port with Power over Ethernet.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 1}, {"Ethernet", "RS-422", "RS-485", "PoE"}, Links::Set));
    rows.push_back(Row("TL-428", "TL-428 - 1 Port RS-232 PoE",
                       "Ethernet to 1 RS-232 serial port with Power over Ethernet.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 1}, {"Ethernet", "RS-232", "PoE"}, Links::Set));
    rows.push_back(Row("TL-436", "TL-436 - 2 Port RS-232 PoE",
                       "Ethernet to 2 RS-232 serial ports with Power over Ethernet.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 2}, {"Ethernet", "RS-232", "PoE"}, Links::Set));
    rows.push_back(Row("TL-509", "TL-509 - 1 Port RS-232/422/485 Industrial",
                       "Industrial Ethernet to 1 RS-232/422/485 serial port.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 1}, {"Ethernet", "RS-232", "RS-422", "RS-485", "Industrial"},
                       Links::Set));
    rows.push_back(Row("TL-517", "TL-517 - 2 Port RS-232/422/485 Industrial",
                       "Industrial Ethernet to 2 RS-232/422/485 serial ports.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 2}, {"Ethernet", "RS-232", "RS-422", "RS-485", "Industrial"},
                       Links::Set));
    rows.push_back(Row("TL-542", "TL-542 - 1 Port RS-232/422/485 Industrial Isolated",
                       "Industrial isolated Ethernet to 1 RS-232/422/485 serial port.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 1},
                       {"Ethernet", "RS-232", "RS-422", "RS-485", "Industrial", "Isolated"}, Links::Set));
    rows.push_back(Row("TL-563", "TL-563 - 1 Port RS-232/422/485 Industrial + Ethernet Switch",
                       "Industrial Ethernet to 1 RS-232/422/485 serial port with Ethernet switch.",
                       DeviceFamily::TL, {0, 0, 0, 0, 0, 1},
                       {"Ethernet", "RS-232", "RS-422", "RS-485", "Industrial", "Ethernet Switch"},
                       Links::Set));
    rows.push_back(Row("TL-690", "TL-690 - 4 Port RS-232",
                       "Ethernet to 4 RS-232 serial ports for demanding flow control applications.",
                       DeviceFamily::TL, {0, 0, 0, 0, 0, 4}, {"Ethernet", "RS-232"}, Links::Set));
    rows.push_back(Row("TL-815", "TL-815 - 8 Port RS-422/485",
                       "Ethernet to 8 RS-422/485 serial ports in IP-30 steel enclosure.", DeviceFamily::TL,
                       {0, 0, 0, 0, 0, 8}, {"Ethernet", "RS-422", "RS-485", "IP-30"}, Links::Set));
    rows.push_back(Row(
        "QX-360", "QX-360 - Industrial Edge Controller",
        "Industrial edge controller powered by Raspberry Pi with digital I/O, serial, BT, WiFi, NFC, USB.",
        DeviceFamily::QX, {4, 4, 0, 0, 0, 0},
        {"Ethernet", "Digital I/O", "Edge Controller", "WiFi", "Bluetooth"}, Links::Set));
    rows.push_back(Row("NX-2640", "NX-2640 - 8 Gb PoE + 2 SFP+ Managed Switch",
                       "8 Gb PoE + 2 SFP+ managed Ethernet switch (Maxlinear).", DeviceFamily::NX,
                       {0, 0, 0, 0, 0, 0}, {"Managed Switch", "Maxlinear"}, Links::None));
    rows.push_back(Row("NX-3950", "NX-3950 - 16 Gb PoE + 2 SFP+ Port Rack Mount Managed Switch",
                       "16 Gb PoE + 2 SFP+ port rack mount managed Ethernet switch (Microchip/iStax).",
                       DeviceFamily::NX, {0, 0, 0, 0, 0, 0}, {"Managed Switch", "Microchip", "iStax"},
                       Links::None));
    return rows;
}

} // namespace

const std::vector<ProductInfo>& ProductCatalogue::All()
{
    static const std::vector<ProductInfo> rows = BuildTable();
    return rows;
}

const ProductIndex& ProductCatalogue::ByModel()
{
    static const ProductIndex index = IndexByModel(All());
    return index;
}

ProductIndex ProductCatalogue::IndexByModel(const std::vector<ProductInfo>& rows)
{
    ProductIndex index;
    for (const ProductInfo& row : rows)
    {
        if (!index.emplace(row.ModelNumber, row).second)
            throw std::invalid_argument("Duplicate model number in the product catalogue: " +
                                        row.ModelNumber);
    }
    return index;
}

} // namespace orvik::records
