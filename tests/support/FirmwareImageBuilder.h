#pragma once

// Builds firmware image files byte by byte for tests: the magic, header fields, an optional
// extended-info table and segment bytes. Every part can be given wrong on purpose.
//
//     const auto image = FirmwareImageBuilder().Fields({"F", "12", "V", "8.18-3", "KR", "131T"})
//                            .EndHeader().Table({.a = 64, .c = 64, .d = 32, .e = 96}).Filler(160).Build();
//
// SegmentedImage lays out the three segments back to back behind a table that names them, so
// that a segment's bytes can be told apart (each byte depends on its offset and a per-segment
// seed).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace orvik::test {

// The five table values, as they sit after the tag: A and B add up to the bootloader length,
// C and D place the flash segment, E places the application segment (offsets from the base,
// 30 bytes after the tag).
struct ExtendedInfoTable
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
    std::uint32_t e = 0;
};

class FirmwareImageBuilder
{
public:
    static constexpr std::size_t TableBytes = 30; // tag to segment base
    static constexpr std::uint8_t BootloaderSeed = 0x11;
    static constexpr std::uint8_t FlashSeed = 0x22;
    static constexpr std::uint8_t ApplicationSeed = 0x33;

    // Starts with the magic "SINF" and a zero byte.
    FirmwareImageBuilder() : bytes_{'S', 'I', 'N', 'F', 0} {}

    // Replaces everything built so far with these bytes (a wrong magic, a file too short).
    FirmwareImageBuilder& Raw(std::initializer_list<std::uint8_t> bytes)
    {
        bytes_.assign(bytes);
        return *this;
    }

    // One header field and its zero byte.
    FirmwareImageBuilder& Field(std::string_view text)
    {
        Text(text);
        bytes_.push_back(0);
        return *this;
    }

    FirmwareImageBuilder& Fields(std::initializer_list<std::string_view> fields)
    {
        for (const std::string_view field : fields)
            Field(field);
        return *this;
    }

    // Bytes without a zero after them.
    FirmwareImageBuilder& Text(std::string_view text)
    {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }

    // The empty field that ends the header.
    FirmwareImageBuilder& EndHeader()
    {
        bytes_.push_back(0);
        return *this;
    }

    // The tag, four ignored bytes, A to E little-endian and two ignored bytes: 30 bytes, so
    // the segment base follows.
    FirmwareImageBuilder& Table(const ExtendedInfoTable& table)
    {
        Text("EEIn");
        Word(0xFFFFFFFF);
        Word(table.a);
        Word(table.b);
        Word(table.c);
        Word(table.d);
        Word(table.e);
        bytes_.push_back(0xFF);
        bytes_.push_back(0xFF);
        return *this;
    }

    // `count` bytes, each from its offset in the image and the seed; never the tag's letters.
    FirmwareImageBuilder& Filler(std::size_t count, std::uint8_t seed = 0x5A)
    {
        for (std::size_t i = 0; i < count; ++i)
            bytes_.push_back(SegmentByte(bytes_.size(), seed));
        return *this;
    }

    std::size_t Size() const { return bytes_.size(); }
    std::vector<std::uint8_t> Build() const { return bytes_; }

    // The byte that Filler writes at `offset` with `seed`: 0x80 and above, so it never forms
    // "EEIn" or a header character.
    static std::uint8_t SegmentByte(std::size_t offset, std::uint8_t seed)
    {
        return static_cast<std::uint8_t>(0x80 | ((offset * 7 + seed) & 0x7F));
    }

    // A header of the given fields, then a table and the three segments back to back:
    // bootloader (A = its length, B = 0), flash, application. A length of 0 leaves that
    // segment's table entry at 0, so the parser gives none. E = 0 also means "no application",
    // so with neither bootloader nor flash one filler byte comes before the application.
    static std::vector<std::uint8_t> SegmentedImage(std::initializer_list<std::string_view> fields,
                                                    std::uint32_t bootloader, std::uint32_t flash,
                                                    std::uint32_t application)
    {
        const std::uint32_t gap = application != 0 && bootloader + flash == 0 ? 1 : 0;
        FirmwareImageBuilder builder;
        builder.Fields(fields).EndHeader();
        builder.Table({.a = bootloader,
                       .b = 0,
                       .c = bootloader,
                       .d = flash,
                       .e = application == 0 ? 0 : bootloader + flash + gap});
        builder.Filler(bootloader, BootloaderSeed).Filler(flash, FlashSeed).Filler(gap).Filler(application, ApplicationSeed);
        return builder.Build();
    }

private:
    void Word(std::uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8)
            bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }

    std::vector<std::uint8_t> bytes_;
};

} // namespace orvik::test
