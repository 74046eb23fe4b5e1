#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace orvik::discovery
{

// A range as the application names it: the address as written (host bits kept) and the prefix.
struct CidrBlock
{
    boost::asio::ip::address_v4 Address;
    std::int32_t PrefixLength = 0;

    friend bool operator==(const CidrBlock&, const CidrBlock&) = default;
};

// The host addresses of a range in ascending order, made one at a time as they are asked for;
// never the network or broadcast address (a /32 is its one address, a /31 is empty).
class CidrHosts
{
public:
    class Iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = boost::asio::ip::address_v4;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        Iterator() = default;
        Iterator(std::uint32_t first, std::uint64_t index) : first_(first), index_(index) {}

        value_type operator*() const { return boost::asio::ip::address_v4(first_ + static_cast<std::uint32_t>(index_)); }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        std::uint32_t first_ = 0;
        std::uint64_t index_ = 0;
    };

    CidrHosts(std::uint32_t first, std::uint32_t count) : first_(first), count_(count) {}

    std::uint32_t Count() const noexcept { return count_; }
    // The host at a position below Count().
    boost::asio::ip::address_v4 At(std::uint32_t index) const { return boost::asio::ip::address_v4(first_ + index); }

    Iterator begin() const { return {first_, 0}; }
    Iterator end() const { return {first_, count_}; }

private:
    std::uint32_t first_;
    std::uint32_t count_;
};

// Range text and address arithmetic for the range scan. No state, no I/O.
class CidrRange
{
public:
    CidrRange() = delete;

    static constexpr std::int32_t MinPrefixLength = 16;
    static constexpr std::int32_t MaxPrefixLength = 32;
    static constexpr std::string_view InvalidRangeText = "Invalid CIDR notation or prefix out of range (16-32): ";

    // "a.b.c.d/n": exactly one '/', four decimal parts of 0-255 without leading zeros before
    // it (the shorter and the octal forms some parsers take are refused, and so is IPv6), a
    // prefix of 16-32 after it, written in ASCII digits with an optional sign and white space
    // around. Throws runtime::ArgumentError, the message InvalidRangeText followed by the text
    // as given.
    static CidrBlock Parse(std::string_view text);

    static CidrHosts EnumerateHosts(const boost::asio::ip::address_v4& address, std::int32_t prefixLength);
    static CidrHosts EnumerateHosts(const CidrBlock& block) { return EnumerateHosts(block.Address, block.PrefixLength); }

    // The first byte of the address is the most significant.
    static std::uint32_t ToUint(const boost::asio::ip::address_v4& address) noexcept { return address.to_uint(); }
    static boost::asio::ip::address_v4 FromUint(std::uint32_t value) noexcept { return boost::asio::ip::address_v4(value); }
};

} // namespace orvik::discovery
