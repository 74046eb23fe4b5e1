#include "access/network/ArpTable.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "access/text/SharedRegexes.h"
#include "service/text/AsciiCase.h"

namespace orvik::access
{

namespace
{

// ATF_COM in the kernel's flags: the entry holds a hardware address.
constexpr unsigned long CompleteEntryFlag = 0x2;

bool IsSeparator(char c)
{
    return c == ':' || c == '-';
}

std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size())
    {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const std::size_t end = line.find_first_of(" \t", at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > at)
            fields.push_back(line.substr(at, stop - at));
        at = stop;
    }
    return fields;
}

bool IsAllZero(std::string_view hardwareAddress)
{
    for (const char c : hardwareAddress)
    {
        if (c != '0' && !IsSeparator(c))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string> ArpTable::Resolve(const boost::asio::ip::address& address) noexcept
{
    try
    {
        if (!address.is_v4())
            return std::nullopt;
        const auto table = ReadNeighbourTable();
        if (!table)
            return std::nullopt;
        const auto entry = FindCompleteEntry(*table, address.to_string());
        if (!entry)
            return std::nullopt;
        return ExtractMac(*entry);
    }
    catch (...)
    {
        return std::nullopt;
    }
}

std::optional<std::string> ArpTable::ReadNeighbourTable()
{
    // Per network namespace: the table of the namespace this process is in.
    std::ifstream file("/proc/net/arp");
    if (!file)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        return std::nullopt;
    return text;
}

std::optional<std::string_view> ArpTable::FindCompleteEntry(std::string_view table, std::string_view address)
{
    // "IP address  HW type  Flags  HW address  Mask  Device", one entry a line after the heading.
    std::size_t at = 0;
    while (at < table.size())
    {
        const std::size_t end = table.find('\n', at);
        const std::string_view line = table.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? table.size() : end + 1;
        const auto fields = Fields(line);
        if (fields.size() < 4 || fields[0] != address)
            continue;
        unsigned long flags = 0;
        try
        {
            flags = std::stoul(std::string(fields[2]), nullptr, 16);
        }
        catch (const std::exception&)
        {
            continue;
        }
        if ((flags & CompleteEntryFlag) != 0 && !IsAllZero(fields[3]))
            return fields[3];
    }
    return std::nullopt;
}

std::optional<std::string> ArpTable::ExtractMac(std::string_view text)
{
    const RegexMatch found = SharedRegexes::MacRegex().Match(text);
    if (!found)
        return std::nullopt;
    return NormalizeMac(found.Value());
}

std::string ArpTable::NormalizeMac(std::string_view mac)
{
    const char separator = mac.find(':') != std::string_view::npos ? ':' : '-';
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (;;)
    {
        const std::size_t end = mac.find(separator, at);
        pieces.push_back(mac.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    std::string normalized;
    if (pieces.size() == 6)
    {
        for (const auto piece : pieces)
        {
            if (!normalized.empty())
                normalized.push_back(':');
            if (piece.size() < 2)
                normalized.append(2 - piece.size(), '0');
            for (const char c : piece)
                normalized.push_back(text::AsciiToUpper(c));
        }
        return normalized;
    }
    for (const char c : mac)
        normalized.push_back(text::AsciiToUpper(c));
    return normalized;
}

} // namespace orvik::access
