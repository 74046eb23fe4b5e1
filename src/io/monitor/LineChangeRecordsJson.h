// The JSON form of the line-change records: every member always written, absent texts as null.
#pragma once

#include <string_view>
#include <tuple>

#include "io/monitor/LineChangeRecords.h"
#include "service/json/JsonForm.h"

template <> struct orvik::json::JsonForm<orvik::io::IOLineChangedEventArgs>
{
    using R = orvik::io::IOLineChangedEventArgs;
    static constexpr std::string_view Name = "IOLineChangedEventArgs";
    static constexpr auto Members =
        std::make_tuple(Member("LineIndex", &R::LineIndex), Member("OldValue", &R::OldValue),
                        Member("NewValue", &R::NewValue), Member("Timestamp", &R::Timestamp),
                        Member("ChangeType", &R::ChangeType));
};

template <> struct orvik::json::JsonForm<orvik::io::AnalogIOLineChangedEventArgs>
{
    using R = orvik::io::AnalogIOLineChangedEventArgs;
    static constexpr std::string_view Name = "AnalogIOLineChangedEventArgs";
    static constexpr auto Members =
        std::make_tuple(Member("LineIndex", &R::LineIndex), Member("LineType", &R::LineType),
                        Member("OldValue", &R::OldValue), Member("NewValue", &R::NewValue), Member("Unit", &R::Unit),
                        Member("Timestamp", &R::Timestamp));
};
