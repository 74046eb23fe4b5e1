#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace orvik::json
{

// Takes the calls of JsonWriter and builds a boost::json::value instead of text, so that a
// record's one JSON form also gives the value a handler returns, without a detour through text.
// Like the writer, it trusts the caller to issue a well-formed sequence of calls.
class JsonValueBuilder
{
public:
    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();
    void Key(std::string_view name);

    void String(std::string_view text);
    void Int(std::int64_t value);
    void UInt(std::uint64_t value);
    // Throws JsonError for NaN and infinities, as the writer does.
    void Double(double value);
    void Bool(bool value);
    void Null();
    void Value(const boost::json::value& value);

    // The finished value; the builder is empty afterwards.
    boost::json::value Take();

private:
    // Puts a value at the current place and gives where it now lives.
    boost::json::value& Place(boost::json::value value);

    boost::json::value root_;
    // The containers still open, outermost first. Only the innermost one grows, so the
    // addresses of the others stay valid.
    std::vector<boost::json::value*> open_;
    std::string key_;
};

} // namespace orvik::json
