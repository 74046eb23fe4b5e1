#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/models/EnumTable.h"
#include "service/json/EnumNames.h"
#include "service/text/NumberText.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::records
{

// The text form that records give of themselves, for logs and test messages:
// "TypeName { First = 1, Second = text, Nested = Other { … }, List = [a, b] }". A null member
// shows as nothing, an enum by its member name, a date in ISO 8601. Nothing parses it.
class RecordText
{
public:
    explicit RecordText(std::string_view typeName) : text_(typeName) { text_ += " {"; }

    template <typename T> RecordText& Add(std::string_view name, const T& value)
    {
        text_ += first_ ? " " : ", ";
        first_ = false;
        text_ += name;
        text_ += " = ";
        Append(text_, value);
        return *this;
    }

    std::string Finish()
    {
        text_ += first_ ? "}" : " }";
        return std::move(text_);
    }

    template <typename T> static void Append(std::string& out, const T& value)
    {
        if constexpr (std::same_as<T, bool>)
        {
            out += value ? "true" : "false";
        }
        else if constexpr (NamedEnum<T>)
        {
            out += ToText(value);
        }
        else if constexpr (std::is_enum_v<T> && requires { json::EnumNames<T>::entries; })
        {
            for (const auto& entry : json::EnumNames<T>::entries)
            {
                if (entry.value == value)
                {
                    out += entry.name;
                    return;
                }
            }
            out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
        }
        else if constexpr (std::integral<T>)
        {
            out += std::to_string(value);
        }
        else if constexpr (std::floating_point<T>)
        {
            AppendNumber(out, static_cast<double>(value));
        }
        else if constexpr (std::convertible_to<const T&, std::string_view>)
        {
            out += std::string_view(value);
        }
        else if constexpr (std::same_as<T, DateTimeOffset>)
        {
            AppendIso8601(out, value);
        }
        else if constexpr (IsOptional<T>::value)
        {
            if (value)
                Append(out, *value);
        }
        else if constexpr (IsSharedPtr<T>::value)
        {
            if (value)
                Append(out, *value);
        }
        else if constexpr (requires { value.ToString(); })
        {
            out += value.ToString();
        }
        else if constexpr (requires { value.begin()->first; value.begin()->second; })
        {
            out += "{";
            bool first = true;
            for (const auto& [key, element] : value)
            {
                out += first ? " " : ", ";
                first = false;
                Append(out, key);
                out += " = ";
                Append(out, element);
            }
            out += first ? "}" : " }";
        }
        else
        {
            static_assert(requires { value.begin(); }, "this type has no text form");
            out += "[";
            bool first = true;
            for (const auto& element : value)
            {
                if (!first)
                    out += ", ";
                first = false;
                Append(out, element);
            }
            out += "]";
        }
    }

private:
    template <typename T> struct IsOptional : std::false_type
    {
    };
    template <typename T> struct IsOptional<std::optional<T>> : std::true_type
    {
    };
    template <typename T> struct IsSharedPtr : std::false_type
    {
    };
    template <typename T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type
    {
    };

    static void AppendNumber(std::string& out, double value);

    std::string text_;
    bool first_ = true;
};

} // namespace orvik::records
