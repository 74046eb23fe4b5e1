// Any text the reader accepts must be written as pure ASCII in both layouts and read back to an
// equal document; the captured id must itself be valid JSON.
#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <boost/json/value.hpp>

namespace {

using boost::json::kind;
using boost::json::value;

// Numbers compare by value across kinds: 1.0 is written "1" and reads back as an integer.
bool SameNumber(const value& a, const value& b)
{
    if (a.is_double() || b.is_double())
    {
        const double x = a.to_number<double>();
        const double y = b.to_number<double>();
        return x == y || std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.is_int64() && b.is_int64())
        return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64())
        return a.get_uint64() == b.get_uint64();
    const value& signedOne = a.is_int64() ? a : b;
    const value& unsignedOne = a.is_int64() ? b : a;
    return signedOne.get_int64() >= 0 &&
           static_cast<std::uint64_t>(signedOne.get_int64()) == unsignedOne.get_uint64();
}

bool Same(const value& a, const value& b)
{
    if (a.is_number() && b.is_number())
        return SameNumber(a, b);
    if (a.kind() != b.kind())
        return false;
    switch (a.kind())
    {
    case kind::array:
    {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
        {
            if (!Same(x[i], y[i]))
                return false;
        }
        return true;
    }
    case kind::object:
    {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size())
            return false;
        for (const auto& member : x)
        {
            const auto found = y.find(member.key());
            if (found == y.end() || !Same(member.value(), found->value()))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

void CheckRoundTrip(const value& document, orvik::json::Layout layout)
{
    std::string text;
    try
    {
        text = orvik::json::Serialize(document, layout);
    }
    catch (const orvik::json::JsonError&)
    {
        return; // a number too large for a double reads as infinity and cannot be written
    }
    for (unsigned char c : text)
    {
        if (c >= 0x80)
            std::abort();
    }
    if (!Same(document, orvik::json::Parse(text)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try
    {
        const auto document = orvik::json::Parse(input);
        CheckRoundTrip(document, orvik::json::Layout::Compact);
        CheckRoundTrip(document, orvik::json::Layout::Indented);

        const auto captured = orvik::json::ParseCapturing(input, "id");
        if (!Same(captured.value, document))
            std::abort();
        if (captured.capturedText)
        {
            const auto id = orvik::json::Parse(*captured.capturedText);
            if (!Same(id, document.as_object().at("id")))
                std::abort();
        }
    }
    catch (const orvik::json::JsonError&)
    {
    }
    catch (const orvik::json::FormatError&)
    {
    }
    return 0;
}
