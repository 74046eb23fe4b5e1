#pragma once

#include "service/json/JsonForm.h"

namespace orvik::service {

// {"ok":true}: the answer of the many methods that only confirm.
struct OkResult
{
    bool Ok = true;
};

} // namespace orvik::service

template<>
struct orvik::json::JsonForm<orvik::service::OkResult>
{
    static constexpr auto Members = std::make_tuple(Member("Ok", &orvik::service::OkResult::Ok));
};
