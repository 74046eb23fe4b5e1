#pragma once

#include "service/RpcHandler.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace orvik::records
{

// The "catalogue." methods over the built-in product table.
class CatalogueHandler
{
public:
    // Sets "catalogue.list" (every row in table order) and "catalogue.get" (one row by model
    // number, ignoring case; null for a model that no row has).
    static void Register(service::MethodTable& methods);

    // The string member `name` of an object of params; runtime::MissingParamError when the
    // params are no object, or the member is absent or not a string.
    static std::string GetRequiredString(const std::optional<boost::json::value>& params,
                                         std::string_view name);
};

} // namespace orvik::records
