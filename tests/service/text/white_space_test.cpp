#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

#include <string_view>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::text;

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceAtBothEnds)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  abc \t", "abc"},
        {"\r\n\v\fa b\x0B", "a b"},
        {"\xC2\xA0x\xC2\x85", "x"},                     // no-break space, next line
        {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xAF", "x"}, // ideographic, line separator, narrow no-break
        {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},             // ogham, medium mathematical space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"}, // zero-width space is not white space
        {"\xC0\xA0x", "\xC0\xA0x"},                                 // an overlong blank is not a blank
        {"x\xC2", "x\xC2"},                                         // a cut sequence stays
        {"\xA0x", "\xA0x"},                                         // a stray continuation byte stays
        {"é ", "é"},
        {"", ""},
        {" \xC2\xA0 ", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(TrimWhiteSpace(text), trimmed);
    EXPECT_TRUE(IsEmptyOrWhiteSpace(""));
    EXPECT_TRUE(IsEmptyOrWhiteSpace(" \t\xE3\x80\x80"));
    EXPECT_FALSE(IsEmptyOrWhiteSpace(" . "));
}

TEST(AsciiCase, FoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(EqualsIgnoreAsciiCase("Kr-131T4", "kR-131t4"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC3\xA9", "\xC3\x89")); // é and É
    EXPECT_FALSE(EqualsIgnoreAsciiCase("[", "{"));
    EXPECT_TRUE(EndsWithIgnoreAsciiCase("kr-131-t4", "T4"));
    EXPECT_FALSE(EndsWithIgnoreAsciiCase("4", "T4"));
    const AsciiCaseInsensitiveLess less;
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("ab", "ABC"));
    EXPECT_TRUE(less("a", "B"));
    EXPECT_TRUE(less("z", "\x80")); // bytes above 0x7F order after ASCII
}

} // namespace
