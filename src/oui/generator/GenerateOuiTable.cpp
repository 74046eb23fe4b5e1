// Build-time generator of the MAC vendor table: reads the IEEE MA-L listing in its text form
// (Debian's ieee-data, oui.txt) and writes a C++ source that defines oui/OuiTable.h.
//
//   GenerateOuiTable <oui.txt> <output.cpp>
//
// Each "XXXXXX (base 16) Name" line is one row; names are trimmed; a later row for the same
// prefix replaces an earlier one; rows without a name are left out (they could only answer an
// empty name). The maker's prefix is added with the maker's name, and the run fails if the
// listing assigns that prefix to anyone: the constant must then move to a free prefix. The output
// is written to a temporary file first and renamed, so a failed run leaves no half table.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oui/MakerOui.h"

namespace
{

// Fewer rows than this means the file is not the listing we expect (or its format changed).
constexpr std::size_t MinimumRows = 10000;
constexpr std::string_view Marker = "(base 16)";

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::uint32_t ParsePrefix(std::string_view hex)
{
    return static_cast<std::uint32_t>(std::stoul(std::string(hex), nullptr, 16));
}

// "5C0A5E" style text of a key.
std::string PrefixText(std::uint32_t prefix)
{
    char text[8];
    std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(prefix));
    return text;
}

// A C++ string literal body: printable ASCII as is, everything else (UTF-8 bytes included) as a
// three-digit octal escape, which never swallows a following digit.
void AppendLiteral(std::string& out, std::string_view text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '?')
        {
            out.push_back('\\');
            out.push_back(c);
        }
        else if (byte >= 0x20 && byte < 0x7F)
        {
            out.push_back(c);
        }
        else
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(byte));
            out += escape;
        }
    }
}

int Fail(const std::string& message)
{
    std::cerr << "GenerateOuiTable: " << message << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return Fail("usage: GenerateOuiTable <oui.txt> <output.cpp>");
    const std::string listingPath = argv[1];
    const std::string outputPath = argv[2];

    std::ifstream listing(listingPath, std::ios::binary);
    if (!listing)
        return Fail("cannot read " + listingPath + " (Debian's ieee-data package installs it)");

    // Ordered by prefix, which is the order the lookup searches in.
    std::map<std::uint32_t, std::string> rows;
    std::size_t lines = 0;
    std::string line;
    while (std::getline(listing, line))
    {
        const std::string_view text(line);
        if (text.size() < 6 || !IsHex(text[0]) || !IsHex(text[1]) || !IsHex(text[2]) || !IsHex(text[3]) ||
            !IsHex(text[4]) || !IsHex(text[5]))
            continue;
        const std::string_view rest = Trim(text.substr(6));
        if (rest.substr(0, Marker.size()) != Marker)
            continue;
        ++lines;
        const std::string_view name = Trim(rest.substr(Marker.size()));
        if (name.empty())
            continue;
        rows[ParsePrefix(text.substr(0, 6))] = std::string(name);
    }
    if (rows.size() < MinimumRows)
        return Fail(listingPath + " holds " + std::to_string(rows.size()) +
                    " assignments; that is not the IEEE MA-L listing in its text form");

    const std::uint32_t maker = ParsePrefix(orvik::oui::MakerOui);
    if (const auto taken = rows.find(maker); taken != rows.end())
        return Fail("the maker's prefix " + std::string(orvik::oui::MakerOui) + " is assigned to \"" + taken->second +
                    "\" in " + listingPath + "; move MakerOui (src/oui/MakerOui.h) to a prefix the listing leaves free");
    rows[maker] = std::string(orvik::oui::MakerName);

    // Each distinct name once, in order of first use.
    std::unordered_map<std::string, std::uint32_t> nameOffsets;
    std::string nameText;
    std::vector<std::uint32_t> refs;
    refs.reserve(rows.size());
    for (const auto& [prefix, name] : rows)
    {
        if (name.size() > 0xFF)
            return Fail("the name of " + PrefixText(prefix) + " is longer than 255 bytes");
        auto [entry, added] = nameOffsets.try_emplace(name, static_cast<std::uint32_t>(nameText.size()));
        if (added)
            nameText += name;
        if (entry->second > 0xFFFFFF)
            return Fail("the names take more than 16 MiB");
        refs.push_back((entry->second << 8) | static_cast<std::uint32_t>(name.size()));
    }

    std::string out;
    out += "// Generated by GenerateOuiTable from " + listingPath + " (" + std::to_string(lines) +
           " lines, " + std::to_string(rows.size()) + " prefixes, " + std::to_string(nameOffsets.size()) +
           " names). Do not edit.\n";
    out += "#include \"oui/OuiTable.h\"\n\nnamespace orvik::oui::detail\n{\n\nnamespace\n{\n\n";
    out += "constexpr std::uint32_t Prefixes[] = {\n";
    std::size_t column = 0;
    for (const auto& [prefix, name] : rows)
    {
        out += "0x" + PrefixText(prefix) + (++column % 10 == 0 ? ",\n" : ", ");
    }
    out += "\n};\n\nconstexpr std::uint32_t NameRefs[] = {\n";
    column = 0;
    for (const auto ref : refs)
    {
        out += std::to_string(ref) + "u" + (++column % 10 == 0 ? ",\n" : ", ");
    }
    out += "\n};\n\n";
    // Where each run of prefixes with the same first 16 bits begins (and, at the end, the row
    // count), so that a lookup searches only its own run.
    out += "constexpr std::uint32_t BucketStarts[] = {\n";
    auto row = rows.begin();
    std::size_t index = 0;
    for (std::uint32_t bucket = 0; bucket <= 0x10000; ++bucket)
    {
        while (row != rows.end() && (row->first >> 8) < bucket)
        {
            ++row;
            ++index;
        }
        out += std::to_string(index) + (bucket % 16 == 15 ? ",\n" : ", ");
    }
    out += "\n};\n\n} // namespace\n\n";
    out += "constinit const std::span<const std::uint32_t> OuiPrefixes{Prefixes};\n";
    out += "constinit const std::span<const std::uint32_t> OuiNameRefs{NameRefs};\n";
    out += "constinit const std::span<const std::uint32_t, OuiBucketCount + 1> OuiBucketStarts{BucketStarts};\n\n";
    // One long literal; clang's pedantic mode would otherwise warn that it passes 65536 bytes.
    out += "#if defined(__clang__)\n#pragma clang diagnostic ignored \"-Woverlength-strings\"\n#endif\n";
    out += "const char OuiNameText[] =\n";
    for (std::size_t at = 0; at < nameText.size(); at += 100)
    {
        out += "    \"";
        AppendLiteral(out, std::string_view(nameText).substr(at, 100));
        out += "\"\n";
    }
    out += "    ;\n\n} // namespace orvik::oui::detail\n";

    const std::string temporary = outputPath + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out;
        if (!file.flush())
            return Fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), outputPath.c_str()) != 0)
        return Fail("cannot rename " + temporary + " to " + outputPath);
    return 0;
}
