// The WS-Discovery probe we send and the ProbeMatches we read: the probe's fixed bytes around
// its message id, both protocol versions and addressing namespaces, trimming, and documents that
// must give nothing (entities, our own probe, a Hello, text that is no XML).
#include "discovery/wsd/WsDiscoveryMessage.h"
#include "discovery/wsd/WsDiscoveryResponseParser.h"
#include "support/TestNames.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery::wsd
{
namespace
{

using testing::ElementsAre;
using testing::IsEmpty;

std::string BytesText(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

TEST(WsDiscoveryProbeTest, IsTheFixedTextAroundAVersionFourUuid)
{
    const std::string probe = BytesText(WsDiscoveryMessage::CreateProbe());
    ASSERT_EQ(probe.size(), 485U);
    const std::regex form(
        R"(<\?xml version="1\.0" encoding="utf-8"\?>)"
        R"(<Envelope xmlns="http://www\.w3\.org/2003/05/soap-envelope" )"
        R"(xmlns:wsa="http://schemas\.xmlsoap\.org/ws/2004/08/addressing" )"
        R"(xmlns:wsd="http://schemas\.xmlsoap\.org/ws/2005/04/discovery">)"
        R"(<Header><wsa:Action>http://schemas\.xmlsoap\.org/ws/2005/04/discovery/Probe</wsa:Action>)"
        R"(<wsa:MessageID>urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}</wsa:MessageID>)"
        R"(<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To></Header>)"
        R"(<Body><wsd:Probe/></Body></Envelope>)");
    EXPECT_TRUE(std::regex_match(probe, form)) << probe;
}

TEST(WsDiscoveryProbeTest, TwoProbesDifferOnlyInTheirMessageId)
{
    const std::string first = BytesText(WsDiscoveryMessage::CreateProbe());
    const std::string second = BytesText(WsDiscoveryMessage::CreateProbe());
    ASSERT_EQ(first.size(), second.size());
    const std::size_t id = first.find("urn:uuid:") + 9;
    EXPECT_EQ(first.substr(0, id), second.substr(0, id));
    EXPECT_EQ(first.substr(id + 36), second.substr(id + 36));
    EXPECT_NE(first.substr(id, 36), second.substr(id, 36));
}

TEST(WsDiscoveryProbeTest, ReadsAsNoMatch)
{
    EXPECT_THAT(WsDiscoveryResponseParser::TryParse(BytesText(WsDiscoveryMessage::CreateProbe())), IsEmpty());
}

// ---- the parser ---------------------------------------------------------------------------

const std::string Soap = "http://www.w3.org/2003/05/soap-envelope";
const std::string MessageD2005(DiscoveryNamespace2005);
const std::string D2009(DiscoveryNamespace2009);
const std::string MessageA2004(AddressingNamespace2004);
const std::string AW3c(AddressingNamespaceW3c);

// A ProbeMatches envelope around the given matches; d05, d09, a04 and aw3 are declared.
std::string Envelope(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"" + Soap + "\" xmlns:d05=\"" + MessageD2005 +
           "\" xmlns:d09=\"" + D2009 + "\" xmlns:a04=\"" + MessageA2004 + "\" xmlns:aw3=\"" + AW3c +
           "\"><s:Header><a04:Action>" + MessageD2005 + "/ProbeMatches</a04:Action><a04:RelatesTo>urn:uuid:other"
           "</a04:RelatesTo></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string Match(const std::string& prefix, const std::string& content)
{
    return "<" + prefix + ":ProbeMatches><" + prefix + ":ProbeMatch>" + content + "</" + prefix + ":ProbeMatch></" +
           prefix + ":ProbeMatches>";
}

std::string Endpoint(const std::string& addressing, const std::string& address)
{
    return "<" + addressing + ":EndpointReference><" + addressing + ":Address>" + address + "</" + addressing +
           ":Address></" + addressing + ":EndpointReference>";
}

using Response = WsDiscoveryResponse;

struct WsdParseCase
{
    std::string name;
    std::string text;
    std::vector<Response> expected;
};

class WsDiscoveryParserTest : public ::testing::TestWithParam<WsdParseCase>
{
};

TEST_P(WsDiscoveryParserTest, ReadsEveryProbeMatchOfTheTwoVersions)
{
    EXPECT_EQ(WsDiscoveryResponseParser::TryParse(GetParam().text), GetParam().expected);
}

const std::string Camera = Endpoint("a04", "urn:uuid:cam-1") + "<d05:Types>dn:NetworkVideoTransmitter</d05:Types>"
                                                               "<d05:Scopes>onvif://www.onvif.org/name/Cam</d05:Scopes>"
                                                               "<d05:XAddrs>http://192.0.2.11/onvif</d05:XAddrs>";

INSTANTIATE_TEST_SUITE_P(
    Cases, WsDiscoveryParserTest,
    ::testing::Values(
        WsdParseCase{"an April 2005 match with August 2004 addressing",
                  Envelope(Match("d05", Camera)),
                  {{"urn:uuid:cam-1", "dn:NetworkVideoTransmitter", "http://192.0.2.11/onvif",
                    "onvif://www.onvif.org/name/Cam"}}},
        WsdParseCase{"a 2009 match with W3C addressing",
                  Envelope(Match("d09", Endpoint("aw3", "urn:uuid:b") + "<d09:Types>wsdp:Device</d09:Types>")),
                  {{"urn:uuid:b", "wsdp:Device", std::nullopt, std::nullopt}}},
        WsdParseCase{"a 2009 match with August 2004 addressing is read",
                  Envelope(Match("d09", Endpoint("a04", "urn:uuid:c"))),
                  {{"urn:uuid:c", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"an April 2005 match with W3C addressing is read",
                  Envelope(Match("d05", Endpoint("aw3", "urn:uuid:d"))),
                  {{"urn:uuid:d", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"August 2004 addressing wins over W3C in one match",
                  Envelope(Match("d05", Endpoint("aw3", "w3c") + Endpoint("a04", "aug"))),
                  {{"aug", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"an empty address is a value and stops the search",
                  Envelope(Match("d05", Endpoint("a04", "") + Endpoint("aw3", "w3c"))),
                  {{"", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"an endpoint reference without an address counts as none",
                  Envelope(Match("d05", "<a04:EndpointReference/>" + Endpoint("aw3", "w3c"))),
                  {{"w3c", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"two matches in document order",
                  Envelope("<d05:ProbeMatches><d05:ProbeMatch>" + Endpoint("a04", "one") +
                           "</d05:ProbeMatch><d05:ProbeMatch>" + Endpoint("a04", "two") +
                           "</d05:ProbeMatch></d05:ProbeMatches>"),
                  {{"one", std::nullopt, std::nullopt, std::nullopt}, {"two", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"April 2005 comes first whatever the document order",
                  Envelope(Match("d09", Endpoint("a04", "new")) + Match("d05", Endpoint("a04", "old"))),
                  {{"old", std::nullopt, std::nullopt, std::nullopt}, {"new", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"a match without a namespace or in another is ignored",
                  Envelope("<ProbeMatch xmlns=\"\"><Types>x</Types></ProbeMatch><o:ProbeMatch "
                           "xmlns:o=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/\"/>"),
                  {}},
        WsdParseCase{"the address keeps its blanks and the lists lose theirs but not inner line breaks",
                  Envelope(Match("d05", Endpoint("a04", "  urn:uuid:e \n") +
                                            "<d05:Types>\n  a:T\n  b:U  \t</d05:Types>"
                                            "<d05:XAddrs> \u00a0http://x/ </d05:XAddrs><d05:Scopes>   </d05:Scopes>")),
                  {{"  urn:uuid:e \n", "a:T\n  b:U", "http://x/", ""}}},
        WsdParseCase{"types in the addressing namespace count as absent",
                  Envelope(Match("d05", "<a04:Types>wsdp:Device</a04:Types><d09:Scopes>x</d09:Scopes>")),
                  {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"an element's text is all text inside it and attributes are ignored",
                  Envelope(Match("d05", "<d05:Scopes MatchBy=\"rfc\">a<x>b</x><![CDATA[c]]>&amp;&#x64;</d05:Scopes>")),
                  {{std::nullopt, std::nullopt, std::nullopt, "abc&d"}}},
        WsdParseCase{"the first of two Types elements counts",
                  Envelope(Match("d05", "<d05:Types>first</d05:Types><d05:Types>second</d05:Types>")),
                  {{std::nullopt, "first", std::nullopt, std::nullopt}}},
        WsdParseCase{"an empty match gives one record with nothing in it",
                  Envelope(Match("d05", "")),
                  {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"a match as the root element counts",
                  "<ProbeMatch xmlns=\"" + MessageD2005 + "\"/>",
                  {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"a UTF-16 declaration changes nothing in text already decoded",
                  "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + Envelope(Match("d05", Endpoint("a04", "\u00e9t\u00e9"))).substr(38),
                  {{"\u00e9t\u00e9", std::nullopt, std::nullopt, std::nullopt}}},
        WsdParseCase{"a Hello gives nothing",
                  Envelope("<d05:Hello>" + Endpoint("a04", "h") + "<d05:Types>t</d05:Types></d05:Hello>"), {}},
        WsdParseCase{"a Bye gives nothing", Envelope("<d05:Bye>" + Endpoint("a04", "h") + "</d05:Bye>"), {}},
        WsdParseCase{"a Probe from another host gives nothing",
                  Envelope("<d09:Probe><d09:Types>wsdp:Device</d09:Types></d09:Probe>"), {}},
        WsdParseCase{"an SSDP datagram gives nothing",
                  "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:x\r\n\r\n", {}},
        WsdParseCase{"an empty text gives nothing", "", {}},
        WsdParseCase{"a cut-short document gives nothing", Envelope(Match("d05", Camera)).substr(0, 300), {}},
        WsdParseCase{"an internal entity gives nothing even where its text is read",
                  "<!DOCTYPE e [<!ENTITY n \"Cam\">]>" + Envelope(Match("d05", "<d05:Scopes>&n;</d05:Scopes>")).substr(38),
                  {}},
        WsdParseCase{"an external entity gives nothing",
                  "<!DOCTYPE e [<!ENTITY f SYSTEM \"file:///etc/hostname\">]>" +
                      Envelope(Match("d05", "<d05:Scopes>&f;</d05:Scopes>")).substr(38),
                  {}},
        WsdParseCase{"an external subset gives nothing",
                  "<!DOCTYPE e SYSTEM \"http://127.0.0.1:9/x.dtd\">" + Envelope(Match("d05", "")).substr(38), {}},
        WsdParseCase{"an undeclared entity gives nothing", Envelope(Match("d05", "<d05:Scopes>&n;</d05:Scopes>")), {}},
        WsdParseCase{"nesting past the parser's depth limit gives nothing",
                  [] {
                      std::string deep;
                      for (int i = 0; i < 300; ++i)
                          deep += "<x>";
                      for (int i = 0; i < 300; ++i)
                          deep += "</x>";
                      return Envelope(Match("d05", deep));
                  }(),
                  {}}),
    test::NameMember());

// Three hundred thousand references to a nested entity: refused at the declaration, so no byte
// of it is expanded.
TEST(WsDiscoveryParserEntityTest, AnEntityBombGivesNothing)
{
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    char previous = 'a';
    for (char name = 'b'; name <= 'k'; ++name)
    {
        bomb += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i)
            bomb += std::string("&") + previous + ";";
        bomb += "\">";
        previous = name;
    }
    bomb += "]>" + Envelope(Match("d05", "<d05:Scopes>&k;</d05:Scopes>")).substr(38);
    EXPECT_THAT(WsDiscoveryResponseParser::TryParse(bomb), IsEmpty());
}

TEST(WsDiscoveryParserEntityTest, ThousandsOfMatchesGiveAsManyRecords)
{
    std::string matches;
    for (int i = 0; i < 3000; ++i)
        matches += "<d05:ProbeMatch/>";
    const auto responses = WsDiscoveryResponseParser::TryParse(Envelope("<d05:ProbeMatches>" + matches + "</d05:ProbeMatches>"));
    EXPECT_EQ(responses.size(), 3000U);
}

// The answer a real peer gave to a probe carrying a type, as the bed test captured it.
TEST(WsDiscoveryParserCapturedTest, ReadsTheWsddAnswerAsOneDevice)
{
    std::ifstream in(ORVIK_SOURCE_DIR "/tests/discovery/fixtures/wsdd-probe-matches.xml", std::ios::binary);
    ASSERT_TRUE(in) << "fixture missing";
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto responses = WsDiscoveryResponseParser::TryParse(text);
    ASSERT_EQ(responses.size(), 1U) << text;
    ASSERT_TRUE(responses[0].Types);
    EXPECT_NE(responses[0].Types->find("wsdp:Device"), std::string::npos);
    EXPECT_TRUE(responses[0].EndpointAddress);
}

} // namespace
} // namespace orvik::discovery::wsd
