// The search datagrams and the reading of replies and byebyes: exact bytes, then a table of texts
// and the record each gives.
#include "discovery/ssdp/SsdpMessage.h"
#include "discovery/ssdp/SsdpResponseParser.h"
#include "support/TestNames.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvik::discovery::ssdp
{
namespace
{

std::string Text(const SsdpSearchEntry& entry)
{
    return std::string(entry.Datagram->begin(), entry.Datagram->end());
}

TEST(SsdpMessageTest, SearchListsHoldKrThenTlAndTheBroadListAddsAllLast)
{
    const auto narrow = SsdpMessage::CreateSearchMessages();
    const auto broad = SsdpMessage::CreateBroadSearchMessages();
    ASSERT_EQ(narrow.size(), 2U);
    ASSERT_EQ(broad.size(), 3U);
    EXPECT_EQ(narrow[0].Label, "KR");
    EXPECT_EQ(narrow[1].Label, "TL");
    EXPECT_EQ(broad[0].Label, "KR");
    EXPECT_EQ(broad[1].Label, "TL");
    EXPECT_EQ(broad[2].Label, "ALL");
    EXPECT_EQ(Text(narrow[0]), "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\n"
                               "ST:urn:schemas-upnp-org:device:QuorvexKR:1\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n\r\n");
    EXPECT_EQ(Text(narrow[1]), "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\n"
                               "ST:urn:schemas-upnp-org:device:QuorvexTL:1\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n\r\n");
    EXPECT_EQ(Text(broad[2]), "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\n"
                              "ST:ssdp:all\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n\r\n");
    EXPECT_EQ(broad[2].Datagram->size(), 92U);
}

TEST(SsdpMessageTest, TwoCallsGiveEqualButSeparateArrays)
{
    const auto first = SsdpMessage::CreateBroadSearchMessages();
    const auto second = SsdpMessage::CreateBroadSearchMessages();
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_EQ(*first[i].Datagram, *second[i].Datagram);
        EXPECT_NE(first[i].Datagram.get(), second[i].Datagram.get());
    }
}

const boost::asio::ip::address Sender = boost::asio::ip::make_address("192.0.2.7");

struct SsdpParseCase
{
    std::string name;
    std::string text;
    // Null: the parser gives null.
    std::optional<SsdpResponse> expected;
};

SsdpResponse Reply(std::optional<std::string> st, std::optional<std::string> usn, std::optional<std::string> location)
{
    SsdpResponse response;
    response.ServiceType = std::move(st);
    response.UniqueServiceName = std::move(usn);
    if (location)
        response.Location = boost::urls::url(*location);
    response.SenderAddress = Sender;
    return response;
}

SsdpResponse ByeBye(std::optional<std::string> nt, std::string usn)
{
    SsdpResponse response = Reply(std::move(nt), std::move(usn), std::nullopt);
    response.IsByeBye = true;
    return response;
}

constexpr std::string_view Uuid = "2f402f80-da50-11e1-9b23-5c0a5e0a1b2c";
const std::string KrDeviceType = "urn:schemas-upnp-org:device:QuorvexKR:1";

std::string KrReply()
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: " + KrDeviceType + "\r\nUSN: uuid:" + std::string(Uuid) +
           "::" + KrDeviceType + "\r\nLOCATION: http://192.0.2.7:80/description.xml\r\n\r\n";
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class SsdpResponseParserTest : public ::testing::TestWithParam<SsdpParseCase>
{
};

TEST_P(SsdpResponseParserTest, GivesTheExpectedRecord)
{
    const SsdpParseCase& c = GetParam();
    const std::optional<SsdpResponse> parsed = SsdpResponseParser::Parse(c.text, Sender);
    EXPECT_EQ(parsed, c.expected) << "text: " << c.text;
}

const std::string UuidText = "uuid:" + std::string(Uuid);

INSTANTIATE_TEST_SUITE_P(
    Cases, SsdpResponseParserTest,
    ::testing::Values(
        SsdpParseCase{"a KR reply gives its type, uuid and location", KrReply(),
                  Reply(KrDeviceType, UuidText, "http://192.0.2.7:80/description.xml")},
        SsdpParseCase{"lower case header names give the same record", Lower(KrReply()),
                  Reply(Lower(KrDeviceType), UuidText, "http://192.0.2.7:80/description.xml")},
        SsdpParseCase{"a blank before the colon hides the location",
                  "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION : http://192.0.2.7/d.xml\r\n", Reply("x", std::nullopt,
                                                                                               std::nullopt)},
        SsdpParseCase{"a relative location is absent", "HTTP/1.1 200 OK\r\nST:x\r\nLOCATION: /description.xml\r\n",
                  Reply("x", std::nullopt, std::nullopt)},
        SsdpParseCase{"a location whose port exceeds 65535 is absent",
                  "HTTP/1.1 200 OK\r\nST:x\r\nLOCATION: http://192.0.2.7:65536/d.xml\r\n",
                  Reply("x", std::nullopt, std::nullopt)},
        SsdpParseCase{"a location with port 65535 is kept",
                  "HTTP/1.1 200 OK\r\nST:x\r\nLOCATION: http://192.0.2.7:65535/d.xml\r\n",
                  Reply("x", std::nullopt, "http://192.0.2.7:65535/d.xml")},
        SsdpParseCase{"a location with a fragment is no absolute URI",
                  "HTTP/1.1 200 OK\r\nST:x\r\nLOCATION: http://192.0.2.7/d.xml#top\r\n",
                  Reply("x", std::nullopt, std::nullopt)},
        SsdpParseCase{"an ST of blanks only is empty not absent", "HTTP/1.1 200 OK\r\nST:   \r\n",
                  Reply("", std::nullopt, std::nullopt)},
        SsdpParseCase{"a byebye gives the NT value and no location even with a LOCATION header",
                  "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: " +
                      UuidText + "::upnp:rootdevice\r\nLOCATION: http://192.0.2.7/d.xml\r\n\r\n",
                  ByeBye("upnp:rootdevice", UuidText)},
        SsdpParseCase{"a byebye with an empty USN and no uuid gives null although it holds ST",
                  "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: x\r\nNTS: ssdp:byebye\r\nUSN:\r\n\r\n",
                  std::nullopt},
        SsdpParseCase{"an alive notification is read as a reply without ST",
                  "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: " +
                      UuidText + "\r\nLOCATION: http://192.0.2.7/d.xml\r\n\r\n",
                  Reply(std::nullopt, UuidText, "http://192.0.2.7/d.xml")},
        SsdpParseCase{"a USN of two words joined by a double colon gives the first word",
                  "HTTP/1.1 200 OK\r\nST:x\r\nUSN: first::second\r\n", Reply("x", "first", std::nullopt)},
        SsdpParseCase{"a uuid USN without double colon is kept whole",
                  "HTTP/1.1 200 OK\r\nST:x\r\nUSN:  " + UuidText + "  \r\n", Reply("x", UuidText, std::nullopt)},
        SsdpParseCase{"a uuid on a later line than the USN is taken from there",
                  "HTTP/1.1 200 OK\r\nUSN: plain\r\nX-ID: UUID:abc::tail\r\nST:x\r\n", Reply("x", "UUID:abc", std::nullopt)},
        SsdpParseCase{"a header value runs to CR LF only not to a bare line feed",
                  "HTTP/1.1 200 OK\nST:a\nUSN:b\r\n", Reply("a\nUSN:b", "b", std::nullopt)},
        SsdpParseCase{"a text without ST that is no byebye gives null", "HTTP/1.1 200 OK\r\nUSN: uuid:1\r\n",
                  std::nullopt},
        SsdpParseCase{"an empty text gives null", "", std::nullopt},
        SsdpParseCase{"a reply holding nothing usable is still a record", "HOST: a\r\n",
                  Reply(std::nullopt, std::nullopt, std::nullopt)}),
    test::NameMember());

TEST(SsdpResponseParserTest, ARecordPrintsItsMembersInOrder)
{
    const SsdpResponse response = Reply(KrDeviceType, UuidText, "http://192.0.2.7:80/description.xml");
    EXPECT_EQ(response.ToString(), "SsdpResponse { ServiceType = " + KrDeviceType + ", UniqueServiceName = " + UuidText +
                                       ", Location = http://192.0.2.7:80/description.xml, IsByeBye = False, "
                                       "SenderAddress = 192.0.2.7 }");
}

TEST(SsdpResponseParserTest, EveryTruncationOfARealReplyParsesWithoutFault)
{
    const std::string reply = KrReply();
    for (std::size_t length = 0; length <= reply.size(); ++length)
    {
        const auto parsed = SsdpResponseParser::Parse(std::string_view(reply).substr(0, length), Sender);
        if (parsed && parsed->Location)
        {
            EXPECT_TRUE(SsdpResponseParser::ParseAbsoluteLocation(parsed->Location->buffer())) << length;
        }
    }
}

} // namespace
} // namespace orvik::discovery::ssdp
