#include "service/stdio/LineSplitter.h"

#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

namespace {

using orvik::service::LineSplitter;

std::vector<std::string> Split(const std::vector<std::string>& chunks)
{
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : chunks)
    {
        splitter.Push(chunk);
        while (auto line = splitter.Next())
        {
            lines.push_back(*line);
        }
    }
    splitter.Finish();
    while (auto line = splitter.Next())
    {
        lines.push_back(*line);
    }
    return lines;
}

struct SplitCase
{
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

// Prints the case by its name in test listings.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

const SplitCase kSplitCases[] = {
    {"EachTerminator", {"a\nb\rc\r\nd\n"}, {"a", "b", "c", "d"}},
    {"CrAtChunkEndThenLf", {"a\r", "\nb\n"}, {"a", "b"}},
    {"CrAtChunkEndThenText", {"a\r", "b\n"}, {"a", "b"}},
    {"CrThenEmptyChunkThenLf", {"a\r", "", "\nb"}, {"a", "b"}},
    {"CrLfAcrossThreeChunks", {"a", "\r", "\n", "b", "\r"}, {"a", "b"}},
    {"EmptyLinesKept", {"\n\r\n\r"}, {"", "", ""}},
    {"LfCrIsTwoTerminators", {"a\n\rb"}, {"a", "", "b"}},
    {"FinalUnterminatedLine", {"abc"}, {"abc"}},
    {"NoEmptyLineAfterLastTerminator", {"abc\r\n"}, {"abc"}},
    {"NothingAtAll", {""}, {}},
    {"NulKept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
    {"ControlCharactersAreText",
     {"\ta\x01\x0B\x0C\x0E\t\t\t\t\t\t\t\t\tb\n"},
     {"\ta\x01\x0B\x0C\x0E\t\t\t\t\t\t\t\t\tb"}},
    {"LineAcrossChunks", {"{\"a\"", ":1", "}\n{"}, {"{\"a\":1}", "{"}},
};

class SplitCases : public testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitCases, SplitsAtLfCrAndCrLf)
{
    EXPECT_EQ(Split(GetParam().chunks), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitCases, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineSplitter, EveryCutGivesTheSameLines)
{
    const std::string text = "one\r\ntwo\rthree\n\r\nfour\r\r\nfive";
    const std::vector<std::string> expected = {"one", "two", "three", "", "four", "", "five"};
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
    {
        for (std::size_t second = cut; second <= text.size(); ++second)
        {
            ASSERT_EQ(Split({text.substr(0, cut), text.substr(cut, second - cut), text.substr(second)}),
                      expected)
                << "cuts at " << cut << " and " << second;
        }
    }
}

// Terminators at every position within and across the eight-byte words that are scanned at once.
TEST(LineSplitter, FindsTerminatorsAtEveryOffset)
{
    for (std::size_t first = 0; first < 20; ++first)
    {
        for (std::size_t second = 0; second < 20; ++second)
        {
            const std::string a(first, 'a');
            const std::string b(second, 'b');
            ASSERT_EQ(Split({a + "\r\n" + b + "\r" + "cccccccccccccccccc"}),
                      (std::vector<std::string>{a, b, std::string(18, 'c')}));
        }
    }
}

// A request ended by a lone CR must not wait for the next byte to arrive.
TEST(LineSplitter, CrEndsALineAtOnce)
{
    LineSplitter splitter;
    splitter.Push("{\"a\":1}\r");
    EXPECT_EQ(splitter.Next(), "{\"a\":1}");
    EXPECT_EQ(splitter.Next(), std::nullopt);
    splitter.Push("\n{\"b\":2}");
    EXPECT_EQ(splitter.Next(), std::nullopt);
    splitter.Push("\r\n");
    EXPECT_EQ(splitter.Next(), "{\"b\":2}");
}

TEST(LineSplitter, MultiMegabyteLineBetweenShortOnes)
{
    std::string big(12 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); i += 997)
    {
        big[i] = static_cast<char>('a' + i % 26);
    }
    const std::string text = "first\n" + big + "\r\nlast\n";
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size(); at += 65536)
    {
        splitter.Push(std::string_view(text).substr(at, 65536));
        while (auto line = splitter.Next())
        {
            lines.push_back(std::move(*line));
        }
    }
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "first");
    EXPECT_TRUE(lines[1] == big);
    EXPECT_EQ(lines[2], "last");
}

} // namespace
