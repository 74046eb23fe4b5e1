#include "templates/DriftReport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace orvik::templates
{

namespace
{

// Offsets are 32 bits; the largest is the null marker.
constexpr std::size_t MaxTextBytes = std::numeric_limits<std::uint32_t>::max() - 1;

std::uint32_t Offset(std::size_t value)
{
    return static_cast<std::uint32_t>(value);
}

} // namespace

DriftItemList::DriftItemList(std::initializer_list<DriftItem> items)
{
    entries_.reserve(items.size());
    for (const DriftItem& item : items)
        push_back(item);
}

DriftItem DriftItemList::operator[](std::size_t index) const noexcept
{
    const Entry& entry = entries_[index];
    const char* text = text_.data();
    std::optional<std::string_view> actual;
    if (entry.ActualAt != NoActual)
        actual.emplace(text + entry.ActualAt, entry.ActualSize);
    return DriftItem{std::string_view(text + entry.SectionAt, entry.SectionSize),
                     std::string_view(text + entry.KeyAt, entry.KeySize),
                     std::string_view(text + entry.TemplateAt, entry.TemplateSize), actual};
}

void DriftItemList::reserve(std::size_t items, std::size_t textBytes)
{
    entries_.reserve(items);
    text_.reserve(textBytes);
}

char* DriftItemList::Extend(std::size_t bytes, std::string& grown)
{
    const std::size_t at = text_.size();
    if (bytes > MaxTextBytes - at)
        throw std::length_error("DriftItemList: texts too long");
    if (bytes <= text_.capacity() - at)
    {
        // Nothing moves, so pieces viewing this list's texts stay valid.
        text_.resize(at + bytes);
        return text_.data() + at;
    }
    // The old buffer stays as it is until the caller has copied its pieces and swaps `grown` in.
    grown.reserve(std::max(at + bytes, 2 * text_.capacity()));
    grown.append(text_);
    grown.resize(at + bytes);
    return grown.data() + at;
}

void DriftItemList::Commit(std::string& grown) noexcept
{
    if (!grown.empty())
        text_.swap(grown);
}

namespace
{

char* Put(char* out, std::string_view piece) noexcept
{
    if (!piece.empty())
        std::memcpy(out, piece.data(), piece.size());
    return out + piece.size();
}

} // namespace

void DriftItemList::Append(std::string_view section, std::string_view name, std::string_view templateValue,
                           std::optional<std::string_view> actualValue)
{
    const std::string_view actual = actualValue.value_or(std::string_view());
    const std::size_t keySize = section.size() + 1 + name.size();
    const std::uint32_t at = Offset(text_.size());
    std::string grown;
    char* out = Extend(keySize + templateValue.size() + actual.size(), grown);
    out = Put(out, section);
    *out++ = '.';
    out = Put(out, name);
    out = Put(out, templateValue);
    Put(out, actual);
    Commit(grown);
    const std::uint32_t templateAt = at + Offset(keySize);
    const std::uint32_t actualAt = templateAt + Offset(templateValue.size());
    entries_.push_back(Entry{at, Offset(section.size()), at, Offset(keySize), templateAt, Offset(templateValue.size()),
                             actualValue ? actualAt : NoActual, Offset(actual.size())});
}

void DriftItemList::push_back(const DriftItem& item)
{
    const std::string_view actual = item.ActualValue.value_or(std::string_view());
    const bool sectionInKey = item.Key.starts_with(item.Section);
    const std::string_view section = sectionInKey ? std::string_view() : item.Section;
    const std::uint32_t at = Offset(text_.size());
    std::string grown;
    char* out = Extend(section.size() + item.Key.size() + item.TemplateValue.size() + actual.size(), grown);
    out = Put(out, section);
    out = Put(out, item.Key);
    out = Put(out, item.TemplateValue);
    Put(out, actual);
    Commit(grown);
    const std::uint32_t keyAt = at + Offset(section.size());
    const std::uint32_t templateAt = keyAt + Offset(item.Key.size());
    const std::uint32_t actualAt = templateAt + Offset(item.TemplateValue.size());
    entries_.push_back(Entry{sectionInKey ? keyAt : at, Offset(item.Section.size()), keyAt, Offset(item.Key.size()),
                             templateAt, Offset(item.TemplateValue.size()), item.ActualValue ? actualAt : NoActual,
                             Offset(actual.size())});
}

bool operator==(const DriftItemList& a, const DriftItemList& b) noexcept
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::ostream& operator<<(std::ostream& out, const DriftItem& item)
{
    out << "DriftItem { Section = " << item.Section << ", Key = " << item.Key
        << ", TemplateValue = " << item.TemplateValue << ", ActualValue = ";
    if (item.ActualValue)
        out << *item.ActualValue;
    return out << " }";
}

std::ostream& operator<<(std::ostream& out, const DriftItemList& items)
{
    out << "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : " ") << items[i];
    return out << " ]";
}

std::ostream& operator<<(std::ostream& out, const DriftReport& report)
{
    return out << "DriftReport { Matches = " << report.Matches << ", Differences = " << report.Differences << " }";
}

} // namespace orvik::templates
