#include "records/models/McuMetadata.h"

#include <limits>
#include <ostream>

#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

namespace orvik::records
{

namespace
{

void SkipWhiteSpace(std::string_view& text) noexcept
{
    while (const std::size_t n = text::LeadingWhiteSpaceLength(text))
        text.remove_prefix(n);
}

void AppendOptional(std::string& out, const std::optional<std::string>& value)
{
    if (value)
        out += *value;
}

void AppendOptional(std::string& out, const std::optional<std::int32_t>& value)
{
    if (value)
        out += std::to_string(*value);
}

} // namespace

std::optional<std::int32_t> McuMetadata::TryParseSizeKb(std::string_view value)
{
    SkipWhiteSpace(value);
    std::int64_t number = 0;
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
    {
        number = number * 10 + (value[digits] - '0');
        if (number > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    value.remove_prefix(digits);
    SkipWhiteSpace(value);
    if (value.size() >= 2 && (text::EqualsIgnoreAsciiCase(value.substr(0, 2), "KB") ||
                              text::EqualsIgnoreAsciiCase(value.substr(0, 2), "MB")))
        value.remove_prefix(2);
    SkipWhiteSpace(value);
    if (!value.empty())
        return std::nullopt;
    return static_cast<std::int32_t>(number);
}

std::optional<McuMetadata> McuMetadata::FromFwtAttributes(std::span<const XmlAttribute> attributes,
                                                           SizeReader readSize)
{
    McuMetadata metadata;
    std::shared_ptr<CaseInsensitiveStringMap> extra;
    for (const auto& [name, value] : attributes)
    {
        if (text::EqualsIgnoreAsciiCase(name, "mcuID0"))
            metadata.McuId0 = value;
        else if (text::EqualsIgnoreAsciiCase(name, "mcuID1"))
            metadata.McuId1 = value;
        else if (text::EqualsIgnoreAsciiCase(name, "FLASH"))
            metadata.FlashKb = readSize(value);
        else if (text::EqualsIgnoreAsciiCase(name, "SRAM"))
            metadata.SramKb = readSize(value);
        else
        {
            if (!extra)
                extra = std::make_shared<CaseInsensitiveStringMap>();
            extra->Set(name, value);
        }
    }
    if (!metadata.McuId0 && !metadata.McuId1 && !metadata.FlashKb && !metadata.SramKb && !extra)
        return std::nullopt;
    metadata.ExtraAttributes = std::move(extra);
    return metadata;
}

std::string McuMetadata::ToString() const
{
    std::string text = "McuMetadata { McuId0 = ";
    AppendOptional(text, McuId0);
    text += ", McuId1 = ";
    AppendOptional(text, McuId1);
    text += ", FlashKb = ";
    AppendOptional(text, FlashKb);
    text += ", SramKb = ";
    AppendOptional(text, SramKb);
    text += ", ExtraAttributes = ";
    if (ExtraAttributes)
    {
        text += "{ ";
        bool first = true;
        for (const auto& [key, value] : *ExtraAttributes)
        {
            if (!first)
                text += ", ";
            first = false;
            text += key;
            text += " = ";
            text += value;
        }
        text += first ? "}" : " }";
    }
    text += " }";
    return text;
}

std::ostream& operator<<(std::ostream& out, const McuMetadata& metadata)
{
    return out << metadata.ToString();
}

} // namespace orvik::records
