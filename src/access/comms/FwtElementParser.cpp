#include "access/comms/FwtElementParser.h"

#include <limits>

#include "access/text/SharedRegexes.h"
#include "records/models/McuClassDetector.h"
#include "records/xml/XmlPage.h"
#include "service/text/WhiteSpace.h"

namespace orvik::access
{

namespace
{

std::optional<std::int32_t> ReadSize(std::string_view value)
{
    return FwtElementParser::ParseKb(value);
}

} // namespace

FwtElement FwtElementParser::Parse(const records::XmlPage& page)
{
    FwtElement result;
    const std::optional<records::XmlElement> element = page.FindElement("fwt");
    if (!element)
        return result;
    const std::string text = element->Text();
    const std::string_view trimmed = text::TrimWhiteSpace(text);
    result.McuClass = records::McuClassDetector::FromFwtTextContent(trimmed);
    result.McuMetadata = ParseAttributes(*element);
    if (!trimmed.empty())
        result.FirmwareType = std::string(trimmed);
    return result;
}

std::optional<records::McuMetadata> FwtElementParser::ParseAttributes(const records::XmlElement& fwt)
{
    return records::McuMetadata::FromFwtAttributes(fwt.Attributes(), &ReadSize);
}

std::optional<std::int32_t> FwtElementParser::ParseKb(std::optional<std::string_view> text)
{
    if (!text || text::IsEmptyOrWhiteSpace(*text))
        return std::nullopt;
    const RegexMatch match = SharedRegexes::KbValueRegex().Match(*text);
    if (!match)
        return std::nullopt;
    // The pattern takes digits of any script; only ASCII ones make a number.
    std::int64_t value = 0;
    for (const char c : match.Group(1))
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

} // namespace orvik::access
