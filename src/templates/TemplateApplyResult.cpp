#include "templates/TemplateApplyResult.h"

#include <ostream>

namespace orvik::templates
{

void ApplyResultMap::insert_or_assign(std::string key, TemplateApplyResult value)
{
    for (Entry& entry : entries_)
    {
        if (entry.first == key)
        {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const TemplateApplyResult* ApplyResultMap::Find(const std::string& key) const
{
    for (const Entry& entry : entries_)
    {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

std::ostream& operator<<(std::ostream& out, const TemplateApplyError& error)
{
    return out << "(" << error.Section << ", " << error.Key << ", " << error.Message.value_or("<null>")
               << ")";
}

std::ostream& operator<<(std::ostream& out, const TemplateApplyResult& result)
{
    out << "TemplateApplyResult { " << result.SuccessCount << " succeeded, " << result.FailureCount
        << " failed, " << result.SkippedCount << " skipped, errors [";
    for (const TemplateApplyError& error : result.Errors)
        out << " " << error;
    return out << " ] }";
}

std::ostream& operator<<(std::ostream& out, const TemplateApplyProgress& progress)
{
    return out << "(" << progress.Section << ", " << progress.Status << ")";
}

std::ostream& operator<<(std::ostream& out, const BulkApplyProgress& progress)
{
    return out << "(" << progress.TotalDevices << ", " << progress.CompletedDevices << ", "
               << progress.CurrentDeviceIp << ", " << progress.Status << ")";
}

} // namespace orvik::templates
