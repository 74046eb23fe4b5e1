#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "records/templates/DeviceTemplateJson.h"
#include "records/templates/TemplateCacheEntryJson.h"
#include "service/json/JsonError.h"
#include "service/json/JsonPrimitives.h"
#include "service/json/JsonReader.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::records
{

namespace
{

// The template records cannot be filled member by member as the generic reader does (their
// members are const), so this reader gathers every member's value and then makes the object in
// one aggregate initialisation. It knows exactly the member types the template records use.

// A failed read on its way out, collecting the place in the document.
struct ReadFailure
{
    std::string path;
    std::string reason;
};

template <typename Read> auto At(const std::string& segment, Read&& read)
{
    try
    {
        return read();
    }
    catch (ReadFailure& failure)
    {
        failure.path.insert(0, segment);
        throw;
    }
    catch (const json::JsonError& error)
    {
        throw ReadFailure{segment, error.what()};
    }
}

template <typename T> struct IsOptional : std::false_type
{
};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type
{
};

template <typename T> struct IsSharedConst : std::false_type
{
};
template <typename T> struct IsSharedConst<std::shared_ptr<const T>> : std::true_type
{
};

template <typename T> struct IsVector : std::false_type
{
};
template <typename T> struct IsVector<std::vector<T>> : std::true_type
{
};

template <typename T> T ReadRecord(const boost::json::value& json);

template <typename T> T ReadValue(const boost::json::value& json)
{
    if constexpr (std::is_same_v<T, bool>)
    {
        return json::ReadBool(json);
    }
    else if constexpr (std::is_same_v<T, std::int32_t>)
    {
        return json::ReadInteger<std::int32_t>(json);
    }
    else if constexpr (std::is_same_v<T, std::string>)
    {
        return std::string(json::ReadStringView(json));
    }
    else if constexpr (std::is_same_v<T, DateTimeOffset>)
    {
        const std::string_view text = json::ReadStringView(json);
        const std::optional<DateTimeOffset> value = TryParseIso8601(text);
        if (!value)
            throw json::JsonError("'" + std::string(text) + "' is not an ISO 8601 date and time");
        return *value;
    }
    else if constexpr (IsOptional<T>::value)
    {
        if (json.is_null())
            return T{};
        return T{ReadValue<typename T::value_type>(json)};
    }
    else if constexpr (IsSharedConst<T>::value)
    {
        using Element = std::remove_const_t<typename T::element_type>;
        if (json.is_null())
            return T{};
        if constexpr (IsVector<Element>::value)
        {
            if (!json.is_array())
                json::ThrowWrongKind(json, "an array");
            Element elements;
            elements.reserve(json.get_array().size());
            std::size_t index = 0;
            for (const boost::json::value& element : json.get_array())
            {
                elements.push_back(At("[" + std::to_string(index++) + "]",
                                      [&] { return ReadValue<typename Element::value_type>(element); }));
            }
            return std::make_shared<const Element>(std::move(elements));
        }
        else
        {
            return std::make_shared<const Element>(ReadRecord<Element>(json));
        }
    }
    else
    {
        static_assert(std::is_same_v<T, void>, "the template reader does not know this member type");
    }
}

// The value of one member, value-initialised (null, 0 or false) when the object lacks it.
template <typename Member>
auto ReadMember(const boost::json::object& object, const Member& member, std::string& missing)
{
    using Value = std::remove_cv_t<typename Member::Type>;
    const std::string_view name = member.name.View();
    const auto found = object.find(boost::json::string_view(name.data(), name.size()));
    if (found == object.end())
    {
        if (member.required)
        {
            if (!missing.empty())
                missing += ", ";
            missing += "'";
            missing += name;
            missing += "'";
        }
        return Value{};
    }
    return At("." + std::string(name), [&] { return ReadValue<Value>(found->value()); });
}

template <typename T> T ReadRecord(const boost::json::value& json)
{
    if (!json.is_object())
        json::ThrowWrongKind(json, "an object");
    const boost::json::object& object = json.get_object();
    std::string missing;
    // A braced list evaluates in order, so members are read (and reported) in declaration order.
    auto values = std::apply(
        [&](const auto&... member)
        {
            return std::tuple<std::remove_cv_t<typename std::remove_cvref_t<decltype(member)>::Type>...>{
                ReadMember(object, member, missing)...};
        },
        json::JsonForm<T>::Members);
    if (!missing.empty())
    {
        throw json::JsonError("JSON for " + std::string(json::JsonForm<T>::Name) +
                              " is missing the required member(s): " + missing);
    }
    return std::apply([](auto&&... value) { return T{std::move(value)...}; }, std::move(values));
}

// Turns a failure inside the document into the JsonError that callers see, naming the place.
template <typename Read> auto ReadTop(Read&& read)
{
    try
    {
        return read();
    }
    catch (const ReadFailure& failure)
    {
        throw json::JsonError(failure.reason + " (at $" + failure.path + ")");
    }
}

} // namespace

std::shared_ptr<const DeviceTemplate> ReadDeviceTemplate(const boost::json::value& json)
{
    return ReadTop([&] { return ReadValue<std::shared_ptr<const DeviceTemplate>>(json); });
}

std::shared_ptr<const DeviceTemplate> ParseDeviceTemplate(std::string_view text)
{
    return ReadDeviceTemplate(json::Parse(text));
}

std::optional<TemplateCacheEntry> ReadTemplateCacheEntry(const boost::json::value& json)
{
    if (json.is_null())
        return std::nullopt;
    return ReadTop([&] { return ReadRecord<TemplateCacheEntry>(json); });
}

std::optional<TemplateCacheEntry> ParseTemplateCacheEntry(std::string_view text)
{
    return ReadTemplateCacheEntry(json::Parse(text));
}

} // namespace orvik::records
