#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/text/AsciiCase.h"

namespace orvik::records
{

// A map from text to text whose keys are compared ignoring ASCII letter case and which keeps
// its entries in insertion order, so that the entries are written out in the order the device
// sent them. Such maps hold a handful of entries, so a linear search is the cheapest lookup.
class CaseInsensitiveStringMap
{
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;
    // The standard map vocabulary, so that generic code (the JSON forms) takes it as a map.
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = Entry;

    // A key already present keeps its first spelling and position and takes the new value.
    void Set(std::string key, std::string value)
    {
        for (auto& entry : entries_)
        {
            if (text::EqualsIgnoreAsciiCase(entry.first, key))
            {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    void insert_or_assign(std::string key, std::string value) { Set(std::move(key), std::move(value)); }

    // The value under the key, or nullptr.
    const std::string* Find(std::string_view key) const noexcept
    {
        for (const auto& entry : entries_)
        {
            if (text::EqualsIgnoreAsciiCase(entry.first, key))
                return &entry.second;
        }
        return nullptr;
    }

    bool Contains(std::string_view key) const noexcept { return Find(key) != nullptr; }
    std::size_t Size() const noexcept { return entries_.size(); }
    bool Empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

} // namespace orvik::records
