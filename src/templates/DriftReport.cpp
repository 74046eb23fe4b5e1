#include "templates/DriftReport.h"

#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace orvik::templates
{

DriftKey::DriftKey(std::string_view first, std::string_view second, bool joined) : size_(0)
{
    const std::size_t size = first.size() + (joined ? 1 + second.size() : 0);
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("DriftKey: text too long");
    char* out = inline_;
    if (size > InlineCapacity)
    {
        out = new char[size];
        heap_ = out;
    }
    size_ = static_cast<std::uint32_t>(size);
    if (!first.empty())
        std::memcpy(out, first.data(), first.size());
    if (joined)
    {
        out[first.size()] = '.';
        if (!second.empty())
            std::memcpy(out + first.size() + 1, second.data(), second.size());
    }
}

DriftKey::DriftKey(DriftKey&& other) noexcept : size_(other.size_)
{
    if (other.IsInline())
    {
        std::memcpy(inline_, other.inline_, size_);
    }
    else
    {
        heap_ = other.heap_;
        other.size_ = 0;
    }
}

DriftKey& DriftKey::operator=(const DriftKey& other)
{
    if (this != &other)
        *this = DriftKey(other);
    return *this;
}

DriftKey& DriftKey::operator=(DriftKey&& other) noexcept
{
    if (this == &other)
        return *this;
    Release();
    size_ = other.size_;
    if (other.IsInline())
    {
        std::memcpy(inline_, other.inline_, size_);
    }
    else
    {
        heap_ = other.heap_;
        other.size_ = 0;
    }
    return *this;
}

DriftKey::~DriftKey()
{
    Release();
}

void DriftKey::Release() noexcept
{
    if (!IsInline())
        delete[] heap_;
    size_ = 0;
}

std::ostream& operator<<(std::ostream& out, const DriftItem& item)
{
    out << "DriftItem { Section = " << item.Section << ", Key = " << item.Key.View()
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
