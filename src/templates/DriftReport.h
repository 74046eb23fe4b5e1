#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::templates
{

// One compared setting: where it lives, the template's value and the device's, both as they
// were before normalisation. Equal when all four texts are equal (ordinal).
//
// An item read from a DriftItemList views that list's texts, the way a string_view views a
// string: it stays valid while the list lives and is not changed. To keep items, keep (or copy)
// their list.
struct DriftItem
{
    // "network", "io", "device", "security", "io.lines[i]" or "serial.<index>".
    std::string_view Section;
    // Section, ".", and the setting's key: "network.dhcp", "io.lines[0].sensorType".
    std::string_view Key;
    // Never null: a setting the template does not hold is not compared.
    std::string_view TemplateValue;
    // Null when the device did not report the setting.
    std::optional<std::string_view> ActualValue;

    friend bool operator==(const DriftItem&, const DriftItem&) = default;
};

// A list of compared settings that owns their texts: all of them in one buffer, each item a
// handful of offsets into it. A diff records a few hundred settings; this way recording one
// costs a copy of its texts and no allocation of its own, and the list copies, moves and frees
// as two buffers (offsets and texts) whatever its length. Reads like a vector of DriftItem (by value).
class DriftItemList
{
public:
    using value_type = DriftItem;
    using size_type = std::size_t;

    class const_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = DriftItem;
        using difference_type = std::ptrdiff_t;
        using reference = DriftItem;
        using pointer = void;

        const_iterator() = default;
        DriftItem operator*() const { return (*list_)[index_]; }
        DriftItem operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { return ++index_, *this; }
        const_iterator operator++(int) { return const_iterator(list_, index_++); }
        const_iterator& operator--() { return --index_, *this; }
        const_iterator operator--(int) { return const_iterator(list_, index_--); }
        const_iterator& operator+=(difference_type n) { return index_ += static_cast<std::size_t>(n), *this; }
        const_iterator& operator-=(difference_type n) { return index_ -= static_cast<std::size_t>(n), *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

    private:
        friend class DriftItemList;
        const_iterator(const DriftItemList* list, std::size_t index) : list_(list), index_(index) {}

        const DriftItemList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    DriftItemList() = default;
    DriftItemList(std::initializer_list<DriftItem> items);
    DriftItemList(const DriftItemList& other);
    DriftItemList(DriftItemList&& other) noexcept;
    DriftItemList& operator=(const DriftItemList& other);
    DriftItemList& operator=(DriftItemList&& other) noexcept;
    ~DriftItemList();

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t capacity() const noexcept { return entries_.capacity(); }
    DriftItem operator[](std::size_t index) const noexcept;
    DriftItem front() const noexcept { return (*this)[0]; }
    DriftItem back() const noexcept { return (*this)[size() - 1]; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size()}; }

    // Room for `items` items whose texts take `textBytes` bytes in all.
    void reserve(std::size_t items, std::size_t textBytes = 0);
    // Copies the item's texts in; the item may view this very list.
    void push_back(const DriftItem& item);
    // Appends the item (`section`, `section` "." `name`, `templateValue`, `actualValue`), its texts
    // copied in. The texts may view this very list.
    void Append(std::string_view section, std::string_view name, std::string_view templateValue,
                const std::optional<std::string_view>& actualValue);

    // Item by item, by their texts.
    friend bool operator==(const DriftItemList& a, const DriftItemList& b) noexcept;

private:
    // Offsets into text_. The key starts with the section whenever the item was recorded by the
    // detector, and then the section is not stored twice.
    struct Entry
    {
        std::uint32_t SectionAt;
        std::uint32_t SectionSize;
        std::uint32_t KeyAt;
        std::uint32_t KeySize;
        std::uint32_t TemplateAt;
        std::uint32_t TemplateSize;
        std::uint32_t ActualAt; // NoActual: null
        std::uint32_t ActualSize;
    };
    static constexpr std::uint32_t NoActual = 0xffffffffU;

    // Makes room for `bytes` more bytes of text and returns where they start; the caller fills
    // them and adds them to textSize_. When the buffer has to grow, the old one is handed back in
    // `old`, so pieces viewing it stay valid until the caller has copied them.
    char* Extend(std::size_t bytes, char*& old);

    std::vector<Entry> entries_;
    // The texts, written once and never cleared first: textSize_ bytes in use of textCapacity_.
    char* text_ = nullptr;
    std::uint32_t textSize_ = 0;
    std::uint32_t textCapacity_ = 0;
};

// The settings on which a device agrees with a template and those on which it does not, each in
// the order the comparison ran.
struct DriftReport
{
    DriftItemList Matches;
    DriftItemList Differences;

    friend bool operator==(const DriftReport&, const DriftReport&) = default;
};

std::ostream& operator<<(std::ostream& out, const DriftItem& item);
std::ostream& operator<<(std::ostream& out, const DriftItemList& items);
std::ostream& operator<<(std::ostream& out, const DriftReport& report);

} // namespace orvik::templates
