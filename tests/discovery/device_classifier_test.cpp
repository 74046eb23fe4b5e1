// The role table: each rule's keyword groups, the rule order, and the keyword test's case folding.
#include "discovery/DeviceClassifier.h"
#include "oui/MakerOui.h"
#include "support/TestNames.h"

#include <string>

#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using records::DeviceRole;

struct ClassifyCase
{
    std::string name;
    ClassificationContext context;
    DeviceRole expected;
};

ClassificationContext Ssdp(std::string type)
{
    ClassificationContext c;
    c.SsdpDeviceType = std::move(type);
    return c;
}
ClassificationContext Mdns(std::string type)
{
    ClassificationContext c;
    c.MdnsServiceType = std::move(type);
    return c;
}
ClassificationContext Ws(std::string type)
{
    ClassificationContext c;
    c.WsDiscoveryType = std::move(type);
    return c;
}
ClassificationContext Maker(std::string name)
{
    ClassificationContext c;
    c.Manufacturer = std::move(name);
    return c;
}
ClassificationContext Host(std::string name)
{
    ClassificationContext c;
    c.Hostname = std::move(name);
    return c;
}
ClassificationContext Model(std::string model)
{
    ClassificationContext c;
    c.Model = std::move(model);
    return c;
}

const std::string MakerMac = std::string(oui::MakerOui.substr(0, 2)) + ":" + std::string(oui::MakerOui.substr(2, 2)) +
                             ":" + std::string(oui::MakerOui.substr(4, 2)) + ":01:02:03";

ClassificationContext Enrichment(std::string mac, std::string manufacturer, std::string host, std::string model)
{
    ClassificationContext c;
    c.MacAddress = std::move(mac);
    c.Manufacturer = std::move(manufacturer);
    c.Hostname = std::move(host);
    c.Model = std::move(model);
    return c;
}

ClassificationContext AllEmpty()
{
    return {"", "", "", "", "", "", ""};
}

ClassificationContext SsdpBeatsTheRest()
{
    ClassificationContext c = Ssdp("urn:schemas-upnp-org:device:QuorvexKR:1");
    c.Manufacturer = "Cisco Systems";
    c.Hostname = "Router";
    return c;
}

ClassificationContext RootDeviceThenMdns()
{
    ClassificationContext c = Ssdp("upnp:rootdevice");
    c.MdnsServiceType = "_rtsp._tcp.local.";
    return c;
}

class DeviceClassifierTest : public ::testing::TestWithParam<ClassifyCase>
{
};

TEST_P(DeviceClassifierTest, GivesTheRoleOfTheFirstRuleThatRecognisesSomething)
{
    EXPECT_EQ(DeviceClassifier::Classify(GetParam().context), GetParam().expected) << GetParam().context;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceClassifierTest,
    ::testing::Values(
        ClassifyCase{"an empty context is unknown", {}, DeviceRole::Unknown},
        ClassifyCase{"a context of empty texts is unknown", AllEmpty(), DeviceRole::Unknown},
        ClassifyCase{"a maker type outranks manufacturer and host name", SsdpBeatsTheRest(), DeviceRole::Industrial},
        ClassifyCase{"an internet gateway is infrastructure",
                     Ssdp("urn:schemas-upnp-org:device:InternetGatewayDevice:1"), DeviceRole::Infrastructure},
        ClassifyCase{"a media renderer is smart home", Ssdp("urn:schemas-upnp-org:device:MediaRenderer:1"),
                     DeviceRole::SmartHome},
        ClassifyCase{"a dial service is smart home", Ssdp("urn:dial-multiscreen-org:service:dial:1"),
                     DeviceRole::SmartHome},
        ClassifyCase{"a printer type is an endpoint", Ssdp("urn:schemas-upnp-org:device:Printer:1"),
                     DeviceRole::Endpoint},
        ClassifyCase{"a root device type falls through to the mdns rule", RootDeviceThenMdns(), DeviceRole::Security},
        ClassifyCase{"ipp over tcp is an endpoint", Mdns("_ipp._tcp.local."), DeviceRole::Endpoint},
        ClassifyCase{"ipps gives no result", Mdns("_ipps._tcp.local."), DeviceRole::Unknown},
        ClassifyCase{"airplay is smart home", Mdns("_airplay._tcp.local."), DeviceRole::SmartHome},
        ClassifyCase{"rtsp is security", Mdns("_rtsp._tcp.local."), DeviceRole::Security},
        ClassifyCase{"smb is an endpoint", Mdns("_smb._tcp.local."), DeviceRole::Endpoint},
        ClassifyCase{"workstation gives no result", Mdns("_workstation._tcp.local."), DeviceRole::Unknown},
        ClassifyCase{"a video transmitter is security", Ws("dn:NetworkVideoTransmitter tds:Device"),
                     DeviceRole::Security},
        ClassifyCase{"a plain ws device is an endpoint", Ws("wsdp:Device"), DeviceRole::Endpoint},
        ClassifyCase{"the maker prefix makes industrial whatever the rest says",
                     Enrichment(MakerMac, "Cisco", "Router", "Chromecast"), DeviceRole::Industrial},
        ClassifyCase{"a maker prefix written with dashes counts too", Enrichment("5C-0A-5E-01-02-03", "", "", ""),
                     DeviceRole::Industrial},
        ClassifyCase{"an address of under six hex digits gives no mac result", Enrichment("5C:0A:5", "", "", ""),
                     DeviceRole::Unknown},
        ClassifyCase{"an unknown prefix leaves the manufacturer rule to decide",
                     Enrichment("02:00:00:00:00:01", "Netgear", "", ""), DeviceRole::Infrastructure},
        ClassifyCase{"upper case siemens is industrial", Maker("SIEMENS AG"), DeviceRole::Industrial},
        ClassifyCase{"hewlett packard enterprise is an endpoint", Maker("Hewlett Packard Enterprise"),
                     DeviceRole::Endpoint},
        ClassifyCase{"acme engineering is smart home through ring", Maker("Acme Engineering"), DeviceRole::SmartHome},
        ClassifyCase{"bosch security systems is security", Maker("Bosch Security Systems"), DeviceRole::Security},
        ClassifyCase{"robert bosch gives no result", Maker("Robert Bosch GmbH"), DeviceRole::Unknown},
        ClassifyCase{"a dotless i folds to I", Maker("S\xC4\xB1" "emens"), DeviceRole::Industrial},
        ClassifyCase{"a long s folds to S", Maker("\xC5\xBF" "ONOS"), DeviceRole::SmartHome},
        ClassifyCase{"a dotted capital I does not fold to i", Maker("S\xC4\xB0" "EMENS"), DeviceRole::Unknown},
        ClassifyCase{"ap dash office is infrastructure", Host("AP-Office"), DeviceRole::Infrastructure},
        ClassifyCase{"a games console switch is infrastructure", Host("Nintendo Switch"), DeviceRole::Infrastructure},
        ClassifyCase{"living room tv is smart home", Host("Living Room TV"), DeviceRole::SmartHome},
        ClassifyCase{"tv box gives no result", Host("TV-Box"), DeviceRole::Unknown},
        ClassifyCase{"a front door camera is security", Host("front-door-camera"), DeviceRole::Security},
        ClassifyCase{"nest wifi as a host name is infrastructure", Host("Nest Wifi Router"),
                     DeviceRole::Infrastructure},
        ClassifyCase{"nest wifi as a model is smart home", Model("Nest Wifi Router"), DeviceRole::SmartHome},
        ClassifyCase{"mixed case keywords match alike", Model("rOuTeR"), DeviceRole::Infrastructure}),
    test::NameMember());

} // namespace
} // namespace orvik::discovery
