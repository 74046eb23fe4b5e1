// One information page ("devinfo.xml") of an analogue I/O module, as a device serves it, read
// into DeviceInfo: the client's whole work per page once the body has arrived. The anchor is
// libxml2's xmlReadMemory of the same bytes alone, in the same run, so the cost of the lookups
// and records shows against the cost of parsing the XML at all.
#include "access/comms/XmlEndpointClient.h"
#include "records/xml/XmlPage.h"

#include <string_view>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace
{

using orvik::access::XmlEndpointClient;
using orvik::records::XmlPage;

constexpr std::string_view DevInfoPage = R"PAGE(<?xml version="1.0" encoding="UTF-8"?>
<devinfo>
  <model>KR-741</model>
  <variant>A</variant>
  <fwver>2.9.3</fwver>
  <fwt mcuID0="0x00030020" FLASH="128KB" SRAM="32 kb" rev="C">Stellaris</fwt>
  <fwdate>2021-11-02</fwdate>
  <macaddr>02:51:7F:00:4D:02</macaddr>
  <uptime>12 days 03:40:01</uptime>
  <va>23.9</va>
  <vb>23.8</vb>
  <v5>4.98</v5>
  <v3v3>3.29</v3v3>
  <tc>41.0</tc>
  <devname>KR-741 Tank Levels</devname>
  <loc>Tank farm</loc>
  <ip>127.0.77.2</ip>
  <dhcp>DHCP</dhcp>
  <subnet>255.0.0.0</subnet>
  <gateway>0.0.0.0</gateway>
  <dns>0.0.0.0</dns>
  <webport>80</webport>
  <chkconn>0</chkconn>
  <curpro>Modbus TCP</curpro>
  <nodo>0</nodo>
  <nodi>0</nodi>
  <nocon>0</nocon>
  <conns/>
  <dadd>3</dadd>
  <dtcpport>9500</dtcpport>
  <dmaxc>4</dmaxc>
  <dmaxcd>1</dmaxcd>
  <didle>60</didle>
  <dcu>24</dcu>
  <dcm>28</dcm>
  <dco>0</dco>
  <dbaud>6</dbaud>
  <dcmdto>200</dcmdto>
  <madd>1</madd>
  <mtcpport>502</mtcpport>
  <mmaxc>4</mmaxc>
  <mmaxcd>1</mmaxcd>
  <midle>60</midle>
  <mcpol>1</mcpol>
  <mmsgto>500</mmsgto>
  <mbaud>6</mbaud>
  <mcmdto>200</mcmdto>
  <mwd>1</mwd>
  <mwdto>30</mwdto>
  <mdf>1</mdf>
  <adminun>admin</adminun>
  <adminpw>sim-admin-pw</adminpw>
  <enableadmac>1</enableadmac>
  <adminmac1>02</adminmac1>
  <adminmac2>1A</adminmac2>
  <adminmac3>2B</adminmac3>
  <adminmac4>3C</adminmac4>
  <adminmac5>4D</adminmac5>
  <adminmac6>5E</adminmac6>
  <userun>operator</userun>
  <userpw>sim-user-pw</userpw>
  <enablemlist>1</enablemlist>
  <mac0>02:11:22:33:44:55</mac0>
  <mac1>02:66:77:88:99:AA</mac1>
  <challenge>1</challenge>
  <reset>1</reset>
  <pov>0.0,0.0,0.0,0.0</pov>
  <sv>0.0,0.0,0.0,0.0</sv>
  <esv/>
  <esl/>
  <esld/>
</devinfo>
)PAGE";

// What the client does with a body: load it, then read the record.
void BM_DeviceInfoFromBody(benchmark::State& state)
{
    for (auto _ : state)
    {
        const XmlPage page = XmlPage::Load(DevInfoPage);
        benchmark::DoNotOptimize(XmlEndpointClient::ParseDeviceInfo(page));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(DevInfoPage.size()));
}
BENCHMARK(BM_DeviceInfoFromBody)->Unit(benchmark::kMicrosecond);

// The page loaded as the client loads it (its own parser context, the entity bound checked),
// nothing read: against the anchor, the cost of loading our way.
void BM_PageLoadOnly(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(XmlPage::Load(DevInfoPage));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(DevInfoPage.size()));
}
BENCHMARK(BM_PageLoadOnly)->Unit(benchmark::kMicrosecond);

// The record from a page already loaded: the hundred or so lookups alone.
void BM_DeviceInfoFromLoadedPage(benchmark::State& state)
{
    const XmlPage page = XmlPage::Load(DevInfoPage);
    for (auto _ : state)
        benchmark::DoNotOptimize(XmlEndpointClient::ParseDeviceInfo(page));
}
BENCHMARK(BM_DeviceInfoFromLoadedPage)->Unit(benchmark::kMicrosecond);

// Anchor: libxml2 parsing the same bytes into a document and freeing it, nothing else.
void BM_Anchor_xmlReadMemory(benchmark::State& state)
{
    xmlInitParser();
    for (auto _ : state)
    {
        xmlDoc* document = xmlReadMemory(DevInfoPage.data(), static_cast<int>(DevInfoPage.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(DevInfoPage.size()));
}
BENCHMARK(BM_Anchor_xmlReadMemory)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
