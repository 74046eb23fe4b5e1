#pragma once

// The wire layer of multicast DNS discovery: the one query the service sends (a standard query
// with one PTR question) and a reader of received messages that keeps only the record types
// discovery uses (A, PTR, TXT, AAAA, SRV). Both halves are pure functions over bytes: no
// sockets, no state, any thread.
//
// The reader never throws on received bytes and its work is bounded by the length of the
// datagram: every read is checked against the end, a name follows at most MaxPointers
// compression pointers and is at most MaxNameOctets long in its uncompressed wire form, and a
// section ends as soon as a record read makes no progress.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::discovery::mdns
{

inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypePtr = 12;
inline constexpr std::uint16_t TypeTxt = 16;
inline constexpr std::uint16_t TypeAaaa = 28;
inline constexpr std::uint16_t TypeSrv = 33;

// TXT key/value pairs; keys compared exactly.
using TxtMap = std::map<std::string, std::string>;

// One resource record. Fields that do not belong to the record's type stay empty or 0.
struct DnsRecord
{
    std::string Name;
    std::uint16_t Type = 0;
    std::uint32_t Ttl = 0;
    // A: dotted decimal; AAAA: the standard IPv6 text.
    std::string Address;
    std::string PtrTarget;
    std::string SrvTarget;
    std::uint16_t Port = 0;
    std::uint16_t Priority = 0;
    std::uint16_t Weight = 0;
    // Set for TXT records only; empty when the record holds no usable string.
    std::optional<TxtMap> TxtData;

    friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsMessage
{
    std::uint16_t Id = 0;
    bool IsResponse = false;
    // The answer section's readable records followed by the authority section's, in wire order.
    std::vector<DnsRecord> Answers;
    std::vector<DnsRecord> Additionals;

    friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

class DnsMessageBuilder
{
public:
    DnsMessageBuilder() = delete;

    static constexpr std::size_t WorkBufferSize = 512;
    static constexpr std::size_t MaxLabelOctets = 63;

    // The complete query datagram for one PTR question (id 0, flags 0, class IN with the
    // unicast-response bit clear), exactly as long as it needs to be. A trailing dot or none
    // gives the same bytes. Throws std::invalid_argument for a label longer than 63 bytes or a
    // name that does not fit the 512-byte work buffer.
    static std::vector<std::uint8_t> CreatePtrQuery(std::string_view name);

    // Writes the name as length-prefixed labels ending with the root label and moves `position`
    // past it. Empty pieces between dots are dropped.
    static void WriteName(std::span<std::uint8_t> buffer, std::size_t& position, std::string_view name);
};

class DnsMessageParser
{
public:
    DnsMessageParser() = delete;

    static constexpr int MaxPointers = 128;
    // The longest name in uncompressed wire form, length bytes and root label included.
    static constexpr std::size_t MaxNameOctets = 255;
    static constexpr std::size_t HeaderSize = 12;

    // The message, or none when the data is shorter than a header or a question cannot be
    // skipped. Unreadable records are left out.
    static std::optional<DnsMessage> TryParse(std::span<const std::byte> data);

    // One resource record at `position`; leaves `position` where the next record is read, also
    // when it gives none.
    static std::optional<DnsRecord> TryParseRecord(std::span<const std::byte> data, std::size_t& position);

    // A possibly compressed name at `position`. After a pointer the position ends just past the
    // first pointer; a name cut off by the end of the data is the labels read so far, and then
    // the position does not move. The root name is no name.
    static std::optional<std::string> ReadName(std::span<const std::byte> data, std::size_t& position);

    // Moves past a question's name without following pointers; false when it runs off the end.
    static bool SkipName(std::span<const std::byte> data, std::size_t& position);

    // The pairs of a TXT record's strings; the last value of a key wins.
    static TxtMap ParseTxtStrings(std::span<const std::byte> recordData);
};

// The bytes decoded as UTF-8; each ill-formed subsequence becomes U+FFFD.
std::string DecodeUtf8(std::span<const std::byte> bytes);

} // namespace orvik::discovery::mdns
