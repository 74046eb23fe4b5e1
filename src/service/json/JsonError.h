#pragma once

#include <stdexcept>
#include <string>

namespace orvik::json {

// Malformed JSON, a token of the wrong kind, a value out of range, a missing required member,
// or a value that JSON text cannot carry (a non-finite double). Callers map it to their own
// failure (the RPC dispatcher answers "Parse error").
class JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Text in the right kind of token that does not hold what it must (an address that is no
// address). Kept apart from JsonError so callers can tell bad content from bad JSON.
class FormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace orvik::json
