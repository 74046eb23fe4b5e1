#pragma once

#include "service/json/JsonForm.h"
#include "service/json/JsonWriter.h"
#include "service/time/DateTimeOffset.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <tuple>

#include <boost/json/value.hpp>

namespace orvik::service {

// One message pushed to the WebSocket clients, e.g. {"type":"device.discovered","payload":{..},
// "timestamp":"2025-03-04T05:06:07.12+00:00"}. Builders pass the current UTC time.
struct StreamMessage
{
    // Dotted lower camel case, e.g. "upgrade.progress".
    std::string Type;
    // The body each message type defines; null when it has none.
    boost::json::value Payload;
    DateTimeOffset Timestamp;

    // Member-wise; the payload compares by content and the timestamp by instant.
    friend bool operator==(const StreamMessage&, const StreamMessage&) = default;

    // "StreamMessage { Type = …, Payload = <compact JSON>, Timestamp = <ISO 8601> }".
    std::string ToString() const;

    // A message stamped with the current UTC time.
    static StreamMessage Now(std::string type, boost::json::value payload);
};

std::ostream& operator<<(std::ostream& out, const StreamMessage& message);

// The text a StreamMessage of that type and time is written as, with the payload written by
// `writePayload` straight into it: a payload built from a record needs no document of its own.
std::string FormatStreamMessage(std::string_view type, const std::function<void(json::JsonWriter&)>& writePayload,
                                const DateTimeOffset& timestamp);

} // namespace orvik::service

template<>
struct orvik::json::JsonForm<orvik::service::StreamMessage>
{
    static constexpr std::string_view Name = "StreamMessage";
    static constexpr auto Members = std::make_tuple(Member("Type", &orvik::service::StreamMessage::Type),
                                                    Member("Payload", &orvik::service::StreamMessage::Payload),
                                                    Member("Timestamp", &orvik::service::StreamMessage::Timestamp));
};
