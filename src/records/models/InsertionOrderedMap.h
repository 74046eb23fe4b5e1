#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::records
{

// A map from text to an optional text that keeps its entries in insertion order, so that a
// protocol's details are written out in the order they were received. Keys are compared
// exactly. Such maps hold a handful of entries, so a linear search is the cheapest lookup.
class InsertionOrderedMap
{
public:
    using Entry = std::pair<std::string, std::optional<std::string>>;
    using const_iterator = std::vector<Entry>::const_iterator;
    // The standard map vocabulary, so that generic code (the JSON forms) takes it as a map.
    using key_type = std::string;
    using mapped_type = std::optional<std::string>;
    using value_type = Entry;

    InsertionOrderedMap() = default;
    InsertionOrderedMap(std::initializer_list<Entry> entries)
    {
        for (const auto& [key, value] : entries)
            insert_or_assign(key, value);
    }

    // A key already present keeps its position and takes the new value.
    void insert_or_assign(std::string key, std::optional<std::string> value)
    {
        for (auto& entry : entries_)
        {
            if (entry.first == key)
            {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    // The entry under the key, or nullptr.
    const std::optional<std::string>* Find(std::string_view key) const noexcept
    {
        for (const auto& entry : entries_)
        {
            if (entry.first == key)
                return &entry.second;
        }
        return nullptr;
    }

    std::size_t Size() const noexcept { return entries_.size(); }
    bool Empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

} // namespace orvik::records
