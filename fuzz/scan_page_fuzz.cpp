// A found host's "description.xml" and root page, any bytes, through the range scan's readers into
// the five texts and the neighbour: never a failure, a title only from the first 4,096 bytes of a
// successful root page, trimmed, and the manufacturer falling back to the Server text.
//
// Input: one byte of flags (bit 0: the description answers 200; bit 1: the root page answers
// 200; bit 2: the root page has a Server header), then the description body, a NUL, the Server
// text, a NUL, and the root page body.
#include "access/network/HttpResponse.h"
#include "discovery/adapters/CidrScanAdapter.h"
#include "records/models/NeighborDevice.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "scan_page_fuzz: %s\n", what);
    std::abort();
}

std::string_view Next(std::string_view& rest)
{
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return piece;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using orvik::access::HttpResponse;
    using orvik::discovery::CidrHostTexts;
    using orvik::discovery::CidrScanAdapter;
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpResponse description;
    description.StatusCode = (flags & 1) != 0 ? 200 : 404;
    description.Body = std::string(Next(rest));
    const std::string server(Next(rest));
    HttpResponse root;
    root.StatusCode = (flags & 2) != 0 ? 200 : 404;
    if ((flags & 4) != 0)
        root.Headers.emplace_back("Server", server);
    // What the client hands over of a root page: its first bytes.
    root.Body = std::string(rest.substr(0, CidrScanAdapter::TitleSearchBytes));

    const std::string base = "http://192.0.2.7:80/";
    CidrHostTexts texts;
    CidrScanAdapter::ReadDescriptionResponse(texts, description, base);
    if ((flags & 1) == 0 && texts != CidrHostTexts{})
        Fail("a failed description taught something");
    const bool named = texts.FriendlyName || texts.Manufacturer;
    if (!named)
    {
        CidrScanAdapter::ReadRootPageResponse(texts, root, base);
        if (texts.Server != ((flags & 4) != 0 ? server : std::string()))
            Fail("the server text is not the header's");
        if ((flags & 2) != 0 && texts.FriendlyName != CidrScanAdapter::ExtractTitle(root.Body))
            Fail("the title is not the first match in the page's first bytes");
        if ((flags & 2) == 0 && texts.FriendlyName)
            Fail("a failed root page gave a title");
        if (texts.FriendlyName && !texts.FriendlyName->empty())
        {
            const char first = texts.FriendlyName->front();
            const char last = texts.FriendlyName->back();
            if (first == ' ' || first == '\t' || first == '\n' || last == ' ' || last == '\t' || last == '\n')
                Fail("the title is not trimmed");
        }
    }
    if ((flags & 1) != 0 && texts.WebUrl != base)
        Fail("a successful description did not set the web URL");

    const auto neighbor = CidrScanAdapter::BuildCidrNeighborDevice("192.0.2.7", texts, 80, {});
    const auto values = neighbor->Snapshot();
    if (values.Manufacturer != (texts.Manufacturer ? texts.Manufacturer : texts.Server))
        Fail("the manufacturer does not fall back to the server text");
    if (values.DeviceId != "ip:192.0.2.7" || values.DiscoverySourcesList.size() != 1)
        Fail("the neighbour is not keyed by its address with one source");
    return 0;
}
