#include "records/xml/PageValues.h"
#include "records/xml/XmlPage.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace
{

using orvik::records::XmlAttribute;
using orvik::records::XmlLoadOptions;
using orvik::records::XmlPage;
using orvik::records::XmlPageError;

using PageText = std::optional<std::string>;

// ---- element lookup and text ----------------------------------------------------------------

struct LookupCase
{
    const char* name;
    std::string page;
    const char* element;
    PageText expected;
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.name;
}

class XmlPageLookup : public testing::TestWithParam<LookupCase>
{
};

TEST_P(XmlPageLookup, FindsTheFirstElementByLocalNameAndJoinsItsText)
{
    const auto& c = GetParam();
    const XmlPage page = XmlPage::Load(c.page);
    EXPECT_EQ(page.GetElement(c.element), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, XmlPageLookup,
    testing::Values(
        LookupCase{"NameCaseIgnoredTwoLevelsDown", "<root><device><x><FwVer>1.2</FwVer></x></device></root>", "fwver",
                   "1.2"},
        LookupCase{"PrefixedElementMatches",
                   R"(<root xmlns:q="urn:q"><q:modelNumber>KR-131</q:modelNumber></root>)", "modelnumber",
                   "KR-131"},
        LookupCase{"RootItselfIsSearched", "<UDN>uuid:1</UDN>", "udn", "uuid:1"},
        LookupCase{"EarlierNestedWinsOverLaterShallow",
                   "<root><a><b><url>/first.png</url></b></a><url>/second.png</url></root>", "url", "/first.png"},
        LookupCase{"TextChildAndCdataJoined", "<root><a>1<b>2</b><![CDATA[3]]></a></root>", "a", "123"},
        LookupCase{"TextKeptUntrimmed", "<root><sip> 10.0.0.5 </sip></root>", "sip", " 10.0.0.5 "},
        LookupCase{"EmptyTagIsEmptyText", "<root><upg/></root>", "upg", ""},
        LookupCase{"BlanksOnlyReadAsEmptyText", "<root><fwt>  \n\t </fwt></root>", "fwt", ""},
        LookupCase{"IndentationBetweenChildrenDropped", "<root><a>\n  <b>x</b>\n  <c>y</c>\n</a></root>", "a", "xy"},
        LookupCase{"WhiteSpaceOnlyCdataKept", "<root><a><![CDATA[ ]]></a></root>", "a", " "},
        LookupCase{"PredefinedAndCharacterReferences", "<root><a>&lt;&amp;&#65;&#x42;</a></root>", "a", "<&AB"},
        LookupCase{"InternalEntityExpanded",
                   R"(<!DOCTYPE root [<!ENTITY maker "Quorvex"><!ENTITY full "&maker; Ltd">]>)"
                   "<root><manufacturer>&full;</manufacturer></root>",
                   "manufacturer", "Quorvex Ltd"},
        LookupCase{"Utf16PageDecoded",
                   std::string("\xFF\xFE<\0r\0>\0\xE9\0<\0/\0r\0>\0", 18), "r", "\xC3\xA9"},
        LookupCase{"Latin1DeclarationDecoded", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>", "r",
                   "\xC3\xA9"},
        LookupCase{"MissingElementIsNull", "<root><a>1</a></root>", "b", std::nullopt},
        LookupCase{"NameMustMatchWhole", "<root><fwver2>1</fwver2></root>", "fwver", std::nullopt},
        LookupCase{"ShorterNameIsNoMatch", "<root><fw>1</fw></root>", "fwver", std::nullopt},
        LookupCase{"FirstOfTheSameNameInAnyCaseWins", "<root><A>1</A><a>2</a><b><A>3</A></b></root>", "a", "1"},
        LookupCase{"BlanksBesideTextKept", "<root><a> <b>x</b> y <c/> </a></root>", "a", "x y "},
        LookupCase{"BlanksAfterAReferenceKept", "<root><a>&amp; <b/></a></root>", "a", "& "},
        LookupCase{"BlanksAfterCdataDropped", "<root><a><![CDATA[c]]> <b/></a></root>", "a", "c"}),
    [](const auto& info) { return std::string(info.param.name); });

// Many names, each twice (the second time in upper case, later in the page): every lookup finds
// the first of its name and no other name's element.
TEST(XmlPage, AmongManyNamesEachLookupFindsTheFirstOfItsName)
{
    constexpr int Names = 600;
    std::string body = "<root>";
    for (int n = 0; n < Names; ++n)
        body += "<e" + std::to_string(n) + ">first " + std::to_string(n) + "</e" + std::to_string(n) + ">";
    for (int n = 0; n < Names; ++n)
        body += "<x><E" + std::to_string(n) + ">second</E" + std::to_string(n) + "></x>";
    body += "</root>";
    const XmlPage page = XmlPage::Load(body);
    for (int n = 0; n < Names; ++n)
        ASSERT_EQ(page.GetElement("E" + std::to_string(n)), "first " + std::to_string(n)) << n;
    EXPECT_EQ(page.GetElement("e" + std::to_string(Names)), std::nullopt);
    EXPECT_EQ(page.GetElement("x"), "second");
    EXPECT_EQ(page.GetElement(""), std::nullopt);
}

TEST(XmlPage, KeepsWhiteSpaceOnlyTextWhenAsked)
{
    const XmlPage page = XmlPage::Load("<root><a> <b>x</b> </a><fwt>  </fwt></root>", XmlLoadOptions{true});
    EXPECT_EQ(page.GetElement("a"), " x ");
    EXPECT_EQ(page.GetElement("fwt"), "  ");
}

TEST(XmlPage, FirstPresentNameWinsEvenWhenEmpty)
{
    const XmlPage page = XmlPage::Load("<root><software>1.2</software><fwver/><nop>abc</nop><noports>4</noports></root>");
    EXPECT_EQ(page.GetElementAny({"fwver", "software"}), "");
    EXPECT_EQ(page.GetElementAny({"version", "software"}), "1.2");
    EXPECT_EQ(page.GetElementAny({"a", "b"}), std::nullopt);
    EXPECT_EQ(orvik::records::ParsePageInteger(page.GetElementAny({"nop", "noports"})), 0);
}

TEST(XmlPage, IntegersAndFlagsComeFromTheElementText)
{
    const XmlPage page = XmlPage::Load(
        "<root><a> 42 </a><b>4.0</b><chkconn>2</chkconn><off>0</off><word>abc</word></root>");
    EXPECT_EQ(page.GetInteger("a"), 42);
    EXPECT_EQ(page.GetInteger("b"), 0);
    EXPECT_EQ(page.GetInteger("missing"), 0);
    EXPECT_TRUE(page.GetFlag("chkconn"));
    EXPECT_FALSE(page.GetFlag("off"));
    EXPECT_FALSE(page.GetFlag("word"));
    EXPECT_FALSE(page.GetFlag("missing"));
}

TEST(XmlPage, ElementsGiveAttributesAndChildrenInDocumentOrder)
{
    const XmlPage page = XmlPage::Load(
        R"(<root xmlns:q="urn:q"><q:fwt xmlns:x="urn:x" mcuID0="A1" q:FLASH="256KB" rev="B" e="">Tiva)"
        R"(<LINE name="a"/>text<line id="b"><v>1</v></line></q:fwt></root>)");
    const auto fwt = page.FindElement("FWT");
    ASSERT_TRUE(fwt);
    EXPECT_EQ(fwt->LocalName(), "fwt");
    EXPECT_EQ(fwt->QualifiedName(), "q:fwt");
    EXPECT_EQ(fwt->Attributes(), (std::vector<XmlAttribute>{
                                     {"x", "urn:x"}, {"mcuID0", "A1"}, {"FLASH", "256KB"}, {"rev", "B"}, {"e", ""}}));
    EXPECT_EQ(fwt->Attribute("mcuID0"), "A1");
    EXPECT_EQ(fwt->Attribute("mcuid0"), std::nullopt); // attribute names are exact
    EXPECT_EQ(fwt->Attribute("q:FLASH"), "256KB");
    EXPECT_EQ(fwt->Attribute("FLASH"), std::nullopt);
    EXPECT_EQ(fwt->Attribute("e"), "");

    const auto children = fwt->ChildElements();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].LocalName(), "LINE");
    EXPECT_EQ(children[0].Attribute("name"), "a");
    EXPECT_EQ(children[1].Attribute("id"), "b");
    EXPECT_EQ(children[1].ChildElements().at(0).Text(), "1");
    EXPECT_EQ(fwt->Text(), "Tivatext1");
    EXPECT_EQ(page.Root().LocalName(), "root");
}

// ---- what loading refuses or never does -----------------------------------------------------

TEST(XmlPage, MalformedBodiesFailWithTheParsersReason)
{
    for (const std::string body : {"", "<html><body>Not found</body>", "<a></b>", "<a>&undefined;</a>", "plain text",
                                   "<a/><b/>"})
    {
        try
        {
            XmlPage::Load(body);
            ADD_FAILURE() << "loaded: " << body;
        }
        catch (const XmlPageError& error)
        {
            EXPECT_TRUE(std::string(error.what()).starts_with("The page is not a well-formed XML document"))
                << error.what();
        }
    }
}

TEST(XmlPage, NeverReadsAnExternalEntityOrDtd)
{
    orvik::test::TempDir dir;
    const auto secret = dir.Path() / "secret.txt";
    std::ofstream(secret) << "leaked";
    const auto dtd = dir.Path() / "defaults.dtd";
    std::ofstream(dtd) << R"(<!ENTITY fromDtd "leaked"><!ATTLIST root extra CDATA "leaked">)";

    const XmlPage page = XmlPage::Load(R"(<!DOCTYPE root SYSTEM "file://)" + dtd.string() +
                                       R"(" [<!ENTITY file SYSTEM "file://)" + secret.string() +
                                       R"(">]><root><a>x&file;y</a></root>)");
    EXPECT_EQ(page.GetElement("a"), "xy");
    EXPECT_EQ(page.Root().Attributes(), std::vector<XmlAttribute>{});

    // An entity that only the external DTD declares stays unknown and gives nothing.
    const XmlPage onlyExternal =
        XmlPage::Load(R"(<!DOCTYPE root SYSTEM "file://)" + dtd.string() + R"("><root>a&fromDtd;b</root>)");
    EXPECT_EQ(onlyExternal.Root().Text(), "ab");
}

TEST(XmlPage, RefusesEntitiesThatExpandBeyondBounds)
{
    std::string entities = R"(<!ENTITY e0 "lollollollollollollollollollol">)";
    for (int i = 1; i <= 9; ++i)
    {
        entities += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            entities += "&e" + std::to_string(i - 1) + ";";
        entities += "\">";
    }
    EXPECT_THROW(XmlPage::Load("<!DOCTYPE root [" + entities + "]><root><a>&e9;</a></root>"), XmlPageError);
}

TEST(XmlPage, RefusesOneEntityRepeatedBeyondBounds)
{
    // Few bytes on the wire, a gigabyte once read: in element text and in an attribute value.
    const std::string entity = R"(<!DOCTYPE r [<!ENTITY big ")" + std::string(50'000, 'x') + R"(">]>)";
    std::string references;
    for (int i = 0; i < 20'000; ++i)
        references += "&big;";
    EXPECT_THROW(XmlPage::Load(entity + "<r><model>" + references + "</model></r>"), XmlPageError);
    EXPECT_THROW(XmlPage::Load(entity + "<r><fwt FLASH=\"" + references + "\"/></r>"), XmlPageError);

    // The same entity a few times is an ordinary page.
    const XmlPage page = XmlPage::Load(entity + "<r><model>&big;&big;</model></r>");
    EXPECT_EQ(page.GetElement("model")->size(), 100'000u);
}

} // namespace
