#include "service/stdio/InputDecoder.h"
#include "service/stdio/LineSplitter.h"

#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

namespace {

using orvik::service::InputDecoder;
using orvik::service::InputEncoding;
using orvik::service::LineSplitter;

const std::string kFffd = "\xEF\xBF\xBD";

std::string Utf8Of(const std::u32string& text)
{
    std::string out;
    for (char32_t c : text)
    {
        if (c < 0x80)
        {
            out += static_cast<char>(c);
        }
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void PutUnit(std::string& out, std::uint32_t unit, int bytes, bool bigEndian)
{
    for (int i = 0; i < bytes; ++i)
    {
        const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        out += static_cast<char>((unit >> shift) & 0xFF);
    }
}

// The text in the given encoding, without a byte-order mark.
std::string Encode(InputEncoding encoding, const std::u32string& text)
{
    if (encoding == InputEncoding::Utf8)
    {
        return Utf8Of(text);
    }
    std::string out;
    const bool bigEndian = encoding == InputEncoding::Utf16Be || encoding == InputEncoding::Utf32Be;
    for (char32_t c : text)
    {
        if (encoding == InputEncoding::Utf32Le || encoding == InputEncoding::Utf32Be)
        {
            PutUnit(out, c, 4, bigEndian);
        }
        else if (c >= 0x10000)
        {
            PutUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, bigEndian);
            PutUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, bigEndian);
        }
        else
        {
            PutUnit(out, c, 2, bigEndian);
        }
    }
    return out;
}

// Decodes the bytes as chunks cut at the given offsets.
std::string DecodeInChunks(const std::string& bytes, const std::vector<std::size_t>& cuts)
{
    InputDecoder decoder;
    std::string out;
    std::size_t from = 0;
    for (std::size_t cut : cuts)
    {
        decoder.Decode(std::string_view(bytes).substr(from, cut - from), out);
        from = cut;
    }
    decoder.Decode(std::string_view(bytes).substr(from), out);
    decoder.Finish(out);
    return out;
}

// The output must not depend on where the input was cut: in two at every offset, and byte by byte.
void ExpectSameForEveryCut(const std::string& bytes, const std::string& expected)
{
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
    {
        ASSERT_EQ(DecodeInChunks(bytes, {cut}), expected) << "cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < bytes.size(); ++i)
    {
        everyByte.push_back(i);
    }
    ASSERT_EQ(DecodeInChunks(bytes, everyByte), expected) << "byte by byte";
}

struct MarkCase
{
    const char* name;
    std::string mark;
    InputEncoding encoding;
};

// Prints the case by its name in test listings.
void PrintTo(const MarkCase& c, std::ostream* os)
{
    *os << c.name;
}

const MarkCase kMarkCases[] = {
    {"NoMark", "", InputEncoding::Utf8},
    {"Utf8", "\xEF\xBB\xBF", InputEncoding::Utf8},
    {"Utf16Le", std::string("\xFF\xFE", 2), InputEncoding::Utf16Le},
    {"Utf16Be", std::string("\xFE\xFF", 2), InputEncoding::Utf16Be},
    {"Utf32Le", std::string("\xFF\xFE\x00\x00", 4), InputEncoding::Utf32Le},
    {"Utf32Be", std::string("\x00\x00\xFE\xFF", 4), InputEncoding::Utf32Be},
};

class ByteOrderMarks : public testing::TestWithParam<MarkCase>
{
};

TEST_P(ByteOrderMarks, TwoRequestLinesDecodeAlikeInEveryEncoding)
{
    const std::string bytes = GetParam().mark + Encode(GetParam().encoding, U"{\"a\":1}\r\n{\"b\":2}\n");
    InputDecoder decoder;
    std::string text;
    decoder.Decode(bytes, text);
    decoder.Finish(text);
    EXPECT_EQ(decoder.Encoding(), GetParam().encoding);

    LineSplitter splitter;
    splitter.Push(text);
    splitter.Finish();
    EXPECT_EQ(splitter.Next(), "{\"a\":1}");
    EXPECT_EQ(splitter.Next(), "{\"b\":2}");
    EXPECT_EQ(splitter.Next(), std::nullopt);
}

TEST_P(ByteOrderMarks, ChunkBoundariesAnywhereGiveTheSameText)
{
    // ASCII, two- and three-byte characters, an astral character (a surrogate pair in UTF-16), NUL.
    const std::u32string text = U"{\"k\":\"\u00e9\u20ac\U0001F600\"}\r\n\u0000x\U0010FFFF\n";
    ExpectSameForEveryCut(GetParam().mark + Encode(GetParam().encoding, text), Utf8Of(text));
}

INSTANTIATE_TEST_SUITE_P(Table, ByteOrderMarks, testing::ValuesIn(kMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase
{
    const char* name;
    std::string bytes;
    std::string text;
    InputEncoding encoding;
};

// Prints the case by its name in test listings.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
    {
        out += static_cast<char>(v);
    }
    return out;
}

const std::string kGrin = "\xF0\x9F\x98\x80"; // U+1F600

const DecodeCase kDecodeCases[] = {
    // Telling the marks apart, also when the input ends inside one.
    {"Utf32LeMarkWinsOverUtf16Le", Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), "A", InputEncoding::Utf32Le},
    {"Utf16LeWhenNotFollowedByTwoZeros", Bytes({0xFF, 0xFE, 0x41, 0}), "A", InputEncoding::Utf16Le},
    // The mark is ambiguous for UTF-16 LE text that starts with U+0000; UTF-32 LE wins.
    {"Utf16LeLeadingNulReadsAsUtf32Le", Bytes({0xFF, 0xFE, 0, 0, 0x41, 0}), kFffd, InputEncoding::Utf32Le},
    {"Utf32LeMarkAlone", Bytes({0xFF, 0xFE, 0, 0}), "", InputEncoding::Utf32Le},
    {"Utf16LeMarkAlone", Bytes({0xFF, 0xFE}), "", InputEncoding::Utf16Le},
    {"Utf16LeMarkThenCutUnit", Bytes({0xFF, 0xFE, 0}), kFffd, InputEncoding::Utf16Le},
    {"Empty", "", "", InputEncoding::Utf8},
    {"Utf8MarkCutShort", Bytes({0xEF, 0xBB}), kFffd, InputEncoding::Utf8},
    {"Utf32BeMarkCutShort", Bytes({0, 0, 0xFE}), std::string("\0\0", 2) + kFffd, InputEncoding::Utf8},
    {"LeadingNulIsUtf8", Bytes({0, 0x41}), std::string("\0A", 2), InputEncoding::Utf8},
    {"Utf8MarkOnlyAtStart", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF", InputEncoding::Utf8},
    // Ill-formed UTF-8: one U+FFFD per maximal subpart.
    {"LoneContinuation", "\x80", kFffd, InputEncoding::Utf8},
    {"OverlongTwoByte", "\xC0\xAF", kFffd + kFffd, InputEncoding::Utf8},
    {"OverlongThreeByte", "\xE0\x80\x80", kFffd + kFffd + kFffd, InputEncoding::Utf8},
    {"EncodedSurrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, InputEncoding::Utf8},
    {"AboveMaximum", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, InputEncoding::Utf8},
    {"InvalidByte",
     "a\xFF"
     "b",
     "a" + kFffd + "b", InputEncoding::Utf8},
    {"TruncatedBeforeAscii",
     "\xE2\x82"
     "A",
     kFffd + "A", InputEncoding::Utf8},
    {"TruncatedAtEnd", "x\xF0\x9F\x98", "x" + kFffd, InputEncoding::Utf8},
    {"UnicodeTable3_8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d", InputEncoding::Utf8},
    {"WellFormedKept", "a\xC3\xA9\xE2\x82\xAC" + kGrin + "\xF4\x8F\xBF\xBF",
     "a\xC3\xA9\xE2\x82\xAC" + kGrin + "\xF4\x8F\xBF\xBF", InputEncoding::Utf8},
    {"NulKept", std::string("a\0b", 3), std::string("a\0b", 3), InputEncoding::Utf8},
    // UTF-16: surrogates that do not pair up, and a cut-short unit.
    {"Utf16Pair", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), kGrin, InputEncoding::Utf16Le},
    {"Utf16BePair", Bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}), kGrin, InputEncoding::Utf16Be},
    {"Utf16HighThenAscii", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0}), kFffd + "A", InputEncoding::Utf16Le},
    {"Utf16HighThenHighPair", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), kFffd + kGrin,
     InputEncoding::Utf16Le},
    {"Utf16LoneLow", Bytes({0xFE, 0xFF, 0xDE, 0x00, 0, 0x41}), kFffd + "A", InputEncoding::Utf16Be},
    {"Utf16HighAtEnd", Bytes({0xFF, 0xFE, 0x41, 0, 0x3D, 0xD8}), "A" + kFffd, InputEncoding::Utf16Le},
    {"Utf16OddByteAtEnd", Bytes({0xFF, 0xFE, 0x41, 0, 0x42}), "A" + kFffd, InputEncoding::Utf16Le},
    {"Utf16Nul", Bytes({0xFE, 0xFF, 0, 0, 0, 0x41}), std::string("\0A", 2), InputEncoding::Utf16Be},
    // UTF-32: values that are not scalar values, and a cut-short unit.
    {"Utf32AboveMaximum", Bytes({0xFF, 0xFE, 0, 0, 0, 0, 0x11, 0, 0x41, 0, 0, 0}), kFffd + "A",
     InputEncoding::Utf32Le},
    {"Utf32Surrogate", Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0xD8, 0, 0, 0, 0, 0x41}), kFffd + "A",
     InputEncoding::Utf32Be},
    {"Utf32BeAstral", Bytes({0, 0, 0xFE, 0xFF, 0, 1, 0xF6, 0}), kGrin, InputEncoding::Utf32Be},
    {"Utf32HugeValue", Bytes({0xFF, 0xFE, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), kFffd, InputEncoding::Utf32Le},
    {"Utf32CutAtEnd", Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0, 0x42, 0}), "A" + kFffd, InputEncoding::Utf32Le},
};

class DecodeCases : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(DecodeCases, DecodesTheSameWhereverTheInputIsCut)
{
    InputDecoder decoder;
    std::string text;
    decoder.Decode(GetParam().bytes, text);
    decoder.Finish(text);
    EXPECT_EQ(text, GetParam().text);
    EXPECT_EQ(decoder.Encoding(), GetParam().encoding);
    ExpectSameForEveryCut(GetParam().bytes, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeCases, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Until the fourth byte, FF FE may open either mark; an interactive UTF-8 start is decided at once.
TEST(InputDecoder, WaitsForEnoughBytesToTellTheMarksApart)
{
    InputDecoder decoder;
    std::string text;
    decoder.Decode(Bytes({0xFF, 0xFE, 0x00}), text);
    EXPECT_EQ(decoder.Encoding(), std::nullopt);
    EXPECT_EQ(text, "");
    decoder.Decode(Bytes({0x00}), text);
    EXPECT_EQ(decoder.Encoding(), InputEncoding::Utf32Le);

    InputDecoder plain;
    plain.Decode("{", text);
    EXPECT_EQ(plain.Encoding(), InputEncoding::Utf8);
    EXPECT_EQ(text, "{");
}

// Large ASCII and mixed input through the bulk path, cut into uneven chunks.
TEST(InputDecoder, LargeMixedInputRoundTrips)
{
    std::string utf8;
    for (int i = 0; i < 20000; ++i)
    {
        utf8 += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + "}";
        if (i % 7 == 0)
        {
            utf8 += "\xC3\xA9\xE2\x82\xAC" + kGrin;
        }
        if (i % 1000 == 0)
        {
            utf8 += "\xC0";
        }
    }
    std::string expected = utf8;
    for (std::size_t at = expected.find('\xC0'); at != std::string::npos; at = expected.find('\xC0', at))
    {
        expected.replace(at, 1, kFffd);
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < utf8.size(); at += 1 + (at * 7919) % 4093)
    {
        cuts.push_back(at);
    }
    EXPECT_EQ(DecodeInChunks(utf8, cuts), expected);
}

} // namespace
