#pragma once

#include "records/catalogue/ProductInfo.h"
#include "service/json/JsonForm.h"
#include "service/jsonrpc/RpcBinder.h"

#include <optional>
#include <string>
#include <vector>

namespace orvik::records
{

// "catalogue.get": the model number to look up.
struct CatalogueGetParams
{
    std::string Model;
};

// The "catalogue." methods over the built-in product table.
class CatalogueHandler
{
public:
    // Sets "catalogue.list" and "catalogue.get".
    void Register(service::RpcBinder& binder);

    // Every row in table order.
    const std::vector<ProductInfo>& List() const;
    // One row by model number, ignoring case; none (null) for a model that no row has: an
    // unknown model is an answer, not a failure.
    std::optional<ProductInfo> Get(const CatalogueGetParams& params) const;
};

} // namespace orvik::records

template<>
struct orvik::json::JsonForm<orvik::records::CatalogueGetParams>
{
    static constexpr auto Members =
        std::make_tuple(Member("Model", &orvik::records::CatalogueGetParams::Model, Required));
};
