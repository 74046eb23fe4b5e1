#pragma once

#include "service/host/QuorvexOrvikOptions.h"
#include "service/host/ServiceContainer.h"

#include <functional>

namespace orvik::app {

using service::QuorvexOrvikOptions;
using service::ServiceCollection;


struct ServiceCollectionExtensions
{
    // Registers the core services with their lifetimes and creates the options record; the
    // callback, when given, may change the switches before anything reads them.
    static ServiceCollection& AddQuorvexOrvikCore(ServiceCollection& services,
                                                  const std::function<void(QuorvexOrvikOptions&)>& configure = {});
};

} // namespace orvik::app
