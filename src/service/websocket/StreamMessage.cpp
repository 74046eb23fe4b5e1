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

std::string FormatStreamMessage(std::string_view type, const std::function<void(json::JsonWriter&)>& writePayload,
                                const DateTimeOffset& timestamp)
{
    std::string text;
    json::JsonWriter writer(text, json::Layout::Compact);
    writer.StartObject();
    writer.Key("type");
    writer.String(type);
    writer.Key("payload");
    writePayload(writer);
    writer.Key("timestamp");
    std::string time;
    AppendIso8601(time, timestamp);
    writer.String(time);
    writer.EndObject();
    return text;
}

} // namespace orvik::service
