#include "records/catalogue/rpc/CatalogueHandler.h"

#include "records/catalogue/ProductCatalogue.h"
#include "records/catalogue/ProductInfoJson.h"
#include "service/runtime/Errors.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace orvik::records
{

void CatalogueHandler::Register(service::MethodTable& methods)
{
    methods.Set("catalogue.list",
                [](std::optional<boost::json::value>,
                   runtime::CancellationToken) -> boost::asio::awaitable<service::RpcResult>
                { co_return json::ToValue(ProductCatalogue::All()); });

    methods.Set("catalogue.get",
                [](std::optional<boost::json::value> params,
                   runtime::CancellationToken) -> boost::asio::awaitable<service::RpcResult>
                {
                    const std::string model = GetRequiredString(params, "model");
                    const auto& rows = ProductCatalogue::ByModel();
                    const auto found = rows.find(model);
                    // An unknown model is an answer, not a failure.
                    if (found == rows.end())
                        co_return boost::json::value(nullptr);
                    co_return json::ToValue(found->second);
                });
}

std::string CatalogueHandler::GetRequiredString(const std::optional<boost::json::value>& params,
                                                std::string_view name)
{
    const boost::json::object* object = params ? params->if_object() : nullptr;
    if (object)
    {
        const auto found = object->find(boost::json::string_view(name.data(), name.size()));
        if (found != object->end())
        {
            if (const auto* text = found->value().if_string())
                return std::string(text->data(), text->size());
        }
    }
    throw runtime::MissingParamError(name);
}

} // namespace orvik::records
