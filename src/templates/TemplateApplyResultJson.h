#pragma once

// The JSON forms of apply results: the result of "template.apply", each member of "results" in
// the result of "template.apply.bulk", and that result itself. Only written.

#include <string_view>
#include <tuple>

#include "service/json/JsonForm.h"
#include "templates/TemplateApplyResult.h"

template <> struct orvik::json::JsonForm<orvik::templates::TemplateApplyError>
{
    using E = orvik::templates::TemplateApplyError;
    static constexpr std::string_view Name = "TemplateApplyError";
    static constexpr auto Members = std::make_tuple(Member("Section", &E::Section), Member("Key", &E::Key),
                                                    Member("Message", &E::Message));
};

template <> struct orvik::json::JsonForm<orvik::templates::TemplateApplyResult>
{
    using R = orvik::templates::TemplateApplyResult;
    static constexpr std::string_view Name = "TemplateApplyResult";
    static constexpr auto Members =
        std::make_tuple(Member("SuccessCount", &R::SuccessCount), Member("FailureCount", &R::FailureCount),
                        Member("SkippedCount", &R::SkippedCount), Member("Errors", &R::Errors));
};

template <> struct orvik::json::JsonForm<orvik::templates::BulkApplyResult>
{
    using R = orvik::templates::BulkApplyResult;
    static constexpr std::string_view Name = "BulkApplyResult";
    static constexpr auto Members = std::make_tuple(
        Member("TotalDevices", &R::TotalDevices), Member("SuccessDevices", &R::SuccessDevices),
        Member("FailedDevices", &R::FailedDevices), Member("Results", &R::Results));
};

template <> struct orvik::json::JsonForm<orvik::templates::BulkApplyProgress>
{
    using P = orvik::templates::BulkApplyProgress;
    static constexpr std::string_view Name = "BulkApplyProgress";
    static constexpr auto Members = std::make_tuple(
        Member("TotalDevices", &P::TotalDevices), Member("CompletedDevices", &P::CompletedDevices),
        Member("CurrentDeviceIp", &P::CurrentDeviceIp), Member("Status", &P::Status));
};
