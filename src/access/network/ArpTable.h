#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace orvik::access
{

// Finds the MAC address of an IPv4 neighbour in the system's ARP cache. On this system the cache
// is the kernel's neighbour table, read from /proc/net/arp: the same table the "arp" tool prints,
// without a process per lookup, a tool that may be missing, or a search path that decides what
// runs. Only complete entries count (an incomplete one holds an all-zero address).
//
// The text steps are separate so that they serve the "arp -a" output of other systems too: the
// first MAC address anywhere in a text, normalised.
//
// Stateless: any number of lookups may run at once on any threads.
class ArpTable
{
public:
    ArpTable() = delete;

    // The neighbour's MAC address as six upper-case two-digit groups joined by ':', or null: no
    // complete entry for the address, an address that is not IPv4, or any failure. Never throws;
    // blocks only while it reads the table.
    static std::optional<std::string> Resolve(const boost::asio::ip::address& address) noexcept;

    // The kernel's neighbour table as text, or null when it cannot be read.
    static std::optional<std::string> ReadNeighbourTable();

    // The hardware-address field of the first complete entry for the address (its dotted text)
    // in the table text, or null.
    static std::optional<std::string_view> FindCompleteEntry(std::string_view table, std::string_view address);

    // The first MAC address anywhere in the text by the shared MAC pattern (SharedRegexes::MacRegex:
    // one or two hexadecimal digits, then five times ':' or '-' and one or two digits),
    // normalised; null when the text holds none.
    static std::optional<std::string> ExtractMac(std::string_view text);

    // With ':' in the text it splits there, otherwise at '-'. Six pieces: each padded on the
    // left with '0' to two characters, upper-cased, joined by ':'. Otherwise the whole text
    // upper-cased with its separators unchanged (00-1b:2c-3d:4e-5f gives 00-1B:2C-3D:4E-5F).
    static std::string NormalizeMac(std::string_view mac);
};

} // namespace orvik::access
