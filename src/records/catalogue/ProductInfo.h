#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/models/DeviceEnums.h"

namespace orvik::records
{

using FeatureList = std::vector<std::string>;

// The one shared empty feature list, so rows built without features compare equal.
const std::shared_ptr<const FeatureList>& EmptyFeatureList();

// One row of the product catalogue.
struct ProductInfo
{
    std::string ModelNumber;
    std::string DisplayName;
    std::optional<std::string> Description;
    DeviceFamily Family = DeviceFamily::KR;
    std::optional<std::string> ProductPageUrl;
    std::int32_t DigitalInputs = 0;
    std::int32_t DigitalOutputs = 0; // relay outputs included
    std::int32_t AnalogInputs = 0;
    std::int32_t AnalogOutputs = 0;
    std::int32_t TemperatureInputs = 0;
    std::int32_t SerialPorts = 0;
    // Never null. Compared by identity, like every list held by a record.
    std::shared_ptr<const FeatureList> Features = EmptyFeatureList();
    std::optional<std::string> ThumbnailUrl;

    friend bool operator==(const ProductInfo&, const ProductInfo&) = default;

    // "ProductInfo { ModelNumber = …, DisplayName = …, … }" with every member in order, the
    // family by its member name, the features as [a, b], null members shown as nothing.
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const ProductInfo& product);

} // namespace orvik::records
