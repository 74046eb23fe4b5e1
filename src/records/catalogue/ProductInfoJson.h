#pragma once

// Kept apart from ProductInfo.h so that the record's users need no JSON library.

#include "records/catalogue/ProductInfo.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::ProductInfo>
{
    using P = orvik::records::ProductInfo;
    static constexpr std::string_view Name = "ProductInfo";
    static constexpr auto Members = std::make_tuple(
        Member("ModelNumber", &P::ModelNumber, Required), Member("DisplayName", &P::DisplayName, Required),
        Member("Description", &P::Description), Member("Family", &P::Family, Required),
        Member("ProductPageUrl", &P::ProductPageUrl), Member("DigitalInputs", &P::DigitalInputs),
        Member("DigitalOutputs", &P::DigitalOutputs), Member("AnalogInputs", &P::AnalogInputs),
        Member("AnalogOutputs", &P::AnalogOutputs), Member("TemperatureInputs", &P::TemperatureInputs),
        Member("SerialPorts", &P::SerialPorts), Member("Features", &P::Features),
        Member("ThumbnailUrl", &P::ThumbnailUrl));
};
