// One observed change of an I/O line, as the monitors hand it to the event bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/time/DateTimeOffset.h"

namespace orvik::io
{

// A digital line's change.
struct IOLineChangedEventArgs
{
    // The line's position in its device's "All Device Lines", which "io.write" takes.
    std::int32_t LineIndex = 0;
    // 0 when the line had not been reported before.
    std::int32_t OldValue = 0;
    std::int32_t NewValue = 0;
    DateTimeOffset Timestamp;
    // The name of the change kind the device reported ("RisingEdge", "Latched", ...).
    std::optional<std::string> ChangeType;

    // Field by field; texts exactly, the timestamp by instant.
    friend bool operator==(const IOLineChangedEventArgs&, const IOLineChangedEventArgs&) = default;
    // "IOLineChangedEventArgs { LineIndex = 3, ..., ChangeType = RisingEdge }", invariant formats.
    std::string ToString() const;
};

// An analogue line's change.
struct AnalogIOLineChangedEventArgs
{
    // The line's position in "AInputs" or "AOutputs".
    std::int32_t LineIndex = 0;
    // "analogInput" or "analogOutput".
    std::optional<std::string> LineType;
    double OldValue = 0;
    double NewValue = 0;
    std::optional<std::string> Unit;
    DateTimeOffset Timestamp;

    // Field by field; doubles equal when numerically equal or both not-a-number.
    friend bool operator==(const AnalogIOLineChangedEventArgs& a, const AnalogIOLineChangedEventArgs& b);
    std::string ToString() const;
};

std::size_t HashValue(const IOLineChangedEventArgs& change);
std::size_t HashValue(const AnalogIOLineChangedEventArgs& change);

// The invariant text of a timestamp: "03/04/2025 05:06:07 +01:00" (the clock time of its offset).
std::string FormatInvariantTimestamp(const DateTimeOffset& value);

} // namespace orvik::io

template <> struct std::hash<orvik::io::IOLineChangedEventArgs>
{
    std::size_t operator()(const orvik::io::IOLineChangedEventArgs& change) const { return orvik::io::HashValue(change); }
};

template <> struct std::hash<orvik::io::AnalogIOLineChangedEventArgs>
{
    std::size_t operator()(const orvik::io::AnalogIOLineChangedEventArgs& change) const
    {
        return orvik::io::HashValue(change);
    }
};
