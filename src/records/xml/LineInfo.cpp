#include "records/xml/LineInfo.h"

#include <ostream>

#include "records/models/RecordText.h"

namespace orvik::records
{

const std::shared_ptr<const IOLineList>& EmptyIOLineList()
{
    static const std::shared_ptr<const IOLineList> empty = std::make_shared<const IOLineList>();
    return empty;
}

std::string IOLineMetadata::ToString() const
{
    return RecordText("IOLineMetadata")
        .Add("Name", Name)
        .Add("LineType", LineType)
        .Add("Unit", Unit)
        .Add("InitialValue", InitialValue)
        .Add("Enabled", Enabled)
        .Add("SensorCode", SensorCode)
        .Add("WireType", WireType)
        .Finish();
}

std::string LineInfo::ToString() const
{
    return RecordText("LineInfo")
        .Add("DigitalInputCount", DigitalInputCount)
        .Add("DigitalOutputCount", DigitalOutputCount)
        .Add("AnalogInputCount", AnalogInputCount)
        .Add("AnalogOutputCount", AnalogOutputCount)
        .Add("Lines", Lines)
        .Add("VA", VA)
        .Add("VB", VB)
        .Add("V5", V5)
        .Add("V3V3", V3V3)
        .Add("Tc", Tc)
        .Add("NoOfCurrentConnections", NoOfCurrentConnections)
        .Add("ListOfCurrentConnections", ListOfCurrentConnections)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const IOLineMetadata& line)
{
    return out << line.ToString();
}

std::ostream& operator<<(std::ostream& out, const LineInfo& info)
{
    return out << info.ToString();
}

} // namespace orvik::records
