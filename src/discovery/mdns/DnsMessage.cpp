#include "discovery/mdns/DnsMessage.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace orvik::discovery::mdns
{
namespace
{

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

std::uint8_t At(std::span<const std::byte> data, std::size_t offset) noexcept
{
    return static_cast<std::uint8_t>(data[offset]);
}

std::uint16_t Read16(std::span<const std::byte> data, std::size_t offset) noexcept
{
    return static_cast<std::uint16_t>((At(data, offset) << 8) | At(data, offset + 1));
}

std::uint32_t Read32(std::span<const std::byte> data, std::size_t offset) noexcept
{
    return (static_cast<std::uint32_t>(Read16(data, offset)) << 16) | Read16(data, offset + 2);
}

// True when `count` bytes starting at `offset` lie inside the data.
bool Fits(std::span<const std::byte> data, std::size_t offset, std::size_t count) noexcept
{
    return offset <= data.size() && count <= data.size() - offset;
}

void Write16(std::span<std::uint8_t> buffer, std::size_t& position, std::uint16_t value)
{
    if (!Fits(std::as_bytes(buffer), position, 2))
        throw std::invalid_argument("The DNS query does not fit in its 512-byte buffer");
    buffer[position] = static_cast<std::uint8_t>(value >> 8);
    buffer[position + 1] = static_cast<std::uint8_t>(value & 0xFF);
    position += 2;
}

// The byte range a lead byte allows for the byte after it, and how many continuation bytes it
// takes; 0 for a byte that cannot start a sequence.
struct Lead
{
    int Continuations;
    std::uint8_t Low;
    std::uint8_t High;
};

Lead LeadOf(std::uint8_t b) noexcept
{
    if (b >= 0xC2 && b <= 0xDF)
        return {1, 0x80, 0xBF};
    if (b == 0xE0)
        return {2, 0xA0, 0xBF};
    if (b == 0xED)
        return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {2, 0x80, 0xBF};
    if (b == 0xF0)
        return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {3, 0x80, 0xBF};
    if (b == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

struct NameReader
{
    std::span<const std::byte> Data;
    std::size_t& Position;
    std::size_t Cursor;
    bool Jumped = false;
    int Jumps = 0;
    // Length bytes and label bytes read so far, as the name would take uncompressed.
    std::size_t WireOctets = 0;
    std::string Text;

    bool FollowCompressionPointer()
    {
        if (!Fits(Data, Cursor, 2))
            return false;
        const std::size_t target = (static_cast<std::size_t>(At(Data, Cursor) & 0x3F) << 8) | At(Data, Cursor + 1);
        if (!Jumped)
        {
            Position = Cursor + 2;
            Jumped = true;
        }
        if (++Jumps > DnsMessageParser::MaxPointers)
            return false;
        Cursor = target;
        return true;
    }

    bool ReadLabel(std::size_t length)
    {
        ++Cursor;
        if (!Fits(Data, Cursor, length))
            return false;
        // The root label that ends the name takes one octet more.
        WireOctets += 1 + length;
        if (WireOctets + 1 > DnsMessageParser::MaxNameOctets)
            return false;
        if (!Text.empty())
            Text.push_back('.');
        Text += DecodeUtf8(Data.subspan(Cursor, length));
        Cursor += length;
        return true;
    }

    std::optional<std::string> Read()
    {
        Text.reserve(64);
        while (Cursor < Data.size())
        {
            const std::uint8_t b = At(Data, Cursor);
            if (b == 0)
            {
                if (!Jumped)
                    Position = Cursor + 1;
                break;
            }
            // Lengths 64 to 191 are reserved but still read as lengths.
            const bool ok = b >= 0xC0 ? FollowCompressionPointer() : ReadLabel(b);
            if (!ok)
                return std::nullopt;
        }
        if (Text.empty())
            return std::nullopt;
        return std::move(Text);
    }
};

DnsRecord MakeRecord(std::string name, std::uint16_t type, std::uint32_t ttl)
{
    DnsRecord record;
    record.Name = std::move(name);
    record.Type = type;
    record.Ttl = ttl;
    return record;
}

std::string AddressText(int family, std::span<const std::byte> bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, bytes.data(), text, sizeof text) == nullptr)
        return {};
    return text;
}

} // namespace

std::string DecodeUtf8(std::span<const std::byte> bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        const std::uint8_t b = At(bytes, i);
        if (b < 0x80)
        {
            text.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = LeadOf(b);
        if (lead.Continuations == 0)
        {
            text += Replacement;
            ++i;
            continue;
        }
        // The longest well-formed start is replaced as one character (the maximal subpart).
        std::size_t taken = 1;
        bool complete = true;
        for (int k = 0; k < lead.Continuations; ++k)
        {
            if (i + taken >= bytes.size())
            {
                complete = false;
                break;
            }
            const std::uint8_t next = At(bytes, i + taken);
            const std::uint8_t low = k == 0 ? lead.Low : 0x80;
            const std::uint8_t high = k == 0 ? lead.High : 0xBF;
            if (next < low || next > high)
            {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete)
        {
            for (std::size_t k = 0; k < taken; ++k)
                text.push_back(static_cast<char>(At(bytes, i + k)));
        }
        else
        {
            text += Replacement;
        }
        i += taken;
    }
    return text;
}

std::vector<std::uint8_t> DnsMessageBuilder::CreatePtrQuery(std::string_view name)
{
    std::vector<std::uint8_t> buffer(WorkBufferSize, 0);
    std::size_t position = 0;
    // Id 0, flags 0 (a standard query, recursion not desired), one question, no records.
    for (const std::uint16_t word : {std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0},
                                     std::uint16_t{0}, std::uint16_t{0}})
        Write16(buffer, position, word);
    WriteName(buffer, position, name);
    Write16(buffer, position, TypePtr);
    // Class IN with the unicast-response bit clear: answers come back by multicast.
    Write16(buffer, position, 1);
    buffer.resize(position);
    return buffer;
}

void DnsMessageBuilder::WriteName(std::span<std::uint8_t> buffer, std::size_t& position, std::string_view name)
{
    const auto fail = [] { throw std::invalid_argument("The DNS query does not fit in its 512-byte buffer"); };
    std::size_t at = position;
    std::size_t start = 0;
    while (start <= name.size())
    {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (!label.empty())
        {
            if (label.size() > MaxLabelOctets)
                throw std::invalid_argument("A DNS label is longer than 63 bytes");
            if (!Fits(std::as_bytes(buffer), at, 1 + label.size()))
                fail();
            buffer[at++] = static_cast<std::uint8_t>(label.size());
            for (const char c : label)
                buffer[at++] = static_cast<std::uint8_t>(c);
        }
        start = end + 1;
    }
    if (!Fits(std::as_bytes(buffer), at, 1))
        fail();
    buffer[at++] = 0;
    position = at;
}

std::optional<std::string> DnsMessageParser::ReadName(std::span<const std::byte> data, std::size_t& position)
{
    NameReader reader{data, position, position, false, 0, 0, {}};
    return reader.Read();
}

bool DnsMessageParser::SkipName(std::span<const std::byte> data, std::size_t& position)
{
    while (position < data.size())
    {
        const std::uint8_t b = At(data, position);
        if (b == 0)
        {
            position += 1;
            return true;
        }
        if (b >= 0xC0)
        {
            if (!Fits(data, position, 2))
                return false;
            position += 2;
            return true;
        }
        position += 1 + static_cast<std::size_t>(b);
    }
    return false;
}

TxtMap DnsMessageParser::ParseTxtStrings(std::span<const std::byte> recordData)
{
    TxtMap pairs;
    std::size_t cursor = 0;
    while (cursor < recordData.size())
    {
        const std::size_t length = At(recordData, cursor);
        if (length == 0 || !Fits(recordData, cursor + 1, length))
            break;
        std::string entry = DecodeUtf8(recordData.subspan(cursor + 1, length));
        cursor += 1 + length;
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0)
            pairs.insert_or_assign(std::move(entry), std::string());
        else
            pairs.insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return pairs;
}

std::optional<DnsRecord> DnsMessageParser::TryParseRecord(std::span<const std::byte> data, std::size_t& position)
{
    std::optional<std::string> name = ReadName(data, position);
    if (!name || !Fits(data, position, 10))
        return std::nullopt;
    const std::uint16_t type = Read16(data, position);
    // The class (with mDNS's cache-flush bit) is not looked at.
    const std::uint32_t ttl = Read32(data, position + 4);
    const std::size_t length = Read16(data, position + 8);
    position += 10;
    const std::size_t start = position;
    if (!Fits(data, start, length))
        return std::nullopt;
    position = start + length;

    switch (type)
    {
    case TypeA:
    {
        if (length != 4)
            return std::nullopt;
        DnsRecord record = MakeRecord(std::move(*name), type, ttl);
        record.Address = AddressText(AF_INET, data.subspan(start, 4));
        return record;
    }
    case TypeAaaa:
    {
        if (length != 16)
            return std::nullopt;
        DnsRecord record = MakeRecord(std::move(*name), type, ttl);
        record.Address = AddressText(AF_INET6, data.subspan(start, 16));
        return record;
    }
    case TypePtr:
    {
        // The target may point anywhere in the message, so it is read over all of it.
        std::size_t at = start;
        std::optional<std::string> target = ReadName(data, at);
        if (!target)
            return std::nullopt;
        DnsRecord record = MakeRecord(std::move(*name), type, ttl);
        record.PtrTarget = std::move(*target);
        return record;
    }
    case TypeTxt:
    {
        DnsRecord record = MakeRecord(std::move(*name), type, ttl);
        record.TxtData = ParseTxtStrings(data.subspan(start, length));
        return record;
    }
    case TypeSrv:
    {
        if (length < 6)
            return std::nullopt;
        std::size_t at = start + 6;
        std::optional<std::string> target = ReadName(data, at);
        if (!target)
            return std::nullopt;
        DnsRecord record = MakeRecord(std::move(*name), type, ttl);
        record.Priority = Read16(data, start);
        record.Weight = Read16(data, start + 2);
        record.Port = Read16(data, start + 4);
        record.SrvTarget = std::move(*target);
        return record;
    }
    default:
        return std::nullopt;
    }
}

std::optional<DnsMessage> DnsMessageParser::TryParse(std::span<const std::byte> data)
{
    if (data.size() < HeaderSize)
        return std::nullopt;
    DnsMessage message;
    message.Id = Read16(data, 0);
    message.IsResponse = (Read16(data, 2) & 0x8000) != 0;
    const std::size_t questions = Read16(data, 4);
    const std::size_t answers = static_cast<std::size_t>(Read16(data, 6)) + Read16(data, 8);
    const std::size_t additionals = Read16(data, 10);

    std::size_t position = HeaderSize;
    for (std::size_t i = 0; i < questions; ++i)
    {
        if (!SkipName(data, position))
            return std::nullopt;
        position += 4;
        if (position > data.size())
            return std::nullopt;
    }

    // A record read that leaves the position where it began would leave it there for every
    // remaining count too: the section ends with it.
    const auto readSection = [&](std::size_t count, std::vector<DnsRecord>& into)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t before = position;
            std::optional<DnsRecord> record = TryParseRecord(data, position);
            if (record)
                into.push_back(std::move(*record));
            else if (position == before)
                return true;
            if (position > data.size())
                return false;
        }
        return true;
    };
    if (!readSection(answers, message.Answers) || !readSection(additionals, message.Additionals))
        return std::nullopt;
    return message;
}

} // namespace orvik::discovery::mdns
