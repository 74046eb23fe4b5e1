#include "service/websocket/StreamMessage.h"

#include "service/json/JsonWriter.h"

#include <ostream>

namespace orvik::service {

std::string StreamMessage::ToString() const
{
    std::string text = "StreamMessage { Type = ";
    text += Type;
    text += ", Payload = ";
    text += json::Serialize(Payload, json::Layout::Compact);
    text += ", Timestamp = ";
    AppendIso8601(text, Timestamp);
    text += " }";
    return text;
}

StreamMessage StreamMessage::Now(std::string type, boost::json::value payload)
{
    return StreamMessage{std::move(type), std::move(payload), DateTimeOffset::UtcNow()};
}

std::ostream& operator<<(std::ostream& out, const StreamMessage& message)
{
    return out << message.ToString();
}

} // namespace orvik::service
