// Writing the small XML documents that simulated devices serve.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::sim
{

// Text and attribute values with & < > " ' escaped.
std::string EscapeXml(std::string_view text);

// Builds one document in order; elements are closed by Close() in reverse order of Open().
class XmlWriter
{
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    XmlWriter(); // starts with the UTF-8 XML declaration

    XmlWriter& Open(std::string_view name, const Attributes& attributes = {});
    XmlWriter& Close();
    // <name attributes>text</name>; an empty text gives <name/>.
    XmlWriter& Element(std::string_view name, std::string_view text, const Attributes& attributes = {});

    // The document with every element still open closed.
    std::string Finish();

private:
    void Indent();

    std::string out_;
    std::vector<std::string> open_;
};

} // namespace orvik::sim
