#include "records/models/RecordText.h"

#include <cmath>

namespace orvik::records
{

void RecordText::AppendNumber(std::string& out, double value)
{
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "Infinity" : "-Infinity";
    else
        text::AppendDouble(out, value);
}

} // namespace orvik::records
