#pragma once

// The JSON form of records, declared once per record next to the record:
//
//     template<> struct orvik::json::JsonForm<Sample> {
//         static constexpr std::string_view Name = "Sample"; // optional, for error messages
//         static constexpr auto Members = std::make_tuple(
//             Member("MacAddress", &Sample::MacAddress, Required),
//             Member("Count", &Sample::Count),
//             NamedMember("discoverySources", &Sample::Sources));
//     };
//
// Members are written in the order given, under the camelCase form of the declared name
// (computed at compile time) or under the explicit name of NamedMember.
//
// Supported member types: bool, integers, floating point, std::string, std::optional<X>,
// std::shared_ptr<X> and std::shared_ptr<const X> (null written and read as null), sequences
// (std::vector<X>), maps with string keys (std::map, or any map with insert_or_assign; keys
// written as stored, in the map's order), enums with EnumNames, DateTimeOffset,
// boost::asio::ip::address, boost::json::value, and records with a JsonForm.
//
// ToJson gives the text; ToValue gives the same document as a boost::json::value.
//
// Reading: member names match exactly; other members are skipped; a missing member keeps the
// record's default; a missing Required member fails naming the type and the members. JSON null
// gives an empty optional or shared_ptr, an empty string, list or map, and a default-constructed
// record (a std::string cannot be null: use std::optional<std::string> where null must
// survive); null for a number, boolean, enum, date or non-optional address fails. Failures are JsonError
// naming the place in the document ($.member[index]...), or FormatError for address text.

#include "service/json/IpAddressJson.h"
#include "service/json/JsonEnum.h"
#include "service/json/JsonError.h"
#include "service/json/JsonPrimitives.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonValueBuilder.h"
#include "service/json/JsonWriter.h"
#include "service/time/DateTimeOffset.h"

#include <concepts>
#include <cstddef>
#include <cxxabi.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

namespace orvik::json {

// ---- member names ---------------------------------------------------------------------------

namespace detail {

constexpr bool IsAsciiUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

constexpr char ToAsciiLower(char c)
{
    return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Writes name.size() characters to `out`.
constexpr void CamelCaseInto(std::string_view name, char* out)
{
    for (std::size_t i = 0; i < name.size(); ++i)
        out[i] = name[i];
    if (name.empty() || !IsAsciiUpper(name[0]))
        return;
    out[0] = ToAsciiLower(name[0]);
    // A leading acronym is lowered as a whole, except for the capital that starts the next word.
    for (std::size_t i = 1; i < name.size(); ++i)
    {
        const bool last = i + 1 == name.size();
        const bool lower = IsAsciiUpper(name[i]) && (last || IsAsciiUpper(name[i + 1]) || name[i + 1] == ' ');
        if (!lower)
            break;
        out[i] = ToAsciiLower(name[i]);
    }
}

} // namespace detail

// "MacAddress" -> "macAddress", "IPAddress" -> "ipAddress", "IO" -> "io", "URLValue" -> "urlValue".
constexpr std::string ToCamelCase(std::string_view name)
{
    std::string out(name.size(), '\0');
    detail::CamelCaseInto(name, out.data());
    return out;
}

// ---- member declarations --------------------------------------------------------------------

struct RequiredTag
{
};
inline constexpr RequiredTag Required{};

template<std::size_t N>
struct MemberName
{
    char text[N]{};
    std::size_t size = 0;

    constexpr std::string_view View() const { return {text, size}; }
};

template<class T, class M, std::size_t N>
struct MemberInfo
{
    using Record = T;
    using Type = M;

    MemberName<N> name;
    M T::*pointer;
    bool required;
};

template<std::size_t N, class T, class M>
constexpr MemberInfo<T, M, N> Member(const char (&declaredName)[N], M T::*pointer)
{
    MemberInfo<T, M, N> info{{}, pointer, false};
    detail::CamelCaseInto(std::string_view(declaredName, N - 1), info.name.text);
    info.name.size = N - 1;
    return info;
}

template<std::size_t N, class T, class M>
constexpr MemberInfo<T, M, N> Member(const char (&declaredName)[N], M T::*pointer, RequiredTag)
{
    auto info = Member(declaredName, pointer);
    info.required = true;
    return info;
}

// A member whose JSON name is given as is instead of derived from its declared name.
template<std::size_t N, class T, class M>
constexpr MemberInfo<T, M, N> NamedMember(const char (&jsonName)[N], M T::*pointer, bool required = false)
{
    MemberInfo<T, M, N> info{{}, pointer, required};
    for (std::size_t i = 0; i + 1 < N; ++i)
        info.name.text[i] = jsonName[i];
    info.name.size = N - 1;
    return info;
}

template<std::size_t N, class T, class M>
constexpr MemberInfo<T, M, N> NamedMember(const char (&jsonName)[N], M T::*pointer, RequiredTag)
{
    return NamedMember(jsonName, pointer, true);
}

template<class T>
struct JsonForm;

template<class T>
concept JsonRecord = requires { JsonForm<T>::Members; };

// ---- contexts -------------------------------------------------------------------------------

// The two sets of writing options of the system. Both read alike; they differ in layout.
struct JsonContext
{
    Layout layout;
};

// Per-device template cache files.
inline constexpr JsonContext CoreJsonContext{Layout::Indented};
// Everything that crosses the process boundary: RPC, results, pushed messages.
inline constexpr JsonContext TandleJsonContext{Layout::Compact};

// ---- type traits ----------------------------------------------------------------------------

namespace detail {

template<class T>
inline constexpr bool IsOptional = false;
template<class T>
inline constexpr bool IsOptional<std::optional<T>> = true;

template<class T>
inline constexpr bool IsSharedPtr = false;
template<class T>
inline constexpr bool IsSharedPtr<std::shared_ptr<T>> = true;

template<class T>
concept StringMap = requires(T& map, std::string key, typename T::mapped_type value) {
    typename T::key_type;
    typename T::mapped_type;
    requires std::convertible_to<const typename T::key_type&, std::string_view>;
    map.insert_or_assign(std::move(key), std::move(value));
    map.begin();
    map.end();
};

template<class T>
concept Sequence = !std::convertible_to<const T&, std::string_view> && !StringMap<T> &&
                   requires(T& sequence, typename T::value_type element) {
                       typename T::value_type;
                       sequence.push_back(std::move(element));
                       sequence.begin();
                       sequence.end();
                   };

template<class T>
inline constexpr bool AlwaysFalse = false;

template<class T>
std::string TypeName()
{
    if constexpr (requires { JsonForm<T>::Name; })
    {
        return std::string(JsonForm<T>::Name);
    }
    else
    {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
        return status == 0 && demangled ? std::string(demangled.get()) : std::string(typeid(T).name());
    }
}

// A failed read on its way out, collecting the place in the document; FromJson turns it into
// a JsonError. Never escapes this header's functions.
struct ReadFailure
{
    std::string path;
    std::string reason;
};

template<class Read>
void AtPath(const std::string& segment, Read&& read)
{
    try
    {
        read();
    }
    catch (ReadFailure& failure)
    {
        failure.path.insert(0, segment);
        throw;
    }
    catch (const JsonError& error)
    {
        throw ReadFailure{segment, error.what()};
    }
}

} // namespace detail

// ---- writing --------------------------------------------------------------------------------

// `Writer` is JsonWriter for text or JsonValueBuilder for a value.
template<class T, class Writer>
void WriteJson(Writer& writer, const T& value)
{
    if constexpr (std::same_as<T, bool>)
    {
        writer.Bool(value);
    }
    else if constexpr (std::is_enum_v<T>)
    {
        WriteEnum(writer, value);
    }
    else if constexpr (std::integral<T> && std::is_signed_v<T>)
    {
        writer.Int(value);
    }
    else if constexpr (std::integral<T>)
    {
        writer.UInt(value);
    }
    else if constexpr (std::floating_point<T>)
    {
        writer.Double(static_cast<double>(value));
    }
    else if constexpr (std::convertible_to<const T&, std::string_view>)
    {
        writer.String(std::string_view(value));
    }
    else if constexpr (detail::IsOptional<T> || detail::IsSharedPtr<T>)
    {
        if (value)
            WriteJson(writer, *value);
        else
            writer.Null();
    }
    else if constexpr (std::same_as<T, DateTimeOffset>)
    {
        std::string text;
        AppendIso8601(text, value);
        writer.String(text);
    }
    else if constexpr (std::same_as<T, boost::asio::ip::address>)
    {
        writer.String(IpAddressText(value));
    }
    else if constexpr (std::same_as<T, boost::json::value>)
    {
        writer.Value(value);
    }
    else if constexpr (JsonRecord<T>)
    {
        writer.StartObject();
        std::apply(
            [&](const auto&... member) {
                ((writer.Key(member.name.View()), WriteJson(writer, value.*(member.pointer))), ...);
            },
            JsonForm<T>::Members);
        writer.EndObject();
    }
    else if constexpr (detail::StringMap<T>)
    {
        writer.StartObject();
        for (const auto& [key, element] : value)
        {
            writer.Key(std::string_view(key));
            WriteJson(writer, element);
        }
        writer.EndObject();
    }
    else if constexpr (detail::Sequence<T>)
    {
        writer.StartArray();
        for (const auto& element : value)
            WriteJson<typename T::value_type>(writer, element);
        writer.EndArray();
    }
    else
    {
        static_assert(detail::AlwaysFalse<T>, "this type has no JSON form");
    }
}

template<class T>
std::string ToJson(const T& value, Layout layout)
{
    std::string out;
    JsonWriter writer(out, layout);
    WriteJson(writer, value);
    return out;
}

template<class T>
std::string ToJson(const T& value, const JsonContext& context = TandleJsonContext)
{
    return ToJson(value, context.layout);
}

// The document that ToJson writes, as a value (the layout is the caller's when it writes it).
template<class T>
boost::json::value ToValue(const T& value)
{
    JsonValueBuilder builder;
    WriteJson(builder, value);
    return builder.Take();
}

// ---- reading --------------------------------------------------------------------------------

namespace detail {

template<class T>
T ReadValue(const boost::json::value& json);

template<class T>
T ReadRecord(const boost::json::value& json)
{
    T record{};
    if (json.is_null())
        return record;
    if (!json.is_object())
        ThrowWrongKind(json, "an object");
    const auto& object = json.get_object();
    std::string missing;
    std::apply(
        [&](const auto&... member) {
            (
                [&] {
                    const std::string_view name = member.name.View();
                    const auto found = object.find(boost::json::string_view(name.data(), name.size()));
                    if (found == object.end())
                    {
                        if (member.required)
                        {
                            if (!missing.empty())
                                missing += ", ";
                            missing += name;
                        }
                        return;
                    }
                    using M = typename std::remove_cvref_t<decltype(member)>::Type;
                    AtPath("." + std::string(name),
                           [&] { record.*(member.pointer) = ReadValue<M>(found->value()); });
                }(),
                ...);
        },
        JsonForm<T>::Members);
    if (!missing.empty())
        throw JsonError("JSON for " + TypeName<T>() + " is missing the required member(s): " + missing);
    return record;
}

template<class T>
T ReadValue(const boost::json::value& json)
{
    if constexpr (std::same_as<T, bool>)
    {
        return ReadBool(json);
    }
    else if constexpr (std::is_enum_v<T>)
    {
        return ReadEnum<T>(json);
    }
    else if constexpr (std::integral<T>)
    {
        return ReadInteger<T>(json);
    }
    else if constexpr (std::floating_point<T>)
    {
        return static_cast<T>(ReadDouble(json));
    }
    else if constexpr (std::same_as<T, std::string>)
    {
        if (json.is_null())
            return {};
        return std::string(ReadStringView(json));
    }
    else if constexpr (IsOptional<T>)
    {
        if (json.is_null())
            return std::nullopt;
        return ReadValue<typename T::value_type>(json);
    }
    else if constexpr (IsSharedPtr<T>)
    {
        using Element = std::remove_const_t<typename T::element_type>;
        if (json.is_null())
            return nullptr;
        return std::make_shared<Element>(ReadValue<Element>(json));
    }
    else if constexpr (std::same_as<T, DateTimeOffset>)
    {
        const std::string_view text = ReadStringView(json);
        const auto value = TryParseIso8601(text);
        if (!value)
            throw JsonError("'" + std::string(text) + "' is not an ISO 8601 date and time");
        return *value;
    }
    else if constexpr (std::same_as<T, boost::asio::ip::address>)
    {
        if (json.is_null())
            throw JsonError("Expected an IP address but found null");
        return *ReadIpAddress(json);
    }
    else if constexpr (std::same_as<T, boost::json::value>)
    {
        return json;
    }
    else if constexpr (JsonRecord<T>)
    {
        return ReadRecord<T>(json);
    }
    else if constexpr (StringMap<T>)
    {
        T map{};
        if (json.is_null())
            return map;
        if (!json.is_object())
            ThrowWrongKind(json, "an object");
        for (const auto& member : json.get_object())
        {
            const std::string key(member.key().data(), member.key().size());
            AtPath("." + key,
                   [&] { map.insert_or_assign(key, ReadValue<typename T::mapped_type>(member.value())); });
        }
        return map;
    }
    else if constexpr (Sequence<T>)
    {
        T sequence{};
        if (json.is_null())
            return sequence;
        if (!json.is_array())
            ThrowWrongKind(json, "an array");
        std::size_t index = 0;
        for (const auto& element : json.get_array())
        {
            AtPath("[" + std::to_string(index++) + "]",
                   [&] { sequence.push_back(ReadValue<typename T::value_type>(element)); });
        }
        return sequence;
    }
    else
    {
        static_assert(AlwaysFalse<T>, "this type has no JSON form");
    }
}

} // namespace detail

template<class T>
T FromJson(const boost::json::value& json)
{
    try
    {
        return detail::ReadValue<T>(json);
    }
    catch (detail::ReadFailure& failure)
    {
        throw JsonError(failure.reason + " (at $" + failure.path + ")");
    }
}

template<class T>
T ReadJson(std::string_view text)
{
    return FromJson<T>(Parse(text));
}

} // namespace orvik::json
