// The state of one simulated maker device: what its XML pages show and its CGI pages change.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::sim
{

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Named texts in the order a page shows them; setting a name that is present keeps its place.
class SettingList
{
public:
    SettingList() = default;
    explicit SettingList(FieldList items) : items_(std::move(items)) {}

    const std::string* Find(std::string_view name) const;
    std::optional<std::string> Get(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    void Set(std::string_view name, std::string value);
    // Sets the first of the names that is present, or the first name when none is.
    void SetEither(std::string_view first, std::string_view second, std::string value);
    void Erase(std::string_view name);

    const FieldList& Items() const { return items_; }
    bool empty() const { return items_.empty(); }

private:
    FieldList items_;
};

// One line of an I/O module as "lineinfo.xml" shows it; absent members leave the attribute out.
struct IoLine
{
    std::string Group;               // "digitalinputs", "digitaloutputs", "analoginputs" or "analogoutputs"
    std::optional<std::string> Name; // attribute "name"
    std::optional<std::string> Unit; // attribute "u"
    std::optional<std::string> Enabled;    // attribute "en"
    std::optional<std::string> SensorCode; // attribute "tc"
    std::optional<std::string> WireType;   // attribute "rtd"
    std::optional<std::string> Value;      // child element "v"
};

struct UdpTestRequest
{
    std::string Broadcast;
    std::string LocalPort;
    std::string RemotePort;
};

struct DeviceState
{
    std::string Profile; // the profile it was made from, "kr-726"
    std::string Family;  // "KR", "TL", "QX" or "NX"

    // Every setting by the element name of "devinfo.xml" (model, fwver, devname, ip, dhcp,
    // webport, dtcpport, adminun, pov, nocon, conns, ...), plus the few that only
    // "description.xml" shows (IsDescriptionOnlySetting). "devinfo.xml" lists the rest in
    // this order.
    SettingList Settings;
    // The attributes of the firmware-type element "fwt" (mcuID0, FLASH, ...).
    SettingList FirmwareTypeAttributes;
    bool ServesDevInfo = true;
    bool ServesLineInfo = false;
    // In page order: digital inputs, digital outputs, analogue inputs, analogue outputs. The
    // I/O line form numbers lines by their place in this list.
    std::vector<IoLine> Lines;
    // Ports[0] is the page "/p1", by the element names of the port pages.
    std::vector<SettingList> Ports;
    // The CGI pages the device takes ("dev.cgi", ...); others answer 404.
    std::set<std::string, std::less<>> CgiPages;

    // What the device was told: the decoded fields of the last request to each CGI page.
    std::map<std::string, FieldList, std::less<>> LastForm;
    int Restarts = 0;
    bool Buzzer = false;
    // The values of "upg" in the order received ("1" enters upgrade mode).
    std::vector<std::string> UpgradeModeRequests;
    std::vector<UdpTestRequest> UdpTests;

    // The clients connected to the I/O protocols, each "address:port": "nocon" and "conns".
    void SetConnections(const std::vector<std::string>& clients);
};

// Settings that "description.xml" shows and "devinfo.xml" does not.
bool IsDescriptionOnlySetting(std::string_view name);

} // namespace orvik::sim
