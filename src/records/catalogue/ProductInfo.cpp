#include "records/catalogue/ProductInfo.h"

#include <ostream>

namespace orvik::records
{

namespace
{

constexpr std::string_view Opening = "ProductInfo { ";

void AppendMember(std::string& out, std::string_view name, std::string_view value)
{
    if (out.size() > Opening.size())
        out += ", ";
    out += name;
    out += " = ";
    out += value;
}

} // namespace

const std::shared_ptr<const FeatureList>& EmptyFeatureList()
{
    static const std::shared_ptr<const FeatureList> empty = std::make_shared<const FeatureList>();
    return empty;
}

std::string ProductInfo::ToString() const
{
    std::string text(Opening);
    AppendMember(text, "ModelNumber", ModelNumber);
    AppendMember(text, "DisplayName", DisplayName);
    AppendMember(text, "Description", Description.value_or(std::string()));
    AppendMember(text, "Family", ToText(Family));
    AppendMember(text, "ProductPageUrl", ProductPageUrl.value_or(std::string()));
    AppendMember(text, "DigitalInputs", std::to_string(DigitalInputs));
    AppendMember(text, "DigitalOutputs", std::to_string(DigitalOutputs));
    AppendMember(text, "AnalogInputs", std::to_string(AnalogInputs));
    AppendMember(text, "AnalogOutputs", std::to_string(AnalogOutputs));
    AppendMember(text, "TemperatureInputs", std::to_string(TemperatureInputs));
    AppendMember(text, "SerialPorts", std::to_string(SerialPorts));
    std::string features;
    if (Features)
    {
        features = "[";
        for (const std::string& feature : *Features)
        {
            if (features.size() > 1)
                features += ", ";
            features += feature;
        }
        features += "]";
    }
    AppendMember(text, "Features", features);
    AppendMember(text, "ThumbnailUrl", ThumbnailUrl.value_or(std::string()));
    text += " }";
    return text;
}

std::ostream& operator<<(std::ostream& out, const ProductInfo& product)
{
    return out << product.ToString();
}

} // namespace orvik::records
