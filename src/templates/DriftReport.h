#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::templates
{

// The key of a compared setting, "section.key". Every key the detector makes ("serial.16.overrideAppSettings"
// is among the longest) is kept inside the item, so recording a setting allocates nothing for its key; a
// longer text goes to the heap. Reads as a string_view, and is written to JSON as a string.
class DriftKey
{
public:
    DriftKey() noexcept : size_(0) {}
    DriftKey(std::string_view text) : DriftKey(text, {}, false) {}
    DriftKey(const char* text) : DriftKey(std::string_view(text)) {}
    DriftKey(const std::string& text) : DriftKey(std::string_view(text)) {}
    // `section`, ".", and `name`.
    DriftKey(std::string_view section, std::string_view name) : DriftKey(section, name, true) {}

    DriftKey(const DriftKey& other) : DriftKey(other.View()) {}
    DriftKey(DriftKey&& other) noexcept;
    DriftKey& operator=(const DriftKey& other);
    DriftKey& operator=(DriftKey&& other) noexcept;
    ~DriftKey();

    std::string_view View() const noexcept { return {IsInline() ? inline_ : heap_, size_}; }
    operator std::string_view() const noexcept { return View(); }

    friend bool operator==(const DriftKey& a, const DriftKey& b) noexcept { return a.View() == b.View(); }

private:
    static constexpr std::size_t InlineCapacity = 44;

    DriftKey(std::string_view first, std::string_view second, bool joined);
    bool IsInline() const noexcept { return size_ <= InlineCapacity; }
    void Release() noexcept;

    std::uint32_t size_;
    union
    {
        char inline_[InlineCapacity];
        char* heap_;
    };
};

// One compared setting: where it lives, the template's value and the device's, both as they
// were before normalisation. Equal when all four texts are equal (ordinal).
struct DriftItem
{
    // "network", "io", "device", "security", "io.lines[i]" or "serial.<index>".
    std::string Section;
    // Section, ".", and the setting's key: "network.dhcp", "io.lines[0].sensorType".
    DriftKey Key;
    // Never null: a setting the template does not hold is not compared.
    std::string TemplateValue;
    // Null when the device did not report the setting.
    std::optional<std::string> ActualValue;

    friend bool operator==(const DriftItem&, const DriftItem&) = default;
};

using DriftItemList = std::vector<DriftItem>;

// The settings on which a device agrees with a template and those on which it does not, each in
// the order the comparison ran.
struct DriftReport
{
    DriftItemList Matches;
    DriftItemList Differences;

    friend bool operator==(const DriftReport&, const DriftReport&) = default;
};

std::ostream& operator<<(std::ostream& out, const DriftItem& item);
std::ostream& operator<<(std::ostream& out, const DriftReport& report);

} // namespace orvik::templates
