#pragma once

// Builds DNS datagrams byte by byte for codec and adapter tests, with chainable steps, and
// prints them as hex for failure messages.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test
{

class DnsPacket
{
public:
    static constexpr std::uint16_t ResponseFlags = 0x8400;

    DnsPacket& Header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
                      std::uint16_t authorities, std::uint16_t additionals)
    {
        for (const std::uint16_t word : {id, flags, questions, answers, authorities, additionals})
            U16(word);
        return *this;
    }
    // A response header with these answer and additional counts.
    DnsPacket& Response(std::uint16_t answers, std::uint16_t additionals = 0)
    {
        return Header(0, ResponseFlags, 0, answers, 0, additionals);
    }
    DnsPacket& U8(std::uint8_t value)
    {
        bytes_.push_back(value);
        return *this;
    }
    DnsPacket& U16(std::uint16_t value)
    {
        return U8(static_cast<std::uint8_t>(value >> 8)).U8(static_cast<std::uint8_t>(value));
    }
    DnsPacket& U32(std::uint32_t value)
    {
        return U16(static_cast<std::uint16_t>(value >> 16)).U16(static_cast<std::uint16_t>(value));
    }
    DnsPacket& Bytes(std::initializer_list<std::uint8_t> values)
    {
        bytes_.insert(bytes_.end(), values);
        return *this;
    }
    DnsPacket& Text(std::string_view text)
    {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    // Labels without compression, ending with the root label ("" gives the root name).
    DnsPacket& Name(std::string_view name) { return Labels(name).U8(0); }
    // Labels without the root label, for a name that ends in a pointer or is cut off.
    DnsPacket& Labels(std::string_view name)
    {
        std::size_t start = 0;
        while (start < name.size())
        {
            std::size_t end = name.find('.', start);
            if (end == std::string_view::npos)
                end = name.size();
            U8(static_cast<std::uint8_t>(end - start)).Text(name.substr(start, end - start));
            start = end + 1;
        }
        return *this;
    }
    DnsPacket& Pointer(std::uint16_t offset) { return U16(static_cast<std::uint16_t>(0xC000 | offset)); }
    // The fixed fields after an owner name; the record data follows.
    DnsPacket& Fixed(std::uint16_t type, std::uint16_t rdlength, std::uint16_t klass = 1, std::uint32_t ttl = 120)
    {
        return U16(type).U16(klass).U32(ttl).U16(rdlength);
    }
    DnsPacket& A(std::string_view owner, std::initializer_list<std::uint8_t> address)
    {
        return Name(owner).Fixed(1, static_cast<std::uint16_t>(address.size())).Bytes(address);
    }
    DnsPacket& Ptr(std::string_view owner, std::string_view target)
    {
        return Name(owner).Fixed(12, static_cast<std::uint16_t>(NameLength(target))).Name(target);
    }
    DnsPacket& Srv(std::string_view owner, std::uint16_t port, std::string_view target)
    {
        return Name(owner).Fixed(33, static_cast<std::uint16_t>(6 + NameLength(target))).U16(0).U16(0).U16(port).Name(
            target);
    }
    DnsPacket& Txt(std::string_view owner, std::initializer_list<std::string_view> strings)
    {
        std::size_t length = 0;
        for (const std::string_view s : strings)
            length += 1 + s.size();
        Name(owner).Fixed(16, static_cast<std::uint16_t>(length));
        for (const std::string_view s : strings)
            U8(static_cast<std::uint8_t>(s.size())).Text(s);
        return *this;
    }

    std::size_t Size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& Data() const { return bytes_; }
    std::span<const std::byte> Span() const { return std::as_bytes(std::span(bytes_)); }

    static std::size_t NameLength(std::string_view name)
    {
        return name.empty() ? 1 : name.size() + 2;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

inline std::string Hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes)
    {
        if (!text.empty())
            text.push_back(' ');
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 15]);
    }
    return text;
}

} // namespace orvik::test
