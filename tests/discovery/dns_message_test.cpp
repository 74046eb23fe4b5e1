// The DNS codec: the query bytes it sends, the records it reads, and what bad input gets.
#include "discovery/mdns/DnsMessage.h"

#include "support/CapturedMdnsAnswers.h"
#include "support/DnsPacket.h"
#include "support/TestNames.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery::mdns
{

void PrintTo(const DnsRecord& r, std::ostream* out)
{
    *out << "{" << r.Name << " type " << r.Type << " ttl " << r.Ttl;
    if (!r.Address.empty())
        *out << " address " << r.Address;
    if (!r.PtrTarget.empty())
        *out << " ptr " << r.PtrTarget;
    if (!r.SrvTarget.empty())
        *out << " srv " << r.Priority << "/" << r.Weight << "/" << r.Port << " " << r.SrvTarget;
    if (r.TxtData)
        *out << " txt " << testing::PrintToString(*r.TxtData);
    *out << "}";
}

namespace
{

using test::DnsPacket;
using Bytes = std::vector<std::uint8_t>;

struct QueryCase
{
    std::string name;
    std::string query;
    std::string hex;
};

void PrintTo(const QueryCase& c, std::ostream* out)
{
    *out << c.name;
}

class DnsQueryTest : public testing::TestWithParam<QueryCase>
{
};

const std::string Enumeration46 = "00 00 00 00 00 01 00 00 00 00 00 00 09 5f 73 65 72 76 69 63 65 73 07 5f 64 6e 73 2d "
                                  "73 64 04 5f 75 64 70 05 6c 6f 63 61 6c 00 00 0c 00 01";

TEST_P(DnsQueryTest, BuildsExactlyTheseBytes)
{
    const Bytes built = DnsMessageBuilder::CreatePtrQuery(GetParam().query);
    EXPECT_EQ(test::Hex(built), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DnsQueryTest,
    testing::Values(
        QueryCase{"enumeration name with its final dot", "_services._dns-sd._udp.local.", Enumeration46},
        QueryCase{"enumeration name without the final dot", "_services._dns-sd._udp.local", Enumeration46},
        QueryCase{"enumeration name with extra dots at both ends", "..._services._dns-sd._udp.local...", Enumeration46},
        QueryCase{"http service type", "_http._tcp.local.",
                  "00 00 00 00 00 01 00 00 00 00 00 00 05 5f 68 74 74 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00 00 0c "
                  "00 01"},
        QueryCase{"empty name gives the root question", "", "00 00 00 00 00 01 00 00 00 00 00 00 00 00 0c 00 01"},
        QueryCase{"two dots in a row give no empty label", "a..b", "00 00 00 00 00 01 00 00 00 00 00 00 01 61 01 62 00 "
                                                                  "00 0c 00 01"},
        QueryCase{"a two-byte character counts two in the length", "caf\xC3\xA9",
                  "00 00 00 00 00 01 00 00 00 00 00 00 05 63 61 66 c3 a9 00 00 0c 00 01"}),
    test::NameMember());

TEST(DnsQueryBuilder, RefusesLabelsOver63BytesAndNamesBeyondTheWorkBuffer)
{
    EXPECT_NO_THROW(DnsMessageBuilder::CreatePtrQuery(std::string(63, 'a')));
    EXPECT_THROW(DnsMessageBuilder::CreatePtrQuery(std::string(64, 'a')), std::invalid_argument);
    std::string longName;
    for (int i = 0; i < 8; ++i)
        longName += std::string(63, 'a') + ".";
    EXPECT_THROW(DnsMessageBuilder::CreatePtrQuery(longName), std::invalid_argument);
}

DnsRecord Rec(std::string name, std::uint16_t type)
{
    DnsRecord r;
    r.Name = std::move(name);
    r.Type = type;
    r.Ttl = 120;
    return r;
}
DnsRecord A(std::string name, std::string address)
{
    DnsRecord r = Rec(std::move(name), TypeA);
    r.Address = std::move(address);
    return r;
}
DnsRecord Ptr(std::string name, std::string target)
{
    DnsRecord r = Rec(std::move(name), TypePtr);
    r.PtrTarget = std::move(target);
    return r;
}
DnsRecord Srv(std::string name, std::uint16_t port, std::string target)
{
    DnsRecord r = Rec(std::move(name), TypeSrv);
    r.Port = port;
    r.SrvTarget = std::move(target);
    return r;
}
DnsRecord Txt(std::string name, TxtMap map)
{
    DnsRecord r = Rec(std::move(name), TypeTxt);
    r.TxtData = std::move(map);
    return r;
}

struct DnsParseCase
{
    DnsParseCase(std::string name_, DnsPacket packet_, bool message_, std::vector<DnsRecord> answers_ = {},
              std::vector<DnsRecord> additionals_ = {}, std::uint16_t id_ = 0, bool response_ = true)
        : name(std::move(name_)), packet(std::move(packet_)), message(message_), answers(std::move(answers_)),
          additionals(std::move(additionals_)), id(id_), response(response_)
    {
    }

    std::string name;
    DnsPacket packet;
    // False: no message.
    bool message;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> additionals;
    std::uint16_t id;
    bool response;
};

void PrintTo(const DnsParseCase& c, std::ostream* out)
{
    *out << c.name;
}

class DnsParseTest : public testing::TestWithParam<DnsParseCase>
{
};

TEST_P(DnsParseTest, ReadsTheRecordsItCanAndSkipsTheRest)
{
    const DnsParseCase& c = GetParam();
    const std::optional<DnsMessage> parsed = DnsMessageParser::TryParse(c.packet.Span());
    SCOPED_TRACE("packet: " + test::Hex(c.packet.Data()));
    ASSERT_EQ(parsed.has_value(), c.message);
    if (!parsed)
        return;
    EXPECT_EQ(parsed->Id, c.id);
    EXPECT_EQ(parsed->IsResponse, c.response);
    EXPECT_THAT(parsed->Answers, testing::ElementsAreArray(c.answers));
    EXPECT_THAT(parsed->Additionals, testing::ElementsAreArray(c.additionals));
}

DnsPacket P()
{
    return DnsPacket();
}

// 255 octets in wire form: three labels of 63 and one of 61, each with its length byte, and the
// root label.
const std::string Longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                            std::string(61, 'd');

INSTANTIATE_TEST_SUITE_P(
    Messages, DnsParseTest,
    testing::Values(
        DnsParseCase{"eleven bytes are no message", P().Bytes({0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        DnsParseCase{"a bare header is a message with no records", P().Header(0x1234, 0x8400, 0, 0, 0, 0), true, {}, {},
                  0x1234},
        DnsParseCase{"QR clear is read as a query", P().Header(7, 0x0000, 0, 1, 0, 0).A("h.local", {10, 0, 0, 1}), true,
                  {A("h.local", "10.0.0.1")}, {}, 7, false},
        DnsParseCase{"ANCOUNT 3 over two records gives two answers",
                  P().Response(3).A("a.local", {192, 168, 1, 20}).Ptr("_ipp._tcp.local", "p._ipp._tcp.local"), true,
                  {A("a.local", "192.168.1.20"), Ptr("_ipp._tcp.local", "p._ipp._tcp.local")}},
        DnsParseCase{"authority records join the answers and additionals stay apart",
                  P().Header(0, 0x8400, 0, 1, 1, 1).A("a.local", {1, 2, 3, 4}).A("b.local", {5, 6, 7, 8}).A(
                      "c.local", {9, 9, 9, 9}),
                  true, {A("a.local", "1.2.3.4"), A("b.local", "5.6.7.8")}, {A("c.local", "9.9.9.9")}},
        DnsParseCase{"a question is skipped before the answers",
                  P().Header(0, 0x8400, 1, 1, 0, 0).Name("_http._tcp.local").U16(12).U16(1).A("h.local", {1, 1, 1, 1}),
                  true, {A("h.local", "1.1.1.1")}},
        DnsParseCase{"a question pointer without its second byte is no message",
                  P().Header(0, 0x8400, 1, 0, 0, 0).U8(0xC0), false},
        DnsParseCase{"a question whose type and class pass the end is no message",
                  P().Header(0, 0x8400, 1, 0, 0, 0).Name("x.local").U16(12), false},
        DnsParseCase{"an A record of six bytes is skipped and the next is read",
                  P().Response(2).Name("bad.local").Fixed(1, 6).Bytes({1, 2, 3, 4, 5, 6}).A("ok.local", {192, 168, 1, 20}),
                  true, {A("ok.local", "192.168.1.20")}},
        DnsParseCase{"an AAAA record gives the standard IPv6 text",
                  P().Response(1).Name("v6.local").Fixed(28, 16).Bytes(
                      {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                  true, {[] { DnsRecord r = Rec("v6.local", TypeAaaa); r.Address = "fe80::1"; return r; }()}},
        DnsParseCase{"record data running past the end is skipped and the records before it stay",
                  P().Response(2).A("a.local", {1, 2, 3, 4}).Name("b.local").Fixed(16, 40).Bytes({3, 'a', '=', 'b'}),
                  true, {A("a.local", "1.2.3.4")}},
        // The next count starts on the byte after the zero, inside the skipped record's fields.
        DnsParseCase{"a root owner name is skipped and the next count reads on after its zero byte",
                  P().Response(2).U8(0).Fixed(1, 4).Bytes({1, 1, 1, 1}).A("next.local", {2, 2, 2, 2}), true},
        DnsParseCase{"a label then a pointer to an earlier name reads as one name",
                  P().Response(2).Ptr("_ipp._tcp.local", "x.local").Labels("printer").Pointer(12).Fixed(1, 4).Bytes(
                      {1, 2, 3, 4}),
                  true, {Ptr("_ipp._tcp.local", "x.local"), A("printer._ipp._tcp.local", "1.2.3.4")}},
        DnsParseCase{"a self-pointer fails after 128 jumps and ends the section",
                  P().Response(2, 1).Pointer(12).Fixed(1, 4).Bytes({1, 2, 3, 4}), true},
        DnsParseCase{"a pointer loop between two names fails the owner and ends the section",
                  P().Response(1).Pointer(14).Pointer(12).Fixed(1, 4).Bytes({1, 2, 3, 4}), true},
        DnsParseCase{"a forward pointer is followed",
                  P().Response(1).Pointer(12 + 2 + 14).Fixed(1, 4).Bytes({1, 2, 3, 4}).Name("fwd.local"), true,
                  {A("fwd.local", "1.2.3.4")}},
        DnsParseCase{"65535 answers over no records give a message without records",
                  P().Header(0, 0x8400, 0, 0xFFFF, 0xFFFF, 0xFFFF), true},
        DnsParseCase{"65535 answers over one record give that record",
                  P().Header(0, 0x8400, 0, 0xFFFF, 0, 0).A("one.local", {1, 2, 3, 4}), true,
                  {A("one.local", "1.2.3.4")}},
        DnsParseCase{"an SRV record gives priority weight port and target",
                  P().Response(1).Srv("svc._http._tcp.local", 5353, "host.local"), true,
                  {Srv("svc._http._tcp.local", 5353, "host.local")}},
        DnsParseCase{"an SRV record with the root target is skipped",
                  P().Response(2).Srv("svc._http._tcp.local", 80, "").A("h.local", {1, 2, 3, 4}), true,
                  {A("h.local", "1.2.3.4")}},
        DnsParseCase{"an SRV record shorter than six bytes is skipped",
                  P().Response(2).Name("s.local").Fixed(33, 5).Bytes({0, 0, 0, 0, 0}).A("h.local", {1, 2, 3, 4}), true,
                  {A("h.local", "1.2.3.4")}},
        DnsParseCase{"the TXT map keeps the last value of a key",
                  P().Response(1).Txt("i._http._tcp.local", {"model=X1", "md=", "flag", "=odd", "a=b=c", "model=X2"}),
                  true,
                  {Txt("i._http._tcp.local",
                       {{"model", "X2"}, {"md", ""}, {"flag", ""}, {"=odd", ""}, {"a", "b=c"}})}},
        DnsParseCase{"TXT keys differ by case", P().Response(1).Txt("i.local", {"Model=Y", "model=Z"}), true,
                  {Txt("i.local", {{"Model", "Y"}, {"model", "Z"}})}},
        DnsParseCase{"a TXT length past the record data ends the map",
                  P().Response(1).Name("i.local").Fixed(16, 6).Bytes({3, 'a', '=', 'b', 9, 'c'}), true,
                  {Txt("i.local", {{"a", "b"}})}},
        DnsParseCase{"a TXT record of one empty string gives an empty map",
                  P().Response(1).Name("i.local").Fixed(16, 1).U8(0), true, {Txt("i.local", {})}},
        DnsParseCase{"invalid UTF-8 in labels and TXT strings becomes the replacement character",
                  P().Response(1).Labels("x").Bytes({2, 0xC3, 0x28, 0}).Fixed(16, 5).Bytes(
                      {4, 'k', '=', 0xFF, 'v'}),
                  true, {Txt("x.\xEF\xBF\xBD(", {{"k", "\xEF\xBF\xBDv"}})}},
        DnsParseCase{"records of class 0x8001 and class 3 are read alike",
                  P().Response(2).Name("a.local").Fixed(1, 4, 0x8001).Bytes({1, 1, 1, 1}).Name("b.local").Fixed(
                      1, 4, 3).Bytes({2, 2, 2, 2}),
                  true, {A("a.local", "1.1.1.1"), A("b.local", "2.2.2.2")}},
        DnsParseCase{"an unknown type is skipped", P().Response(2).Name("n.local").Fixed(47, 2).U16(0).A("h.local", {1, 2, 3, 4}),
                  true, {A("h.local", "1.2.3.4")}},
        DnsParseCase{"a name of 255 octets is read", P().Response(1).A(Longest, {1, 2, 3, 4}), true, {A(Longest, "1.2.3.4")}},
        DnsParseCase{"a name of 256 octets is no name and ends the section",
                  P().Response(2).A(Longest + "e", {1, 2, 3, 4}).A("h.local", {1, 2, 3, 4}), true},
        DnsParseCase{"a PTR target passing 255 octets through pointers skips the record",
                  P().Response(2).Labels(std::string(63, 'a')).Labels(std::string(63, 'b')).Labels(std::string(63, 'c'))
                      .Labels(std::string(60, 'd')).U8(0).Fixed(16, 0)
                      .Name("_x._tcp.local").Fixed(12, 4).Labels("z").Pointer(12),
                  true,
                  {Txt(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(60, 'd'),
                       {})}}),
    test::NameMember());

struct NameCase
{
    std::string name;
    DnsPacket packet;
    std::size_t start;
    std::optional<std::string> expected;
    std::size_t position;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

class DnsNameTest : public testing::TestWithParam<NameCase>
{
};

TEST_P(DnsNameTest, ReadsTheNameAndLeavesThePositionByTheRules)
{
    const NameCase& c = GetParam();
    std::size_t position = c.start;
    EXPECT_EQ(DnsMessageParser::ReadName(c.packet.Span(), position), c.expected) << test::Hex(c.packet.Data());
    EXPECT_EQ(position, c.position);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DnsNameTest,
    testing::Values(
        NameCase{"a whole name moves past its zero byte", P().Name("_ipp._tcp.local").U8(7), 0, "_ipp._tcp.local", 17},
        NameCase{"a label then a pointer ends just past the pointer",
                 P().Name("_ipp._tcp.local").Labels("printer").Pointer(0).U8(7), 17, "printer._ipp._tcp.local", 27},
        NameCase{"a name cut off after one label is that label and the position stays", P().U8(0).Labels("tail"), 1,
                 "tail", 1},
        NameCase{"the root name is no name but moves past its zero byte", P().U8(0), 0, std::nullopt, 1},
        NameCase{"a pointer without its second byte is no name", P().Labels("a").U8(0xC0), 0, std::nullopt, 0},
        NameCase{"a self-pointer is no name after 128 jumps", P().Pointer(0), 0, std::nullopt, 2},
        NameCase{"a pointer past the end ends the name with what was read", P().Labels("a").Pointer(0x3FFF), 0, "a", 4},
        NameCase{"a label running past the end is no name", P().U8(9).Text("abc"), 0, std::nullopt, 0},
        NameCase{"a reserved length of 64 is read as a length", P().U8(64).Text(std::string(64, 'r')).U8(0), 0,
                 std::string(64, 'r'), 66}),
    test::NameMember());

// A record that fails without moving the position is read once, not once per remaining count: a
// datagram full of pointers that each expand to a long name costs one name per record.
TEST(DnsParserWork, ARecordThatMakesNoProgressEndsItsSection)
{
    // A 250-octet name, then records whose owner names are that name plus pointer chains.
    DnsPacket packet;
    packet.Header(0, 0x8400, 0, 0xFFFF, 0, 0xFFFF);
    // The owner name is cut off by the end of the data: it reads as a name, but its fixed fields
    // are missing and the position stays put.
    packet.Labels(std::string(60, 'x'));
    const auto parsed = DnsMessageParser::TryParse(packet.Span());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->Answers.empty());
    EXPECT_TRUE(parsed->Additionals.empty());
}

TEST(DnsParserTruncation, EveryPrefixOfAFullAnswerParsesOrIsRefusedWithoutFailing)
{
    DnsPacket full;
    full.Response(4, 2)
        .Ptr("_ipp._tcp.local", "Office Printer._ipp._tcp.local")
        .Srv("Office Printer._ipp._tcp.local", 631, "prn1.local")
        .Txt("Office Printer._ipp._tcp.local", {"mfg=VendorA", "md=M100"})
        .A("prn1.local", {192, 168, 1, 50})
        .Name("prn1.local").Fixed(28, 16).Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})
        .Labels("alias").Pointer(12).Fixed(1, 4).Bytes({10, 0, 0, 1});
    const auto whole = DnsMessageParser::TryParse(full.Span());
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->Answers.size(), 4u);
    ASSERT_EQ(whole->Additionals.size(), 2u);
    for (std::size_t length = 0; length < full.Size(); ++length)
    {
        const auto prefix = full.Span().first(length);
        const auto parsed = DnsMessageParser::TryParse(prefix);
        ASSERT_EQ(parsed.has_value(), length >= DnsMessageParser::HeaderSize) << "length " << length;
        if (!parsed)
            continue;
        // A prefix never yields more than the whole, and what it yields is the whole's start.
        ASSERT_LE(parsed->Answers.size(), whole->Answers.size()) << "length " << length;
        for (std::size_t i = 0; i < parsed->Answers.size(); ++i)
            EXPECT_EQ(parsed->Answers[i], whole->Answers[i]) << "length " << length;
    }
}

TEST(DnsParserCaptured, ARespondersAggregatedAnswerReadsWhole)
{
    const auto parsed = DnsMessageParser::TryParse(std::as_bytes(std::span(test::captured::AllAnswer)));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->IsResponse);
    ASSERT_EQ(parsed->Answers.size(), 10u);
    DnsRecord ptr = Ptr("_ipp._tcp.local", "Office Printer._ipp._tcp.local");
    ptr.Ttl = 4500;
    EXPECT_THAT(parsed->Answers, testing::Contains(ptr));
    EXPECT_THAT(parsed->Answers, testing::Contains(Srv("Office Printer._ipp._tcp.local", 631, "prn1.local")));
    DnsRecord printer = A("prn1.local", "192.0.2.12");
    EXPECT_THAT(parsed->Answers, testing::Contains(printer));
    DnsRecord txt = Txt("KR-726 Line 4._http._tcp.local", {{"manufacturer", "Quorvex"}, {"model", "KR-726"}});
    txt.Ttl = 4500;
    EXPECT_THAT(parsed->Answers, testing::Contains(txt));
}

// Every prefix of a real answer: a header's worth or more is a message holding the records
// that are whole in it; less is none. Nothing fails and nothing is invented.
TEST(DnsParserCaptured, EveryPrefixOfARespondersAnswerGivesOnlyItsWholeRecords)
{
    const auto full = std::as_bytes(std::span(test::captured::AllAnswer));
    const auto whole = DnsMessageParser::TryParse(full);
    ASSERT_TRUE(whole);
    for (std::size_t length = 0; length < full.size(); ++length)
    {
        const auto parsed = DnsMessageParser::TryParse(full.first(length));
        ASSERT_EQ(parsed.has_value(), length >= DnsMessageParser::HeaderSize) << "length " << length;
        if (!parsed)
            continue;
        ASSERT_LT(parsed->Answers.size(), whole->Answers.size()) << "length " << length;
        for (const DnsRecord& record : parsed->Answers)
            EXPECT_THAT(whole->Answers, testing::Contains(record)) << "length " << length;
    }
}

} // namespace
} // namespace orvik::discovery::mdns
