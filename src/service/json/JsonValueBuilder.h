#pragma once

#include <cstddef>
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
    // A member or element waiting for its container to close.
    struct Pending
    {
        std::string Key;
        boost::json::value Value;
    };
    struct OpenContainer
    {
        bool IsArray;
        // Where its members begin in pending_.
        std::size_t First;
        // Its own key in the object around it.
        std::string Key;
    };

    // Puts a value at the current place.
    void Place(boost::json::value value);
    void Open(bool isArray);
    void Close();

    boost::json::value root_;
    // The containers still open, outermost first. Their members wait in pending_ (one stack for
    // all of them) until the container closes, which then allocates its storage once, at its size.
    std::vector<OpenContainer> open_;
    std::vector<Pending> pending_;
    std::string key_;
};

} // namespace orvik::json
