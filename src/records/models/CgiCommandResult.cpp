#include "records/models/CgiCommandResult.h"

#include <ostream>

namespace orvik::records
{

std::string CgiCommandResult::ToString() const
{
    std::string text = "CgiCommandResult { Code = ";
    text += ToText(Code);
    text += ", DeviceMessage = ";
    text += DeviceMessage.value_or(std::string());
    text += " }";
    return text;
}

std::ostream& operator<<(std::ostream& out, const CgiCommandResult& result)
{
    return out << result.ToString();
}

} // namespace orvik::records
