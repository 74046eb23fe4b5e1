#pragma once

#include <string>
#include <utility>

namespace orvik::records
{

// One attribute of an XML element as read from the document: local name as written, then value.
using XmlAttribute = std::pair<std::string, std::string>;

} // namespace orvik::records
