// The eight shared expressions: one table of texts and what each expression makes of them,
// including digits and spaces of other scripts and bytes that are not UTF-8.
#include "access/text/SharedRegexes.h"
#include "support/TestNames.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using Groups = std::vector<std::pair<std::string, std::string>>;
using Accessor = const Regex& (*)();

struct RegexCase
{
    std::string name;
    Accessor regex;
    std::string text;
    bool matches;
    // The whole match ("0"), numbered groups ("1") and named groups, as captured.
    Groups groups = {};
};

void PrintTo(const RegexCase& c, std::ostream* out)
{
    *out << c.name;
}

class SharedRegex : public testing::TestWithParam<RegexCase>
{
};

TEST_P(SharedRegex, MatchesAsItsClassesSay)
{
    const RegexCase& c = GetParam();
    const Regex& regex = c.regex();
    EXPECT_EQ(regex.IsMatch(c.text), c.matches);
    const RegexMatch match = regex.Match(c.text);
    ASSERT_EQ(match.Success(), c.matches);
    for (const auto& [group, expected] : c.groups)
    {
        const bool numbered = !group.empty() && group.find_first_not_of("0123456789") == std::string::npos;
        const std::string_view captured = numbered ? match.Group(std::stoul(group)) : match.Group(group);
        EXPECT_EQ(captured, expected) << "group " << group;
    }
}

// Texts of other scripts, spelled as UTF-8.
const std::string ArabicIndic256 = "\xD9\xA2\xD9\xA5\xD9\xA6"; // Nd digits 2 5 6
const std::string Fullwidth12 = "\xEF\xBC\x91\xEF\xBC\x92";      // Nd digits 1 2
const std::string Devanagari3 = "\xE0\xA5\xA9";                  // Nd digit 3
const std::string NoBreakSpace = "\xC2\xA0";
const std::string IdeographicSpace = "\xE3\x80\x80";
const std::string EmSpace = "\xE2\x80\x83";
const std::string LineSeparator = "\xE2\x80\xA8";
const std::string NextLine = "\xC2\x85";
const std::string MongolianVowelSeparator = "\xE1\xA0\x8E"; // Cf now, no space
const std::string SuperscriptTwo = "\xC2\xB2";               // No, no decimal digit
const std::string RomanTwelve = "\xE2\x85\xAB";              // Nl, no word character
const std::string Replacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Table, SharedRegex,
    testing::Values(
        // Sizes in an attribute.
        RegexCase{"Kb_lower_case_unit", &SharedRegexes::KbValueRegex, "256kb", true, {{"1", "256"}}},
        RegexCase{"Kb_megabytes_between_blanks", &SharedRegexes::KbValueRegex, " 1 MB ", true, {{"1", "1"}}},
        RegexCase{"Kb_mixed_case_unit", &SharedRegexes::KbValueRegex, "64 Kb", true, {{"1", "64"}}},
        RegexCase{"Kb_no_unit_and_a_final_line_feed", &SharedRegexes::KbValueRegex, "512\n", true, {{"1", "512"}}},
        RegexCase{"Kb_unit_K_alone", &SharedRegexes::KbValueRegex, "256K", false},
        RegexCase{"Kb_unit_GB", &SharedRegexes::KbValueRegex, "1GB", false},
        RegexCase{"Kb_unit_KiB", &SharedRegexes::KbValueRegex, "256 KiB", false},
        RegexCase{"Kb_decimal_point", &SharedRegexes::KbValueRegex, "1.5MB", false},
        RegexCase{"Kb_sign", &SharedRegexes::KbValueRegex, "+256", false},
        RegexCase{"Kb_empty", &SharedRegexes::KbValueRegex, "", false},
        RegexCase{"Kb_arabic_indic_digits", &SharedRegexes::KbValueRegex, ArabicIndic256 + "KB", true,
                  {{"1", ArabicIndic256}}},
        RegexCase{"Kb_no_break_ideographic_em_spaces", &SharedRegexes::KbValueRegex,
                  IdeographicSpace + "128" + NoBreakSpace + "KB" + EmSpace, true, {{"1", "128"}}},
        RegexCase{"Kb_next_line_and_line_separator_are_spaces", &SharedRegexes::KbValueRegex,
                  NextLine + "8" + LineSeparator, true, {{"1", "8"}}},
        RegexCase{"Kb_mongolian_vowel_separator_is_no_space", &SharedRegexes::KbValueRegex,
                  "128" + MongolianVowelSeparator + "KB", false},
        RegexCase{"Kb_superscript_two_is_no_digit", &SharedRegexes::KbValueRegex, "1" + SuperscriptTwo, false},
        RegexCase{"Kb_invalid_utf8_is_no_space", &SharedRegexes::KbValueRegex, "256\xFF", false},

        // Template cache file names.
        RegexCase{"Canonical_mac", &SharedRegexes::CanonicalMacRegex, "02-1A-2B-3C-4D-5E", true,
                  {{"0", "02-1A-2B-3C-4D-5E"}, {"1", "-5E"}}},
        RegexCase{"Canonical_mac_lower_case", &SharedRegexes::CanonicalMacRegex, "02-1a-2b-3c-4d-5e", false},
        RegexCase{"Canonical_mac_with_colons", &SharedRegexes::CanonicalMacRegex, "02:1A:2B:3C:4D:5E", false},
        RegexCase{"Canonical_mac_single_digit_group", &SharedRegexes::CanonicalMacRegex, "2-1A-2B-3C-4D-5E", false},
        RegexCase{"Canonical_mac_seventh_pair", &SharedRegexes::CanonicalMacRegex, "02-1A-2B-3C-4D-5E-6F", false},
        RegexCase{"Canonical_mac_final_line_feed", &SharedRegexes::CanonicalMacRegex, "02-1A-2B-3C-4D-5E\n", true},
        RegexCase{"Canonical_mac_final_carriage_return", &SharedRegexes::CanonicalMacRegex, "02-1A-2B-3C-4D-5E\r",
                  false},
        RegexCase{"Canonical_mac_fullwidth_digits", &SharedRegexes::CanonicalMacRegex,
                  Fullwidth12 + "-1A-2B-3C-4D-5E", false},

        // Page titles.
        RegexCase{"Title_plain", &SharedRegexes::TitleRegex, "<html><title>Home</title></html>", true,
                  {{"1", "Home"}}},
        RegexCase{"Title_tags_in_any_case_with_attributes", &SharedRegexes::TitleRegex,
                  "<TITLE lang=\"en\">Router</TiTlE>", true, {{"1", "Router"}}},
        RegexCase{"Title_any_tag_beginning_with_title_opens", &SharedRegexes::TitleRegex,
                  "<title-bar>x</title>", true, {{"1", "x"}}},
        RegexCase{"Title_across_lines_kept_whole", &SharedRegexes::TitleRegex, "<title>\n Line 1\r\nLine 2 \n</title>",
                  true, {{"1", "\n Line 1\r\nLine 2 \n"}}},
        RegexCase{"Title_first_of_several", &SharedRegexes::TitleRegex, "<title>a</title><title>b</title>", true,
                  {{"1", "a"}}},
        RegexCase{"Title_without_closing_tag", &SharedRegexes::TitleRegex, "<title>open", false},
        RegexCase{"Title_dotted_capital_i_is_no_i", &SharedRegexes::TitleRegex, "<t\xC4\xB0tle>x</title>", false},
        RegexCase{"Title_latin1_byte_read_as_replacement", &SharedRegexes::TitleRegex, "<title>Caf\xE9</title>", true,
                  {{"1", "Caf" + Replacement}}},
        RegexCase{"Title_truncated_sequence_is_one_replacement", &SharedRegexes::TitleRegex,
                  "<title>a\xE2\x82z</title>", true, {{"1", "a" + Replacement + "z"}}},

        // MACs in the ARP tool's output.
        RegexCase{"Mac_in_arp_output", &SharedRegexes::MacRegex,
                  "? (192.168.1.1) at 0:1a:2b:3c:4d:5e [ether] on eth0", true, {{"0", "0:1a:2b:3c:4d:5e"}}},
        RegexCase{"Mac_with_dashes_in_a_table", &SharedRegexes::MacRegex,
                  "  192.168.1.1     00-1A-2B-3C-4D-5E     dynamic", true, {{"0", "00-1A-2B-3C-4D-5E"}}},
        RegexCase{"Mac_mixed_separators", &SharedRegexes::MacRegex, "00-1a:2b-3c:4d-5e", true,
                  {{"0", "00-1a:2b-3c:4d-5e"}}},
        RegexCase{"Mac_dots_do_not_separate", &SharedRegexes::MacRegex, "001a.2b3c.4d5e", false},
        RegexCase{"Mac_first_of_several", &SharedRegexes::MacRegex, "aa:bb:cc:dd:ee:ff and 11:22:33:44:55:66", true,
                  {{"0", "aa:bb:cc:dd:ee:ff"}}},
        RegexCase{"Mac_seventh_group_left_out", &SharedRegexes::MacRegex, "00:11:22:33:44:55:66", true,
                  {{"0", "00:11:22:33:44:55"}}},
        RegexCase{"Mac_after_bytes_that_are_not_utf8", &SharedRegexes::MacRegex, "\xFF\xFE\xC0 at 00:11:22:33:44:55",
                  true, {{"0", "00:11:22:33:44:55"}}},
        RegexCase{"Mac_fullwidth_digits_are_no_hex", &SharedRegexes::MacRegex,
                  Fullwidth12 + ":" + Fullwidth12 + ":" + Fullwidth12 + ":" + Fullwidth12 + ":" + Fullwidth12 + ":" +
                      Fullwidth12,
                  false},

        // Firmware image header fields.
        RegexCase{"Model_variant_digits_alone", &SharedRegexes::ModelVariantRegex, "726", true,
                  {{"model", "726"}, {"variant", ""}}},
        RegexCase{"Model_variant_letter_and_word_characters", &SharedRegexes::ModelVariantRegex, "726R2_x", true,
                  {{"model", "726"}, {"variant", "R2_x"}, {"1", "726"}, {"2", "R2_x"}}},
        RegexCase{"Model_variant_starting_with_a_letter", &SharedRegexes::ModelVariantRegex, "T726", false},
        RegexCase{"Model_variant_dash_after_the_digits", &SharedRegexes::ModelVariantRegex, "726-T", false},
        RegexCase{"Model_variant_blank_after_the_digits", &SharedRegexes::ModelVariantRegex, "726 T", false},
        RegexCase{"Model_variant_non_ascii_letter_and_mark_are_word_characters", &SharedRegexes::ModelVariantRegex,
                  "726T\xC3\xA9" "e\xCC\x81", true, {{"variant", "T\xC3\xA9" "e\xCC\x81"}}},
        RegexCase{"Model_variant_letter_number_is_no_word_character", &SharedRegexes::ModelVariantRegex,
                  "726T" + RomanTwelve, false},
        RegexCase{"Model_variant_non_ascii_first_letter_is_no_variant", &SharedRegexes::ModelVariantRegex,
                  "726\xC3\xA9", false},
        RegexCase{"Model_variant_devanagari_digits", &SharedRegexes::ModelVariantRegex, Devanagari3 + "T", true,
                  {{"model", Devanagari3}, {"variant", "T"}}},
        RegexCase{"Model_variant_final_line_feed", &SharedRegexes::ModelVariantRegex, "726T4\n", true,
                  {{"model", "726"}, {"variant", "T4"}}},
        RegexCase{"Version_field", &SharedRegexes::VersionFieldRegex, "5.49-3", true},
        RegexCase{"Version_field_without_build", &SharedRegexes::VersionFieldRegex, "5.49", false},
        RegexCase{"Version_field_arabic_indic_digits", &SharedRegexes::VersionFieldRegex,
                  ArabicIndic256 + "." + Devanagari3 + "-" + Fullwidth12, true},
        RegexCase{"Firmware_type_digits", &SharedRegexes::FirmwareTypeRegex, "12", true},
        RegexCase{"Firmware_type_empty", &SharedRegexes::FirmwareTypeRegex, "", false},
        RegexCase{"Firmware_type_blank_inside", &SharedRegexes::FirmwareTypeRegex, "1 2", false},
        RegexCase{"Firmware_type_fullwidth_digits", &SharedRegexes::FirmwareTypeRegex, Fullwidth12, true},

        // The model in a boot request.
        RegexCase{"Model_found_inside_the_text", &SharedRegexes::ModelRegex, "Quorvex F123V4.56KR726 boot", true,
                  {{"0", "F123V4.56KR726"}, {"Family", "KR"}, {"Model", "726"}}},
        RegexCase{"Model_of_a_serial_server", &SharedRegexes::ModelRegex, "xxF1V2.3TL226yy", true,
                  {{"Family", "TL"}, {"Model", "226"}}},
        RegexCase{"Model_family_in_lower_case", &SharedRegexes::ModelRegex, "F1V2.3kr726", false},
        RegexCase{"Model_other_family", &SharedRegexes::ModelRegex, "F1V2.3AB726", false},
        RegexCase{"Model_lower_case_f", &SharedRegexes::ModelRegex, "f1V2.3KR726", false}),
    test::NameMember());

TEST(SharedRegexes, EachAccessorGivesOneInstanceCompiledForTheJit)
{
    for (const Accessor accessor : {&SharedRegexes::KbValueRegex, &SharedRegexes::CanonicalMacRegex,
                                    &SharedRegexes::TitleRegex, &SharedRegexes::MacRegex,
                                    &SharedRegexes::ModelVariantRegex, &SharedRegexes::VersionFieldRegex,
                                    &SharedRegexes::FirmwareTypeRegex, &SharedRegexes::ModelRegex})
    {
        EXPECT_EQ(&accessor(), &accessor());
        EXPECT_TRUE(accessor().IsJitCompiled()) << accessor().Pattern();
    }
}

TEST(SharedRegexes, ATitleBeyondTheJitStackIsStillFound)
{
    const std::string title(2 * 1024 * 1024, 'a');
    const RegexMatch match = SharedRegexes::TitleRegex().Match("<title>" + title + "\n</title>");
    ASSERT_TRUE(match);
    EXPECT_EQ(match.Group(1).size(), title.size() + 1);
}

TEST(SharedRegexes, ThreadsMatchWithOneExpressionAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<int> found(8, 0);
    for (std::size_t t = 0; t < found.size(); ++t)
    {
        threads.emplace_back([&found, t] {
            const std::string mac = "0" + std::to_string(t) + ":11:22:33:44:55";
            for (int i = 0; i < 500; ++i)
            {
                if (SharedRegexes::MacRegex().Match("at " + mac + " [ether]").Value() == mac)
                    ++found[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const int count : found)
        EXPECT_EQ(count, 500);
}

TEST(SharedRegexes, AMatchKeepsItsTextsAfterTheSubjectIsGone)
{
    RegexMatch match;
    {
        std::string subject = "F9V1.0NX2640";
        match = SharedRegexes::ModelRegex().Match(subject);
        subject.assign(subject.size(), 'x');
    }
    EXPECT_EQ(match.Group("Family"), "NX");
    EXPECT_EQ(match.Group("Model"), "2640");
    EXPECT_EQ(match.Group("Nothing"), "");
    EXPECT_EQ(match.Group(9), "");
}

} // namespace
} // namespace orvik::access
