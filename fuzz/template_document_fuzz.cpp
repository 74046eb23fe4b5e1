// Bytes read as a template cache entry and as a bare template document (the two ways a template
// arrives: a cache file, and the "template" parameter of an RPC call). Whatever reads must write
// as pure ASCII in both layouts, and what is written must read back and write again to the same
// text: the cache file a save writes is always one the next load reads whole. Anything that
// fails must fail as a JsonError, never as another exception or a crash.
#include "records/templates/DeviceTemplateJson.h"
#include "records/templates/TemplateCacheEntryJson.h"
#include "service/json/JsonError.h"
#include "service/json/JsonForm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using orvik::json::CoreJsonContext;
using orvik::json::JsonError;
using orvik::json::TandleJsonContext;
using orvik::json::ToJson;
using orvik::records::ParseDeviceTemplate;
using orvik::records::ParseTemplateCacheEntry;

void RequireAscii(const std::string& text)
{
    for (unsigned char c : text)
    {
        if (c >= 0x80)
            std::abort();
    }
}

template<class Read, class Value>
void CheckWrittenFormsReadBack(Read read, const Value& value)
{
    const std::string indented = ToJson(value, CoreJsonContext);
    const std::string compact = ToJson(value, TandleJsonContext);
    RequireAscii(indented);
    RequireAscii(compact);
    for (const std::string* text : {&indented, &compact})
    {
        const auto again = read(*text);
        if (!again)
            std::abort();
        // The two layouts differ only in white space: each reads back to both texts.
        if (ToJson(*again, CoreJsonContext) != indented || ToJson(*again, TandleJsonContext) != compact)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try
    {
        if (const auto entry = ParseTemplateCacheEntry(input))
            CheckWrittenFormsReadBack([](std::string_view text) { return ParseTemplateCacheEntry(text); }, *entry);
    }
    catch (const JsonError&)
    {
    }
    try
    {
        if (const auto made = ParseDeviceTemplate(input))
            CheckWrittenFormsReadBack([](std::string_view text) { return ParseDeviceTemplate(text); }, made);
    }
    catch (const JsonError&)
    {
    }
    return 0;
}
