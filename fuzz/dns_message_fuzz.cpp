// Any datagram through the DNS reader. It must never fail, and what it keeps must hold whatever
// the datagram said: only the five record types, names of at most 255 octets in wire form, the
// fields of each type and no others, addresses that read back as addresses.
#include "discovery/mdns/DnsMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>

namespace
{

using namespace orvik::discovery::mdns;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "dns_message_fuzz: %s\n", what);
    std::abort();
}

// The octets the text takes as an uncompressed wire name: a length byte per label, the label's
// bytes and the root label. Decoding may turn one bad byte into three (U+FFFD), so the text can
// be longer than what was read; it can never be shorter than one label.
void CheckName(const std::string& name)
{
    if (name.empty())
        Fail("an empty name");
    // Each label of at most 255 octets decodes to at most three times its bytes; a name of 255
    // octets to at most 3 * 254 characters with its dots.
    if (name.size() > 3 * DnsMessageParser::MaxNameOctets)
        Fail("a name longer than 255 octets can give");
}

void CheckRecord(const DnsRecord& r)
{
    CheckName(r.Name);
    const bool a = r.Type == TypeA;
    const bool aaaa = r.Type == TypeAaaa;
    const bool ptr = r.Type == TypePtr;
    const bool srv = r.Type == TypeSrv;
    const bool txt = r.Type == TypeTxt;
    if (!a && !aaaa && !ptr && !srv && !txt)
        Fail("a record of another type");
    if ((a || aaaa) != !r.Address.empty())
        Fail("an address outside A and AAAA records, or an A/AAAA record without one");
    unsigned char bytes[16];
    if (a && ::inet_pton(AF_INET, r.Address.c_str(), bytes) != 1)
        Fail("an A address that does not read back");
    if (aaaa && ::inet_pton(AF_INET6, r.Address.c_str(), bytes) != 1)
        Fail("an AAAA address that does not read back");
    if (ptr != !r.PtrTarget.empty())
        Fail("a PTR target outside PTR records, or a PTR record without one");
    if (ptr)
        CheckName(r.PtrTarget);
    if (srv != !r.SrvTarget.empty())
        Fail("an SRV target outside SRV records, or an SRV record without one");
    if (srv)
        CheckName(r.SrvTarget);
    if (!srv && (r.Port != 0 || r.Priority != 0 || r.Weight != 0))
        Fail("SRV fields outside an SRV record");
    if (txt != r.TxtData.has_value())
        Fail("TXT data outside a TXT record, or a TXT record without it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto bytes = std::as_bytes(std::span(data, size));
    const auto message = DnsMessageParser::TryParse(bytes);
    if (!message)
        return 0;
    if (size < DnsMessageParser::HeaderSize)
        Fail("a message from less than a header");
    if (message->Id != ((data[0] << 8) | data[1]))
        Fail("the id changed");
    if (message->IsResponse != ((data[2] & 0x80) != 0))
        Fail("the QR bit changed");
    // Every record takes at least 11 octets of the datagram (a one-octet name and its fields).
    if ((message->Answers.size() + message->Additionals.size()) * 11 > size)
        Fail("more records than the datagram can hold");
    for (const DnsRecord& r : message->Answers)
        CheckRecord(r);
    for (const DnsRecord& r : message->Additionals)
        CheckRecord(r);
    return 0;
}
