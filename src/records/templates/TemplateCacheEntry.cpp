#include "records/templates/TemplateCacheEntry.h"

#include <ostream>

#include "records/models/RecordText.h"

namespace orvik::records
{

std::string TemplateCacheEntry::ToString() const
{
    return RecordText("TemplateCacheEntry")
        .Add("Mac", Mac)
        .Add("Template", Template ? std::string_view("DeviceTemplate") : std::string_view())
        .Add("CapturedAt", CapturedAt)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const TemplateCacheEntry& entry)
{
    return out << entry.ToString();
}

} // namespace orvik::records
