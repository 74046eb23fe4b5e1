// Raw body bytes through the device XML client's own path: the page loader, then every page
// parser on the same document. A body that loads must give a record from each parser without a
// failure, and each record must keep the rules that hold whatever the page says: every line
// counted in its group, lists never null, values finite, and the size of the firmware-type
// element read alike by the shared pattern and by the records' own reader. The shared patterns
// that read text from the network (page titles, MACs) run over the raw bytes as well, and so does
// the CGI client's reader of a refusing device's explanation, which must give a trimmed,
// non-blank message or none.
#include "access/comms/CgiCommandClient.h"
#include "access/comms/FwtElementParser.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/text/SharedRegexes.h"
#include "records/models/McuMetadata.h"
#include "records/xml/XmlPage.h"
#include "service/text/WhiteSpace.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{

using namespace orvik;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "device_pages_fuzz: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what)
{
    if (!condition)
        Fail(what);
}

std::int32_t CountOfType(const records::LineInfo& info, std::string_view type)
{
    return static_cast<std::int32_t>(std::count_if(info.Lines->begin(), info.Lines->end(),
                                                   [&](const records::IOLineMetadata& line) { return line.LineType == type; }));
}

void CheckPage(const records::XmlPage& page)
{
    const records::DeviceDescription description = access::XmlEndpointClient::ParseDescription(page);
    if (description.MacAddress)
        Check(description.MacAddress->size() == 17, "a description MAC that is not six pairs");

    const records::DeviceInfo info = access::XmlEndpointClient::ParseDeviceInfo(page);
    Check(info.Dcon && info.Modbus && info.IoLines && info.Security, "an information record without its groups");
    Check(info.Security->AdminMacAddresses && info.Security->UserMacAddresses, "a MAC list that is null");
    Check(info.Security->UserMacAddresses->size() <= 32, "more than 32 user MACs");
    Check(info.Dcon->InputActiveState == 0 && info.Dcon->OutputActiveState == 0, "an active state read from a page");

    const records::LineInfo lines = access::XmlEndpointClient::ParseLineInfo(page);
    Check(lines.Lines != nullptr, "a line list that is null");
    Check(lines.DigitalInputCount == CountOfType(lines, records::DigitalInputLineType) &&
              lines.DigitalOutputCount == CountOfType(lines, records::DigitalOutputLineType) &&
              lines.AnalogInputCount == CountOfType(lines, records::AnalogInputLineType) &&
              lines.AnalogOutputCount == CountOfType(lines, records::AnalogOutputLineType),
          "a line count that differs from its lines");
    for (const records::IOLineMetadata& line : *lines.Lines)
        Check(!line.InitialValue || std::isfinite(*line.InitialValue), "a line value without a JSON form");

    const records::PortInfo port = access::XmlEndpointClient::ParsePortInfo(page, 7);
    Check(port.PortIndex == 7, "a port index taken from the page");

    if (const auto fwt = page.FindElement("fwt"))
    {
        for (const auto& [name, value] : fwt->Attributes())
        {
            Check(access::FwtElementParser::ParseKb(value) == records::McuMetadata::TryParseSizeKb(value),
                  "the two size readers disagree");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    // The network's text through the shared patterns: no failure on any bytes.
    const access::RegexMatch title = access::SharedRegexes::TitleRegex().Match(body);
    if (title)
        Check(title.Value().starts_with("<") && title.Value().ends_with(">"), "a title match outside its tags");
    const access::RegexMatch mac = access::SharedRegexes::MacRegex().Match(body);
    if (mac)
        Check(mac.Value().size() >= 11 && mac.Value().size() <= 17, "a MAC match of the wrong length");

    access::HttpResponse refusal;
    refusal.StatusCode = 503;
    refusal.Body = body;
    if (const auto message = access::CgiCommandClient::ExtractDeviceErrorMessage(refusal, {}))
        Check(!message->empty() && text::TrimWhiteSpace(*message).size() == message->size(),
              "a device message that is blank or untrimmed");

    try
    {
        const records::XmlPage page = records::XmlPage::Load(body);
        CheckPage(page);
    }
    catch (const records::XmlPageError&)
    {
        // Not a well-formed document: the client reports that as a failed read.
    }
    return 0;
}
