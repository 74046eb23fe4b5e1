#include "templates/DriftReport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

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

DriftItemList::DriftItemList(const DriftItemList& other) : entries_(other.entries_)
{
    if (other.textSize_ == 0)
        return;
    text_ = new char[other.textSize_];
    std::memcpy(text_, other.text_, other.textSize_);
    textSize_ = other.textSize_;
    textCapacity_ = other.textSize_;
}

DriftItemList::DriftItemList(DriftItemList&& other) noexcept
    : entries_(std::move(other.entries_)), text_(std::exchange(other.text_, nullptr)),
      textSize_(std::exchange(other.textSize_, 0)), textCapacity_(std::exchange(other.textCapacity_, 0))
{
    other.entries_.clear();
}

DriftItemList& DriftItemList::operator=(const DriftItemList& other)
{
    if (this != &other)
        *this = DriftItemList(other);
    return *this;
}

DriftItemList& DriftItemList::operator=(DriftItemList&& other) noexcept
{
    if (this != &other)
    {
        delete[] text_;
        entries_ = std::move(other.entries_);
        other.entries_.clear();
        text_ = std::exchange(other.text_, nullptr);
        textSize_ = std::exchange(other.textSize_, 0);
        textCapacity_ = std::exchange(other.textCapacity_, 0);
    }
    return *this;
}

DriftItemList::~DriftItemList()
{
    delete[] text_;
}

DriftItem DriftItemList::operator[](std::size_t index) const noexcept
{
    const Entry& entry = entries_[index];
    const char* text = text_;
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
    if (textBytes > textCapacity_)
    {
        char* old = nullptr;
        Extend(textBytes - textSize_, old);
        delete[] old;
    }
}

char* DriftItemList::Extend(std::size_t bytes, char*& old)
{
    if (bytes <= std::size_t{textCapacity_} - textSize_)
        return text_ + textSize_;
    if (bytes > MaxTextBytes - textSize_)
        throw std::length_error("DriftItemList: texts too long");
    const std::size_t capacity =
        std::min(MaxTextBytes, std::max<std::size_t>(textSize_ + bytes, 2 * std::size_t{textCapacity_}));
    char* grown = new char[capacity];
    if (textSize_ != 0)
        std::memcpy(grown, text_, textSize_);
    // The old buffer stays until the caller has copied its pieces, which may view it.
    old = std::exchange(text_, grown);
    textCapacity_ = Offset(capacity);
    return text_ + textSize_;
}

namespace
{

// Copies a short piece without a call to the library's memcpy: most pieces are a few bytes, and
// a call per piece cost more than the copy. Every byte is read before any is written.
[[gnu::always_inline]] inline char* Put(char* out, std::string_view piece) noexcept
{
    const std::size_t size = piece.size();
    const char* in = piece.data();
    if (size >= 8 && size <= 16)
    {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, in, 8);
        std::memcpy(&tail, in + size - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + size - 8, &tail, 8);
    }
    else if (size >= 4 && size < 8)
    {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + size - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + size - 4, &tail, 4);
    }
    else if (size > 0 && size < 4)
    {
        const char first = in[0];
        const char middle = in[size / 2];
        const char last = in[size - 1];
        out[0] = first;
        out[size / 2] = middle;
        out[size - 1] = last;
    }
    else if (size > 16)
    {
        std::memcpy(out, in, size);
    }
    return out + size;
}

} // namespace

void DriftItemList::Append(std::string_view section, std::string_view name, std::string_view templateValue,
                           const std::optional<std::string_view>& actualValue)
{
    const std::string_view actual = actualValue.value_or(std::string_view());
    const std::size_t keySize = section.size() + 1 + name.size();
    const std::size_t bytes = keySize + templateValue.size() + actual.size();
    const std::uint32_t at = textSize_;
    char* old = nullptr;
    char* out = bytes <= std::size_t{textCapacity_} - at ? text_ + at : Extend(bytes, old);
    out = Put(out, section);
    *out++ = '.';
    out = Put(out, name);
    out = Put(out, templateValue);
    Put(out, actual);
    delete[] old;
    textSize_ = at + Offset(bytes);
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
    const std::size_t bytes = section.size() + item.Key.size() + item.TemplateValue.size() + actual.size();
    const std::uint32_t at = textSize_;
    char* old = nullptr;
    char* out = bytes <= std::size_t{textCapacity_} - at ? text_ + at : Extend(bytes, old);
    out = Put(out, section);
    out = Put(out, item.Key);
    out = Put(out, item.TemplateValue);
    Put(out, actual);
    delete[] old;
    textSize_ = at + Offset(bytes);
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
