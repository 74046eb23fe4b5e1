#include "templates/DriftReport.h"

#include <ostream>

namespace orvik::templates
{

std::ostream& operator<<(std::ostream& out, const DriftItem& item)
{
    out << "DriftItem { Section = " << item.Section << ", Key = " << item.Key
        << ", TemplateValue = " << item.TemplateValue << ", ActualValue = ";
    if (item.ActualValue)
        out << *item.ActualValue;
    return out << " }";
}

std::ostream& operator<<(std::ostream& out, const DriftReport& report)
{
    out << "DriftReport { Matches = [";
    for (std::size_t i = 0; i < report.Matches.size(); ++i)
        out << (i ? ", " : " ") << report.Matches[i];
    out << " ], Differences = [";
    for (std::size_t i = 0; i < report.Differences.size(); ++i)
        out << (i ? ", " : " ") << report.Differences[i];
    return out << " ] }";
}

} // namespace orvik::templates
