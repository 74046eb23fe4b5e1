#pragma once

#include "service/text/AsciiCase.h"

#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::discovery
{

// What TryAdd did.
enum class RegistryInsert
{
    Added,
    // An entry with that key (ASCII case ignored) is there already and stays.
    Present,
    // The registry is full; the first refusal since it last had room says so, so that a flood
    // is reported once and not once per report.
    Refused,
    RefusedFirst,
};

// The registry of maker devices (keyed by MAC text) or of neighbours (keyed by device id): the
// shared record objects under keys compared ignoring ASCII letter case, kept in registration
// order. One mutex guards the map and is held only to change or copy it, never while calling
// out, so every method is safe from any thread. The insert-if-absent of TryAdd decides every
// race between two reporters of one key.
template <class T>
class DiscoveryRegistry
{
public:
    using Value = std::shared_ptr<T>;

    explicit DiscoveryRegistry(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity)
    {
    }

    DiscoveryRegistry(const DiscoveryRegistry&) = delete;
    DiscoveryRegistry& operator=(const DiscoveryRegistry&) = delete;

    RegistryInsert TryAdd(std::string_view key, Value value)
    {
        std::string folded = Fold(key);
        const std::lock_guard lock(mutex_);
        if (index_.contains(folded))
            return RegistryInsert::Present;
        if (entries_.size() >= capacity_)
        {
            const bool first = !refusing_;
            refusing_ = true;
            return first ? RegistryInsert::RefusedFirst : RegistryInsert::Refused;
        }
        entries_.push_back(Entry{std::string(key), std::move(value)});
        index_.emplace(std::move(folded), std::prev(entries_.end()));
        return RegistryInsert::Added;
    }

    // The entry's value, or null.
    Value Find(std::string_view key) const
    {
        const std::string folded = Fold(key);
        const std::lock_guard lock(mutex_);
        const auto found = index_.find(folded);
        return found == index_.end() ? nullptr : found->second->value;
    }

    bool Contains(std::string_view key) const { return Find(key) != nullptr; }

    // The removed value, or null when there was no entry.
    Value Remove(std::string_view key)
    {
        const std::string folded = Fold(key);
        Value removed;
        const std::lock_guard lock(mutex_);
        const auto found = index_.find(folded);
        if (found == index_.end())
            return nullptr;
        removed = std::move(found->second->value);
        entries_.erase(found->second);
        index_.erase(found);
        refusing_ = false;
        return removed;
    }

    void Clear()
    {
        // The records may hold the last references to big objects: release them after the lock.
        std::list<Entry> released;
        {
            const std::lock_guard lock(mutex_);
            released.swap(entries_);
            index_.clear();
            refusing_ = false;
        }
    }

    // The values at one moment, in registration order.
    std::vector<Value> Values() const
    {
        std::vector<Value> values;
        const std::lock_guard lock(mutex_);
        values.reserve(entries_.size());
        for (const Entry& entry : entries_)
            values.push_back(entry.value);
        return values;
    }

    // The keys as first registered, in registration order.
    std::vector<std::string> Keys() const
    {
        std::vector<std::string> keys;
        const std::lock_guard lock(mutex_);
        keys.reserve(entries_.size());
        for (const Entry& entry : entries_)
            keys.push_back(entry.key);
        return keys;
    }

    std::size_t Count() const
    {
        const std::lock_guard lock(mutex_);
        return entries_.size();
    }

    std::size_t Capacity() const noexcept { return capacity_; }

private:
    struct Entry
    {
        std::string key;
        Value value;
    };

    static std::string Fold(std::string_view key)
    {
        std::string folded(key);
        for (char& c : folded)
            c = text::AsciiToUpper(c);
        return folded;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
    bool refusing_ = false;
};

} // namespace orvik::discovery
