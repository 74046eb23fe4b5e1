#include "sim/XmlText.h"

namespace orvik::sim
{

std::string EscapeXml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

namespace
{

void AppendStartTag(std::string& out, std::string_view name, const XmlWriter::Attributes& attributes)
{
    out.push_back('<');
    out += name;
    for (const auto& [attribute, value] : attributes)
    {
        out.push_back(' ');
        out += attribute;
        out += "=\"";
        out += EscapeXml(value);
        out.push_back('"');
    }
}

} // namespace

XmlWriter::XmlWriter() : out_("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
{
}

void XmlWriter::Indent()
{
    out_.append(open_.size() * 2, ' ');
}

XmlWriter& XmlWriter::Open(std::string_view name, const Attributes& attributes)
{
    Indent();
    AppendStartTag(out_, name, attributes);
    out_ += ">\n";
    open_.emplace_back(name);
    return *this;
}

XmlWriter& XmlWriter::Close()
{
    const std::string name = std::move(open_.back());
    open_.pop_back();
    Indent();
    out_ += "</" + name + ">\n";
    return *this;
}

XmlWriter& XmlWriter::Element(std::string_view name, std::string_view text, const Attributes& attributes)
{
    Indent();
    AppendStartTag(out_, name, attributes);
    if (text.empty())
    {
        out_ += "/>\n";
        return *this;
    }
    out_ += ">";
    out_ += EscapeXml(text);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
    return *this;
}

std::string XmlWriter::Finish()
{
    while (!open_.empty())
        Close();
    return std::move(out_);
}

} // namespace orvik::sim
