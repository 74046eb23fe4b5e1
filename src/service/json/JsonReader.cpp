#include "service/json/JsonReader.h"

#include "service/json/JsonError.h"
#include "service/json/JsonWriter.h"

#include <charconv>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace orvik::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

constexpr std::size_t MaxDepth = 64;

boost::json::parse_options ReadOptions()
{
    boost::json::parse_options options;
    options.max_depth = MaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

// Builds the document like Boost's own parser and, when asked, re-writes one member of the
// top-level object while the events pass by.
struct DocumentHandler
{
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    // `temp` serves the stack's first levels, so a small document builds without growing it.
    DocumentHandler(unsigned char* temp, std::size_t size) : stack(boost::json::storage_ptr(), temp, size) {}

    boost::json::value_stack stack;

    bool captureWanted = false;
    std::string_view memberName;
    std::optional<std::string> captured;

    std::size_t depth = 0;
    bool capturing = false;
    std::string buffer;      // the current capture's text
    std::string keyPart;     // pieces of a top-level key split by the parser
    std::string stringPart;  // pieces of a string or key inside the capture
    std::string numberPart;  // leading pieces of a number's original text
    std::optional<JsonWriter> writer;

    void EndOfValue()
    {
        if (capturing && depth == 1)
        {
            captured = std::move(buffer);
            buffer.clear();
            capturing = false;
            writer.reset();
        }
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&)
    {
        if (capturing)
            writer->StartObject();
        ++depth;
        return true;
    }

    bool on_object_end(std::size_t n, error_code&)
    {
        stack.push_object(n);
        --depth;
        if (capturing)
        {
            writer->EndObject();
            EndOfValue();
        }
        return true;
    }

    bool on_array_begin(error_code&)
    {
        if (capturing)
            writer->StartArray();
        ++depth;
        return true;
    }

    bool on_array_end(std::size_t n, error_code&)
    {
        stack.push_array(n);
        --depth;
        if (capturing)
        {
            writer->EndArray();
            EndOfValue();
        }
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&)
    {
        stack.push_chars(s);
        if (capturing)
            stringPart.append(s.data(), s.size());
        else if (captureWanted && depth == 1)
            keyPart.append(s.data(), s.size());
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&)
    {
        stack.push_key(s);
        if (capturing)
        {
            stringPart.append(s.data(), s.size());
            writer->Key(stringPart);
            stringPart.clear();
        }
        else if (captureWanted && depth == 1)
        {
            keyPart.append(s.data(), s.size());
            if (keyPart == memberName)
            {
                capturing = true;
                buffer.clear();
                writer.emplace(buffer, Layout::Compact);
            }
            keyPart.clear();
        }
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&)
    {
        stack.push_chars(s);
        if (capturing)
            stringPart.append(s.data(), s.size());
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&)
    {
        stack.push_string(s);
        if (capturing)
        {
            stringPart.append(s.data(), s.size());
            writer->String(stringPart);
            stringPart.clear();
            EndOfValue();
        }
        return true;
    }

    bool on_number_part(string_view s, error_code&)
    {
        numberPart.append(s.data(), s.size());
        return true;
    }

    // The number's whole original text; the parser hands it over in pieces when it spans
    // internal buffers.
    std::string_view NumberText(string_view last)
    {
        if (numberPart.empty())
            return {last.data(), last.size()};
        numberPart.append(last.data(), last.size());
        return numberPart;
    }

    void EndOfNumber(std::string_view text)
    {
        if (capturing)
        {
            writer->RawValue(text);
            EndOfValue();
        }
        numberPart.clear();
    }

    bool on_int64(std::int64_t i, string_view s, error_code&)
    {
        stack.push_int64(i);
        EndOfNumber(NumberText(s));
        return true;
    }

    bool on_uint64(std::uint64_t u, string_view s, error_code&)
    {
        stack.push_uint64(u);
        EndOfNumber(NumberText(s));
        return true;
    }

    // A number beyond the range of a double (1e400) is valid JSON and reads as an infinity: the
    // request that carries it is still a request, its id is echoed from the original text, and
    // whoever needs the number as a double refuses it then (ReadDouble, RpcParams::ToDouble).
    bool on_double(double d, string_view s, error_code&)
    {
        // Boost's fast conversion can be one unit in the last place off for long mantissas;
        // re-read the digits correctly rounded so every double survives a write and re-read.
        // Out of range, from_chars leaves the infinity as it is.
        const std::string_view text = NumberText(s);
        double precise;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), precise);
        if (result.ec == std::errc() && result.ptr == text.data() + text.size())
            d = precise;
        stack.push_double(d);
        EndOfNumber(text);
        return true;
    }

    bool on_bool(bool b, error_code&)
    {
        stack.push_bool(b);
        if (capturing)
        {
            writer->Bool(b);
            EndOfValue();
        }
        return true;
    }

    bool on_null(error_code&)
    {
        stack.push_null();
        if (capturing)
        {
            writer->Null();
            EndOfValue();
        }
        return true;
    }

    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Accepts every event: used only to locate where a failed text goes wrong.
struct ValidatingHandler
{
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code&) { return true; }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
    bool on_double(double, string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

bool PrefixIsSound(std::string_view text, std::size_t length)
{
    boost::json::basic_parser<ValidatingHandler> parser(ReadOptions());
    error_code ec;
    parser.write_some(true, text.data(), length, ec);
    return !ec;
}

// Boost reports no position on failure. Failure is monotonic over prefixes (a bad prefix stays
// bad however it goes on), so a binary search finds the first offending byte; this runs only
// on the error path.
std::size_t ErrorOffset(std::string_view text)
{
    if (PrefixIsSound(text, text.size()))
        return text.size(); // the text ends too early
    std::size_t good = 0;
    std::size_t bad = text.size();
    while (bad - good > 1)
    {
        const std::size_t middle = good + (bad - good) / 2;
        if (PrefixIsSound(text, middle))
            good = middle;
        else
            bad = middle;
    }
    return bad - 1;
}

bool IsJsonWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[noreturn]] void ThrowParseError(std::string_view text, const error_code& ec)
{
    throw JsonError("Invalid JSON at offset " + std::to_string(ErrorOffset(text)) + ": " + ec.message());
}

ParsedDocument ParseWith(std::string_view text, bool captureWanted, std::string_view memberName)
{
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    boost::json::basic_parser<DocumentHandler> parser(ReadOptions(), temp, sizeof temp);
    auto& handler = parser.handler();
    handler.captureWanted = captureWanted;
    handler.memberName = memberName;
    handler.stack.reset();
    error_code ec;
    std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (ec)
        ThrowParseError(text, ec);
    // The parser stops after the first complete value; only whitespace may follow it.
    while (consumed < text.size() && IsJsonWhitespace(text[consumed]))
        ++consumed;
    if (consumed != text.size())
        throw JsonError("Invalid JSON at offset " + std::to_string(consumed) + ": text after the JSON value");
    return ParsedDocument{handler.stack.release(), std::move(handler.captured)};
}

} // namespace

boost::json::value Parse(std::string_view text)
{
    return ParseWith(text, false, {}).value;
}

ParsedDocument ParseCapturing(std::string_view text, std::string_view memberName)
{
    return ParseWith(text, true, memberName);
}

} // namespace orvik::json
