#pragma once

// The JSON form of a drift report: the result of "template.diff" and the "drift" member of the
// pushed "template.diff.updated", written by the one form below so that both texts are the same
// bytes for the same report. Only written; nothing reads it back.

#include <string_view>
#include <tuple>

#include "service/json/JsonForm.h"
#include "templates/DriftReport.h"

template <> struct orvik::json::JsonForm<orvik::templates::DriftItem>
{
    using I = orvik::templates::DriftItem;
    static constexpr std::string_view Name = "DriftItem";
    static constexpr auto Members =
        std::make_tuple(Member("Section", &I::Section), Member("Key", &I::Key),
                        Member("TemplateValue", &I::TemplateValue), Member("ActualValue", &I::ActualValue));
};

template <> struct orvik::json::JsonForm<orvik::templates::DriftReport>
{
    using R = orvik::templates::DriftReport;
    static constexpr std::string_view Name = "DriftReport";
    static constexpr auto Members =
        std::make_tuple(Member("Matches", &R::Matches), Member("Differences", &R::Differences));
};
