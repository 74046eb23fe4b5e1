#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::upgrade {

// A map from text to V that enumerates in the order keys were first inserted. Keys compare
// exactly (byte for byte, letter case counts). A key inserted again keeps its first position
// and takes the new value, which is how a JSON object with a repeated member reads.
//
// Entries live in a vector in order, with a hash index beside it, so that a large manifest
// reads in linear time and an exact lookup stays constant.
template<class V>
class OrderedStringMap
{
public:
    using key_type = std::string;
    using mapped_type = V;
    using value_type = std::pair<std::string, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    void insert_or_assign(std::string key, V value)
    {
        const auto found = index_.find(std::string_view(key));
        if (found != index_.end())
        {
            entries_[found->second].second = std::move(value);
            return;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
    }

    // The value under exactly this key, or nullptr.
    const V* Find(std::string_view key) const
    {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }

    std::size_t Size() const noexcept { return entries_.size(); }
    bool Empty() const noexcept { return entries_.empty(); }
    void Reserve(std::size_t count)
    {
        entries_.reserve(count);
        index_.reserve(count);
    }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    struct Hash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

} // namespace orvik::upgrade
