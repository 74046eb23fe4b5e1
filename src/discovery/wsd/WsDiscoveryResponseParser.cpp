#include "discovery/wsd/WsDiscoveryResponseParser.h"

#include "discovery/wsd/WsDiscoveryMessage.h"
#include "records/models/RecordText.h"
#include "records/xml/XmlPage.h"
#include "service/text/WhiteSpace.h"

#include <ostream>

namespace orvik::discovery::wsd
{

namespace
{

using records::XmlElement;

bool Is(const XmlElement& element, std::string_view localName, std::string_view ns)
{
    return element.LocalName() == localName && element.NamespaceUri() == ns;
}

std::optional<XmlElement> FirstChild(const XmlElement& parent, std::string_view localName, std::string_view ns)
{
    for (const XmlElement& child : parent.ChildElements())
    {
        if (Is(child, localName, ns))
            return child;
    }
    return std::nullopt;
}

std::optional<std::string> EndpointAddress(const XmlElement& match, std::string_view addressing)
{
    const std::optional<XmlElement> reference = FirstChild(match, "EndpointReference", addressing);
    if (!reference)
        return std::nullopt;
    const std::optional<XmlElement> address = FirstChild(*reference, "Address", addressing);
    if (!address)
        return std::nullopt;
    return address->Text();
}

std::optional<std::string> TrimmedChildText(const XmlElement& match, std::string_view localName)
{
    const std::optional<std::string_view> ns = match.NamespaceUri();
    const std::optional<XmlElement> child = FirstChild(match, localName, ns.value_or(std::string_view()));
    if (!child)
        return std::nullopt;
    return std::string(text::TrimWhiteSpace(child->Text()));
}

WsDiscoveryResponse ReadMatch(const XmlElement& match)
{
    WsDiscoveryResponse response;
    response.EndpointAddress = EndpointAddress(match, AddressingNamespace2004);
    if (!response.EndpointAddress)
        response.EndpointAddress = EndpointAddress(match, AddressingNamespaceW3c);
    response.Types = TrimmedChildText(match, "Types");
    response.XAddrs = TrimmedChildText(match, "XAddrs");
    response.Scopes = TrimmedChildText(match, "Scopes");
    return response;
}

} // namespace

std::string WsDiscoveryResponse::ToString() const
{
    return records::RecordText("WsDiscoveryResponse")
        .Add("EndpointAddress", EndpointAddress)
        .Add("Types", Types)
        .Add("XAddrs", XAddrs)
        .Add("Scopes", Scopes)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const WsDiscoveryResponse& response)
{
    return out << response.ToString();
}

std::vector<WsDiscoveryResponse> WsDiscoveryResponseParser::TryParse(std::string_view text)
{
    try
    {
        records::XmlLoadOptions options;
        // An element's text is all of its text: an address of blanks stays blanks.
        options.keepWhiteSpaceOnlyText = true;
        // The datagram was decoded as UTF-8 before it got here.
        options.ignoreDeclaredEncoding = true;
        options.refuseDocumentType = true;
        const records::XmlPage page = records::XmlPage::Load(text, options);

        std::vector<XmlElement> elements{page.Root()};
        std::vector<XmlElement> below = page.Root().Descendants();
        elements.insert(elements.end(), below.begin(), below.end());

        std::vector<WsDiscoveryResponse> responses;
        for (const std::string_view version : {DiscoveryNamespace2005, DiscoveryNamespace2009})
        {
            for (const XmlElement& element : elements)
            {
                if (Is(element, "ProbeMatch", version))
                    responses.push_back(ReadMatch(element));
            }
        }
        return responses;
    }
    catch (const std::exception&)
    {
        return {};
    }
}

} // namespace orvik::discovery::wsd
