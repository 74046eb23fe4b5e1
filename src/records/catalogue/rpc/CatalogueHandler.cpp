#include "records/catalogue/rpc/CatalogueHandler.h"

#include "records/catalogue/ProductCatalogue.h"
#include "records/catalogue/ProductInfoJson.h"

namespace orvik::records
{

void CatalogueHandler::Register(service::RpcBinder& binder)
{
    binder.Method("catalogue.list", this, &CatalogueHandler::List);
    binder.Method("catalogue.get", this, &CatalogueHandler::Get);
}

const std::vector<ProductInfo>& CatalogueHandler::List() const
{
    return ProductCatalogue::All();
}

std::optional<ProductInfo> CatalogueHandler::Get(const CatalogueGetParams& params) const
{
    const auto& rows = ProductCatalogue::ByModel();
    const auto found = rows.find(params.Model);
    if (found == rows.end())
        return std::nullopt;
    return found->second;
}

} // namespace orvik::records
