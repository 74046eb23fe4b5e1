#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareHeaderPatterns.h"

#include "support/FirmwareImageBuilder.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using orvik::test::ExtendedInfoTable;
using orvik::test::FirmwareImageBuilder;
using orvik::upgrade::FirmwareBytes;
using orvik::upgrade::FirmwareFile;
using orvik::upgrade::FirmwareFileParser;
using orvik::upgrade::FirmwareSegment;

using Text = std::optional<std::string>;
using Segment = std::optional<FirmwareSegment>;
constexpr std::nullopt_t NullField = std::nullopt;

// What a parsed image must hold.
struct Expected
{
    Text family{};
    Text model{};
    Text variant{};
    Text version{};
    Text firmwareType{};
    Segment bootloader{};
    Segment flash{};
    Segment application{};
    bool hasExtendedInfo = false;
};

struct ParserImageCase
{
    std::string name;
    FirmwareBytes image;
    std::optional<Expected> expected; // null: the parser gives null
};

std::string HexDump(const FirmwareBytes& bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < 96; ++i)
    {
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0xF];
        text += ' ';
    }
    return bytes.size() > 96 ? text + "..." : text;
}

// Header and table offsets of the images below: the magic is 5 bytes, so a header of fields
// ending at offset H puts the tag at H and the segment base at H + 30.
FirmwareBytes TableImage(const ExtendedInfoTable& table, std::size_t segmentBytes)
{
    return FirmwareImageBuilder().Fields({"KR", "131"}).EndHeader().Table(table).Filler(segmentBytes).Build();
}

// "KR\0131\0\0" ends at offset 13, so the tag is at 13 and the base at 43.
constexpr std::uint32_t Base = 43;

std::vector<ParserImageCase> ImageCases()
{
    std::vector<ParserImageCase> cases;
    const auto add = [&](std::string name, FirmwareBytes image, std::optional<Expected> expected) {
        cases.push_back({std::move(name), std::move(image), std::move(expected)});
    };

    add("nine bytes after the magic are too short", FirmwareImageBuilder().Text("abcd").Build(), NullField);
    add("ten bytes are enough", FirmwareImageBuilder().Text("abcde").Build(), Expected{});
    add("SINF followed by a non-zero byte is no magic", FirmwareImageBuilder().Raw({'S', 'I', 'N', 'F', 'X'}).Filler(20).Build(),
        NullField);
    add("a lower-case magic is no magic", FirmwareImageBuilder().Raw({'s', 'i', 'n', 'f', 0}).Filler(20).Build(), NullField);
    add("a zero at offset 5 leaves every header value null", FirmwareImageBuilder().EndHeader().Filler(20).Build(),
        Expected{});
    add("F 12 V 8.18-3 kr 131T reads type, version, family, model and variant",
        FirmwareImageBuilder().Fields({"F", "12", "V", "8.18-3", "kr", "131T"}).EndHeader().Build(),
        Expected{.family = "KR", .model = "131", .variant = "T", .version = "8.18", .firmwareType = "12"});
    add("the last of two versions before the family counts",
        FirmwareImageBuilder().Fields({"8.17-1", "8.18-2", "KR", "131"}).EndHeader().Build(),
        Expected{.family = "KR", .model = "131", .version = "8.18"});
    add("a version after the model field is ignored",
        FirmwareImageBuilder().Fields({"12", "TL", "131", "9.00-1", "14"}).EndHeader().Build(),
        Expected{.family = "TL", .model = "131", .firmwareType = "12"});
    add("only the first all-digit field is the type",
        FirmwareImageBuilder().Fields({"12", "13", "NX", "7"}).EndHeader().Build(),
        Expected{.family = "NX", .model = "7", .firmwareType = "12"});
    add("a family code as the last field has no model",
        FirmwareImageBuilder().Fields({"8.18-1", "QX"}).EndHeader().Build(), Expected{.family = "QX", .version = "8.18"});
    add("model 131-T is kept whole without a variant",
        FirmwareImageBuilder().Fields({"KR", "131-T"}).EndHeader().Build(), Expected{.family = "KR", .model = "131-T"});
    add("a variant runs on with letters digits and underscores",
        FirmwareImageBuilder().Fields({"KR", "131R3_b"}).EndHeader().Build(),
        Expected{.family = "KR", .model = "131", .variant = "R3_b"});
    add("fields are trimmed before they are examined",
        FirmwareImageBuilder().Fields({" 8.18-3\t", " kr ", "\r131T "}).EndHeader().Build(),
        Expected{.family = "KR", .model = "131", .variant = "T", .version = "8.18"});
    add("bytes above 0x7F read as question marks",
        FirmwareImageBuilder().Fields({"KR", "13\xFF"}).EndHeader().Build(), Expected{.family = "KR", .model = "13?"});
    add("a field that only looks like a version is ignored",
        FirmwareImageBuilder().Fields({"8.18", "v8.18-2", "8.18-2a", "KR", "131"}).EndHeader().Build(),
        Expected{.family = "KR", .model = "131"});
    add("a header running to offset 516 ends the model field there",
        FirmwareImageBuilder().Fields({"KR"}).Text(std::string(600, '7')).Build(),
        Expected{.family = "KR", .model = std::string(517 - 8, '7')});

    add("a table cut short has extended info and no segments",
        FirmwareImageBuilder().Fields({"KR", "131"}).EndHeader().Text("EEIn").Filler(27).Build(),
        Expected{.family = "KR", .model = "131", .hasExtendedInfo = true});
    add("a table that just fits has its segments",
        TableImage({.a = 1, .e = 1}, 2),
        Expected{.family = "KR", .model = "131", .bootloader = FirmwareSegment{Base, 1},
                 .application = FirmwareSegment{Base + 1, 1}, .hasExtendedInfo = true});
    add("A and B add up to the bootloader length", TableImage({.a = 16, .b = 8}, 24),
        Expected{.family = "KR", .model = "131", .bootloader = FirmwareSegment{Base, 24}, .hasExtendedInfo = true});
    add("A = B = 0 gives no bootloader segment", TableImage({.c = 4, .d = 4, .e = 8}, 16),
        Expected{.family = "KR", .model = "131", .flash = FirmwareSegment{Base + 4, 4},
                 .application = FirmwareSegment{Base + 8, 8}, .hasExtendedInfo = true});
    add("A + B beyond 32 bits gives no bootloader segment", TableImage({.a = 0xFFFFFFFF, .b = 2, .e = 1}, 4),
        Expected{.family = "KR", .model = "131", .application = FirmwareSegment{Base + 1, 3}, .hasExtendedInfo = true});
    add("a bootloader past the end is left out", TableImage({.a = 17, .e = 1}, 16),
        Expected{.family = "KR", .model = "131", .application = FirmwareSegment{Base + 1, 15}, .hasExtendedInfo = true});
    add("D = 0 gives no flash segment", TableImage({.a = 4, .c = 4, .d = 0, .e = 4}, 8),
        Expected{.family = "KR", .model = "131", .bootloader = FirmwareSegment{Base, 4},
                 .application = FirmwareSegment{Base + 4, 4}, .hasExtendedInfo = true});
    add("a flash segment past the end is left out", TableImage({.c = 8, .d = 9}, 16),
        Expected{.family = "KR", .model = "131", .hasExtendedInfo = true});
    add("a flash segment ending at the end is kept", TableImage({.c = 8, .d = 8}, 16),
        Expected{.family = "KR", .model = "131", .flash = FirmwareSegment{Base + 8, 8}, .hasExtendedInfo = true});
    add("a flash offset beyond 32 bits is left out", TableImage({.c = 0xFFFFFFFF, .d = 1}, 16),
        Expected{.family = "KR", .model = "131", .hasExtendedInfo = true});
    add("E at the last byte gives a one-byte application segment", TableImage({.e = 15}, 16),
        Expected{.family = "KR", .model = "131", .application = FirmwareSegment{Base + 15, 1}, .hasExtendedInfo = true});
    add("E at the end gives no application segment", TableImage({.e = 16}, 16),
        Expected{.family = "KR", .model = "131", .hasExtendedInfo = true});
    add("segments may overlap", TableImage({.a = 12, .c = 4, .d = 8, .e = 2}, 16),
        Expected{.family = "KR", .model = "131", .bootloader = FirmwareSegment{Base, 12},
                 .flash = FirmwareSegment{Base + 4, 8}, .application = FirmwareSegment{Base + 2, 14},
                 .hasExtendedInfo = true});
    add("the tag is searched inside the header too",
        FirmwareImageBuilder().Fields({"KR", "131", "xEEIn"}).Filler(40).Build(),
        Expected{.family = "KR", .model = "131", .hasExtendedInfo = true});
    add("the first tag counts",
        FirmwareImageBuilder().Fields({"KR", "131"}).EndHeader().Table({.e = 31}).Text("EEIn").Filler(30).Build(),
        Expected{.family = "KR", .model = "131", .application = FirmwareSegment{Base + 31, 3}, .hasExtendedInfo = true});
    return cases;
}

TEST(FirmwareFileParser, ReadsHeaderValuesAndSegmentsOfTheImageTable)
{
    EXPECT_EQ(FirmwareFileParser::Parse(std::shared_ptr<const FirmwareBytes>()), nullptr);
    for (const ParserImageCase& c : ImageCases())
    {
        SCOPED_TRACE(c.name + "\n  image: " + HexDump(c.image));
        const auto file = FirmwareFileParser::Parse(c.image);
        if (!c.expected)
        {
            EXPECT_EQ(file, nullptr);
            continue;
        }
        ASSERT_NE(file, nullptr);
        const Expected& e = *c.expected;
        EXPECT_EQ(file->Family, e.family);
        EXPECT_EQ(file->Model, e.model);
        EXPECT_EQ(file->Variant, e.variant);
        EXPECT_EQ(file->Version, e.version);
        EXPECT_EQ(file->FirmwareType, e.firmwareType);
        EXPECT_EQ(file->BootloaderSegment, e.bootloader);
        EXPECT_EQ(file->FlashSegment, e.flash);
        EXPECT_EQ(file->FwAppSegment, e.application);
        EXPECT_EQ(file->HasExtendedInfo, e.hasExtendedInfo);
        EXPECT_EQ(*file->RawData, c.image);
    }
}

TEST(FirmwareFileParser, SegmentsAreRangesOfTheOneCopyOfTheFile)
{
    const auto bytes = std::make_shared<const FirmwareBytes>(
        FirmwareImageBuilder::SegmentedImage({"TL", "131"}, 1000, 600, 2000));
    const auto file = FirmwareFileParser::Parse(bytes);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->RawData.get(), bytes.get());
    ASSERT_TRUE(file->BootloaderSegment && file->FlashSegment && file->FwAppSegment);

    const std::pair<FirmwareSegment, std::uint8_t> segments[] = {
        {*file->BootloaderSegment, FirmwareImageBuilder::BootloaderSeed},
        {*file->FlashSegment, FirmwareImageBuilder::FlashSeed},
        {*file->FwAppSegment, FirmwareImageBuilder::ApplicationSeed},
    };
    for (const auto& [segment, seed] : segments)
    {
        SCOPED_TRACE(segment.ToString());
        const auto view = file->Bytes(segment);
        EXPECT_EQ(view.data(), bytes->data() + segment.Offset);
        ASSERT_EQ(view.size(), segment.Length);
        for (std::size_t i = 0; i < view.size(); ++i)
            ASSERT_EQ(view[i], FirmwareImageBuilder::SegmentByte(segment.Offset + i, seed)) << "at " << i;
    }
    EXPECT_EQ(file->FwAppSegment->Offset + file->FwAppSegment->Length, bytes->size());
}

// Every prefix of a good image: never a segment outside what is there, never an empty one.
TEST(FirmwareFileParser, EveryTruncationOfAnImageStaysInsideIt)
{
    const FirmwareBytes whole = FirmwareImageBuilder::SegmentedImage({"8.18-1", "KR", "131T"}, 40, 30, 50);
    for (std::size_t length = 0; length <= whole.size(); ++length)
    {
        const auto file = FirmwareFileParser::Parse(FirmwareBytes(whole.begin(), whole.begin() + length));
        ASSERT_EQ(file == nullptr, length < FirmwareFileParser::MinimumImageBytes) << "length " << length;
        if (!file)
            continue;
        for (const auto& segment : {file->BootloaderSegment, file->FlashSegment, file->FwAppSegment})
        {
            if (!segment)
                continue;
            EXPECT_GT(segment->Length, 0u) << "length " << length;
            EXPECT_LE(std::uint64_t{segment->Offset} + segment->Length, length) << "length " << length;
        }
    }
}

// The search runs in blocks; the tag must be found wherever it starts, also across a block's
// end, and near misses must not count.
TEST(FirmwareFileParser, FindsTheFirstTagAtEveryOffset)
{
    const FirmwareBytes base = FirmwareImageBuilder().Filler(300).Build();
    for (std::size_t at = 0; at + 4 <= base.size(); ++at)
    {
        FirmwareBytes bytes = base;
        std::copy_n("EEIn", 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
        const auto found = FirmwareFileParser::FindExtendedInfoTag(bytes);
        if (at < FirmwareFileParser::HeaderStart)
            EXPECT_EQ(found, std::nullopt) << "tag at " << at;
        else
            EXPECT_EQ(found, at) << "tag at " << at;
    }

    FirmwareBytes misses = base;
    const std::string_view nearMisses = "EEIx EEIN eEIn EIn EEEIn";
    std::copy(nearMisses.begin(), nearMisses.end(), misses.begin() + 60);
    EXPECT_EQ(FirmwareFileParser::FindExtendedInfoTag(misses), 60u + nearMisses.size() - 4);
    EXPECT_EQ(FirmwareFileParser::FindExtendedInfoTag(FirmwareBytes{'E', 'E', 'I', 'n', 'E', 'E', 'I', 'n'}),
              std::nullopt); // the second tag starts before offset 5
    EXPECT_EQ(FirmwareFileParser::FindExtendedInfoTag(FirmwareBytes{'S', 'I', 'N', 'F', 0, 'E', 'E', 'I', 'n'}), 5u);
    EXPECT_EQ(FirmwareFileParser::FindExtendedInfoTag(FirmwareBytes{'S', 'I', 'N', 'F', 0, 'E', 'E', 'I'}),
              std::nullopt);
}

TEST(FirmwareFileParser, HeaderFieldsStopAtTheFirstEmptyFieldOr512Bytes)
{
    FirmwareImageBuilder image;
    image.Fields({"ab", "c"}).EndHeader().Fields({"after"});
    EXPECT_EQ(FirmwareFileParser::ExtractNullSeparatedFields(image.Build(), 5), (std::vector<std::string>{"ab", "c"}));

    FirmwareImageBuilder runOn;
    runOn.Field("ab").Text(std::string(509, 'x')).Text("yz");
    const auto fields = FirmwareFileParser::ExtractNullSeparatedFields(runOn.Build(), 5);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1], std::string(509, 'x')); // offsets 8 to 516
}

// The hand matchers against the patterns they stand for, over every text of up to four
// characters from an alphabet that touches each branch.
TEST(FirmwareHeaderPatterns, AgreeWithTheRegularExpressionsTheyStandFor)
{
    const std::regex version(R"(^[0-9]+\.[0-9]+-[0-9]+$)");
    const std::regex type(R"(^[0-9]+$)");
    const std::regex modelVariant(R"(^([0-9]+)([A-Za-z][A-Za-z0-9_]*)?$)");
    const std::string alphabet = "09.-Tt_ ?";

    std::vector<std::string> texts{"", "8.18-2", "10.0-12", "131", "131T", "131R3", "131-T", "T131", "131T_x9"};
    for (std::size_t length = 1; length <= 4; ++length)
    {
        std::vector<std::size_t> digits(length, 0);
        for (;;)
        {
            std::string text;
            for (const std::size_t d : digits)
                text += alphabet[d];
            texts.push_back(text);
            std::size_t i = 0;
            while (i < length && ++digits[i] == alphabet.size())
                digits[i++] = 0;
            if (i == length)
                break;
        }
    }

    for (const std::string& text : texts)
    {
        SCOPED_TRACE("field '" + text + "'");
        EXPECT_EQ(orvik::upgrade::IsVersionField(text), std::regex_match(text, version));
        EXPECT_EQ(orvik::upgrade::IsFirmwareTypeField(text), std::regex_match(text, type));
        std::smatch groups;
        const bool matches = std::regex_match(text, groups, modelVariant);
        const auto match = orvik::upgrade::MatchModelVariant(text);
        ASSERT_EQ(match.has_value(), matches);
        if (matches)
        {
            EXPECT_EQ(match->Model, groups[1].str());
            EXPECT_EQ(match->Variant, groups[2].str());
        }
    }
}

// ---- reading from a path ---------------------------------------------------------------------

class FirmwareFileFromPath : public ::testing::Test
{
protected:
    std::filesystem::path Write(const std::string& name, const FirmwareBytes& bytes)
    {
        const auto path = dir_.Path() / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The parse runs on its own thread, so a parse that blocks fails the test instead of
    // hanging it; `release` then unblocks it.
    template<class Release>
    std::shared_ptr<const FirmwareFile> ParseWithin(const std::filesystem::path& path, Release release)
    {
        auto parse = std::async(std::launch::async, [path] { return FirmwareFileParser::ParseFromFile(path); });
        if (parse.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        {
            ADD_FAILURE() << "ParseFromFile(" << path << ") did not return within 5 s";
            release();
        }
        return parse.get();
    }

    orvik::test::TempDir dir_{"orvik-firmware"};
    const FirmwareBytes image_ = FirmwareImageBuilder::SegmentedImage({"8.18-1", "KR", "131"}, 64, 0, 128);
};

TEST_F(FirmwareFileFromPath, ReadsARegularFileAndFollowsLinks)
{
    const auto path = Write("image.bin", image_);
    const auto link = dir_.Path() / "link.bin";
    std::filesystem::create_symlink(path, link);

    for (const auto& name : {path, link})
    {
        const auto file = ParseWithin(name, [] {});
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(*file->RawData, image_);
        EXPECT_EQ(file->Version, "8.18");
    }
}

TEST_F(FirmwareFileFromPath, GivesNullForWhatIsNoRegularImageFileAndReturnsAtOnce)
{
    const auto fifo = dir_.Path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto oversized = dir_.Path() / "oversized.bin";
    Write("oversized.bin", image_);
    std::filesystem::resize_file(oversized, FirmwareFileParser::MaxImageFileBytes + 1); // sparse
    const auto danglingLink = dir_.Path() / "dangling";
    std::filesystem::create_symlink(dir_.Path() / "nowhere", danglingLink);

    const std::filesystem::path paths[] = {
        fifo, "/dev/zero", dir_.Path(), oversized, danglingLink, dir_.Path() / "missing.bin",
        Write("not-an-image.bin", {'S', 'I', 'N', 'F', 1, 2, 3, 4, 5, 6, 7}), "",
    };
    for (const auto& path : paths)
    {
        const auto file = ParseWithin(path, [&] {
            // A writer releases a reader blocked on the FIFO.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
        EXPECT_EQ(file, nullptr) << path;
    }
}

// What the parse of an unreadable file does, as a short text: "permission denied: <what>",
// "null", "parsed" or another error's text.
std::string OutcomeOfUnreadable(const std::filesystem::path& path)
{
    try
    {
        return FirmwareFileParser::ParseFromFile(path) ? "parsed" : "null";
    }
    catch (const std::system_error& error)
    {
        return error.code() == std::errc::permission_denied ? std::string("permission denied: ") + error.what()
                                                             : error.what();
    }
}

TEST_F(FirmwareFileFromPath, AnUnreadableRegularFileFailsWithItsError)
{
    const auto path = Write("locked.bin", image_);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    const std::string expected = "permission denied: Could not read firmware file " + path.string() +
                                 ": Permission denied";
    if (::geteuid() != 0)
    {
        EXPECT_EQ(OutcomeOfUnreadable(path), expected);
        return;
    }

    // Root reads anything, so a child that has given up root makes the attempt.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(report[0]);
        const std::string outcome = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? OutcomeOfUnreadable(path)
                                                                                  : "could not give up root";
        [[maybe_unused]] const auto written = ::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(outcome, expected);
}

} // namespace
